// QGlobalShortcut over the recording dummy platform: the id arithmetic with its collisions, the
// shared registrations, setKey/unsetKey, and activation through the native event filter.
#include "platform/dummy/dummyplatform.h"
#include "tests/support/testhome.h"
#include "ui/qglobalshortcut.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using platform::DummyHotKeys;

// Each test function gets a fresh recording platform from init(). hotKeys reads that platform's
// log of register and unregister calls and simulates hot-key presses on it.
class TestGlobalShortcut : public QObject {
    Q_OBJECT

private:
    // Not owned: it points into the platform installed by the latest init(), and is only
    // meaningful while that platform stays installed.
    DummyHotKeys* hotKeys = nullptr;

    static QKeySequence keys(const char* text)
    {
        return QKeySequence::fromString(QString::fromLatin1(text), QKeySequence::PortableText);
    }

private slots:
    void initTestCase() { testsupport::home(); }

    void init()
    {
        // Replacing the platform before every test starts each one with an empty call log. The
        // pointer is taken while dummy still owns the object, because ownership then moves to
        // setNativePlatform.
        auto dummy = std::make_unique<platform::DummyPlatform>();
        hotKeys = &dummy->dummyHotKeys();
        platform::setNativePlatform(std::move(dummy));
    }

    void ids_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<quint32>("id");
        // The id is the virtual key ORed with modifier bits: Alt 1, Ctrl 2, Shift 4, Meta 8. For
        // example, Shift+Alt+V is 0x56|4|1 = 0x57, and W is 0x57|5, also 0x57. Ctrl+A is 0x41|2 =
        // 0x43, and Ctrl+C is 0x43|2, also 0x43.
        QTest::newRow("Shift+Alt+V") << "Shift+Alt+V" << quint32(0x57);
        QTest::newRow("Shift+Alt+W collides with Shift+Alt+V") << "Shift+Alt+W" << quint32(0x57);
        QTest::newRow("Ctrl+A") << "Ctrl+A" << quint32(0x43);
        QTest::newRow("Ctrl+C collides with Ctrl+A") << "Ctrl+C" << quint32(0x43);
        QTest::newRow("Meta+Space") << "Meta+Space" << quint32(32 | 8);
        QTest::newRow("digit") << "Ctrl+Shift+7" << quint32(0x37 | 2 | 4);
        QTest::newRow("F1") << "F1" << quint32(0x70);
        QTest::newRow("F24") << "Alt+F24" << quint32(0x87 | 1);
        // Only F1–F24 have virtual keys (0x70–0x87). F25 contributes nothing, leaving Ctrl's bit
        // 2.
        QTest::newRow("F25 has no virtual key") << "Ctrl+F25" << quint32(2);
        QTest::newRow("unmapped key keeps its modifiers") << "Ctrl+Alt+;" << quint32(3);
        QTest::newRow("Return") << "Return" << quint32(13);
        QTest::newRow("Enter") << "Enter" << quint32(13);
        QTest::newRow("Backslash") << "Ctrl+\\" << quint32(226 | 2);
        QTest::newRow("Insert") << "Shift+Ins" << quint32(45 | 4);
        QTest::newRow("PageDown") << "PgDown" << quint32(34);
        QTest::newRow("Volume Up") << "Volume Up" << quint32(175);
        QTest::newRow("Media Next") << "Media Next" << quint32(176);
        QTest::newRow("only the first key counts") << "Shift+Alt+V, Ctrl+C" << quint32(0x57);
        // An empty sequence yields id 0, the same id emptyKeyThenKey later registers.
        QTest::newRow("empty") << "" << quint32(0);
    }

    void ids()
    {
        QFETCH(QString, sequence);
        QFETCH(quint32, id);
        const QKeySequence key = QKeySequence::fromString(sequence, QKeySequence::PortableText);
        // Guards against a row whose text fails to parse: such a row would quietly yield an empty
        // key and could pass as id 0.
        QVERIFY2(sequence.isEmpty() || !key.isEmpty(), qPrintable(sequence));
        QCOMPARE(QGlobalShortcut::hotKeyId(key), id);
    }

    // Letters and digits map to their own Qt key values, which equal their ASCII codes. The four
    // modifiers together give 1|2|4|8 = 15, and the keypad flag adds nothing.
    void virtualKeyRanges()
    {
        for (int i = 0; i < 24; ++i)
            QCOMPARE(QGlobalShortcut::toNativeKeycode(Qt::Key(Qt::Key_F1 + i)), quint32(0x70 + i));
        for (int k = Qt::Key_0; k <= Qt::Key_9; ++k)
            QCOMPARE(QGlobalShortcut::toNativeKeycode(Qt::Key(k)), quint32(k));
        for (int k = Qt::Key_A; k <= Qt::Key_Z; ++k)
            QCOMPARE(QGlobalShortcut::toNativeKeycode(Qt::Key(k)), quint32(k));
        QCOMPARE(QGlobalShortcut::toNativeModifiers(
                     Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier),
            quint32(15));
        QCOMPARE(QGlobalShortcut::toNativeModifiers(Qt::KeypadModifier), quint32(0));
    }

    void setKeyRegistersWithKeyAndModifiers()
    {
        QGlobalShortcut shortcut(keys("Shift+Alt+V"));
        QCOMPARE(shortcut.key(), keys("Shift+Alt+V"));
        QCOMPARE(hotKeys->calls().size(), 1);
        const DummyHotKeys::Call call = hotKeys->calls().first();
        QVERIFY(call.registration);
        QCOMPARE(call.id, quint32(0x57));
        QCOMPARE(call.key, Qt::Key_V);
        QCOMPARE(call.modifiers, Qt::ShiftModifier | Qt::AltModifier);

        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        // press() returns whether the native event was handled. The second press at 0x43 below
        // shows that handling does not depend on a shortcut existing for that id.
        QVERIFY(DummyHotKeys::press(0x57));
        QCOMPARE(activated.count(), 1);
        QVERIFY(DummyHotKeys::press(0x43)); // a hot-key message is handled even with no shortcut for it
        QCOMPARE(activated.count(), 1);
    }

    // The same key twice, and two keys that collide on one id, behave alike: one registration,
    // both fire, the registration ends with the last shortcut.
    void sharedId_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<quint32>("id");
        QTest::newRow("same key") << "Shift+Alt+V"
                                  << "Shift+Alt+V" << quint32(0x57);
        QTest::newRow("Ctrl+A and Ctrl+C") << "Ctrl+A"
                                           << "Ctrl+C" << quint32(0x43);
        QTest::newRow("Shift+Alt+V and Shift+Alt+W") << "Shift+Alt+V"
                                                     << "Shift+Alt+W" << quint32(0x57);
    }

    void sharedId()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(quint32, id);
        auto* a = new QGlobalShortcut(QKeySequence::fromString(first, QKeySequence::PortableText));
        auto* b = new QGlobalShortcut(QKeySequence::fromString(second, QKeySequence::PortableText));
        // Two shortcuts on one id share a single platform registration. The registered key is the
        // first shortcut's, even when the second's key differs.
        QCOMPARE(hotKeys->registrationCount(id), 1);
        QCOMPARE(hotKeys->calls().first().key, QKeySequence::fromString(first, QKeySequence::PortableText)[0].key());
        QSignalSpy spyA(a, &QGlobalShortcut::activated);
        QSignalSpy spyB(b, &QGlobalShortcut::activated);

        DummyHotKeys::press(id);
        QCOMPARE(spyA.count(), 1);
        QCOMPARE(spyB.count(), 1);

        // Deleting one of two sharers leaves the registration alive for the other, and b still
        // fires on the next press.
        delete a;
        QVERIFY(hotKeys->isRegistered(id));
        QCOMPARE(hotKeys->unregistrationCount(id), 0);
        DummyHotKeys::press(id);
        QCOMPARE(spyB.count(), 2);

        delete b;
        QCOMPARE(hotKeys->unregistrationCount(id), 1);
        QVERIFY(!hotKeys->isRegistered(id));
    }

    void setKeyMovesTheRegistration()
    {
        QGlobalShortcut shortcut(keys("Shift+Alt+V"));
        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        shortcut.setKey(keys("Ctrl+C"));
        // Moving to another key unregisters the old id once and registers the new one. The old id
        // then no longer activates the shortcut.
        QCOMPARE(hotKeys->unregistrationCount(0x57), 1);
        QCOMPARE(hotKeys->registrationCount(0x43), 1);
        DummyHotKeys::press(0x57);
        QCOMPARE(activated.count(), 0);
        DummyHotKeys::press(0x43);
        QCOMPARE(activated.count(), 1);

        // The same key again re-registers it: unset first, then register afresh.
        shortcut.setKey(keys("Ctrl+C"));
        QCOMPARE(hotKeys->unregistrationCount(0x43), 1);
        QCOMPARE(hotKeys->registrationCount(0x43), 2);
        QVERIFY(hotKeys->isRegistered(0x43));
    }

    void unsetKey()
    {
        // A default-constructed shortcut holds no key.
        QGlobalShortcut never;
        never.unsetKey(); // nothing registered anywhere: no platform call
        QVERIFY(hotKeys->calls().isEmpty());

        QGlobalShortcut shortcut(keys("Ctrl+Shift+F5"));
        const quint32 id = QGlobalShortcut::hotKeyId(keys("Ctrl+Shift+F5"));
        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        shortcut.unsetKey();
        QVERIFY(shortcut.key().isEmpty());
        // unsetKey empties the key, releases its id, and stops later presses from reaching the
        // shortcut.
        QCOMPARE(hotKeys->unregistrationCount(id), 1);
        DummyHotKeys::press(id);
        QCOMPARE(activated.count(), 0);

        shortcut.unsetKey(); // twice is harmless
        QCOMPARE(hotKeys->unregistrationCount(id), 1);
    }

    // Choosing no hot key stores an empty sequence (id 0); choosing one again later must leave
    // no trace of it, and a destroyed shortcut must never be reached by a later hot key.
    void emptyKeyThenKey()
    {
        auto* shortcut = new QGlobalShortcut(keys("Shift+Alt+V"));
        QSignalSpy activated(shortcut, &QGlobalShortcut::activated);
        shortcut->setKey(QKeySequence());
        // An empty key is still registered on the platform, under id 0 with key 0.
        QCOMPARE(hotKeys->registrationCount(0), 1);
        QCOMPARE(hotKeys->calls().last().key, Qt::Key(0));
        shortcut->setKey(keys("Shift+Alt+B"));
        // Choosing a real key releases id 0, so a press of 0 no longer fires the shortcut.
        QCOMPARE(hotKeys->unregistrationCount(0), 1);
        DummyHotKeys::press(0);
        QCOMPARE(activated.count(), 0);
        DummyHotKeys::press(QGlobalShortcut::hotKeyId(keys("Shift+Alt+B")));
        QCOMPARE(activated.count(), 1);

        shortcut->setKey(QKeySequence());
        delete shortcut;
        // setKey(empty) registers id 0 again, and deleting the shortcut must release it.
        QVERIFY(!hotKeys->isRegistered(0));
        DummyHotKeys::press(0); // must not reach the deleted object
    }

    // A slot may delete the other shortcut of the same id while the activation is running.
    void slotMayDeleteAnotherShortcut()
    {
        // Both shortcuts share id 0x43. QPointer goes null when its object is deleted, so the
        // final deletes below are harmless for whichever one is already gone.
        QPointer<QGlobalShortcut> a = new QGlobalShortcut(keys("Ctrl+A"));
        QPointer<QGlobalShortcut> b = new QGlobalShortcut(keys("Ctrl+C"));
        int fired = 0;
        connect(a, &QGlobalShortcut::activated, this, [&] {
            ++fired;
            delete b.data();
        });
        connect(b, &QGlobalShortcut::activated, this, [&] {
            ++fired;
            delete a.data();
        });
        DummyHotKeys::press(0x43);
        // Whichever slot runs first deletes the other shortcut before its turn, so only one fires.
        // The test does not depend on which one runs first.
        QCOMPARE(fired, 1);
        QCOMPARE(int(a.isNull()) + int(b.isNull()), 1);
        // The surviving shortcut still holds the shared registration until it too is deleted.
        QVERIFY(hotKeys->isRegistered(0x43));
        delete a.data();
        delete b.data();
        QVERIFY(!hotKeys->isRegistered(0x43));
    }

    void parentOwnsShortcut()
    {
        auto* parent = new QObject;
        // The parent owns the shortcut. Deleting the parent destroys it, and that must release the
        // registration.
        new QGlobalShortcut(keys("Shift+Alt+V"), parent);
        QVERIFY(hotKeys->isRegistered(0x57));
        delete parent;
        QVERIFY(!hotKeys->isRegistered(0x57));
    }

    void otherNativeEventsAreNotHandled()
    {
        QGlobalShortcut shortcut(keys("Shift+Alt+V"));
        QSignalSpy activated(&shortcut, &QGlobalShortcut::activated);
        int junk = 0;
        qintptr result = 0;
        // An event of a type other than the hot-key message is passed on unhandled, whatever its
        // payload; junk is only a placeholder pointer.
        QVERIFY(!QAbstractEventDispatcher::instance()->filterNativeEvent("xcb_generic_event_t", &junk, &result));
        QCOMPARE(activated.count(), 0);
    }
};

QTEST_MAIN(TestGlobalShortcut)
#include "tst_globalshortcut.moc"
