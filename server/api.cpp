#include "server/api.h"

#include "server/blobstore.h"
#include "server/mailer.h"
#include "server/publisher.h"
#include "server/store.h"
#include "server/validate.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <httplib.h>
#include <memory>

namespace server {

namespace {

// Reply codes of this server (the client reads "code"; see README for the table).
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
    kServerError = -30,
    kWrongPin = 401,
    kNoKey = 404,
    kEmailTaken = 1001,
    kUnknownEmail = 1002,
    kProofMissing = 1003,
    kWrongCredentials = 1004,
    kRateLimited = 1005,
};

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

void reply(httplib::Response& res, int status, const QJsonObject& body)
{
    res.status = status;
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    res.set_content(json.constData(), size_t(json.size()), "application/json");
}

void replyCode(httplib::Response& res, int status, int code)
{
    reply(res, status, QJsonObject{{QStringLiteral("code"), code}});
}

// The refusal of bad input: a log line naming the endpoint and the reason, never the value.
void refuse(const httplib::Request& req, httplib::Response& res, int status, int code, const QString& why)
{
    qWarning("refused %s %s: %s", req.method.c_str(), req.path.c_str(), qPrintable(why));
    replyCode(res, status, code);
}

QJsonObject itemDown(const Item& it)
{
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

bool isEncrypted(const QString& type) { return type.split(QLatin1Char('+')).mid(1).contains(QStringLiteral("enc")); }

// An encrypted item goes only to clients holding the key it was sealed with.
bool readableWith(const Item& it, const QString& keyHash) { return it.keyHash == keyHash || !isEncrypted(it.type); }

// True when the sealed password proof opens and matches the stored hash; the opened proof is
// wiped at once.
bool proofMatches(const QString& sealed, const QString& pwdHash, const crypto::BoxKeyPair& keys)
{
    QByteArray md5 = crypto::openSealed(sealed, keys);
    const bool ok = validate::isFileHash(QString::fromLatin1(md5)) && crypto::verifyPassword(pwdHash, md5);
    md5.fill('\0');
    return ok;
}

QString html(const QString& text) { return text.toHtmlEscaped(); }

QString page(const QString& title, const QString& bodyHtml)
{
    return QStringLiteral("<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
                          "<style>body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em}"
                          "input{display:block;margin:.5em 0;padding:.3em;width:100%%}</style></head>"
                          "<body><h1>%1</h1>%2</body></html>")
        .arg(html(title), bodyHtml);
}

void sendPage(httplib::Response& res, int status, const QString& text)
{
    res.status = status;
    const QByteArray bytes = text.toUtf8();
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    res.set_content(bytes.constData(), size_t(bytes.size()), "text/html; charset=utf-8");
}

// Parses a JSON object body; refuses (and answers) anything else.
bool jsonBody(const httplib::Request& req, httplib::Response& res, qint64 limit, QJsonObject* out)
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

thread_local QElapsedTimer requestTimer;

} // namespace

Api::Api(const ServerConfig& config, Store& store, BlobStore& blobs, Publisher* publisher, Mailer& mailer)
    : config_(config), store_(store), blobs_(blobs), publisher_(publisher), mailer_(mailer)
{
}

bool Api::init(QString* error)
{
    const QByteArray pair = store_.secret(QStringLiteral("box_keypair"), [] {
        const crypto::BoxKeyPair kp = crypto::newBoxKeyPair();
        return kp.publicKey + kp.secretKey;
    });
    uploadSecret_ = store_.secret(QStringLiteral("upload_hmac"), [] { return crypto::randomBytes(32); });
    if (pair.size() != 64 || uploadSecret_.size() != 32) {
        *error = QStringLiteral("cannot read the server keys from the database");
        return false;
    }
    keys_.publicKey = pair.left(32);
    keys_.secretKey = pair.mid(32);
    return true;
}

void Api::installLogger(httplib::Server& http)
{
    http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        requestTimer.start();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // req.path never includes the query string.
        const qint64 us = requestTimer.isValid() ? requestTimer.nsecsElapsed() / 1000 : 0;
        fprintf(stderr, "%s %s %s %d %.1fms\n", qPrintable(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)),
            req.method.c_str(), req.path.c_str(), res.status, double(us) / 1000.0);
    });
    http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        qWarning("internal error on %s %s", req.method.c_str(), req.path.c_str());
        replyCode(res, 500, kServerError);
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            replyCode(res, res.status, res.status == 413 ? kTooLarge : kNotFound);
    });
}

void Api::installPages(httplib::Server& http)
{
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("Nubo"),
                QStringLiteral("<p>这是一个自托管的 Nubo 同步服务器 (nubo-server)。</p>"
                               "<p><a href=\"/help/e2ee.html\">端对端加密说明</a></p>")));
    });
    http.Get("/help/e2ee.html", [](const httplib::Request&, httplib::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("端对端加密"),
                QStringLiteral("<p>所有同步内容在离开设备前用内容密钥加密；服务器只保存用 PIN 加密的密钥，"
                               "无法读取您的内容。</p><p>忘记 PIN 时只能销毁并重置加密档案，"
                               "这会清空服务器上的所有加密内容，包括收藏。</p>")));
    });
    http.Get("/nubohub/developer.html", [](const httplib::Request&, httplib::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("Nubo 开发者"),
                QStringLiteral("<p>插件包 (*.cpk) 包含 info.lua 与 main.lua；"
                               "请参阅 nubo-desk 的 README。</p>")));
    });
    http.Get("/download/", [](const httplib::Request&, httplib::Response& res) {
        sendPage(res, 200,
            page(QStringLiteral("下载"), QStringLiteral("<p>请从您的管理员处获取 nubo-desk 的最新版本。</p>")));
    });
}

