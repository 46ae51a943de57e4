#include "frame/commandservice.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "frame/syncentries.h"
#include "net/accountclient.h"
#include "net/keyflows.h"
#include "ui/mainwindow.h"
#include "ui/syncentrypoints.h"

#include <QCoreApplication>

namespace {

// The text a window would show for `outcome`, for an answer on the terminal.
QString describe(const net::Outcome& outcome)
{
    QString text = outcome.message;
    if (!outcome.detail.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + outcome.detail;
    if (!text.isEmpty())
        return text;
    switch (outcome.kind) {
    case net::Outcome::Kind::Ok: return {};
    case net::Outcome::Kind::Refused: return QStringLiteral("refused by the service (code %1)").arg(outcome.code);
    case net::Outcome::Kind::NetworkError: return QStringLiteral("the service cannot be reached");
    case net::Outcome::Kind::InternalError: return QStringLiteral("not possible now");
    case net::Outcome::Kind::Cancelled: return QStringLiteral("cancelled by a newer request");
    }
    return {};
}

// Reports the outcome and, after a success, brings the windows and the menu up to date.
net::OutcomeHandler reporting(cli::ServiceCommands::Done done, bool accountChanged)
{
    return [done = std::move(done), accountChanged](const net::Outcome& outcome) {
        if (outcome.ok()) {
            if (accountChanged)
                Singleton<MainWindow>::shared()->accountRequestDone();
            emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
        }
        done(outcome.ok(), describe(outcome));
    };
}

} // namespace

CommandService::CommandService(net::AccountClient* accounts)
    : m_accounts(accounts), m_keys(new net::KeyFlows(Singleton<ZeroManager>::shared(), QCoreApplication::instance()))
{
}

bool CommandService::signedIn() { return clipUtils::isLogin(); }

QString CommandService::user() { return clipUtils::userEmail(); }

bool CommandService::keyActive() { return Singleton<ZeroManager>::shared()->isActive(); }

bool CommandService::channelConnected()
{
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    return entryPoints && entryPoints->channelRunning();
}

void CommandService::login(const QString& email, const QString& password, Done done)
{
    m_accounts->signIn(email, password, reporting(std::move(done), true));
}

void CommandService::registerAccount(const QString& email, const QString& password, Done done)
{
    m_accounts->registerAccount(email, password, reporting(std::move(done), true));
}

void CommandService::logout(Done done)
{
    if (!clipUtils::isLogin())
        return done(false, QStringLiteral("not signed in"));
    // As the settings window's sign-out: key and token dropped, the local history cleared.
    Singleton<MainWindow>::shared()->logoutButtonClicked();
    done(true, {});
}

void CommandService::activateEncryption(const QString& pin, Done done)
{
    if (!clipUtils::isLogin())
        return done(false, QStringLiteral("not signed in"));
    // A key at the service is unlocked with the PIN; without one, a first key is made under it.
    m_keys->fetchServerKey([this, pin, done](const net::Outcome& found) {
        if (!found.ok())
            return done(false, describe(found));
        if (found.code == 404)
            return m_keys->createKey(pin, reporting(done, false));
        if (found.code == 0)
            return reporting(done, false)(m_keys->unlock(pin, found.reply.value(QStringLiteral("cipher")).toMap()));
        done(false, describe(found));
    });
}

void CommandService::changePin(const QString& currentPin, const QString& newPin, Done done)
{
    m_keys->changePin(currentPin, newPin, reporting(std::move(done), false));
}

void CommandService::resetEncryption(const QString& accountPassword, const QString& newPin, Done done)
{
    m_keys->resetKey(accountPassword, newPin, reporting(std::move(done), false));
}

bool CommandService::canPull() { return true; }

// The tray menu's pull; the command line then waits for the push and the file transfers itself.
void CommandService::pull(Done done)
{
    // History first, then the favourites (the tray's two sync entries in one).
    syncentries::pullHistory([done = std::move(done)](bool ok) mutable {
        if (!ok)
            return done(false, QStringLiteral("the service cannot be reached or refused the pull"));
        syncentries::fetchFavourites([done = std::move(done)](bool favouritesOk) {
            done(favouritesOk,
                favouritesOk ? QString() : QStringLiteral("the service cannot be reached or refused the favourites"));
        });
    });
}
