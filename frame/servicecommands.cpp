/*
 * Runs the command line's account and encryption commands through the AccountClient that
 * SyncAdapter owns and a KeyFlows of its own, answering each through its Done callback. finish
 * turns a flow's Outcome into Done's success flag and, on failure, the message joined with the
 * detail. The status queries read the sign-in state, ZeroManager and the notification channel
 * directly, with no request.
 */
#include "frame/servicecommands.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "frame/syncadapter.h"
#include "net/accountclient.h"
#include "net/keyflows.h"
#include "ui/mainwindow.h"

namespace {

// "ok" for success; otherwise the text the window would have shown.
void finish(const net::Outcome& out, const cli::ServiceCommands::Done& done)
{
    // Example: message "A" with detail "B" gives "A B"; on success the text passed is empty,
    // whatever the outcome carried.
    QString error = out.message;
    if (!out.detail.isEmpty())
        error += QLatin1Char(' ') + out.detail;
    done(out.ok(), out.ok() ? QString() : error);
}

net::AccountClient* accounts() { return Singleton<SyncAdapter>::shared()->accounts(); }

} // namespace

ServiceCommandsAdapter::ServiceCommandsAdapter() : m_keys(new net::KeyFlows(Singleton<ZeroManager>::shared(), this)) { }

bool ServiceCommandsAdapter::signedIn() { return clipUtils::isLogin(); }

QString ServiceCommandsAdapter::user() { return clipUtils::isLogin() ? clipUtils::userEmail() : QString(); }

bool ServiceCommandsAdapter::keyActive() { return Singleton<ZeroManager>::shared()->isActive(); }

bool ServiceCommandsAdapter::channelConnected() { return Singleton<SyncAdapter>::shared()->channelRunning(); }

void ServiceCommandsAdapter::login(const QString& email, const QString& password, Done done)
{
    bool invalid = false;
    // normalizeEmail returns empty both for blank input and for a badly formed address; `invalid`
    // tells the two apart so the answer names the right problem. Both checks run before any
    // request goes out.
    const QString address = net::AccountClient::normalizeEmail(email, &invalid);
    if (address.isEmpty() || password.isEmpty()) {
        done(false, invalid ? QStringLiteral("邮箱格式存在问题") : QStringLiteral("邮箱和密码不能为空"));
        return;
    }
    accounts()->signIn(address, password, [done](const net::Outcome& out) {
        // The main window is refreshed just as the settings window's chain refreshes it, so it
        // shows the new account state. A cancelled outcome, from a newer request superseding this
        // one, goes through finish like any other.
        Singleton<MainWindow>::shared()->accountRequestDone();
        finish(out, done);
    });
}

void ServiceCommandsAdapter::registerAccount(const QString& email, const QString& password, Done done)
{
    bool invalid = false;
    const QString address = net::AccountClient::normalizeEmail(email, &invalid);
    if (address.isEmpty() || password.isEmpty()) {
        done(false, invalid ? QStringLiteral("邮箱格式存在问题") : QStringLiteral("邮箱和密码不能为空"));
        return;
    }
    accounts()->registerAccount(address, password, [done](const net::Outcome& out) {
        Singleton<MainWindow>::shared()->accountRequestDone();
        finish(out, done);
    });
}

void ServiceCommandsAdapter::logout(Done done)
{
    // As the user tab's "登出": keys and token dropped, local history wiped, windows refreshed.
    Singleton<MainWindow>::shared()->logoutButtonClicked();
    done(true, {});
}

void ServiceCommandsAdapter::activateEncryption(const QString& pin, Done done)
{
    if (!clipUtils::isLogin()) {
        done(false, QStringLiteral("未登录"));
        return;
    }
    // The key fetch decides the path: a failed fetch ends with its own message, a 404 creates a
    // new key under the PIN, and any other reply is unlocked with the PIN. `this` is captured, so
    // the adapter must outlive the fetch.
    m_keys->fetchServerKey([this, pin, done](const net::Outcome& fetched) {
        if (!fetched.ok()) {
            finish(fetched, done);
            return;
        }
        if (fetched.code == 404) {
            m_keys->createKey(pin, [done](const net::Outcome& out) { finish(out, done); });
            return;
        }
        finish(m_keys->unlock(pin, fetched.reply.value(QStringLiteral("cipher")).toMap()), done);
    });
}

void ServiceCommandsAdapter::changePin(const QString& currentPin, const QString& newPin, Done done)
{
    // Both cases are rejected locally without a request: an empty new PIN, or one equal to the
    // current PIN.
    if (newPin.isEmpty() || newPin == currentPin) {
        done(false, newPin.isEmpty() ? QStringLiteral("内部错误") : QStringLiteral("不能和上一个PIN相同"));
        return;
    }
    m_keys->changePin(currentPin, newPin, [done](const net::Outcome& out) { finish(out, done); });
}

void ServiceCommandsAdapter::resetEncryption(const QString& accountPassword, const QString& newPin, Done done)
{
    m_keys->resetKey(accountPassword, newPin, [done](const net::Outcome& out) { finish(out, done); });
}

void ServiceCommandsAdapter::pull(Done done)
{
    qInfo("history pull is not available in this version");
    done(false, QStringLiteral("not available"));
}
