// The notification channel against the real broker with the account rules of nubo-server's
// plug-in: TLS with a verified certificate, subscription to the account's topic, every kind of
// message from the real server and the server's broker user, recovery after a broker restart and
// a resume from suspend, a truthful sync state, and a clean end.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "notify/channelmessagehandler.h"
#include "notify/channelrecovery.h"
#include "notify/mqtt.h"
#include "notify/syncstatus.h"
#include "platform/powerevents.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/notify/brokercontrol.h"
#include "tests/notify/notifytestsupport.h"
#include "tests/support/serverfixture.h"
#include "tests/support/testhome.h"
#include "tests/support/waits.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using notifytest::FakeServices;
using notifytest::LogCapture;
using servertest::Device;
using servertest::ServerFixture;

namespace {

QString md5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QByteArray message(const QString& protocol, const QJsonObject& data)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("protocol"), protocol}, {QStringLiteral("data"), data}})
        .toJson(QJsonDocument::Compact);
}

History storeItem(const QString& text, double ts)
{
    History h;
    h.content = text;
    h.file_hash = md5(text);
    h.timeStamp = ts;
    h.type = QStringLiteral("text_txt+enc");
    h.local_file_ok = true;
    h.save();
    CFileManager::saveContent(text.toUtf8(), h.file_hash);
    return h;
}

} // namespace

class TestNotifyChannel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void connectsOverVerifiedTlsAndReceivesEveryKind();
    void messagesThatDoNotFitArriveAndChangeNothing();
    void reconnectsWithinSixSecondsAfterABrokerRestart();
    void resumeFromSuspendReconnectsAndPulls();
    void syncStateFollowsTheChannel();
    void anUntrustedCertificateIsRefused();
    void plainTcpIsASetting();
    void signOutAndQuitDisconnectCleanly();

private:
    std::unique_ptr<clip::mqtt> newChannel();
    // `applied` must exist before the message is sent: a request of the fixture runs the event
    // loop, so the message may be applied before the request returns.
    static bool waitApplied(QSignalSpy& applied, const QString& protocol, int timeoutMs = 10000);
    QString topic() const { return QStringLiteral("user_id_%1").arg(me.userId); }
    int brokerCount(const QString& text) const { return broker->log().count(text); }

    std::unique_ptr<ServerFixture> fx;
    std::unique_ptr<BrokerControl> broker;
    Device me; // this installation
    Device other; // a second device of the same account
    FakeServices services;
};

void TestNotifyChannel::initTestCase()
{
    notifytest::requireTestHome();
    testsupport::wipeHome();
    fx = std::make_unique<ServerFixture>(QStringLiteral("sqlite"));
    QString error;
    QVERIFY2(fx->start(&error), qPrintable(error));
    broker = std::make_unique<BrokerControl>(fx.get());
    QVERIFY(broker->tlsPort() > 0);

    me.deviceToken = clipUtils::deviceToken();
    QVERIFY(fx->registerDevice(&me, QStringLiteral("notify@example.org"), QStringLiteral("pw-notify")));
    QVERIFY(fx->login(&other, QStringLiteral("notify@example.org"), QStringLiteral("pw-notify")));
    Singleton<DBFetcher>::shared();
    ChannelServices::install(&services);
}

void TestNotifyChannel::init()
{
    services = FakeServices();
    clipUtils::setValue(QStringLiteral("user_token"), me.userToken);
    clipUtils::setValue(QStringLiteral("user_id"), QString::number(me.userId));
    clipUtils::setValue(QStringLiteral("mqtt_host"), QStringLiteral("localhost"));
    clipUtils::setValue(QStringLiteral("mqtt_port"), broker->tlsPort());
    clipUtils::remove(QStringLiteral("mqtt_tls"));
    clipUtils::setValue(QStringLiteral("extra_ca_file"), broker->caFile());
}

void TestNotifyChannel::cleanup()
{
    History::deleteAllHistory();
    // A test that failed between stopping and starting the broker must not take the others down.
    if (!testsupport::portOpen(broker->plainPort()))
        QVERIFY(broker->start());
}

void TestNotifyChannel::cleanupTestCase()
{
    broker.reset();
    fx.reset();
}

