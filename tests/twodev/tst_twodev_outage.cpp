// Two real clients through outages, on PostgreSQL: a burst of copies on one device while the
// server is killed and restarted and the broker restarted; every copy reaches the other device
// exactly once, and the channel is back within seconds without anybody's help.
#include "tests/support/waits.h"
#include "tests/twodev/twodevharness.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using twodev::Device;

namespace {

// Fifty copies; the server is killed after copy 12, started after copy 20 and the broker restarted
// after copy 32, so every outage falls inside the burst.
constexpr int kBurst = 50;
// How long both channels get to come back after the broker restart.
constexpr int kReconnectMs = 6000;

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// How often each id is listed on `d`.
QHash<QString, int> listed(Device& d)
{
    QHash<QString, int> times;
    const QJsonArray items = d.list();
    // operator[] inserts zero and increments, so an id listed twice counts 2.
    for (const auto& v : items)
        ++times[v.toObject().value(QStringLiteral("id")).toString()];
    return times;
}

bool connected(Device& d) { return d.status().value(QStringLiteral("channel_connected")).toBool(); }

} // namespace

class TwoDevOutageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void burstThroughServerAndBrokerRestarts();
    void cleanupTestCase() { m_harness.reset(); }

private:
    std::unique_ptr<twodev::Harness> m_harness;
};

void TwoDevOutageTest::initTestCase()
{
    // The harness runs on PostgreSQL, the database the outage run uses.
    m_harness = std::make_unique<twodev::Harness>(QStringLiteral("postgres"));
    QString error;
    QVERIFY2(m_harness->start(&error), qPrintable(error));
    QVERIFY2(m_harness->signUpBoth(QStringLiteral("outage@example.org"), "outage pass 4 words", "739201", &error),
        qPrintable(error));
}

void TwoDevOutageTest::burstThroughServerAndBrokerRestarts()
{
    Device& a = m_harness->a();
    Device& b = m_harness->b();
    servertest::ServerFixture& server = m_harness->server();
    QStringList ids;
    QString error;
    for (int i = 0; i < kBurst; ++i) {
        const QByteArray text = QByteArray("burst copy ") + QByteArray::number(i) + " of the outage run q8Z";
        ids.append(md5(text));
        QVERIFY(a.setClipboard(text));
        // Each copy must be on A's own list before the next, so A records all fifty even while the
        // server is down.
        QVERIFY2(testsupport::waitFor([&] { return listed(a).contains(ids.last()); }, 30000), qPrintable(a.logText()));
        // Copies 13 through 20 are made while the server is dead.
        if (i == 12)
            server.killServer(); // SIGKILL in the middle of the pushes
        if (i == 20)
            QVERIFY2(server.startServer(&error), qPrintable(error));
        if (i == 32) {
            QVERIFY2(server.restartBroker(&error), qPrintable(error));
            QElapsedTimer back;
            back.start();
            // Polled through each device's status; both must report the channel within
            // kReconnectMs.
            const bool both = testsupport::waitFor([&] { return connected(a) && connected(b); }, kReconnectMs);
            QVERIFY2(both,
                qPrintable(QStringLiteral("the channel was not back within %1 ms\n--- A:\n%2\n--- B:\n%3")
                               .arg(kReconnectMs)
                               .arg(a.logText(), b.logText())));
            // The measured time is only logged; the limit above is the assertion.
            qInfo("channel back on both devices %lld ms after the broker restarted", qint64(back.elapsed()));
        }
    }

    // Every copy is on B exactly once, without a manual sync on B.
    QHash<QString, int> onB;
    // Up to two minutes; onB keeps the last listing for the counts and messages below.
    const bool all = testsupport::waitFor(
        [&] {
            onB = listed(b);
            return std::all_of(ids.begin(), ids.end(), [&](const QString& id) { return onB.value(id) > 0; });
        },
        120000);
    int missing = 0;
    for (const QString& id : std::as_const(ids))
        missing += onB.value(id) == 0;
    QVERIFY2(all,
        qPrintable(QStringLiteral("%1 of %2 copies did not reach B\n--- A:\n%3\n--- B:\n%4")
                       .arg(missing)
                       .arg(kBurst)
                       .arg(a.logText(), b.logText())));
    for (const QString& id : std::as_const(ids))
        QCOMPARE(onB.value(id), 1);
    const QHash<QString, int> onA = listed(a);
    for (const QString& id : std::as_const(ids))
        QCOMPARE(onA.value(id), 1);
    const auto r = a.command({QStringLiteral("status")});
    // The status command must still succeed after the outages.
    QVERIFY(r.exitCode == 0);
}

QTEST_GUILESS_MAIN(TwoDevOutageTest)
#include "tst_twodev_outage.moc"
