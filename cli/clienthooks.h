// What the command server asks of the rest of the running client. The start-up code fills these
// in; cli/ itself never reaches up into the windows or the service client.
//
// Rule: an empty function or a null `service` means the feature is not in this build, and the
// command answers "not available" (exit 1) instead of pretending to succeed.
#pragma once

#include <QString>

#include <functional>

class History;

namespace cli {

// The account, encryption and sync operations of the service client. Every `Done` runs once, on
// the GUI thread; its error text is what the user is shown. Implementations never log or echo
// the password or PIN they are given.
class ServiceCommands {
public:
    using Done = std::function<void(bool ok, const QString& error)>;
    virtual ~ServiceCommands() = default;

    virtual bool signedIn() = 0;
    virtual QString user() = 0; // the signed-in e-mail address, empty when signed out
    virtual bool keyActive() = 0; // end-to-end encryption holds key material
    virtual bool channelConnected() = 0; // the notification channel is up

    virtual void login(const QString& email, const QString& password, Done done) = 0;
    virtual void registerAccount(const QString& email, const QString& password, Done done) = 0;
    virtual void logout(Done done) = 0;
    // A key at the service is unlocked with the PIN; without one a new key is made with it.
    virtual void activateEncryption(const QString& pin, Done done) = 0;
    virtual void changePin(const QString& currentPin, const QString& newPin, Done done) = 0;
    // Destroys the account's encrypted archive and starts a new key (proved by the password).
    virtual void resetEncryption(const QString& accountPassword, const QString& newPin, Done done) = 0;
    // Whether history sync is built (pull and push); `sync` answers "not available" until it is.
    virtual bool canPull() = 0;
    // Pulls the other devices' changes and starts the push; `done` when the pull has ended.
    virtual void pull(Done done) = 0;
};

struct ClientHooks {
    std::function<void()> popUpMenu; // as the hot key does
    std::function<void()> showSettings; // the settings window, raised
    std::function<void()> quit; // as the tray's "退出"; does not return
    // As the menu's "删除" and "收藏"/"取消收藏" on the item, with their sync effects.
    std::function<void(const History& item)> deleteItem;
    std::function<void(const History& item, bool on)> setFavourite;
    // As the menu's "清空剪贴板": every item but the favourites, on the service too when signed in.
    std::function<void()> clearHistory;
    std::function<bool()> trayAvailable;
    ServiceCommands* service = nullptr; // not owned; lives until the process exits
};

} // namespace cli