std::unique_ptr<clip::mqtt> TestNotifyChannel::newChannel() { return std::make_unique<clip::mqtt>(); }

bool TestNotifyChannel::waitApplied(QSignalSpy& applied, const QString& protocol, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        for (const QList<QVariant>& args : applied)
            if (args.at(0).toString() == protocol)
                return true;
        applied.wait(200);
    }
    return false;
}

void TestNotifyChannel::connectsOverVerifiedTlsAndReceivesEveryKind()
{
    const int clientsBefore = brokerCount(QStringLiteral("as ") + me.deviceToken);
    auto channel = newChannel();
    channel->connect();
    channel->connect(); // a second call while the first runs changes nothing
    QVERIFY(channel->is_running());
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    QCOMPARE(brokerCount(QStringLiteral("as ") + me.deviceToken), clientsBefore + 1);

    // A clear made by the other device through the real server.
    const History old = storeItem(QStringLiteral("old item"), 1000);
    QSignalSpy applied(channel->handler(), &ChannelMessageHandler::messageApplied);
    QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("clear_history/"), other).code(), 0);
    QVERIFY(waitApplied(applied, QStringLiteral("history_clear")));
    QVERIFY(!History::exist(old.file_hash));

    // A delete and an upload notice as the server publishes them.
    const History gone = storeItem(QStringLiteral("deleted elsewhere"), 2000000000);
    applied.clear();
    QVERIFY(broker->publish(topic(),
        message(QStringLiteral("history_delete"),
            {{"device_token", other.deviceToken}, {"file_hash", gone.file_hash}, {"key_hash", ""}})));
    QVERIFY(waitApplied(applied, QStringLiteral("history_delete")));
    QVERIFY(!History::exist(gone.file_hash));
    QVERIFY(!QFile::exists(CFileManager::filesDir() + gone.file_hash));

    const QString fresh = md5(QStringLiteral("uploaded elsewhere"));
    applied.clear();
    QVERIFY(broker->publish(topic(),
        message(QStringLiteral("history_upload_file"),
            {{"device_token", other.deviceToken}, {"file_hash", fresh}, {"history_id", 31}, {"file_id", 31}})));
    QVERIFY(waitApplied(applied, QStringLiteral("history_upload_file")));
    QCOMPARE(services.fetched, QStringList{fresh});

    // A notice this device caused itself is not applied.
    const History mine = storeItem(QStringLiteral("my own delete"), 2000000000);
    applied.clear();
    QVERIFY(broker->publish(topic(),
        message(QStringLiteral("history_delete"), {{"device_token", me.deviceToken}, {"file_hash", mine.file_hash}})));
    QVERIFY(broker->publish(
        topic(), message(QStringLiteral("history_clear"), {{"device_token", other.deviceToken}, {"timestamp", 5}})));
    QVERIFY(waitApplied(applied, QStringLiteral("history_clear")));
    QVERIFY(History::exist(mine.file_hash));
}

void TestNotifyChannel::messagesThatDoNotFitArriveAndChangeNothing()
{
    auto channel = newChannel();
    channel->connect();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    const History kept = storeItem(QStringLiteral("kept"), 1000);
    LogCapture log;
    QSignalSpy applied(channel->handler(), &ChannelMessageHandler::messageApplied);
    const QList<QByteArray> bad = {QByteArray("{broken"), QByteArray("[]"),
        message(QStringLiteral("history_wipe"), {{"device_token", other.deviceToken}}),
        message(QStringLiteral("history_delete"), {{"device_token", other.deviceToken}, {"file_hash", "../../x"}}),
        message(QStringLiteral("history_upload_file"),
            {{"device_token", other.deviceToken}, {"file_hash", kept.file_hash}, {"history_id", -1}, {"file_id", 1}}),
        message(QStringLiteral("history_clear"), {{"device_token", other.deviceToken}, {"timestamp", 4294967296.0}}),
        message(QStringLiteral("history_clear"), {{"device_token", other.deviceToken}})};
    for (const QByteArray& payload : bad)
        QVERIFY(broker->publish(topic(), payload));
    // The broker delivers in order: once this arrived, every bad one has been looked at.
    QVERIFY(broker->publish(
        topic(), message(QStringLiteral("history_clear"), {{"device_token", other.deviceToken}, {"timestamp", 10}})));
    QVERIFY(waitApplied(applied, QStringLiteral("history_clear")));
    QVERIFY(History::exist(kept.file_hash));
    History row = kept;
    row.fetch();
    QVERIFY(!row.file_ready);
    QVERIFY(services.fetched.isEmpty());
    int dropped = 0;
    for (const QString& line : log.lines())
        dropped += line.startsWith(QLatin1String("mqtt: message dropped: "));
    QCOMPARE(dropped, bad.size());
}