void Api::install(httplib::Server& http)
{
    installPages(http);
    const ServerConfig& cfg = config_;
    Store& store = store_;
    BlobStore& blobs = blobs_;

    struct Call {
        QMap<QString, QString> query;
        QString deviceToken;
        Account account;
        QString tokenDigest;
    };

    auto parse = [](const httplib::Request& req) {
        Call c;
        c.query = validate::parseQuery(req.target);
        c.deviceToken = c.query.value(QStringLiteral("device_token"));
        return c;
    };

    // Verifies "user_token"; answers 401 (the client's sign-out) when it is missing, unknown or
    // expired. Extends the token's life while it is used.
    auto signedIn = [&store, &cfg](const httplib::Request& req, httplib::Response& res, Call& c) {
        const QString token = c.query.value(QStringLiteral("user_token"));
        if (token.isEmpty() || token.size() > 128) {
            refuse(req, res, 401, kNotSignedIn, QStringLiteral("no token"));
            return false;
        }
        c.tokenDigest = crypto::tokenDigest(token);
        const auto info = store.token(c.tokenDigest);
        const qint64 t = now();
        if (!info || info->expiresAt < t) {
            refuse(
                req, res, 401, kNotSignedIn, info ? QStringLiteral("token expired") : QStringLiteral("unknown token"));
            return false;
        }
        const auto account = store.accountById(info->accountId);
        if (!account) {
            refuse(req, res, 401, kNotSignedIn, QStringLiteral("account removed"));
            return false;
        }
        c.account = *account;
        if (c.deviceToken.isEmpty() || !validate::isDeviceToken(c.deviceToken))
            c.deviceToken = info->deviceToken;
        // Written at most about once an hour per token.
        if (info->expiresAt < t + cfg.tokenLifetime - 3600)
            store.extendToken(c.tokenDigest, t + cfg.tokenLifetime);
        return true;
    };

    auto withCipher = [](const Account& a, QJsonObject o) {
        if (!a.keyDict.isEmpty())
            o.insert(QStringLiteral("cipher"), a.keyDict);
        return o;
    };

    // The query's key_hash/cipher_hash must name the account's current key; otherwise the
    // client is told (code and "cipher") so that it drops its key and asks for the PIN.
    auto keyCurrent = [withCipher](const httplib::Request& req, httplib::Response& res, const Call& c) {
        const bool ok = !c.account.keyDict.isEmpty() && c.query.value(QStringLiteral("key_hash")) == c.account.keyHash()
            && c.query.value(QStringLiteral("cipher_hash")) == c.account.cipherHash();
        if (!ok) {
            qWarning("refused %s %s: key is not the account's current key", req.method.c_str(), req.path.c_str());
            reply(res, 200, withCipher(c.account, QJsonObject{{QStringLiteral("code"), kStaleKey}}));
        }
        return ok;
    };

    auto publish = [this](qint64 account, const char* protocol, const QJsonObject& data) {
        if (publisher_)
            publisher_->publish(account, QLatin1String(protocol), data);
    };

    auto issueToken = [&store, &cfg](qint64 accountId, const QString& deviceToken, const QString& deviceName) {
        const QString token = crypto::newToken();
        const qint64 t = now();
        if (!store.addToken(crypto::tokenDigest(token), accountId, deviceToken, deviceName, t, t + cfg.tokenLifetime))
            return QString();
        return token;
    };

    auto limited = [&store, &cfg](const QString& key, int limit) {
        return limit > 0 && store.failures(key, now() - cfg.loginWindow) >= limit;
    };

    // ---- account ----

    http.Get("/init/", [this, parse, &store](const httplib::Request& req, httplib::Response& res) {
        Call c = parse(req);
        int expired = 0;
        const QString token = c.query.value(QStringLiteral("user_token"));
        if (!token.isEmpty() && token.size() <= 128) {
            // Only a token this server issued and that has run out is reported: it wipes the
            // client's history, so an unknown token (another server, a restored database) is not.
            const auto info = store.token(crypto::tokenDigest(token));
            if (info && info->expiresAt < now())
                expired = 1;
        }
        QUrl dev(config_.webBaseUrl);
        if (config_.developerPort > 0)
            dev.setPort(config_.developerPort);
        dev.setPath(QStringLiteral("/nubohub/developer.html"));
        reply(res, 200,
            QJsonObject{
                {QStringLiteral("code"), kOk},
                {QStringLiteral("public_key"), QString::fromLatin1(keys_.publicKey.toBase64())},
                {QStringLiteral("e2ee"), config_.webBaseUrl + QStringLiteral("/help/e2ee.html")},
                {QStringLiteral("token_expire"), expired},
                {QStringLiteral("data"),
                    QJsonObject{{QStringLiteral("homepage"), config_.webBaseUrl + QStringLiteral("/")},
                        {QStringLiteral("developer"), dev.toString()}, {QStringLiteral("token_expire"), expired}}},
            });
    });

    http.Get("/public_key/", [this](const httplib::Request&, httplib::Response& res) {
        reply(res, 200,
            QJsonObject{{QStringLiteral("code"), kOk},
                {QStringLiteral("public_key"), QString::fromLatin1(keys_.publicKey.toBase64())}});
    });

    http.Get("/check_version/", [&cfg](const httplib::Request&, httplib::Response& res) {
        reply(res, 200,
            QJsonObject{{QStringLiteral("code"), kOk},
                {QStringLiteral("data"),
                    QJsonObject{{QStringLiteral("version"), cfg.latestVersion},
                        {QStringLiteral("download_url"), cfg.downloadUrl},
                        {QStringLiteral("update_info"), cfg.updateInfo}}}});
    });

    http.Post("/login_v2/",
        [this, parse, issueToken, limited, &store, &cfg](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            QJsonObject body;
            if (!jsonBody(req, res, cfg.jsonLimit, &body))
                return;
            const QString deviceName = c.query.value(QStringLiteral("device_name"));
            if (!validate::isDeviceToken(c.deviceToken) || !validate::isDeviceName(deviceName))
                return refuse(req, res, 400, kBadRequest, QStringLiteral("bad device_token or device_name"));
            const QString email = body.value(QStringLiteral("username")).toString();
            if (!body.value(QStringLiteral("pwd_hash")).isString())
                return refuse(req, res, 200, kProofMissing, QStringLiteral("login without a sealed password proof"));
            const QString addressKey = QStringLiteral("address:") + QString::fromStdString(req.remote_addr);
            if (limited(addressKey, cfg.loginLimitAddress))
                return refuse(req, res, 429, kRateLimited, QStringLiteral("too many failed logins from this address"));
            const auto account = validate::isEmail(email) ? store.accountByEmail(email) : std::nullopt;
            if (!account) {
                store.recordFailure(addressKey, now());
                return refuse(req, res, 200, kWrongCredentials, QStringLiteral("unknown account"));
            }
            const QString accountKey = QStringLiteral("account:%1").arg(account->id);
            if (limited(accountKey, cfg.loginLimitAccount))
                return refuse(req, res, 429, kRateLimited, QStringLiteral("too many failed logins for this account"));
            if (!proofMatches(body.value(QStringLiteral("pwd_hash")).toString(), account->pwdHash, keys_)) {
                store.recordFailure(accountKey, now());
                store.recordFailure(addressKey, now());
                return refuse(req, res, 200, kWrongCredentials, QStringLiteral("wrong password proof"));
            }
            store.clearFailures(accountKey);
            const QString token = issueToken(account->id, c.deviceToken, deviceName);
            if (token.isEmpty())
                return replyCode(res, 500, kServerError);
            reply(res, 200,
                QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("token"), token},
                    {QStringLiteral("user_id"), account->id}});
        });

    http.Get(
        "/register/", [parse, issueToken, limited, &store, &cfg](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            const QString email = c.query.value(QStringLiteral("username"));
            QString md5 = c.query.value(QStringLiteral("pwd_hash"));
            const QString deviceName = c.query.value(QStringLiteral("device_name"));
            if (!validate::isEmail(email) || !validate::isFileHash(md5) || !validate::isDeviceToken(c.deviceToken)
                || !validate::isDeviceName(deviceName))
                return refuse(req, res, 400, kBadRequest, QStringLiteral("bad registration parameters"));
            const QString addressKey = QStringLiteral("register:") + QString::fromStdString(req.remote_addr);
            if (limited(addressKey, cfg.loginLimitAddress))
                return refuse(req, res, 429, kRateLimited, QStringLiteral("too many registrations from this address"));
            store.recordFailure(addressKey, now()); // every registration counts against the address
            const QString hash = crypto::hashPassword(md5.toLatin1(), cfg.pwhashOps, cfg.pwhashMem);
            md5.fill(QLatin1Char('0'));
            if (hash.isEmpty())
                return replyCode(res, 500, kServerError);
            const qint64 id = store.createAccount(email, hash, now());
            if (id == 0)
                return refuse(req, res, 200, kEmailTaken, QStringLiteral("e-mail taken"));
            if (id < 0)
                return replyCode(res, 500, kServerError);
            const QString token = issueToken(id, c.deviceToken, deviceName);
            if (token.isEmpty())
                return replyCode(res, 500, kServerError);
            reply(res, 200,
                QJsonObject{
                    {QStringLiteral("code"), kOk}, {QStringLiteral("token"), token}, {QStringLiteral("user_id"), id}});
        });

    http.Get("/forget_pwd/", [this, parse, limited, &store, &cfg](const httplib::Request& req, httplib::Response& res) {
        Call c = parse(req);
        const QString email = c.query.value(QStringLiteral("user_email"));
        if (!validate::isEmail(email))
            return refuse(req, res, 400, kBadRequest, QStringLiteral("bad e-mail"));
        const QString addressKey = QStringLiteral("reset:") + QString::fromStdString(req.remote_addr);
        if (limited(addressKey, cfg.loginLimitAccount))
            return refuse(req, res, 429, kRateLimited, QStringLiteral("too many reset requests"));
        store.recordFailure(addressKey, now());
        const auto account = store.accountByEmail(email);
        if (!account)
            return refuse(req, res, 200, kUnknownEmail, QStringLiteral("unknown e-mail"));
        const QString token = crypto::newToken();
        if (!store.addResetToken(crypto::tokenDigest(token), account->id, now() + 3600))
            return replyCode(res, 500, kServerError);
        const QString link = cfg.webBaseUrl + QStringLiteral("/reset_password/?token=") + token;
        const bool sent = mailer_.send(account->email, QStringLiteral("Nubo 密码重置"),
            QStringLiteral("请在一小时内打开下面的链接重置您的 Nubo 密码：\n\n%1\n\n"
                           "如果您没有请求重置密码，请忽略此邮件。\n")
                .arg(link));
        if (!sent)
            return refuse(req, res, 200, kServerError, QStringLiteral("reset mail not sent"));
        replyCode(res, 200, kOk);
    });

    http.Get("/reset_password/", [](const httplib::Request& req, httplib::Response& res) {
        const QString token = validate::parseQuery(req.target).value(QStringLiteral("token"));
        sendPage(res, 200,
            page(QStringLiteral("重置密码"),
                QStringLiteral(
                    "<form method=\"post\" action=\"/reset_password/\">"
                    "<input type=\"hidden\" name=\"token\" value=\"%1\">"
                    "<label>新密码<input type=\"password\" name=\"password\" minlength=\"6\" required></label>"
                    "<label>再次输入新密码<input type=\"password\" name=\"password2\" minlength=\"6\" required></label>"
                    "<input type=\"submit\" value=\"重置密码\"></form>")
                    .arg(html(token))));
    });

    http.Post("/reset_password/", [&store, &cfg](const httplib::Request& req, httplib::Response& res) {
        if (req.body.size() > 8192)
            return sendPage(res, 413, page(QStringLiteral("重置密码"), QStringLiteral("<p>请求过大。</p>")));
        // A form body: "+" is a space here, unlike in the client's query strings.
        std::string body = req.body;
        std::replace(body.begin(), body.end(), '+', ' ');
        const auto form = validate::parseQuery("?" + body);
        const QString password = form.value(QStringLiteral("password"));
        if (password.size() < 6 || password.size() > 1024 || password != form.value(QStringLiteral("password2")))
            return sendPage(
                res, 400, page(QStringLiteral("重置密码"), QStringLiteral("<p>两次输入的密码不一致或太短。</p>")));
        const qint64 account = store.takeResetToken(crypto::tokenDigest(form.value(QStringLiteral("token"))), now());
        if (!account)
            return sendPage(res, 400, page(QStringLiteral("重置密码"), QStringLiteral("<p>链接无效或已过期。</p>")));
        // The client proves the MD5 hex of the password; that is what is stored under Argon2id.
        QByteArray md5 = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex();
        const QString hash = crypto::hashPassword(md5, cfg.pwhashOps, cfg.pwhashMem);
        md5.fill('\0');
        if (hash.isEmpty() || !store.setPassword(account, hash))
            return sendPage(res, 500, page(QStringLiteral("重置密码"), QStringLiteral("<p>服务器错误。</p>")));
        sendPage(res, 200, page(QStringLiteral("重置密码"), QStringLiteral("<p>密码已重置，请在客户端重新登录。</p>")));
    });

    http.Get("/clear_history/",
        [parse, signedIn, publish, &store, &blobs](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            qint64 clearTs = 0;
            QList<qint64> ids;
            const int count = store.clearItems(c.account.id, now(), &clearTs, &ids);
            if (count < 0)
                return replyCode(res, 500, kServerError);
            for (qint64 id : ids)
                blobs.remove(c.account.id, id);
            publish(c.account.id, "history_clear",
                QJsonObject{{QStringLiteral("device_token"), c.deviceToken}, {QStringLiteral("timestamp"), clearTs}});
            reply(res, 200, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("count"), count}});
        });

    // ---- history ----

    // The item of a push body, checked against the account's key; answers and returns false
    // when it is refused.
    auto pushedItem = [withCipher, &cfg](const httplib::Request& req, httplib::Response& res, const Call& c,
                          bool needContent, validate::ItemIn* out) {
        if (req.body.empty() || req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
            qWarning("refused %s %s: empty body", req.method.c_str(), req.path.c_str());
            reply(res, 200, withCipher(c.account, QJsonObject{{QStringLiteral("code"), kEmptyPush}}));
            return false;
        }
        QJsonObject body;
        if (!jsonBody(req, res, cfg.jsonLimit, &body))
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
        if (isEncrypted(item->type) ? item->keyHash != c.account.keyHash() : !item->keyHash.isEmpty()) {
            qWarning("refused %s %s: item key is not the account's current key", req.method.c_str(), req.path.c_str());
            reply(res, 200, withCipher(c.account, QJsonObject{{QStringLiteral("code"), kStaleKey}}));
            return false;
        }
        *out = *item;
        return true;
    };

    http.Post("/push/",
        [parse, signedIn, keyCurrent, pushedItem, withCipher, &store](
            const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c) || !keyCurrent(req, res, c))
                return;
            validate::ItemIn in;
            if (!pushedItem(req, res, c, true, &in))
                return;
            const auto item = store.postItem(c.account.id, in);
            if (!item)
                return replyCode(res, 500, kServerError);
            reply(res, 200,
                withCipher(c.account,
                    QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), itemDown(*item)}}));
        });

    http.Put("/push/",
        [parse, signedIn, keyCurrent, pushedItem, withCipher, &store](
            const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c) || !keyCurrent(req, res, c))
                return;
            validate::ItemIn in;
            if (!pushedItem(req, res, c, false, &in))
                return;
            Item item;
            const Result r = store.putItem(c.account.id, in, &item);
            if (r == Result::Error)
                return replyCode(res, 500, kServerError);
            reply(res, 200,
                withCipher(c.account, QJsonObject{{QStringLiteral("code"), r == Result::Ok ? kOk : kUnknownItem}}));
        });

    http.Delete(
        "/push/", [parse, signedIn, publish, &store, &blobs](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            const auto id = validate::parseId(c.query.value(QStringLiteral("history_id")));
            if (!id || *id == 0)
                return refuse(req, res, 400, kBadRequest, QStringLiteral("bad history_id"));
            Item item;
            const Result r = store.deleteItem(c.account.id, *id, &item);
            if (r == Result::NotFound)
                return refuse(req, res, 404, kNotFound, QStringLiteral("no such item in this account"));
            if (r != Result::Ok)
                return replyCode(res, 500, kServerError);
            if (item.deleted == Live) {
                blobs.remove(c.account.id, item.id);
                publish(c.account.id, "history_delete",
                    QJsonObject{{QStringLiteral("device_token"), c.deviceToken},
                        {QStringLiteral("file_hash"), item.fileHash}, {QStringLiteral("key_hash"), item.keyHash}});
            }
            replyCode(res, 200, kOk);
        });

    http.Get("/push/",
        [parse, signedIn, keyCurrent, withCipher, &store](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c) || !keyCurrent(req, res, c))
                return;
            const auto id = validate::parseId(c.query.value(QStringLiteral("history_id"), QStringLiteral("0")));
            const QString hash = c.query.value(QStringLiteral("file_hash"));
            if (!id || (!hash.isEmpty() && !validate::isFileHash(hash)) || (*id == 0 && hash.isEmpty()))
                return refuse(req, res, 400, kBadRequest, QStringLiteral("bad history_id or file_hash"));
            std::optional<Item> item = *id > 0 ? store.itemById(c.account.id, *id)
                                               : store.itemByHash(c.account.id, hash, c.account.keyHash());
            if (!item || item->deleted != Live || (!hash.isEmpty() && item->fileHash != hash))
                return refuse(req, res, 404, kNotFound, QStringLiteral("no such item in this account"));
            QJsonObject h = itemDown(*item);
            h.insert(QStringLiteral("category"), QStringLiteral("history"));
            h.insert(QStringLiteral("secert"), false);
            h.insert(QStringLiteral("local_file_ok"), false);
            reply(res, 200,
                withCipher(c.account, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), h}}));
        });

    http.Get("/pull/",
        [parse, signedIn, keyCurrent, withCipher, &store](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c) || !keyCurrent(req, res, c))
                return;
            // The client sends its stored cursor as a signed 32-bit number; anything else reads as 0.
            qint64 cursor = 0;
            {
                bool ok = false;
                const qint64 v = c.query.value(QStringLiteral("last_request_timestamp")).toLongLong(&ok);
                if (ok && v > 0 && v <= validate::kMax32)
                    cursor = v;
            }
            // A cursor from the future (another server, a restored database) starts over.
            if (cursor > c.account.seq)
                cursor = 0;
            constexpr int kFirstPull = 60; // the client keeps 60 items
            constexpr int kPage = 500;
            QJsonArray histories;
            QJsonArray actions;
            qint64 next = c.account.seq;
            const QString key = c.account.keyHash();
            if (cursor == 0) {
                for (const Item& it : store.latest(c.account.id, kFirstPull))
                    if (readableWith(it, key))
                        histories.append(itemDown(it));
            } else {
                const QList<Item> changed = store.changes(c.account.id, cursor, kPage);
                if (changed.size() == kPage)
                    next = changed.last().seq;
                for (const Item& it : changed) {
                    if (it.deleted == DeletedOne)
                        actions.append(QJsonObject{
                            {QStringLiteral("action"), QStringLiteral("del")}, {QStringLiteral("history_id"), it.id}});
                    else if (readableWith(it, key))
                        histories.append(itemDown(it));
                }
            }
            QJsonObject out{{QStringLiteral("code"), kOk}, {QStringLiteral("request_timestamp"), next},
                {QStringLiteral("action"), actions}, {QStringLiteral("histories"), histories}};
            if (cursor > 0 && c.account.clearSeq > cursor)
                out.insert(QStringLiteral("clear_all_ts"), c.account.clearTs);
            reply(res, 200, withCipher(c.account, out));
        });

    // ---- key ----

    auto keyDictOf = [&cfg](const httplib::Request& req, httplib::Response& res, QJsonObject* body, QJsonObject* dict) {
        if (!jsonBody(req, res, cfg.jsonLimit, body))
            return false;
        QString error;
        *dict = body->value(QStringLiteral("key_dict")).toObject();
        if (!validate::isKeyDict(*dict, &error)) {
            refuse(req, res, 400, kBadRequest, error);
            return false;
        }
        // Only the known fields are kept: the stored record is what every device will read.
        QJsonObject clean;
        for (const char* k :
            {"key_timestamp", "key_hash", "cipher", "cipher_timestamp", "cipher_hash", "version", "platform"})
            if (dict->contains(QLatin1String(k)))
                clean.insert(QLatin1String(k), dict->value(QLatin1String(k)));
        *dict = clean;
        return true;
    };

    http.Get("/key/", [parse, signedIn](const httplib::Request& req, httplib::Response& res) {
        Call c = parse(req);
        if (!signedIn(req, res, c))
            return;
        if (c.account.keyDict.isEmpty())
            return replyCode(res, 200, kNoKey);
        reply(res, 200, QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("cipher"), c.account.keyDict}});
    });

    http.Put("/key/", [parse, signedIn, keyDictOf, &store](const httplib::Request& req, httplib::Response& res) {
        Call c = parse(req);
        if (!signedIn(req, res, c))
            return;
        QJsonObject body, dict;
        if (!keyDictOf(req, res, &body, &dict))
            return;
        const Result r = store.putKey(c.account.id, dict);
        if (r == Result::Conflict)
            return refuse(req, res, 200, kKeyExists, QStringLiteral("the account already has a key"));
        replyCode(res, r == Result::Ok ? 200 : 500, r == Result::Ok ? kOk : kServerError);
    });

    http.Post("/key/",
        [parse, signedIn, keyDictOf, limited, &store, &cfg](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            QJsonObject body, dict;
            if (!keyDictOf(req, res, &body, &dict))
                return;
            if (c.account.keyDict.isEmpty())
                return refuse(req, res, 200, kNoKey, QStringLiteral("no key to change"));
            if (dict.value(QStringLiteral("key_hash")) != c.account.keyDict.value(QStringLiteral("key_hash"))
                || dict.value(QStringLiteral("key_timestamp")).toDouble()
                    != c.account.keyDict.value(QStringLiteral("key_timestamp")).toDouble())
                return refuse(
                    req, res, 200, kKeyIdentityChanged, QStringLiteral("a PIN change may not change the key"));
            const QString pinKey = QStringLiteral("pin:%1").arg(c.account.id);
            if (limited(pinKey, cfg.loginLimitAccount))
                return refuse(req, res, 429, kRateLimited, QStringLiteral("too many wrong PINs"));
            // The digest opens the stored cipher in memory only; neither is kept or logged.
            if (!crypto::pinOpensCipher(c.account.keyDict.value(QStringLiteral("cipher")).toString(),
                    body.value(QStringLiteral("last_pwd_hash")).toString())) {
                store.recordFailure(pinKey, now());
                return refuse(req, res, 200, kWrongPin, QStringLiteral("wrong PIN"));
            }
            store.clearFailures(pinKey);
            const Result r = store.replaceKey(c.account.id, dict);
            if (r == Result::Conflict)
                return refuse(req, res, 200, kKeyIdentityChanged, QStringLiteral("key changed meanwhile"));
            if (r == Result::NotFound)
                return refuse(req, res, 200, kNoKey, QStringLiteral("key removed meanwhile"));
            replyCode(res, r == Result::Ok ? 200 : 500, r == Result::Ok ? kOk : kServerError);
        });

    http.Post("/revert_key/",
        [this, parse, signedIn, keyDictOf, limited, &store, &blobs, &cfg](
            const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            QJsonObject body, dict;
            if (!keyDictOf(req, res, &body, &dict))
                return;
            const QString accountKey = QStringLiteral("account:%1").arg(c.account.id);
            if (limited(accountKey, cfg.loginLimitAccount))
                return refuse(req, res, 429, kRateLimited, QStringLiteral("too many wrong passwords"));
            if (!body.value(QStringLiteral("pwd_hash_cipher")).isString())
                return refuse(
                    req, res, 200, kWrongAccountPassword, QStringLiteral("key reset without a password proof"));
            if (!proofMatches(body.value(QStringLiteral("pwd_hash_cipher")).toString(), c.account.pwdHash, keys_)) {
                store.recordFailure(accountKey, now());
                return refuse(req, res, 200, kWrongAccountPassword, QStringLiteral("wrong password proof"));
            }
            store.clearFailures(accountKey);
            if (!store.revertKey(c.account.id, dict))
                return replyCode(res, 500, kServerError);
            blobs.removeAll(c.account.id);
            replyCode(res, 200, kOk);
        });

    // ---- favourites ----

    http.Post("/get_favourite/",
        [parse, signedIn, withCipher, &store, &cfg](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            QJsonObject body;
            if (!req.body.empty() && !jsonBody(req, res, cfg.jsonLimit, &body))
                return;
            const QJsonValue favs = body.value(QStringLiteral("favourites"));
            if (!favs.isUndefined() && !favs.isObject())
                return refuse(req, res, 400, kBadRequest, QStringLiteral("favourites is not an object"));
            const QJsonObject map = favs.toObject();
            if (map.size() > 1000)
                return refuse(req, res, 413, kTooLarge, QStringLiteral("too many favourites"));
            QJsonArray del, unfav, histories;
            for (auto it = map.begin(); it != map.end(); ++it) {
                const auto id = validate::parseId(it.key());
                const auto value = validate::jsonInteger(
                    it.value().toObject().value(QStringLiteral("favourite")), -validate::kMax32, validate::kMax32);
                if (!id || *id == 0 || !value) {
                    qWarning("get_favourite: skipped a malformed entry");
                    continue;
                }
                Item item;
                const Result r = store.mergeFavourite(c.account.id, *id, *value, &item);
                if (r == Result::Gone && (item.deleted == DeletedOne || item.deleted == Reverted))
                    del.append(QJsonObject{{QStringLiteral("history_id"), item.id}});
                else if (r == Result::Ok && item.favourite < 0 && favouriteWins(item.favourite, *value))
                    unfav.append(QJsonObject{
                        {QStringLiteral("history_id"), item.id}, {QStringLiteral("favourite"), item.favourite}});
            }
            const QString key = c.account.keyHash();
            for (const Item& it : store.favourites(c.account.id, 60))
                if (readableWith(it, key))
                    histories.append(itemDown(it));
            reply(res, 200,
                withCipher(c.account,
                    QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("delfavourites"), del},
                        {QStringLiteral("unfavourites"), unfav}, {QStringLiteral("histories"), histories}}));
        });

    http.Post("/set_favourite/",
        [parse, signedIn, keyCurrent, pushedItem, withCipher, &store](
            const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c) || !keyCurrent(req, res, c))
                return;
            validate::ItemIn in;
            if (!pushedItem(req, res, c, false, &in))
                return;
            if (in.hasContent && isEncrypted(in.type)) {
                QByteArray raw;
                if (!crypto::decodeBase64(in.content, &raw) || raw.size() < 41)
                    return refuse(req, res, 400, kBadRequest, QStringLiteral("bad field content"));
            }
            Item item;
            const Result r = store.favouriteByHash(c.account.id, in, &item);
            if (r == Result::Gone)
                return reply(res, 200, withCipher(c.account, QJsonObject{{QStringLiteral("code"), kFavouriteGone}}));
            if (r == Result::NotFound) {
                // Never known here and nothing to store (an un-favourite or no preview): the
                // client's state stands; answering -4 would delete its local rows.
                Item echo;
                echo.fileHash = in.fileHash;
                echo.keyHash = in.keyHash;
                echo.type = in.type;
                echo.timestamp = in.timestamp;
                echo.favourite = in.favourite;
                echo.fileSize = in.fileSize;
                echo.fileName = in.fileName;
                echo.deviceName = in.deviceName;
                return reply(res, 200,
                    withCipher(c.account,
                        QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), itemDown(echo)}}));
            }
            if (r != Result::Ok)
                return replyCode(res, 500, kServerError);
            reply(res, 200,
                withCipher(c.account,
                    QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("history"), itemDown(item)}}));
        });

    // ---- files ----

    // The live item the query's file_id and file_hash name in the account; answers 400 or 404
    // and returns nothing when the query is malformed or names no such item.
    auto namedFile
        = [&store](const httplib::Request& req, httplib::Response& res, const Call& c) -> std::optional<Item> {
        const auto id = validate::parseId(c.query.value(QStringLiteral("file_id")));
        const QString hash = c.query.value(QStringLiteral("file_hash"));
        if (!id || *id == 0 || !validate::isFileHash(hash)) {
            refuse(req, res, 400, kBadRequest, QStringLiteral("bad file_id or file_hash"));
            return std::nullopt;
        }
        auto item = store.itemById(c.account.id, *id);
        if (!item || item->deleted != Live || item->fileHash != hash) {
            refuse(req, res, 404, kNotFound, QStringLiteral("no such item in this account"));
            return std::nullopt;
        }
        return item;
    };

    http.Get("/get_upload_token/",
        [this, parse, signedIn, namedFile, &cfg](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            const auto item = namedFile(req, res, c);
            if (!item)
                return;
            if (isEncrypted(item->type) && item->keyHash != c.account.keyHash())
                return refuse(req, res, 404, kNotFound, QStringLiteral("item sealed with another key"));
            const QJsonObject policy{
                {QStringLiteral("expiry"), now() + 3600},
                {QStringLiteral("account"), c.account.id},
                {QStringLiteral("file_id"), item->id},
                {QStringLiteral("file_hash"), item->fileHash},
                {QStringLiteral("key_hash"), item->keyHash},
                {QStringLiteral("max_size"), cfg.uploadLimit},
                {QStringLiteral("device_token"), c.deviceToken},
            };
            const QByteArray policyB64 = QJsonDocument(policy).toJson(QJsonDocument::Compact).toBase64();
            const QByteArray signature = crypto::hmacSha256(uploadSecret_, policyB64).toBase64();
            const QString host = cfg.publicBaseUrl + QStringLiteral("upload/");
            reply(res, 200,
                QJsonObject{
                    {QStringLiteral("code"), kOk},
                    {QStringLiteral("host"), host},
                    {QStringLiteral("key"), QStringLiteral("%1/%2").arg(c.account.id).arg(item->id)},
                    {QStringLiteral("file_name"), item->fileHash},
                    {QStringLiteral("policy"), QString::fromLatin1(policyB64)},
                    {QStringLiteral("callback"),
                        QString::fromLatin1(QJsonDocument(QJsonObject{{QStringLiteral("callbackUrl"), host}})
                                                .toJson(QJsonDocument::Compact)
                                                .toBase64())},
                    {QStringLiteral("accessid"), QStringLiteral("nubo-server")},
                    {QStringLiteral("signature"), QString::fromLatin1(signature)},
                });
        });

    // The object-store form: no user token, the signed policy is the authority.
    http.Post("/upload/", [this, publish, &store, &blobs](const httplib::Request& req, httplib::Response& res) {
        if (!req.is_multipart_form_data())
            return refuse(req, res, 400, kBadRequest, QStringLiteral("not a multipart form"));
        if (!req.has_file("policy") || !req.has_file("Signature") || !req.has_file("file"))
            return refuse(req, res, 400, kBadRequest, QStringLiteral("form parts missing"));
        const QByteArray policyB64 = QByteArray::fromStdString(req.get_file_value("policy").content);
        QByteArray signature;
        if (!crypto::decodeBase64(QString::fromStdString(req.get_file_value("Signature").content), &signature)
            || !crypto::hmacSha256Verify(uploadSecret_, policyB64, signature))
            return refuse(req, res, 403, kBadRequest, QStringLiteral("bad policy signature"));
        const QJsonObject policy = QJsonDocument::fromJson(QByteArray::fromBase64(policyB64)).object();
        if (policy.value(QStringLiteral("expiry")).toInteger() < now())
            return refuse(req, res, 403, kBadRequest, QStringLiteral("policy expired"));
        const qint64 account = policy.value(QStringLiteral("account")).toInteger();
        const qint64 fileId = policy.value(QStringLiteral("file_id")).toInteger();
        const QString hash = policy.value(QStringLiteral("file_hash")).toString();
        const std::string& data = req.get_file_value("file").content;
        if (qint64(data.size()) > policy.value(QStringLiteral("max_size")).toInteger())
            return refuse(req, res, 413, kTooLarge, QStringLiteral("file larger than the policy allows"));
        const auto item = store.itemById(account, fileId);
        if (!item || item->deleted != Live || item->fileHash != hash
            || item->keyHash != policy.value(QStringLiteral("key_hash")).toString())
            return refuse(req, res, 404, kNotFound, QStringLiteral("the item of this policy is gone"));
        if (!blobs.put(account, fileId, QByteArray::fromStdString(data)))
            return replyCode(res, 500, kServerError);
        Item ready;
        if (store.markFileReady(account, fileId, hash, &ready) != Result::Ok) {
            blobs.remove(account, fileId);
            return refuse(req, res, 404, kNotFound, QStringLiteral("the item was deleted during the upload"));
        }
        publish(account, "history_upload_file",
            QJsonObject{{QStringLiteral("device_token"), policy.value(QStringLiteral("device_token")).toString()},
                {QStringLiteral("file_hash"), hash}, {QStringLiteral("history_id"), fileId},
                {QStringLiteral("file_id"), fileId}});
        replyCode(res, 200, kOk);
    });

    http.Get(
        "/download_file/", [parse, signedIn, namedFile, &blobs](const httplib::Request& req, httplib::Response& res) {
            Call c = parse(req);
            if (!signedIn(req, res, c))
                return;
            const auto item = namedFile(req, res, c);
            if (!item)
                return;
            if (!item->fileReady)
                return refuse(req, res, 404, kNotFound, QStringLiteral("file not uploaded yet"));
            std::shared_ptr<QIODevice> file(blobs.open(c.account.id, item->id).release());
            if (!file)
                return refuse(req, res, 404, kNotFound, QStringLiteral("file missing on disk"));
            const size_t size = size_t(file->size());
            res.status = 200;
            res.set_content_provider(
                size, "application/octet-stream", [file](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (!file->seek(qint64(offset)))
                        return false;
                    const QByteArray chunk = file->read(qint64(qMin<size_t>(length, 256 * 1024)));
                    if (chunk.isEmpty())
                        return false;
                    sink.write(chunk.constData(), size_t(chunk.size()));
                    return true;
                });
        });
}

} // namespace server
