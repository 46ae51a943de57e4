// SyncEntryPoints: the one door from the tray menu and the settings window to the service
// client (history pull, favourites, remote delete and clear, account requests, update check,
// the notification channel and the encryption window).
//
// The service layer implements this interface and registers its instance once at start-up,
// before the settings window is created. While none is registered the signed-in branches are
// not offered: the menu shows the signed-out entries and the account buttons stay disabled.
// Every callback runs once, on the GUI thread, when the reply has arrived (or failed).
// Implementations must not block: they send their request and return.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>

class History;

class SyncEntryPoints {
public:
    virtual ~SyncEntryPoints() = default;

    // Not owned; it must live until the process exits. nullptr unregisters.
    static void install(SyncEntryPoints* entryPoints);
    static SyncEntryPoints* current();
    // The signed-in branches run only with a stored token and a registered service client.
    static bool syncAvailable();

    // ---- tray menu ------------------------------------------------------------------------
    // Pull the changes of the other devices; `ok` = the reply had no network error.
    virtual void pullHistory(std::function<void(bool ok)> finished) = 0;
    // Fetch and merge the service's favourites.
    virtual void fetchFavourites(std::function<void(bool ok)> finished) = 0;
    // Send the favourite mark of `item` (already stored locally).
    virtual void sendFavourite(const History& item, std::function<void()> finished) = 0;
    // Delete an item the service knows (history_id > 0). `deleted`: no network error, a reply
    // and code 0; `parsed`: the reply was a map at all.
    virtual void deleteRemote(const History& item, std::function<void(bool deleted, bool parsed)> finished) = 0;
    // Clear the account's history at the service; `count` is the reply's "count".
    virtual void clearRemote(std::function<void(bool ok, qint64 count)> finished) = 0;
    // End-to-end encryption holds key material.
    virtual bool encryptionActive() = 0;
    virtual void showEncryptWindow() = 0;

    // ---- settings window ------------------------------------------------------------------
    enum class AccountRequest { Login, Register, ResetPassword };
    // Runs the whole request chain with its message boxes; when it ends, the implementation
    // calls MainWindow::accountRequestDone() (re-enables the login tab, refreshes the state).
    virtual void requestAccount(AccountRequest kind, const QString& email, const QString& password) = 0;
    // The start-up request: `reply` is the parsed reply map (null map on failure).
    virtual void fetchInit(std::function<void(bool ok, const QVariantMap& reply)> finished) = 0;
    // The update check: `reply` is the parsed reply map (null map on failure).
    virtual void checkUpdate(std::function<void(bool ok, const QVariantMap& reply)> finished) = 0;
    // The notification channel is connected.
    virtual bool channelRunning() = 0;
};
