// Api: every endpoint of the sync service, gathered into one route table — account, history,
// key, favourite and file calls, the upload form endpoint and the small web pages. The areas live
// in their own files (accountroutes.cpp, itemroutes.cpp, ...) over the shared checks of
// apicontext.h. Rules: every input is checked (validate.h) before it reaches the store; request
// logs carry method, path, status and time only — never the query string or a body.
#pragma once

#include "server/apicontext.h"
#include "server/http.h"

namespace server {

class Api {
public:
    Api(const ServerConfig& config, Store& store, BlobStore& blobs, Publisher* publisher, Mailer& mailer);
    // Loads (or creates) the shared server key pair and upload secret from the store.
    bool init(QString* error);
    // All endpoints and pages.
    void install(http::Router& router);
    // Only the static pages (the developer port).
    static void installPages(http::Router& router);

    const crypto::BoxKeyPair& serverKeys() const { return ctx_.keys; }

private:
    ApiContext ctx_;
};

} // namespace server
