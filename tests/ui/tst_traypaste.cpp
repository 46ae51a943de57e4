// End to end on the X server: choosing "复制并粘贴" (and "由此批量粘贴") in the tray menu puts
// the item on the X clipboard and types the paste key stroke into the focused line edit of
// another process, which then shows the item's full text.
#include "uitestsupport.h"

#include "tests/platform/x11peer.h"
#include "ui/menumanager.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

using namespace uitest;

namespace {

// The other application: nubo_x11_peer, a focused line edit that reports its text.
class Peer : public X11Peer {
public:
    bool start()
    {
        return X11Peer::start() && QTest::qWaitFor([this] { return saw(QStringLiteral("ready")); }, 30000);
    }
};

} // namespace

class TestTrayPaste : public QObject {
    Q_OBJECT

private:
    MenuManager* mm = nullptr;

    QMenu* submenuOf(const QString& label)
    {
        QAction* action = findAction(mm->menu, label);
        if (!action)
            return nullptr;
        mm->hovered(action);
        return action->menu();
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server");
        testsupport::wipeHome();
        openStore();
        mm = Singleton<MenuManager>::shared();
    }

    void init() { emptyStore(); }

    void copyAndPasteReachesTheFocusedWindow_data()
    {
        QTest::addColumn<QString>("pastKey");
        QTest::newRow("Shift+Insert") << "";
        QTest::newRow("Shift+Ctrl+V") << "shift+ctrl+v";
    }
    void copyAndPasteReachesTheFocusedWindow()
    {
        QFETCH(QString, pastKey);
        if (pastKey.isEmpty())
            clipUtils::remove("pastKey");
        else
            clipUtils::setValue("pastKey", pastKey);
        const QString text = QStringLiteral("从托盘粘贴 pasted from the tray, a text longer than its menu label");
        addText(text, 10);
        addText("newer item", 20);
        emit mm->sigUpdateMenu();

        Peer peer;
        QVERIFY(peer.start());
        QMenu* sub = submenuOf(mm->menu->actions().at(1)->text()); // the older, long item
        QVERIFY(sub);
        QElapsedTimer timer;
        timer.start();
        findAction(sub, "复制并粘贴")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(peer.text(), text, 10000);
        qInfo("pasted into the other process after %lld ms", static_cast<long long>(timer.elapsed()));
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    void batchPaste()
    {
        clipUtils::remove("pastKey");
        addText("a", 10);
        addText("b\n", 11);
        addText("c", 12);
        emit mm->sigUpdateMenu();
        Peer peer;
        QVERIFY(peer.start());
        findAction(submenuOf("a"), "由此批量粘贴")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("a\nb\nc"));
        // A line edit shows line breaks of pasted text as they are kept in its text.
        QTRY_VERIFY_WITH_TIMEOUT(!peer.text().isEmpty(), 10000);
        QString got = peer.text();
        QCOMPARE(got.remove(QRegularExpression("[\\s]")), QString("abc"));
    }
};

QTEST_MAIN(TestTrayPaste)
#include "tst_traypaste.moc"
