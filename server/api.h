// Api: every HTTP endpoint of the sync service, wired onto a cpp-httplib server — account,
// history, key, favourite and file calls, the upload form endpoint and the small web pages.
// Rules: every input is checked (validate.h) before it reaches the store; refusals are a JSON
// object with an integer "code"; request logs carry method, path, status and time only — never
// the query string (tokens, password digests) or a body.
#pragma once

#include "server/serverconfig.h"
#include "server/servercrypto.h"

#include <QByteArray>
#include <QString>

namespace httplib {
class Server;
}

namespace server {

class Store;
class BlobStore;
class Publisher;
class Mailer;

class Api {
public:
    Api(const ServerConfig& config, Store& store, BlobStore& blobs, Publisher* publisher, Mailer& mailer);
    // Loads (or creates) the shared server key pair and upload secret from the store.
    bool init(QString* error);
    // All endpoints and pages, plus the request log and error replies.
    void install(httplib::Server& http);
    // Only the static pages (the developer port).
    void installPages(httplib::Server& http);
    // One request-log line per request on standard error.
    static void installLogger(httplib::Server& http);

    const crypto::BoxKeyPair& serverKeys() const { return keys_; }

private:
    const ServerConfig& config_;
    Store& store_;
    BlobStore& blobs_;
    Publisher* publisher_;
    Mailer& mailer_;
    crypto::BoxKeyPair keys_;
    QByteArray uploadSecret_;
};

} // namespace server
