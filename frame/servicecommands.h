// ServiceCommandsAdapter: the command line's account and encryption commands (cli's
// ServiceCommands) on top of the service client — the same net/ flows the windows use, then the
// same window refresh a click would cause.
// Rules: never log or echo a password or PIN; every Done runs once. Sync commands whose service
// side is not built yet answer "not available".
#pragma once

#include "cli/clienthooks.h"

#include <QObject>

namespace net {
class KeyFlows;
}

class ServiceCommandsAdapter : public QObject, public cli::ServiceCommands {
    Q_OBJECT
public:
    ServiceCommandsAdapter();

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
    void pull(Done done) override;

private:
    net::KeyFlows* m_keys;
};
