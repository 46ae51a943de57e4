// Key endpoints: read, create and re-protect (PIN change) the account's key record, and reset it.
#include "server/apicontext.h"
#include "server/blobstore.h"
#include "server/validate.h"

#include <QJsonObject>

namespace server {

namespace {

// The body's "key_dict", checked and reduced to the known fields: the stored record is what
// every device will read. Answers and returns false when it is refused.
bool keyDictOf(
    const ApiContext& ctx, const http::Request& req, http::Response& res, QJsonObject* body, QJsonObject* dict)
{
    if (!jsonBody(req, res, ctx.cfg.jsonLimit, body))
        return false;
    QString error;
    *dict = body->value(QStringLiteral("key_dict")).toObject();
    if (!validate::isKeyDict(*dict, &error)) {
        refuse(req, res, 400, kBadRequest, error);
        return false;
    }
    QJsonObject clean;
    for (const char* k :
        {"key_timestamp", "key_hash", "cipher", "cipher_timestamp", "cipher_hash", "version", "platform"})
        if (dict->contains(QLatin1String(k)))
            clean.insert(QLatin1String(k), dict->value(QLatin1String(k)));
    *dict = clean;
    return true;
}

// What every key change starts from: the signed-in call, its body and the checked key record.
struct KeyChange {
    Call call;
    QJsonObject body;
    QJsonObject dict;
};

// Answers and returns false when the caller is not signed in or the key record is refused.
bool keyChangeOf(const ApiContext& ctx, const http::Request& req, http::Response& res, KeyChange* k)
{
    k->call = ctx.parse(req);
    return ctx.signedIn(req, res, k->call) && keyDictOf(ctx, req, res, &k->body, &k->dict);
}

// A proof checked under the failure limit of `limitKey`: a wrong one counts one more failure and
// is refused with `wrongCode` (answered, false); a right one clears the count.
bool proofAccepted(const ApiContext& ctx, const http::Request& req, http::Response& res, const QString& limitKey,
    bool matches, int wrongCode, const QString& wrongText)
{
    if (!matches) {
        ctx.store.recordFailure(limitKey, now());
        refuse(req, res, 200, wrongCode, wrongText);
        return false;
    }
    ctx.store.clearFailures(limitKey);
    return true;
}

void keyGet(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    Call c = ctx.parse(req);
    if (!ctx.signedIn(req, res, c))
        return;
    if (c.account.keyDict.isEmpty())
        return replyCode(res, 200, kNoKey);
    reply(res, 200, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("cipher"), c.account.keyDict}});
}

void keyPut(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    KeyChange k;
    if (!keyChangeOf(ctx, req, res, &k))
        return;
    const Call& c = k.call;
    const Result r = ctx.store.putKey(c.account.id, k.dict);
    if (r == Result::Conflict)
        return refuse(req, res, 200, kKeyExists, QStringLiteral("the account already has a key"));
    replyCode(res, r == Result::Ok ? 200 : 500, r == Result::Ok ? kOk : kServerError);
}

void keyChangePin(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    KeyChange k;
    if (!keyChangeOf(ctx, req, res, &k))
        return;
    const Call& c = k.call;
    if (c.account.keyDict.isEmpty())
        return refuse(req, res, 200, kNoKey, QStringLiteral("no key to change"));
    if (k.dict.value(QStringLiteral("key_hash")) != c.account.keyDict.value(QStringLiteral("key_hash"))
        || k.dict.value(QStringLiteral("key_timestamp")).toDouble()
            != c.account.keyDict.value(QStringLiteral("key_timestamp")).toDouble())
        return refuse(req, res, 200, kKeyIdentityChanged, QStringLiteral("a PIN change may not change the key"));
    const QString pinKey = QStringLiteral("pin:%1").arg(c.account.id);
    if (ctx.limited(pinKey, ctx.cfg.loginLimitAccount))
        return refuse(req, res, 429, kRateLimited, QStringLiteral("too many wrong PINs"));
    // The digest opens the stored cipher in memory only; neither is kept or logged.
    const bool pinOpens = crypto::pinOpensCipher(c.account.keyDict.value(QStringLiteral("cipher")).toString(),
        k.body.value(QStringLiteral("last_pwd_hash")).toString());
    if (!proofAccepted(ctx, req, res, pinKey, pinOpens, kWrongPin, QStringLiteral("wrong PIN")))
        return;
    const Result r = ctx.store.replaceKey(c.account.id, k.dict);
    if (r == Result::Conflict)
        return refuse(req, res, 200, kKeyIdentityChanged, QStringLiteral("key changed meanwhile"));
    if (r == Result::NotFound)
        return refuse(req, res, 200, kNoKey, QStringLiteral("key removed meanwhile"));
    replyCode(res, r == Result::Ok ? 200 : 500, r == Result::Ok ? kOk : kServerError);
}

void revertKey(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    KeyChange k;
    if (!keyChangeOf(ctx, req, res, &k))
        return;
    const Call& c = k.call;
    const QString accountKey = QStringLiteral("account:%1").arg(c.account.id);
    if (ctx.limited(accountKey, ctx.cfg.loginLimitAccount))
        return refuse(req, res, 429, kRateLimited, QStringLiteral("too many wrong passwords"));
    if (!k.body.value(QStringLiteral("pwd_hash_cipher")).isString())
        return refuse(req, res, 200, kWrongAccountPassword, QStringLiteral("key reset without a password proof"));
    const bool proven = ctx.proofMatches(k.body.value(QStringLiteral("pwd_hash_cipher")).toString(), c.account.pwdHash);
    if (!proofAccepted(
            ctx, req, res, accountKey, proven, kWrongAccountPassword, QStringLiteral("wrong password proof")))
        return;
    if (!ctx.store.revertKey(c.account.id, k.dict))
        return replyCode(res, 500, kServerError);
    ctx.blobs.removeAll(c.account.id);
    replyCode(res, 200, kOk);
}

} // namespace

void installKeyRoutes(ApiContext& ctx, http::Router& router)
{
    router.get("/key/", [&ctx](const http::Request& req, http::Response& res) { keyGet(ctx, req, res); });
    router.put("/key/", [&ctx](const http::Request& req, http::Response& res) { keyPut(ctx, req, res); });
    router.post("/key/", [&ctx](const http::Request& req, http::Response& res) { keyChangePin(ctx, req, res); });
    router.post("/revert_key/", [&ctx](const http::Request& req, http::Response& res) { revertKey(ctx, req, res); });
}

} // namespace server
