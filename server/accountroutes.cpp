// Account endpoints: service start-up values, sign-in, registration and password reset.
#include "server/apicontext.h"
#include "server/mailer.h"
#include "server/validate.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QUrl>

namespace server {

namespace {

// Answers the client's start-up call with the server's public key in base64, the help, homepage
// and developer page links, and a token_expire flag. The flag appears both at the top level and
// inside data, so either place can be read.
void initValues(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    int expired = 0;
    const QString token = req.query.value(QStringLiteral("user_token"));
    // A token longer than 128 characters is ignored rather than looked up, the same bound signedIn
    // applies; an empty or over-long token leaves expired at 0.
    if (!token.isEmpty() && token.size() <= 128) {
        // Only a token this server issued and that has run out is reported: it wipes the
        // client's history, so an unknown token (another server, a restored database) is not.
        const auto info = ctx.store.token(crypto::tokenDigest(token));
        if (info && info->expiresAt < now())
            expired = 1;
    }
    // The developer link is webBaseUrl with its port replaced only when developerPort is positive.
    // For example, a port of 8081 turns the base host into host:8081 with the path
    // /nubohub/developer.html; with 0 the base URL's own port stays.
    QUrl dev(ctx.cfg.webBaseUrl);
    if (ctx.cfg.developerPort > 0)
        dev.setPort(ctx.cfg.developerPort);
    dev.setPath(QStringLiteral("/nubohub/developer.html"));
    reply(res, 200,
        QJsonObject{
            {QStringLiteral("code"), kOk},
            {QStringLiteral("public_key"), QString::fromLatin1(ctx.keys.publicKey.toBase64())},
            {QStringLiteral("e2ee"), ctx.cfg.webBaseUrl + QStringLiteral("/help/e2ee.html")},
            {QStringLiteral("token_expire"), expired},
            {QStringLiteral("data"),
                QJsonObject{{QStringLiteral("homepage"), ctx.cfg.webBaseUrl + QStringLiteral("/")},
                    {QStringLiteral("developer"), dev.toString()}, {QStringLiteral("token_expire"), expired}}},
        });
}

// The JSON body carries the username and a sealed password proof (pwd_hash); the query carries the
// device token and name. Checks run in this order: body size and JSON, device fields, presence of
// the proof, the per-address failure limit, then the account lookup and per-account limit, and
// only then the proof. On success the account key's failures are cleared, and a session token and
// a broker password are issued.
void login(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    const Call c = ctx.parse(req);
    QJsonObject body;
    // When jsonBody returns false it has already written the 413 or 400 reply.
    if (!jsonBody(req, res, ctx.cfg.jsonLimit, &body))
        return;
    const QString deviceName = req.query.value(QStringLiteral("device_name"));
    if (!validate::isDeviceToken(c.deviceToken) || !validate::isDeviceName(deviceName))
        return refuse(req, res, 400, kBadRequest, QStringLiteral("bad device_token or device_name"));
    const QString email = body.value(QStringLiteral("username")).toString();
    if (!body.value(QStringLiteral("pwd_hash")).isString())
        return refuse(req, res, 200, kProofMissing, QStringLiteral("login without a sealed password proof"));
    const QString addressKey = QStringLiteral("address:") + QString::fromStdString(req.remoteAddr);
    // The address limit is checked before the account lookup, so a throttled address causes no
    // password verification at all.
    if (ctx.limited(addressKey, ctx.cfg.loginLimitAddress))
        return refuse(req, res, 429, kRateLimited, QStringLiteral("too many failed logins from this address"));
    // A name that fails validate::isEmail is treated like an unknown account rather than refused,
    // so both get the same kWrongCredentials answer.
    const auto account = validate::isEmail(email) ? ctx.store.accountByEmail(email) : std::nullopt;
    if (!account) {
        ctx.proofMatches(body.value(QStringLiteral("pwd_hash")).toString(), ctx.decoyHash); // the same work
        // With no account there is no account key, so only the address key records this failure.
        ctx.store.recordFailure(addressKey, now());
        return refuse(req, res, 200, kWrongCredentials, QStringLiteral("unknown account"));
    }
    // Failures count per account and address: guessing from one place slows down, while the
    // owner elsewhere is never locked out by someone else's guesses.
    const QString accountKey
        = QStringLiteral("account:%1:%2").arg(account->id).arg(QString::fromStdString(req.remoteAddr));
    if (ctx.limited(accountKey, ctx.cfg.loginLimitAccount))
        return refuse(req, res, 429, kRateLimited, QStringLiteral("too many failed logins for this account"));
    if (!ctx.proofMatches(body.value(QStringLiteral("pwd_hash")).toString(), account->pwdHash)) {
        // A wrong proof counts against both keys. One address trying many accounts hits the
        // address limit, while the account limit applies only to this account from this address.
        ctx.store.recordFailure(accountKey, now());
        ctx.store.recordFailure(addressKey, now());
        return refuse(req, res, 200, kWrongCredentials, QStringLiteral("wrong password proof"));
    }
    // Only the account key is cleared; the address key keeps its earlier failures until they fall
    // out of loginWindow.
    ctx.store.clearFailures(accountKey);
    QString brokerPassword;
    const QString token = ctx.issueToken(account->id, c.deviceToken, deviceName, &brokerPassword);
    // An empty token means the store did not accept the new token row, so the call answers 500.
    if (token.isEmpty())
        return replyCode(res, 500, kServerError);
    reply(res, 200,
        QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("token"), token},
            {QStringLiteral("user_id"), account->id}, {QStringLiteral("mqtt_password"), brokerPassword}});
}

