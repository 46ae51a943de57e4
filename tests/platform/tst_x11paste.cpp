// Simulated paste on a real X server: text put on the clipboard by xclip is pasted by pasteV
// (Shift+Ctrl+V) or pasteCV (Shift+Insert) into the focused line edit of another program, which
// also reports the exact key events it received.
#include "platform/dummy/dummyplatform.h"
#include "platform/nativeplatform.h"
#include "tests/platform/x11peer.h"
#include "tests/support/testhome.h"
#include "ui/pastekeys.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QTest>

class TestX11Paste : public QObject {
    Q_OBJECT

private:
    // Kept as a member so that xclip, started with -quiet in the foreground, goes on serving the
    // clipboard while the peer pastes; cleanup() kills it after each row.
    QProcess xclip;

    // Reads the clipboard back through a second xclip as UTF8_STRING; an empty string comes back
    // when nothing is served or the read times out, so callers poll it.
    static QString clipboardText()
    {
        QProcess out;
        out.start(QStringLiteral("xclip"),
            {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                QStringLiteral("UTF8_STRING")});
        out.waitForFinished(10000);
        return QString::fromUtf8(out.readAllStandardOutput());
    }

private slots:
    void initTestCase()
    {
        testsupport::home();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty(), "xclip is needed");
        QVERIFY2(!dynamic_cast<platform::DummyKeyInjector*>(&platform::nativePlatform().keyInjector()),
            "the X11 backend must be in use on xcb");
    }

    // Runs after each data row, pass or fail, so no xclip from one row still owns the clipboard in
    // the next.
    void cleanup()
    {
        if (xclip.state() != QProcess::NotRunning) {
            xclip.kill();
            xclip.waitForFinished(5000);
        }
    }

    void paste_data()
    {
        QTest::addColumn<bool>("shiftCtrlV");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("keyEvents");
        // Hex, as the peer prints keys, so these strings match its "key press|release <hex>" lines
        // once the "key " prefix is cut off.
        const QString shift = QString::number(Qt::Key_Shift, 16);
        const QString control = QString::number(Qt::Key_Control, 16);
        const QString v = QString::number(Qt::Key_V, 16);
        const QString insert = QString::number(Qt::Key_Insert, 16);
        // The expected Shift+Ctrl+V order presses Shift, Control and V, then releases V, Shift and
        // Control in that order; the peer reports only events that are not auto-repeats.
        QTest::newRow("pasteV") << true << QStringLiteral("nubo-desk 粘贴 V")
                                << QStringList{"press " + shift, "press " + control, "press " + v, "release " + v,
                                       "release " + shift, "release " + control};
        QTest::newRow("pasteCV") << false << QStringLiteral("nubo-desk 粘贴 Insert")
                                 << QStringList{
                                        "press " + shift, "press " + insert, "release " + insert, "release " + shift};
    }

    void paste()
    {
        QFETCH(bool, shiftCtrlV);
        QFETCH(QString, text);
        QFETCH(QStringList, keyEvents);

        X11Peer peer;
        QVERIFY(peer.start());
        QTRY_VERIFY_WITH_TIMEOUT(peer.saw(QStringLiteral("ready")), 30000);

        xclip.start(QStringLiteral("xclip"),
            {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-quiet"), QStringLiteral("-t"),
                QStringLiteral("UTF8_STRING")});
        QVERIFY(xclip.waitForStarted(10000));
        xclip.write(text.toUtf8());
        xclip.closeWriteChannel();
        // Waits until the text can be read back, so the paste cannot pick up content from an
        // earlier clipboard owner.
        QTRY_COMPARE_WITH_TIMEOUT(clipboardText(), text, 20000);

        shiftCtrlV ? pastekeys::pasteV() : pastekeys::pasteCV();

        QTRY_COMPARE_WITH_TIMEOUT(peer.text(), text, 20000);
        // Lines arrive asynchronously, so the count is awaited first; only then is the exact list,
        // order included, compared.
        QTRY_COMPARE_WITH_TIMEOUT(peer.linesWith(QStringLiteral("key ")).size(), keyEvents.size(), 20000);
        QCOMPARE(peer.linesWith(QStringLiteral("key ")), keyEvents);
    }
};

QTEST_MAIN(TestX11Paste)
#include "tst_x11paste.moc"
