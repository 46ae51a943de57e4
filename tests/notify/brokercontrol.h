// BrokerControl: what the channel tests need of the shared server fixture's broker beyond what
// the fixture offers — its TLS port, publishing as the server does (the only user the access
// rules let publish), and stopping and starting the same broker again.
// Rule: only ever touches the broker started for this test's fixture (found by its own
// configuration file); a broker started here is stopped by the destructor.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <memory>

namespace servertest {
class ServerFixture;
}

class BrokerControl {
public:
    explicit BrokerControl(servertest::ServerFixture* fixture);
    ~BrokerControl();

    int plainPort() const;
    int tlsPort() const { return m_tlsPort; }
    QString caFile() const;
    // Publishes `payload` on `topic` as the server's broker user; true once the broker took it.
    bool publish(const QString& topic, const QByteArray& payload);
    // Every line the broker has logged so far (both the fixture's and a restarted one's).
    QString log() const;

    bool stop(); // SIGTERM, then waits until it is gone
    bool start(); // the same configuration again; true once it listens on both ports

private:
    qint64 findPid() const;
    servertest::ServerFixture* m_fx;
    QString m_conf;
    int m_tlsPort = 0;
    QString m_serverUser;
    QString m_serverPassword;
    std::unique_ptr<QProcess> m_own;
    int m_restarts = 0;
};