// Registration reads everything from the query string: e-mail, pwd_hash (checked by
// validate::isFileHash), device token and name. Validation runs before the open-registration
// check, so a malformed call gets 400 even on a closed server.
void registerAccount(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    const Call c = ctx.parse(req);
    const QString email = req.query.value(QStringLiteral("username"));
    QString md5 = req.query.value(QStringLiteral("pwd_hash"));
    const QString deviceName = req.query.value(QStringLiteral("device_name"));
    if (!validate::isEmail(email) || !validate::isFileHash(md5) || !validate::isDeviceToken(c.deviceToken)
        || !validate::isDeviceName(deviceName))
        return refuse(req, res, 400, kBadRequest, QStringLiteral("bad registration parameters"));
    if (!ctx.cfg.registrationOpen)
        return refuse(req, res, 403, kRegistrationClosed, QStringLiteral("registration is closed on this server"));
    const QString addressKey = QStringLiteral("register:") + QString::fromStdString(req.remoteAddr);
    if (ctx.limited(addressKey, ctx.cfg.loginLimitAddress))
        return refuse(req, res, 429, kRateLimited, QStringLiteral("too many registrations from this address"));
    // The failure is recorded before the work and whatever the outcome, so loginLimitAddress caps
    // registrations per address within loginWindow, successful or not.
    ctx.store.recordFailure(addressKey, now()); // every registration counts against the address
    // The submitted pwd_hash text is what gets hashed, with the configured cost; the query copy is
    // then overwritten with '0' characters.
    const QString hash = crypto::hashPassword(md5.toLatin1(), ctx.cfg.pwhashOps, ctx.cfg.pwhashMem);
    md5.fill(QLatin1Char('0'));
    if (hash.isEmpty())
        return replyCode(res, 500, kServerError);
    const qint64 id = ctx.store.createAccount(email, hash, now());
    // id 0 is a taken e-mail and is answered with HTTP 200 and kEmailTaken; a negative id is a
    // database error and gets 500.
    if (id == 0)
        return refuse(req, res, 200, kEmailTaken, QStringLiteral("e-mail taken"));
    if (id < 0)
        return replyCode(res, 500, kServerError);
    QString brokerPassword;
    const QString token = ctx.issueToken(id, c.deviceToken, deviceName, &brokerPassword);
    if (token.isEmpty())
        return replyCode(res, 500, kServerError);
    reply(res, 200,
        QJsonObject{{QStringLiteral("code"), kOk}, {QStringLiteral("token"), token}, {QStringLiteral("user_id"), id},
            {QStringLiteral("mqtt_password"), brokerPassword}});
}

// Each reset request counts against the address once, whatever the outcome, under the
// loginLimitAccount limit rather than the address limit. An unknown e-mail is answered with
// kUnknownEmail.
void forgotPassword(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    const QString email = req.query.value(QStringLiteral("user_email"));
    if (!validate::isEmail(email))
        return refuse(req, res, 400, kBadRequest, QStringLiteral("bad e-mail"));
    const QString addressKey = QStringLiteral("reset:") + QString::fromStdString(req.remoteAddr);
    if (ctx.limited(addressKey, ctx.cfg.loginLimitAccount))
        return refuse(req, res, 429, kRateLimited, QStringLiteral("too many reset requests"));
    ctx.store.recordFailure(addressKey, now());
    const auto account = ctx.store.accountByEmail(email);
    if (!account)
        return refuse(req, res, 200, kUnknownEmail, QStringLiteral("unknown e-mail"));
    const QString token = crypto::newToken();
    // Only the token's digest is stored; the plain token goes only into the mailed link. The entry
    // expires 3600 seconds from now, matching the one hour the mail text mentions.
    if (!ctx.store.addResetToken(crypto::tokenDigest(token), account->id, now() + 3600))
        return replyCode(res, 500, kServerError);
    const QString link = ctx.cfg.webBaseUrl + QStringLiteral("/reset_password/?token=") + token;
    const bool sent = ctx.mailer.send(account->email, QStringLiteral("Nubo 密码重置"),
        QStringLiteral("请在一小时内打开下面的链接重置您的 Nubo 密码：\n\n%1\n\n"
                       "如果您没有请求重置密码，请忽略此邮件。\n")
            .arg(link));
    if (!sent)
        return refuse(req, res, 200, kServerError, QStringLiteral("reset mail not sent"));
    replyCode(res, 200, kOk);
}

