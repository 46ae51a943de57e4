/*
 * Implements the ui's SyncEntryPoints over one AccountClient, which it owns as a child and also
 * hands out through accounts() to the command adapters. History-sync entries pass straight to
 * syncentries, the clear, start-up and update requests go to the account client, and account
 * requests end in a modal message box followed by a main-window refresh. Encryption state comes
 * from ZeroManager and channel state from the mqtt singleton.
 */
#include "frame/syncadapter.h"

#include "app/logcategories.h"
#include "app/singleton.h"
#include "crypto/zeromanager.h"
#include "frame/syncentries.h"
#include "net/accountclient.h"
#include "notify/mqtt.h"
#include "ui/encryptwindow.h"
#include "ui/mainwindow.h"

#include <QMessageBox>
#include <QTimer>

namespace {

void showOutcome(const net::Outcome& outcome)
{
    // An outcome with no message shows no box; when a detail is present it becomes the box's
    // informative text.
    if (outcome.message.isEmpty())
        return;
    QMessageBox box(Singleton<MainWindow>::shared());
    box.setText(outcome.message);
    if (!outcome.detail.isEmpty())
        box.setInformativeText(outcome.detail);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

} // namespace

SyncAdapter::SyncAdapter() : m_accounts(new net::AccountClient(this)) { }

void SyncAdapter::notAvailable(const char* what, std::function<void()> report)
{
    qCInfo(lcFrame, "%s is not available in this version", what);
    QTimer::singleShot(0, this, std::move(report));
}

void SyncAdapter::pullHistory(std::function<void(bool ok)> finished) { syncentries::pullHistory(std::move(finished)); }

void SyncAdapter::fetchFavourites(std::function<void(bool ok)> finished)
{
    syncentries::fetchFavourites(std::move(finished));
}

void SyncAdapter::sendFavourite(const History& item, std::function<void()> finished)
{
    syncentries::sendFavourite(item, std::move(finished));
}

void SyncAdapter::deleteRemote(const History& item, std::function<void(bool deleted, bool parsed)> finished)
{
    syncentries::deleteRemote(item, std::move(finished));
}

void SyncAdapter::clearRemote(std::function<void(bool ok, qint64 count)> finished)
{
    m_accounts->clearHistory(std::move(finished));
}

bool SyncAdapter::encryptionActive() { return Singleton<ZeroManager>::shared()->isActive(); }

void SyncAdapter::showEncryptWindow() { Singleton<EncryptWindow>::shared()->showWindow(); }

void SyncAdapter::requestAccount(AccountRequest kind, const QString& email, const QString& password)
{
    // One handler serves all three request kinds. exec blocks until the box is dismissed, so the
    // main window is refreshed only after the user has closed it.
    auto done = [](const net::Outcome& outcome) {
        if (outcome.kind == net::Outcome::Kind::Cancelled)
            return; // a newer request of the window is on its way
        showOutcome(outcome);
        Singleton<MainWindow>::shared()->accountRequestDone();
    };
    switch (kind) {
    case AccountRequest::Login: m_accounts->signIn(email, password, done); break;
    case AccountRequest::Register: m_accounts->registerAccount(email, password, done); break;
    case AccountRequest::ResetPassword: m_accounts->requestPasswordReset(email, done); break;
    }
}

// The account client may sign the user out before calling back, when the service reports the token
// as expired.
void SyncAdapter::fetchInit(std::function<void(bool ok, const QVariantMap& reply)> finished)
{
    m_accounts->fetchInit(std::move(finished));
}

void SyncAdapter::checkUpdate(std::function<void(bool ok, const QVariantMap& reply)> finished)
{
    m_accounts->checkUpdate(std::move(finished));
}

bool SyncAdapter::channelRunning() { return Singleton<clip::mqtt>::shared()->is_connected(); }