void TestNotifyChannel::reconnectsWithinSixSecondsAfterABrokerRestart()
{
    auto channel = newChannel();
    ChannelRecovery recovery(channel.get());
    channel->connect();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    QSignalSpy resubscribed(channel.get(), &clip::mqtt::resubscribed);
    QSignalSpy changes(channel.get(), &clip::mqtt::connectionChanged);

    // The flag is set on the network thread before the (queued) signal reaches this thread, so
    // the spy may still see the connect; look for the loss among what it saw.
    auto sawLoss = [&] {
        for (const QList<QVariant>& args : changes)
            if (!args.at(0).toBool())
                return true;
        return false;
    };
    QVERIFY(broker->stop()); // runs the event loop while it waits: the signal may come during it
    QTRY_VERIFY_WITH_TIMEOUT(sawLoss(), 5000);
    QVERIFY(!channel->is_connected());
    QVERIFY(channel->disconnectedSince().isValid());

    QVERIFY(broker->start());
    QElapsedTimer sinceRestart;
    sinceRestart.start();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 6000);
    qInfo("reconnected %lld ms after the broker listened again", sinceRestart.elapsed());
    QVERIFY(sinceRestart.elapsed() < 6000);
    QTRY_COMPARE_WITH_TIMEOUT(resubscribed.count(), 1, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(services.pulls, 1, 2000); // what was missed meanwhile

    // Subscribed again: a notice after the restart arrives.
    const History gone = storeItem(QStringLiteral("after restart"), 2000000000);
    QSignalSpy applied(channel->handler(), &ChannelMessageHandler::messageApplied);
    QVERIFY(broker->publish(topic(),
        message(
            QStringLiteral("history_delete"), {{"device_token", other.deviceToken}, {"file_hash", gone.file_hash}})));
    QVERIFY(waitApplied(applied, QStringLiteral("history_delete")));
    QVERIFY(!History::exist(gone.file_hash));
}

void TestNotifyChannel::resumeFromSuspendReconnectsAndPulls()
{
    auto channel = newChannel();
    ChannelRecovery recovery(channel.get());
    recovery.start();
    channel->connect();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    QSignalSpy resubscribed(channel.get(), &clip::mqtt::resubscribed);

    // A wake-up brings two resume events; the connection may look alive but is not trusted.
    platform::deliverPowerEvent(platform::PowerSuspend);
    platform::deliverPowerEvent(platform::PowerResumeAutomatic);
    platform::deliverPowerEvent(platform::PowerResumeSuspend);
    QVERIFY(resubscribed.wait(10000));
    QVERIFY(channel->is_connected());
    QTRY_VERIFY_WITH_TIMEOUT(services.pulls >= 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!recovery.pullInFlight(), 5000);
}

