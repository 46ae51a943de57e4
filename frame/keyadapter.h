// KeyAdapter: the service client's key flows (net::KeyFlows) seen through the encryption
// window's KeyExchange; registered at start-up before the window is created.
// Rule: a translation only — the flows own the key state and the texts.
#pragma once

#include "ui/keyexchange.h"

#include <QObject>

namespace net {
class KeyFlows;
}

class KeyAdapter : public QObject, public KeyExchange {
    Q_OBJECT
public:
    KeyAdapter();

    void fetchServerKey(Handler done) override;
    void createKey(const QString& pin, Handler done) override;
    Result unlock(const QString& pin, const QVariantMap& cipher) override;
    void changePin(const QString& currentPin, const QString& newPin, Handler done) override;
    void resetKey(const QString& accountPassword, const QString& newPin, Handler done) override;

private:
    net::KeyFlows* m_flows;
};
