/*
 * Runs the account requests against the service and reports each as an Outcome. Sign-in and
 * registration are two-step chains: fetchServiceKey fetches the service's public key first and
 * sends the login or register request only when that fetch succeeds with code 0.
 * m_pendingKeyRequest and m_pendingDone track the key fetch, so starting a new chain cancels the
 * older one. Successful chains emit signedIn, while signOut clears the keys and the stored login
 * and emits signedOut.
 */
#include "net/accountclient.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/accountrequests.h"

#include <QRegularExpression>

namespace net {

AccountClient::AccountClient(QObject* parent) : QObject(parent) { }

// Deletes a key fetch that is still pending, if there is one.
AccountClient::~AccountClient() { delete m_pendingKeyRequest.data(); }

QString AccountClient::normalizeEmail(const QString& typed, bool* invalid)
{
    static const QRegularExpression blanks(QStringLiteral("\\s"));
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z0-9-.]{2,5}$"));
    QString email = typed;
    email.remove(blanks);
    const bool bad = !email.isEmpty() && !pattern.match(email).hasMatch();
    if (invalid)
        *invalid = bad;
    return bad ? QString() : email;
}

void AccountClient::signIn(const QString& email, const QString& password, OutcomeHandler done)
{
    fetchServiceKey(Chain::SignIn, email, password, std::move(done));
}

void AccountClient::registerAccount(const QString& email, const QString& password, OutcomeHandler done)
{
    fetchServiceKey(Chain::Register, email, password, std::move(done));
}

void AccountClient::fetchServiceKey(Chain chain, const QString& email, const QString& password, OutcomeHandler done)
{
    // A new chain supersedes the pending one: the old request is disconnected so its reply is
    // never handled, and its handler is told Cancelled at once, so that handler still runs exactly
    // once.
    if (m_pendingKeyRequest) {
        CBaseRequest* previous = m_pendingKeyRequest.data();
        disconnect(previous, nullptr, nullptr, nullptr);
        previous->deleteLater();
        if (m_pendingDone)
            m_pendingDone(outcomeWith(Outcome::Kind::Cancelled, {}));
    }
    auto* request = new CRequestSyncPublicKey;
    m_pendingKeyRequest = request;
    m_pendingDone = done;
    send(request, [this, chain, email, password, done](CBaseRequest* r, const QVariant& data) {
        // Only the request still being tracked clears the pending state; a superseded one never
        // reaches this handler because it was disconnected.
        if (m_pendingKeyRequest == r) {
            m_pendingKeyRequest.clear();
            m_pendingDone = nullptr;
        }
        const Outcome raw = evaluate(r, data);
        // Any failure or non-zero code ends the chain through unexpectedOutcome, and the second
        // request is never sent.
        if (!raw.ok() || raw.code != 0) {
            done(unexpectedOutcome(raw));
            return;
        }
        if (chain == Chain::SignIn)
            continueSignIn(email, password, done);
        else
            continueRegister(email, password, done);
    });
}

void AccountClient::continueSignIn(const QString& email, const QString& password, OutcomeHandler done)
{
    auto* request = new CLoginRequest;
    request->setUsername(email);
    request->setPassword(password);
    send(request, [this, done](CBaseRequest* r, const QVariant& data) {
        Outcome out = evaluate(r, data);
        // A transport failure keeps the outcome's kind but gets this chain's text; a refusal
        // always reports Refused along with the service's code.
        if (!out.ok()) {
            done(outcomeWith(out.kind, QStringLiteral("登录失败,网络有问题")));
            return;
        }
        if (out.code != 0 || !clipUtils::isLogin()) {
            // Code 0 without a usable token stored nothing: the user is not signed in.
            done(outcomeWith(
                Outcome::Kind::Refused, QStringLiteral("登录失败"), out.code, QStringLiteral("密码或用户名错误")));
            return;
        }
        qInfo("signed in as user %s", qPrintable(clipUtils::userId()));
        emit signedIn();
        done(out);
    });
}

void AccountClient::continueRegister(const QString& email, const QString& password, OutcomeHandler done)
{
    auto* request = new CRegisterrequest;
    request->setUsername(email);
    // Registration sends a hash made by passwordMd5, while sign-in hands the request the password
    // as typed.
    request->setPasswordHash(passwordMd5(password));
    send(request, [this, done](CBaseRequest* r, const QVariant& data) {
        Outcome out = evaluate(r, data);
        if (!out.ok()) {
            done(outcomeWith(out.kind, QStringLiteral("注册失败,网络有问题")));
            return;
        }
        // Code 1001 gets its own message; any other non-zero code, or code 0 without a stored
        // login, gets the generic one.
        if (out.code != 0 || !clipUtils::isLogin()) {
            done(outcomeWith(Outcome::Kind::Refused,
                out.code == 1001 ? QStringLiteral("邮箱已被注册,尝试找回密码") : QStringLiteral("服务器错误"),
                out.code));
            return;
        }
        qInfo("registered and signed in as user %s", qPrintable(clipUtils::userId()));
        emit signedIn();
        done(out);
    });
}

void AccountClient::requestPasswordReset(const QString& email, OutcomeHandler done)
{
    auto* request = new CRequestFindPwd;
    request->setEmail(email);
    send(request, [done](CBaseRequest* r, const QVariant& data) {
        Outcome out = evaluate(r, data);
        if (!out.ok()) {
            done(outcomeWith(out.kind, QStringLiteral("请求失败,网络有问题")));
            return;
        }
        if (out.code != 0) {
            done(outcomeWith(Outcome::Kind::Refused,
                out.code == 1002 ? QStringLiteral("无此邮箱") : QStringLiteral("服务器错误"), out.code));
            return;
        }
        out.message = QStringLiteral("请求成功");
        out.detail = QStringLiteral("请访问你的邮箱并且重置密码。\n注意：某些邮件服务器会把Nubo的邮件认作\"垃圾邮件\"");
        done(out);
    });
}

void AccountClient::fetchInit(std::function<void(bool ok, const QVariantMap& reply)> done)
{
    send(new CInitRequest, [this, done](CBaseRequest* r, const QVariant& data) {
        const Outcome out = evaluate(r, data);
        if (!out.ok()) {
            done(false, {});
            return;
        }
        // The service only reports a token it issued that has run out: the user signs in again.
        if (out.reply.value(QStringLiteral("token_expire")).toInt() == 1 && clipUtils::isLogin()) {
            qInfo("the service reports the sign-in has expired: signing out");
            // signOut runs before done, so the caller receives the reply only after the local
            // sign-in is already gone.
            signOut();
        }
        done(true, out.reply);
    });
}

void AccountClient::checkUpdate(std::function<void(bool ok, const QVariantMap& reply)> done)
{
    send(new CRequestCheckUpdate, [done](CBaseRequest* r, const QVariant& data) {
        const Outcome out = evaluate(r, data);
        done(out.ok(), out.reply);
    });
}

void AccountClient::clearHistory(std::function<void(bool ok, qint64 count)> done)
{
    send(new CClearHistoryRequest, [done](CBaseRequest* r, const QVariant& data) {
        const Outcome out = evaluate(r, data);
        // The count is read only when the request succeeded with code 0; in every other case 0 is
        // reported.
        const bool ok = out.ok() && out.code == 0;
        done(ok, ok ? out.reply.value(QStringLiteral("count")).toLongLong() : 0);
    });
}

void AccountClient::signOut()
{
    // The keys are reset before the stored login is cleared, and signedOut is emitted last, once
    // both are gone.
    Singleton<ZeroManager>::shared()->resetAll();
    clipUtils::logout();
    emit signedOut();
}

} // namespace net
