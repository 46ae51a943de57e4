/*
 * Controls the message broker that the server fixture started. The constructor reads the broker
 * configuration for the TLS port and the server ini for the broker user. stop ends either a broker
 * launched here, through its QProcess, or the fixture's own broker, found in /proc by its
 * configuration path. start launches mosquitto again with the same configuration and a numbered
 * log. publish connects with libmosquitto as the server's user and waits for the QoS 1
 * acknowledgement, and log joins the fixture's broker log with every restart log.
 */
#include "tests/notify/brokercontrol.h"

#include "tests/support/serverfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <QUuid>

#include <atomic>
#include <csignal>
#include <mosquitto.h>

namespace {

// Tries to connect to localhost for half a second, which tells whether the broker listens on that
// port.
bool portOpen(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(500);
}

// A missing or unreadable file reads as an empty string.
QString readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

BrokerControl::BrokerControl(servertest::ServerFixture* fixture)
    : m_fx(fixture), m_conf(fixture->dataDir() + QStringLiteral("/broker/mosquitto.conf"))
{
    // The second listener of the configuration is the TLS one.
    const QRegularExpression listener(QStringLiteral("^listener (\\d+) "), QRegularExpression::MultilineOption);
    // Each "listener N " at the start of a line is matched, and the last port that differs from
    // the fixture's plain port is kept. For example, listeners 5000 and 5001 with a plain port of
    // 5000 leave 5001.
    auto it = listener.globalMatch(readAll(m_conf));
    while (it.hasNext()) {
        const int port = it.next().captured(1).toInt();
        if (port != fixture->mqttPort())
            m_tlsPort = port;
    }
    QSettings ini(fixture->tempDir() + QStringLiteral("/server.ini"), QSettings::IniFormat);
    m_serverUser = ini.value(QStringLiteral("broker/user")).toString();
    m_serverPassword = ini.value(QStringLiteral("broker/password")).toString();
}

BrokerControl::~BrokerControl()
{
    // Only a broker launched by start is ended here; the fixture's own broker is left alone.
    if (m_own && m_own->state() != QProcess::NotRunning) {
        m_own->terminate();
        if (!m_own->waitForFinished(10000))
            m_own->kill();
    }
}

int BrokerControl::plainPort() const { return m_fx->mqttPort(); }

QString BrokerControl::caFile() const { return m_fx->dataDir() + QStringLiteral("/tls/ca.crt"); }

QString BrokerControl::log() const
{
    QString all = readAll(m_fx->tempDir() + QStringLiteral("/broker.log"));
    // Restart logs are read for numbers 1 to m_restarts, the same names start gives them.
    for (int i = 1; i <= m_restarts; ++i)
        all += readAll(m_fx->tempDir() + QStringLiteral("/broker-restart-%1.log").arg(i));
    return all;
}

qint64 BrokerControl::findPid() const
{
    const QByteArray conf = m_conf.toUtf8();
    // Walks /proc, skipping non-numeric entries, and takes a process whose first argument ends in
    // mosquitto and whose arguments include this exact configuration path. It returns 0 when
    // nothing matches.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = f.readAll().split('\0');
        if (!args.isEmpty() && args.first().endsWith("mosquitto") && args.contains(conf))
            return pid;
    }
    return 0;
}

bool BrokerControl::stop()
{
    if (m_own && m_own->state() != QProcess::NotRunning) {
        // A broker started here: stop it through its QProcess, which also reaps it.
        m_own->terminate();
        return m_own->waitForFinished(20000)
            && servertest::waitUntil([&] { return !portOpen(plainPort()) && !portOpen(m_tlsPort); }, 20000);
    }
    // The fixture's broker is not a child of this process, so it is sent SIGTERM. It counts as
    // gone once no process matches and neither port accepts connections.
    const qint64 pid = findPid();
    if (pid <= 0)
        return false;
    ::kill(pid_t(pid), SIGTERM);
    return servertest::waitUntil(
        [&] { return findPid() == 0 && !portOpen(plainPort()) && !portOpen(m_tlsPort); }, 20000);
}

bool BrokerControl::start()
{
    // A broker still running from an earlier start must exit within 20 seconds before a new one is
    // launched.
    if (m_own && m_own->state() != QProcess::NotRunning && !m_own->waitForFinished(20000))
        return false;
    // The counter goes up first, so the first start writes broker-restart-1.log, which log() then
    // includes.
    ++m_restarts;
    m_own = std::make_unique<QProcess>();
    const QString log = m_fx->tempDir() + QStringLiteral("/broker-restart-%1.log").arg(m_restarts);
    m_own->setStandardOutputFile(log);
    m_own->setStandardErrorFile(log);
    m_own->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), m_conf});
    return m_own->waitForStarted(10000)
        && servertest::waitUntil([&] { return portOpen(plainPort()) && portOpen(m_tlsPort); }, 20000);
}

bool BrokerControl::publish(const QString& topic, const QByteArray& payload)
{
    mosquitto_lib_init();
    // A fresh random client id for each call keeps repeated publishes from replacing one another's
    // session.
    const QByteArray id = "notify-test-" + QUuid::createUuid().toByteArray(QUuid::Id128).left(12);
    struct mosquitto* m = mosquitto_new(id.constData(), true, nullptr);
    if (!m)
        return false;
    mosquitto_username_pw_set(m, m_serverUser.toUtf8().constData(), m_serverPassword.toUtf8().constData());
    // The callback is a capture-less lambda converted to a plain function pointer, so the flag it
    // sets must be static; it is reset before each publish.
    static std::atomic<int> published{0};
    published = 0;
    mosquitto_publish_callback_set(m, [](struct mosquitto*, void*, int) { published = 1; });
    bool ok = mosquitto_connect(m, "127.0.0.1", plainPort(), 30) == MOSQ_ERR_SUCCESS;
    if (ok)
        ok = mosquitto_publish(
                 m, nullptr, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 1, false)
            == MOSQ_ERR_SUCCESS;
    QElapsedTimer t;
    t.start();
    // Runs 100 ms network rounds for up to 10 seconds, until the acknowledgement sets the flag. A
    // failed connect or publish skips the loop.
    while (ok && !published && t.elapsed() < 10000)
        mosquitto_loop(m, 100, 1); // QoS 1: done once the broker acknowledged it
    ok = ok && published;
    // One more loop round after disconnecting lets the disconnect go out before the client is
    // destroyed.
    mosquitto_disconnect(m);
    mosquitto_loop(m, 100, 1);
    mosquitto_destroy(m);
    return ok;
}
