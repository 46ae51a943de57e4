// Power events: MyEventFilter's debug texts for each power broadcast, the filter never consuming a
// message, and the logind/UPower source on a private D-Bus bus — or on no bus at all.
#include "platform/linux/logindpowersource.h"
#include "platform/myeventfilter.h"
#include "platform/powerevents.h"
#include "tests/support/testhome.h"

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

// One logged message with its level, recorded while capture() is installed.
struct Captured {
    QtMsgType type;
    QString text;
};
// A global, because a Qt message handler is a plain function with no context to carry a list.
QList<Captured> g_messages;

void capture(QtMsgType type, const QMessageLogContext&, const QString& text) { g_messages.append({type, text}); }

// Keeps only debug messages starting with "PBT_", so other debug output from Qt or the sources
// cannot disturb the comparisons.
QStringList debugTexts()
{
    QStringList texts;
    for (const Captured& m : std::as_const(g_messages))
        if (m.type == QtDebugMsg && m.text.startsWith(QLatin1String("PBT_")))
            texts.append(m.text);
    return texts;
}

// Anything above debug and info level counts as a warning here, including critical messages.
QStringList warnings()
{
    QStringList texts;
    for (const Captured& m : std::as_const(g_messages))
        if (m.type != QtDebugMsg && m.type != QtInfoMsg)
            texts.append(m.text);
    return texts;
}

// The texts are compared exactly, including the double space and the trailing newline.
const QString kSuspend = QStringLiteral("PBT_APMSUSPEND  received\n");
const QString kResumeSuspend = QStringLiteral("PBT_APMRESUMESUSPEND  received\n");
const QString kStatus = QStringLiteral("PBT_APMPOWERSTATUSCHANGE  received\n");
const QString kResumeAutomatic = QStringLiteral("PBT_APMRESUMEAUTOMATIC  received\n");

} // namespace

