// Global hot keys on a real X server: keys typed with xdotool (XTEST, like a keyboard) reach
// QGlobalShortcut through the root-window grab, with and without the lock modifiers, while
// another program has the focus, and not after the key is unset.
#include "platform/dummy/dummyplatform.h"
#include "platform/nativeplatform.h"
#include "tests/platform/x11peer.h"
#include "tests/support/testhome.h"
#include "ui/qglobalshortcut.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

QKeySequence keys(const char* text)
{
    return QKeySequence::fromString(QString::fromLatin1(text), QKeySequence::PortableText);
}

bool type(const QStringList& strokes)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + strokes);
    return xdotool.waitForFinished(20000) && xdotool.exitCode() == 0;
}

} // namespace

class TestX11HotKey : public QObject {
    Q_OBJECT

private:
    // Typed after the keys under test: once the sentinel fires, every key typed before it has
    // been handled, so "did not fire" needs no fixed wait.
    QGlobalShortcut* sentinel = nullptr;
    QSignalSpy* sentinelSpy = nullptr;

    bool typeThenSentinel(const QStringList& strokes)
    {
        const int before = sentinelSpy->count();
        if (!type(strokes + QStringList{QStringLiteral("shift+alt+x")}))
            return false;
        return QTest::qWaitFor([&] { return sentinelSpy->count() > before; }, 20000);
    }

private slots:
    void initTestCase()
    {
        testsupport::home();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is needed");
        QVERIFY2(!dynamic_cast<platform::DummyHotKeys*>(&platform::nativePlatform().hotKeys()),
            "the X11 backend must be in use on xcb");
        sentinel = new QGlobalShortcut(keys("Shift+Alt+X"), this);
        sentinelSpy = new QSignalSpy(sentinel, &QGlobalShortcut::activated);
    }

    void hotKeyFires_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::newRow("no lock") << QString();
        QTest::newRow("NumLock on") << QStringLiteral("Num_Lock");
        QTest::newRow("CapsLock on") << QStringLiteral("Caps_Lock");
    }

    void hotKeyFires()
    {
        QFETCH(QString, lock);
        QGlobalShortcut shortcut(keys("Shift+Alt+V"));
        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        QStringList strokes{QStringLiteral("shift+alt+v")};
        if (!lock.isEmpty())
            strokes = QStringList{lock} + strokes + QStringList{lock}; // on, hot key, off again
        QVERIFY(type(strokes));
        QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 20000);
        QVERIFY(typeThenSentinel({}));
        QCOMPARE(activated.count(), 1);
    }

    void unsetAndSetKey()
    {
        QGlobalShortcut shortcut(keys("Shift+Alt+V"));
        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        shortcut.unsetKey();
        QVERIFY(typeThenSentinel({QStringLiteral("shift+alt+v")}));
        QCOMPARE(activated.count(), 0);

        shortcut.setKey(keys("Ctrl+Shift+F5"));
        QVERIFY(typeThenSentinel({QStringLiteral("shift+alt+v"), QStringLiteral("ctrl+shift+F5")}));
        QCOMPARE(activated.count(), 1);
    }

    // Shift+Alt+V and Shift+Alt+W share id 0x57: one grab (of V, the first), both fire on it,
    // and W itself is never grabbed.
    void collidingKeysShareOneGrab()
    {
        QGlobalShortcut v(keys("Shift+Alt+V"));
        QGlobalShortcut w(keys("Shift+Alt+W"));
        QSignalSpy spyV(&v, &QGlobalShortcut::activated);
        QSignalSpy spyW(&w, &QGlobalShortcut::activated);
        QVERIFY(typeThenSentinel({QStringLiteral("shift+alt+v")}));
        QCOMPARE(spyV.count(), 1);
        QCOMPARE(spyW.count(), 1);
        QVERIFY(typeThenSentinel({QStringLiteral("shift+alt+w")}));
        QCOMPARE(spyV.count(), 1);
        QCOMPARE(spyW.count(), 1);
    }

    // The hot key is taken from the focused application: it fires here and the focused line
    // edit of the other program never sees the V, while ordinary keys still reach it.
    void firesWhileAnotherProgramHasFocus()
    {
        X11Peer peer;
        QVERIFY(peer.start());
        QTRY_VERIFY_WITH_TIMEOUT(peer.saw(QStringLiteral("ready")), 30000);
        QGlobalShortcut shortcut(keys("Shift+Alt+V"));
        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        QVERIFY(type({QStringLiteral("shift+alt+v"), QStringLiteral("q")}));
        QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(peer.text(), QStringLiteral("q"), 20000);
        QVERIFY(!peer.saw(QStringLiteral("key press 56")));
    }

    // A key another program holds is refused with a log line; that program keeps it.
    void keyHeldByAnotherProgram()
    {
        X11Peer holder;
        QVERIFY(holder.start({QStringLiteral("--grab"), QStringLiteral("Shift+Alt+G")}));
        QTRY_VERIFY_WITH_TIMEOUT(holder.saw(QStringLiteral("grabbed 1")), 30000);

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("held by another program")));
        platform::GlobalHotKeys& hotKeys = platform::nativePlatform().hotKeys();
        QVERIFY(!hotKeys.registerHotKey(0x47 | 5, Qt::Key_G, Qt::ShiftModifier | Qt::AltModifier));
        QVERIFY(type({QStringLiteral("shift+alt+g")}));
        QTRY_VERIFY_WITH_TIMEOUT(holder.saw(QStringLiteral("hotkey")), 20000);
        hotKeys.unregisterHotKey(0x47 | 5);
    }

    void cleanupTestCase()
    {
        delete sentinelSpy;
        delete sentinel;
    }
};

QTEST_MAIN(TestX11HotKey)
#include "tst_x11hotkey.moc"