void TestNotifyChannel::syncStateFollowsTheChannel()
{
    auto channel = newChannel();
    bool keyActive = false;
    services.waiting = 0;
    SyncStatus status(
        channel.get(), [&] { return keyActive; }, [&] { return services.waiting; });
    QSignalSpy changed(&status, &SyncStatus::changed);
    QCOMPARE(status.state(), SyncStatus::State::NoKey);
    QCOMPARE(status.text(), QStringLiteral("Nubo：未启用端到端加密，不同步"));

    clipUtils::remove(QStringLiteral("user_token"));
    status.refresh();
    QCOMPARE(status.text(), QStringLiteral("Nubo：未登录，不同步"));
    clipUtils::setValue(QStringLiteral("user_token"), me.userToken);
    keyActive = true;
    status.refresh();
    QCOMPARE(status.state(), SyncStatus::State::Reconnecting);
    QVERIFY(!status.channelConnected());

    channel->connect();
    QTRY_COMPARE_WITH_TIMEOUT(status.state(), SyncStatus::State::Connected, 10000);
    QCOMPARE(status.text(), QStringLiteral("Nubo：已连接"));
    QVERIFY(status.channelConnected());
    QCOMPARE(changed.last().at(1).toBool(), true);

    services.waiting = 3; // noticed without any signal: a push finished elsewhere
    status.refresh();
    QCOMPARE(status.text(), QStringLiteral("Nubo：已连接，3 项等待同步"));
    services.waiting = 0;
    QTRY_COMPARE_WITH_TIMEOUT(status.text(), QStringLiteral("Nubo：已连接"), 3000);

    changed.clear();
    QVERIFY(broker->stop());
    // Connected with nothing waiting, the status does not poll: only the channel's signal can
    // bring this change.
    QTRY_COMPARE_WITH_TIMEOUT(status.state(), SyncStatus::State::Reconnecting, 5000);
    QVERIFY2(status.text().startsWith(QStringLiteral("Nubo：正在重新连接（自 ")), qPrintable(status.text()));
    QVERIFY(!changed.last().at(1).toBool());
    QVERIFY(broker->start());
    QTRY_COMPARE_WITH_TIMEOUT(status.state(), SyncStatus::State::Connected, 6000);
}

void TestNotifyChannel::anUntrustedCertificateIsRefused()
{
    // A CA of its own that did not sign the broker's certificate.
    QTemporaryDir other;
    QProcess certs;
    certs.start(QStringLiteral("bash"),
        {qEnvironmentVariable("NUBO_SOURCE_DIR") + QStringLiteral("/scripts/server.sh"), QStringLiteral("certs"),
            other.path() + QStringLiteral("/tls")});
    QVERIFY(certs.waitForFinished(60000) && certs.exitCode() == 0);
    clipUtils::setValue(QStringLiteral("extra_ca_file"), other.path() + QStringLiteral("/tls/ca.crt"));
    const int clientsBefore = brokerCount(QStringLiteral("as ") + me.deviceToken);

    LogCapture log;
    auto channel = newChannel();
    channel->connect();
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("certificate verify failed")), 10000);
    QVERIFY(!channel->is_connected());
    // The broker never learnt the device token: the handshake failed before it was sent.
    QCOMPARE(brokerCount(QStringLiteral("as ") + me.deviceToken), clientsBefore);
    QVERIFY(channel->disconnectAndWait(10000));
}

void TestNotifyChannel::plainTcpIsASetting()
{
    clipUtils::setFlag(QStringLiteral("mqtt_tls"), false);
    clipUtils::remove(QStringLiteral("mqtt_port"));
    QCOMPARE(clipUtils::mqttPort(), 1883);
    clipUtils::setValue(QStringLiteral("mqtt_port"), broker->plainPort());
    auto channel = newChannel();
    channel->connect();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    clipUtils::remove(QStringLiteral("mqtt_tls"));
    clipUtils::remove(QStringLiteral("mqtt_port"));
    QCOMPARE(clipUtils::mqttPort(), 8883); // TLS by default
}

void TestNotifyChannel::signOutAndQuitDisconnectCleanly()
{
    const QString clean = QStringLiteral("Client %1 disconnected.").arg(me.deviceToken);
    auto channel = newChannel();
    channel->connect();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    const int before = brokerCount(clean);

    // Sign-out.
    clipUtils::remove(QStringLiteral("user_token"));
    channel->followAccount();
    QTRY_VERIFY_WITH_TIMEOUT(!channel->is_running(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(brokerCount(clean), before + 1, 5000);
    QVERIFY(!channel->is_connected());
    channel->connect(); // signed out: nothing starts
    QVERIFY(!channel->is_running());

    // Sign-in again, then quit.
    clipUtils::setValue(QStringLiteral("user_token"), me.userToken);
    channel->followAccount();
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
    QVERIFY(channel->disconnectAndWait(5000));
    QVERIFY(!channel->is_running());
    QTRY_COMPARE_WITH_TIMEOUT(brokerCount(clean), before + 2, 5000);
}

QTEST_MAIN(TestNotifyChannel)
#include "tst_notifychannel.moc"