class TestPowerEvents : public QObject {
    Q_OBJECT

private:
    // Owned by the test: created once in initTestCase, then removed from the dispatcher and
    // deleted in cleanupTestCase.
    MyEventFilter* filter = nullptr;
    QtMessageHandler previous = nullptr;
    // The dbus-daemon started by logindOnPrivateBus. It outlives that test and is killed in
    // cleanupTestCase.
    QProcess bus;

private slots:
    void initTestCase()
    {
        testsupport::home();
        // As in the settings window: created once, installed on the GUI thread's dispatcher. Its
        // constructor starts the system-bus source, which must stay quiet when there is no bus.
        g_messages.clear();
        // Capturing covers only the filter's construction. The previous handler is restored right
        // after, and the captured list is then checked for warnings.
        previous = qInstallMessageHandler(capture);
        filter = new MyEventFilter;
        QAbstractEventDispatcher::instance()->installNativeEventFilter(filter);
        qInstallMessageHandler(previous);
        QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join(u'|')));
    }

    void init()
    {
        g_messages.clear();
        // Each test starts with an empty capture; cleanup() restores the previous handler.
        previous = qInstallMessageHandler(capture);
    }

    void cleanup() { qInstallMessageHandler(previous); }

    void cleanupTestCase()
    {
        // Removed from the dispatcher before deletion, so the dispatcher cannot call into a freed
        // filter.
        QAbstractEventDispatcher::instance()->removeNativeEventFilter(filter);
        delete filter;
        filter = nullptr;
        // If the private bus is still running, it is killed, with a wait of up to 5 s for it to
        // exit.
        if (bus.state() != QProcess::NotRunning) {
            bus.kill();
            bus.waitForFinished(5000);
        }
    }

    void texts_data()
    {
        QTest::addColumn<quint32>("event");
        QTest::addColumn<QString>("text");
        QTest::newRow("suspend") << quint32(4) << kSuspend;
        QTest::newRow("resume from suspend") << quint32(7) << kResumeSuspend;
        QTest::newRow("power status") << quint32(10) << kStatus;
        QTest::newRow("automatic resume") << quint32(18) << kResumeAutomatic;
        // Codes without a text must log nothing at all; debugTexts() then compares equal to an
        // empty list.
        QTest::newRow("other code") << quint32(5) << QString();
        QTest::newRow("battery low code") << quint32(9) << QString();
    }

    void texts()
    {
        QFETCH(quint32, event);
        QFETCH(QString, text);
        platform::deliverPowerEvent(event);
        QCOMPARE(debugTexts(), text.isEmpty() ? QStringList() : QStringList{text});

        // Never consumed, result never written.
        platform::PowerBroadcast message;
        message.event = event;
        // result starts at 77 so that any write by the filter would show.
        qintptr result = 77;
        QVERIFY(!filter->nativeEventFilter(platform::kPowerBroadcastEventType, &message, &result));
        QCOMPARE(result, qintptr(77));
    }

    void otherMessagesAreSilent()
    {
        // The filter must pass over three cases without logging or writing result: the same event
        // type with a message value of 0x312, a different event type, and a null message.
        platform::PowerBroadcast notPower;
        notPower.message = 0x312;
        notPower.event = platform::PowerSuspend;
        qintptr result = 5;
        QVERIFY(!filter->nativeEventFilter(platform::kPowerBroadcastEventType, &notPower, &result));
        platform::PowerBroadcast power;
        power.event = platform::PowerSuspend;
        QVERIFY(!filter->nativeEventFilter("xcb_generic_event_t", &power, &result));
        QVERIFY(!filter->nativeEventFilter(platform::kPowerBroadcastEventType, nullptr, &result));
        QCOMPARE(result, qintptr(5));
        QVERIFY(debugTexts().isEmpty());
    }

    void noBusIsNotAnError()
    {
        // The socket path does not exist, so this connection never connects. The source must then
        // not watch and must log no warning.
        const QDBusConnection none = QDBusConnection::connectToBus(
            QStringLiteral("unix:path=/nonexistent/nubo-bus"), QStringLiteral("nubo-no-bus"));
        platform::linuxpower::LogindPowerSource source(none);
        QVERIFY(!source.isWatching());
        QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join(u'|')));
    }

    // A private bus standing in for the system bus: logind and UPower are played by a second
    // connection that owns their names; a third connection without the names is an impostor.
    void logindOnPrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        QVERIFY2(!daemon.isEmpty(), "dbus-daemon is needed");
        // --print-address=1 makes the daemon write its address as a line on stdout, which is read
        // once a line is available.
        bus.start(daemon,
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                QStringLiteral("--print-address=1")});
        QVERIFY(bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 20000);
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());

        // Three separate connections to one bus: the source under test, the owner of the two
        // service names, and an impostor that owns neither.
        QDBusConnection watched = QDBusConnection::connectToBus(address, QStringLiteral("nubo-watched"));
        QDBusConnection system = QDBusConnection::connectToBus(address, QStringLiteral("nubo-services"));
        QDBusConnection impostor = QDBusConnection::connectToBus(address, QStringLiteral("nubo-impostor"));
        QVERIFY(watched.isConnected() && system.isConnected() && impostor.isConnected());
        QVERIFY(system.registerService(QStringLiteral("org.freedesktop.login1")));
        QVERIFY(system.registerService(QStringLiteral("org.freedesktop.UPower")));

        platform::linuxpower::LogindPowerSource source(watched);
        // With the names present on a connected bus, the source starts watching.
        QVERIFY(source.isWatching());

        auto sleepSignal = [](bool start) {
            QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
            m << start;
            return m;
        };
        // PropertiesChanged carries the interface, the changed properties and an empty list of
        // invalidated properties.
        auto propertiesSignal = [](const QString& interfaceName, const QString& property) {
            QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/UPower"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
            m << interfaceName << QVariantMap{{property, true}} << QStringList();
            return m;
        };

        // The impostor does not own the login1 name, so its PrepareForSleep must produce no text.
        QVERIFY(impostor.send(sleepSignal(true)));
        // LidIsClosed on UPower, and OnBattery on the device interface, are the unrelated
        // properties; only OnBattery on org.freedesktop.UPower yields the status text.
        QVERIFY(system.send(propertiesSignal(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("LidIsClosed"))));
        QVERIFY(system.send(
            propertiesSignal(QStringLiteral("org.freedesktop.UPower.Device"), QStringLiteral("OnBattery"))));
        QVERIFY(system.send(sleepSignal(true)));
        QVERIFY(system.send(sleepSignal(false)));
        QVERIFY(system.send(propertiesSignal(QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"))));

        // A suspend, then the resume (automatic resume first, as the power broadcast reports it),
        // then the power-status change; the impostor and the unrelated properties say nothing.
        const QStringList expected{kSuspend, kResumeAutomatic, kResumeSuspend, kStatus};
        // Signals arrive asynchronously, so the test first waits up to 20 s for four texts, then
        // checks their order.
        QTRY_COMPARE_WITH_TIMEOUT(debugTexts().size(), expected.size(), 20000);
        QCOMPARE(debugTexts(), expected);
        QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join(u'|')));
    }
};

QTEST_MAIN(TestPowerEvents)
#include "tst_powerevents.moc"
