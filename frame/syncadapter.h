// SyncAdapter: the service client (net/) seen through the ui's SyncEntryPoints. Runs the account
// chains with their message boxes, the start-up request and the update check, the remote clear
// and the encryption window; registered at start-up before the settings window exists.
//
// Rules: the history-sync entries (pull, favourites, remote delete) forward to syncentries;
// entries whose service side is not built yet (the notification channel) answer "not
// available" — a log line and a failed callback, on the next turn of the event loop — never a
// pretended success. Every callback runs once.
#pragma once

#include "ui/syncentrypoints.h"

#include <QObject>

namespace net {
class AccountClient;
}

class SyncAdapter : public QObject, public SyncEntryPoints {
    Q_OBJECT
public:
    SyncAdapter();

    net::AccountClient* accounts() const { return m_accounts; }

    void pullHistory(std::function<void(bool ok)> finished) override;
    void fetchFavourites(std::function<void(bool ok)> finished) override;
    void sendFavourite(const History& item, std::function<void()> finished) override;
    void deleteRemote(const History& item, std::function<void(bool deleted, bool parsed)> finished) override;
    void clearRemote(std::function<void(bool ok, qint64 count)> finished) override;
    bool encryptionActive() override;
    void showEncryptWindow() override;

    void requestAccount(AccountRequest kind, const QString& email, const QString& password) override;
    void fetchInit(std::function<void(bool ok, const QVariantMap& reply)> finished) override;
    void checkUpdate(std::function<void(bool ok, const QVariantMap& reply)> finished) override;
    bool channelRunning() override;

private:
    void notAvailable(const char* what, std::function<void()> report);

    net::AccountClient* m_accounts = nullptr;
};
