/*
 * Shared helpers for the route files: JSON and HTML reply builders, the refusal logger, body
 * parsing and ApiContext's session checks. An authenticated handler calls parse, then signedIn to
 * resolve the token to an account, optionally through an in-memory cache guarded by
 * tokenCacheLock_. It then calls keyCurrent or pushedItem when encrypted data is involved. Failure
 * throttling works on string keys that callers build and pass to limited and to the store.
 * Refusals log the escaped method and path only.
 */
#include "server/apicontext.h"

#include "server/logtext.h"
#include "server/publisher.h"
#include "server/validate.h"

#include <QDateTime>
#include <QJsonDocument>

namespace server {

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

void reply(http::Response& res, int status, const QJsonObject& body)
{
    res.status = status;
    res.setContent(QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

void replyCode(http::Response& res, int status, int code)
{
    reply(res, status, QJsonObject{{QStringLiteral("code"), code}});
}

// Logs the method and path escaped through logtext plus the reason, so query strings and bodies
// never reach the log.
void refuse(const http::Request& req, http::Response& res, int status, int code, const QString& why)
{
    qWarning("refused %s %s: %s", logtext::escaped(req.method).constData(), logtext::escaped(req.path).constData(),
        qPrintable(why));
    replyCode(res, status, code);
}

QJsonObject itemJson(const Item& it)
{
    // history_id and file_id both carry the item id.
    return QJsonObject{
        {QStringLiteral("content"), it.content},
        {QStringLiteral("timestamp"), it.timestamp},
        {QStringLiteral("device_name"), it.deviceName},
        {QStringLiteral("type"), it.type},
        {QStringLiteral("history_id"), it.id},
        {QStringLiteral("file_id"), it.id},
        {QStringLiteral("file_ready"), it.fileReady},
        {QStringLiteral("file_size"), it.fileSize},
        {QStringLiteral("file_hash"), it.fileHash},
        {QStringLiteral("file_name"), it.fileName},
        {QStringLiteral("favourite"), it.favourite},
        {QStringLiteral("key_hash"), it.keyHash},
    };
}

// The first '+' segment is the base type, and "enc" counts only among the later segments:
// "text+enc" is encrypted, while a bare "enc" is not.
bool isEncrypted(const QString& type) { return type.split(QLatin1Char('+')).mid(1).contains(QStringLiteral("enc")); }

// Unencrypted items are readable under any key hash; encrypted ones only under the exact key hash
// they were stored with.
bool readableWith(const Item& it, const QString& keyHash) { return it.keyHash == keyHash || !isEncrypted(it.type); }

QString html(const QString& text) { return text.toHtmlEscaped(); }

// The title is escaped here, but bodyHtml is inserted as given, so callers escape any user text in
// it, as resetForm does with the token.
QString page(const QString& title, const QString& bodyHtml)
{
    return QStringLiteral("<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
                          "<style>body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em}"
                          "input{display:block;margin:.5em 0;padding:.3em;width:100%%}</style></head>"
                          "<body><h1>%1</h1>%2</body></html>")
        .arg(html(title), bodyHtml);
}

void sendPage(http::Response& res, int status, const QString& text)
{
    res.status = status;
    // The policy allows no scripts or other resources and permits the inline styles that page()
    // uses; forms may post only to this origin.
    res.setHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    res.setContent(text.toUtf8(), "text/html; charset=utf-8");
}

// The raw body size is compared with limit before parsing. Only a JSON object is accepted: an
// array or scalar gets 400 as well.
bool jsonBody(const http::Request& req, http::Response& res, qint64 limit, QJsonObject* out)
{
    if (qint64(req.body.size()) > limit) {
        refuse(req, res, 413, kTooLarge, QStringLiteral("body too large"));
        return false;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        refuse(req, res, 400, kBadRequest, QStringLiteral("body is not a JSON object"));
        return false;
    }
    *out = doc.object();
    return true;
}

Call ApiContext::parse(const http::Request& req) const
{
    Call c;
    c.deviceToken = req.query.value(QStringLiteral("device_token"));
    return c;
}

// A token of 1 to 128 characters is turned into a digest. With the cache on, the token comes from
// tokenInfo and the account is read separately, but only after the expiry check. With it off, one
// tokenAccount call returns both. An unknown, expired or account-less token gets 401. An empty or
// invalid device token from the query is replaced by the one stored with the token.
bool ApiContext::signedIn(const http::Request& req, http::Response& res, Call& c) const
{
    const QString token = req.query.value(QStringLiteral("user_token"));
    if (token.isEmpty() || token.size() > 128) {
        refuse(req, res, 401, kNotSignedIn, QStringLiteral("no token"));
        return false;
    }
    c.tokenDigest = crypto::tokenDigest(token);
    std::optional<TokenInfo> info;
    std::optional<Account> account;
    if (cfg.tokenCacheSeconds > 0) {
        info = tokenInfo(c.tokenDigest);
    } else if (auto found = store.tokenAccount(c.tokenDigest)) {
        // Without the cache the token and its account come in one look-up.
        info = found->first;
        account = std::move(found->second);
    }
    const qint64 t = now();
    if (!info || info->expiresAt < t) {
        refuse(req, res, 401, kNotSignedIn, info ? QStringLiteral("token expired") : QStringLiteral("unknown token"));
        return false;
    }
    if (cfg.tokenCacheSeconds > 0)
        account = store.accountById(info->accountId);
    if (!account) {
        refuse(req, res, 401, kNotSignedIn, QStringLiteral("account removed"));
        return false;
    }
    c.account = *account;
    if (c.deviceToken.isEmpty() || !validate::isDeviceToken(c.deviceToken))
        c.deviceToken = info->deviceToken;
    // Written at most about once an hour per token.
    if (info->expiresAt < t + cfg.tokenLifetime - 3600) {
        store.extendToken(c.tokenDigest, t + cfg.tokenLifetime);
        QMutexLocker lock(&tokenCacheLock_);
        tokenCache_.remove(c.tokenDigest);
    }
    return true;
}

// Cached entries count for tokenCacheSeconds after they were fetched. Only tokens the store found
// are cached, so unknown tokens always reach the store.
std::optional<TokenInfo> ApiContext::tokenInfo(const QString& digest) const
{
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (cfg.tokenCacheSeconds > 0) {
        QMutexLocker lock(&tokenCacheLock_);
        const auto it = tokenCache_.constFind(digest);
        if (it != tokenCache_.constEnd() && nowMs - it->fetchedMs < cfg.tokenCacheSeconds * 1000LL)
            return it->info;
    }
    const auto info = store.token(digest);
    if (info && cfg.tokenCacheSeconds > 0) {
        QMutexLocker lock(&tokenCacheLock_);
        if (tokenCache_.size() > 100000) // a bound, not an eviction policy: entries live seconds
            tokenCache_.clear();
        tokenCache_.insert(digest, CachedToken{*info, nowMs});
    }
    return info;
}

// Attaching the account's key dictionary lets a client that was refused for a stale key pick up
// the current one from the same reply.
QJsonObject ApiContext::withCipher(const Account& a, QJsonObject o)
{
    if (!a.keyDict.isEmpty())
        o.insert(QStringLiteral("cipher"), a.keyDict);
    return o;
}

bool ApiContext::keyCurrent(const http::Request& req, http::Response& res, const Call& c) const
{
    // Passes only when the account has a key dictionary and both query hashes match the account's
    // current key and cipher hashes.
    const bool ok = !c.account.keyDict.isEmpty() && req.query.value(QStringLiteral("key_hash")) == c.account.keyHash()
        && req.query.value(QStringLiteral("cipher_hash")) == c.account.cipherHash();
    if (!ok) {
        qWarning("refused %s %s: key is not the account's current key", logtext::escaped(req.method).constData(),
            logtext::escaped(req.path).constData());
        // The refusal is written here as HTTP 200 with kStaleKey and the cipher, so the caller
        // just returns on false.
        reply(res, 200, withCipher(c.account, QJsonObject{{QStringLiteral("code"), kStaleKey}}));
    }
    return ok;
}

void ApiContext::publish(qint64 account, const char* protocol, const QJsonObject& data) const
{
    // No message is sent when the context was built without a publisher.
    if (publisher)
        publisher->publish(account, QLatin1String(protocol), data);
}

// Only the digests of the session token and the broker password are stored; the plain values are
// handed out once. On a store failure the result is empty, though brokerPassword has already been
// overwritten.
QString ApiContext::issueToken(
    qint64 accountId, const QString& deviceToken, const QString& deviceName, QString* brokerPassword) const
{
    const QString token = crypto::newToken();
    *brokerPassword = crypto::newToken();
    const qint64 t = now();
    if (!store.addToken(crypto::tokenDigest(token), accountId, deviceToken, deviceName,
            crypto::tokenDigest(*brokerPassword), t, t + cfg.tokenLifetime))
        return QString();
    return token;
}

bool ApiContext::limited(const QString& key, int limit) const
{
    // A limit of 0 or less turns the check off. Otherwise it counts failures newer than now minus
    // loginWindow; with a limit of 5, the call after five recent failures is refused.
    return limit > 0 && store.failures(key, now() - cfg.loginWindow) >= limit;
}

bool ApiContext::proofMatches(const QString& sealed, const QString& pwdHash) const
{
    // The opened proof is wiped at once.
    QByteArray md5 = crypto::openSealed(sealed, keys);
    // A proof that does not open to a file-hash-shaped string fails before verifyPassword is
    // called.
    const bool ok = validate::isFileHash(QString::fromLatin1(md5)) && crypto::verifyPassword(pwdHash, md5);
    md5.fill('\0');
    return ok;
}

bool pushedItem(const ApiContext& ctx, const http::Request& req, http::Response& res, const Call& c, bool needContent,
    validate::ItemIn* out)
{
    // A body that is empty or only whitespace gets 200 with kEmptyPush and the cipher, before any
    // JSON size or parse check.
    if (req.body.empty() || req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        qWarning("refused %s %s: empty body", logtext::escaped(req.method).constData(),
            logtext::escaped(req.path).constData());
        reply(res, 200, ApiContext::withCipher(c.account, QJsonObject{{QStringLiteral("code"), kEmptyPush}}));
        return false;
    }
    QJsonObject body;
    if (!jsonBody(req, res, ctx.cfg.jsonLimit, &body))
        return false;
    if (!body.value(QStringLiteral("history")).isObject()) {
        refuse(req, res, 400, kBadRequest, QStringLiteral("no history object"));
        return false;
    }
    QString error;
    auto item = validate::parseItem(body.value(QStringLiteral("history")).toObject(), needContent, &error);
    if (!item) {
        refuse(req, res, 400, kBadRequest, error);
        return false;
    }
    // Encrypted items must carry the account's current key hash and unencrypted ones must carry
    // none; either mismatch answers kStaleKey with the cipher.
    if (isEncrypted(item->type) ? item->keyHash != c.account.keyHash() : !item->keyHash.isEmpty()) {
        qWarning("refused %s %s: item key is not the account's current key", logtext::escaped(req.method).constData(),
            logtext::escaped(req.path).constData());
        reply(res, 200, ApiContext::withCipher(c.account, QJsonObject{{QStringLiteral("code"), kStaleKey}}));
        return false;
    }
    *out = *item;
    return true;
}

} // namespace server
