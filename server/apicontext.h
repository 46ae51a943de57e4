// ApiContext: what every endpoint area shares — the server's collaborators and keys, the reply
// helpers and the checks that several areas run (signed in, current key, JSON body, rate limits).
// Rules: every refusal answers a JSON object with an integer "code" and logs the endpoint and
// the reason, never a value from the request (tokens, digests, contents).
#pragma once

#include "server/http.h"
#include "server/serverconfig.h"
#include "server/servercrypto.h"
#include "server/store.h"

#include <QJsonObject>
#include <QString>

namespace server {

class BlobStore;
class Publisher;
class Mailer;

// Reply codes of this server (the client reads "code"; the README lists them).
enum Code {
    kOk = 0,
    kBadRequest = -1,
    kEmptyPush = -2,
    kNotSignedIn = -3,
    kFavouriteGone = -4,
    kWrongAccountPassword = -5,
    kUnknownItem = -10,
    kStaleKey = -11,
    kKeyExists = -12,
    kKeyIdentityChanged = -13,
    kNotFound = -20,
    kTooLarge = -21,
    kFileExists = -22,
    kQuotaExceeded = -23,
    kRegistrationClosed = -24,
    kServerError = -30,
    kWrongPin = 401,
    kNoKey = 404,
    kEmailTaken = 1001,
    kUnknownEmail = 1002,
    kProofMissing = 1003,
    kWrongCredentials = 1004,
    kRateLimited = 1005,
};

qint64 now();

void reply(http::Response& res, int status, const QJsonObject& body);
void replyCode(http::Response& res, int status, int code);
// The refusal of bad input: a log line naming the endpoint and the reason, never the value.
void refuse(const http::Request& req, http::Response& res, int status, int code, const QString& why);

// An item as the client reads it in "history" and "histories".
QJsonObject itemJson(const Item& it);
bool isEncrypted(const QString& type);
// An encrypted item goes only to clients holding the key it was sealed with.
bool readableWith(const Item& it, const QString& keyHash);

QString html(const QString& text);
QString page(const QString& title, const QString& bodyHtml);
void sendPage(http::Response& res, int status, const QString& text);

// Parses a JSON object body; refuses (and answers) anything else.
bool jsonBody(const http::Request& req, http::Response& res, qint64 limit, QJsonObject* out);

// One request's caller, as far as it is known.
struct Call {
    QString deviceToken;
    Account account;
    QString tokenDigest;
};

struct ApiContext {
    ApiContext(const ServerConfig& config, Store& store, BlobStore& blobs, Publisher* publisher, Mailer& mailer)
        : cfg(config), store(store), blobs(blobs), publisher(publisher), mailer(mailer)
    {
    }

    const ServerConfig& cfg;
    Store& store;
    BlobStore& blobs;
    Publisher* publisher;
    Mailer& mailer;
    crypto::BoxKeyPair keys;
    QByteArray uploadSecret;
    // An Argon2id hash of nothing anyone knows: a login for an unknown e-mail verifies against
    // it, so that it costs what a known one costs and does not tell which e-mails exist.
    QString decoyHash;

    Call parse(const http::Request& req) const;
    // Verifies "user_token"; answers 401 (the client's sign-out) when it is missing, unknown or
    // expired. Extends the token's life while it is used.
    bool signedIn(const http::Request& req, http::Response& res, Call& c) const;
    // The query's key_hash/cipher_hash must name the account's current key; otherwise the
    // client is told (code and "cipher") so that it drops its key and asks for the PIN.
    bool keyCurrent(const http::Request& req, http::Response& res, const Call& c) const;
    static QJsonObject withCipher(const Account& a, QJsonObject o);
    void publish(qint64 account, const char* protocol, const QJsonObject& data) const;
    // A new sign-in token and, in `brokerPassword`, the device's own broker password.
    QString issueToken(
        qint64 accountId, const QString& deviceToken, const QString& deviceName, QString* brokerPassword) const;
    bool limited(const QString& key, int limit) const;
    // True when the sealed password proof opens and matches the stored hash.
    bool proofMatches(const QString& sealed, const QString& pwdHash) const;
};

// The endpoint areas, each in its own file.
void installAccountRoutes(ApiContext& ctx, http::Router& router);
void installItemRoutes(ApiContext& ctx, http::Router& router);
void installKeyRoutes(ApiContext& ctx, http::Router& router);
void installFavouriteRoutes(ApiContext& ctx, http::Router& router);
void installFileRoutes(ApiContext& ctx, http::Router& router);
void installPageRoutes(http::Router& router);

// The item of a push or set_favourite body, checked against the account's key; answers and
// returns false when it is refused.
bool pushedItem(const ApiContext& ctx, const http::Request& req, http::Response& res, const Call& c, bool needContent,
    validate::ItemIn* out);

} // namespace server
