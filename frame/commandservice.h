// CommandService: the service client (net/) as the command line's account, encryption and sync
// commands see it. The same flows as the settings and encryption windows, without their message
// boxes: the text a window would show becomes the command's answer.
//
// Rules: passwords and PINs go straight into the flow and are dropped; after a change of account
// or key the windows and the menu are brought up to date the same way the windows do it.
// GUI thread only.
#pragma once

#include "cli/clienthooks.h"

namespace net {
class AccountClient;
class KeyFlows;
} // namespace net

class CommandService : public cli::ServiceCommands {
public:
    explicit CommandService(net::AccountClient* accounts);

    bool signedIn() override;
    QString user() override;
    bool keyActive() override;
    bool channelConnected() override;

    void login(const QString& email, const QString& password, Done done) override;
    void registerAccount(const QString& email, const QString& password, Done done) override;
    void logout(Done done) override;
    void activateEncryption(const QString& pin, Done done) override;
    void changePin(const QString& currentPin, const QString& newPin, Done done) override;
    void resetEncryption(const QString& accountPassword, const QString& newPin, Done done) override;
    bool canPull() override;
    void pull(Done done) override;

private:
    net::AccountClient* m_accounts; // the settings window's, shared
    net::KeyFlows* m_keys;
};