// Serves the form behind the mailed link. The token from the query is HTML-escaped into a hidden
// field and posted back, with both passwords, to the POST route below. The token is not checked
// here; a bad one shows up only on submit.
void resetForm(const http::Request& req, http::Response& res)
{
    const QString token = req.query.value(QStringLiteral("token"));
    sendPage(res, 200,
        page(QStringLiteral("重置密码"),
            QStringLiteral("<form method=\"post\" action=\"/reset_password/\">"
                           "<input type=\"hidden\" name=\"token\" value=\"%1\">"
                           "<label>新密码<input type=\"password\" name=\"password\" minlength=\"6\" required></label>"
                           "<label>再次输入新密码<input type=\"password\" name=\"password2\" minlength=\"6\" "
                           "required></label>"
                           "<input type=\"submit\" value=\"重置密码\"></form>")
                .arg(html(token))));
}

// Completes a reset from the form post. The body is bounded at 8192 bytes, and the password must
// be 6 to 1024 characters and equal password2. Only then is takeResetToken asked for the account.
// A result of 0 shows the invalid-or-expired page.
void resetPassword(const ApiContext& ctx, const http::Request& req, http::Response& res)
{
    if (req.body.size() > 8192)
        return sendPage(res, 413, page(QStringLiteral("重置密码"), QStringLiteral("<p>请求过大。</p>")));
    const auto form = validate::parseForm(req.body);
    const QString password = form.value(QStringLiteral("password"));
    // size() counts UTF-16 code units, so the bounds are not byte counts.
    if (password.size() < 6 || password.size() > 1024 || password != form.value(QStringLiteral("password2")))
        return sendPage(
            res, 400, page(QStringLiteral("重置密码"), QStringLiteral("<p>两次输入的密码不一致或太短。</p>")));
    const qint64 account = ctx.store.takeResetToken(crypto::tokenDigest(form.value(QStringLiteral("token"))), now());
    if (!account)
        return sendPage(res, 400, page(QStringLiteral("重置密码"), QStringLiteral("<p>链接无效或已过期。</p>")));
    // The client proves the MD5 hex of the password; that is what is stored under Argon2id.
    QByteArray md5 = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Md5).toHex();
    // toHex yields lowercase hex text, the same form validate::isFileHash accepts at login, so the
    // new password verifies through proofMatches.
    const QString hash = crypto::hashPassword(md5, ctx.cfg.pwhashOps, ctx.cfg.pwhashMem);
    md5.fill('\0');
    // A failed hash or a failed store update both show the generic server-error page.
    if (hash.isEmpty() || !ctx.store.setPassword(account, hash))
        return sendPage(res, 500, page(QStringLiteral("重置密码"), QStringLiteral("<p>服务器错误。</p>")));
    sendPage(res, 200, page(QStringLiteral("重置密码"), QStringLiteral("<p>密码已重置，请在客户端重新登录。</p>")));
}

} // namespace

// Each lambda captures ctx by reference, so the ApiContext must outlive the router. Registration
// and reset requests are GET routes with parameters in the query, while sign-in is a POST with a
// JSON body. /reset_password/ has both a GET form and a POST handler.
void installAccountRoutes(ApiContext& ctx, http::Router& router)
{
    router.get("/init/", [&ctx](const http::Request& req, http::Response& res) { initValues(ctx, req, res); });
    router.get("/public_key/", [&ctx](const http::Request&, http::Response& res) {
        reply(res, 200,
            QJsonObject{{QStringLiteral("code"), kOk},
                {QStringLiteral("public_key"), QString::fromLatin1(ctx.keys.publicKey.toBase64())}});
    });
    router.get("/check_version/", [&ctx](const http::Request&, http::Response& res) {
        reply(res, 200,
            QJsonObject{{QStringLiteral("code"), kOk},
                {QStringLiteral("data"),
                    QJsonObject{{QStringLiteral("version"), ctx.cfg.latestVersion},
                        {QStringLiteral("download_url"), ctx.cfg.downloadUrl},
                        {QStringLiteral("update_info"), ctx.cfg.updateInfo}}}});
    });
    router.post("/login_v2/", [&ctx](const http::Request& req, http::Response& res) { login(ctx, req, res); });
    router.get("/register/", [&ctx](const http::Request& req, http::Response& res) { registerAccount(ctx, req, res); });
    router.get(
        "/forget_pwd/", [&ctx](const http::Request& req, http::Response& res) { forgotPassword(ctx, req, res); });
    router.get("/reset_password/", resetForm);
    router.post(
        "/reset_password/", [&ctx](const http::Request& req, http::Response& res) { resetPassword(ctx, req, res); });
}

} // namespace server
