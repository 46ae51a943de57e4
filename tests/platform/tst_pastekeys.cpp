// The simulated paste strokes, recorded by the dummy key injector: exact events, exact order.
// tst_x11paste checks the same strokes where they matter: received, in this order, by the
// focused window of another X client.
#include "platform/dummy/dummyplatform.h"
#include "tests/support/testhome.h"
#include "ui/pastekeys.h"

#include <QTest>

using KeyEvent = platform::DummyKeyInjector::KeyEvent;
Q_DECLARE_METATYPE(KeyEvent)

class TestPasteKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::home(); }

    void sequences_data()
    {
        QTest::addColumn<bool>("shiftCtrlV");
        QTest::addColumn<QList<KeyEvent>>("expected");
        QTest::newRow("pasteV") << true
                                << QList<KeyEvent>{{Qt::Key_Shift, true}, {Qt::Key_Control, true}, {Qt::Key_V, true},
                                       {Qt::Key_V, false}, {Qt::Key_Shift, false}, {Qt::Key_Control, false}};
        QTest::newRow("pasteCV") << false
                                 << QList<KeyEvent>{{Qt::Key_Shift, true}, {Qt::Key_Insert, true},
                                        {Qt::Key_Insert, false}, {Qt::Key_Shift, false}};
    }

    void sequences()
    {
        QFETCH(bool, shiftCtrlV);
        QFETCH(QList<KeyEvent>, expected);
        auto dummy = std::make_unique<platform::DummyPlatform>();
        platform::DummyKeyInjector& keys = dummy->dummyKeys();
        platform::setNativePlatform(std::move(dummy));

        shiftCtrlV ? pastekeys::pasteV() : pastekeys::pasteCV();
        QCOMPARE(keys.events().size(), shiftCtrlV ? 6 : 4);
        QCOMPARE(keys.events(), expected);

        // A second paste repeats the strokes; nothing is merged or left pressed.
        shiftCtrlV ? pastekeys::pasteV() : pastekeys::pasteCV();
        QCOMPARE(keys.events().mid(expected.size()), expected);
    }

    // Without an X11 connection (this test runs on Qt's offscreen platform) the Linux backend
    // records instead of typing into whatever X server $DISPLAY names.
    void offscreenFallsBackToRecording()
    {
        platform::setNativePlatform(platform::createNativePlatform());
        auto* keys = dynamic_cast<platform::DummyKeyInjector*>(&platform::nativePlatform().keyInjector());
        QVERIFY(keys);
        QVERIFY(dynamic_cast<platform::DummyHotKeys*>(&platform::nativePlatform().hotKeys()));
        pastekeys::pasteV();
        QCOMPARE(keys->events(),
            (QList<KeyEvent>{{Qt::Key_Shift, true}, {Qt::Key_Control, true}, {Qt::Key_V, true}, {Qt::Key_V, false},
                {Qt::Key_Shift, false}, {Qt::Key_Control, false}}));
    }
};

QTEST_MAIN(TestPasteKeys)
#include "tst_pastekeys.moc"
