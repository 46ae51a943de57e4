// The tray menu popped up on the real X server and used with the real pointer (xdotool), as a
// user would: the favourites submenu opens after it was hovered while empty, an item without
// actions opens no submenu, empty lists say so, and a save to a missing desktop folder says
// where it looked. "Open" means mapped and viewable on the X server, not only QMenu::isVisible:
// Qt can think an empty popup is visible while nothing is on the screen.
#include "ui/menumanager.h"
#include "ui/pluginwindow.h"

#include "plugins/pluginmanager.h"
#include "tests/ui/uitestsupport.h"

#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace uitest;

namespace {

// Runs an X tool to its end; its standard output, or a null array when it failed.
QByteArray runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        tool.kill();
        tool.waitForFinished(5000);
        return {};
    }
    const QByteArray out = tool.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

bool xdotool(const QStringList& arguments) { return !runTool(QStringLiteral("xdotool"), arguments).isNull(); }

bool movePointer(const QPoint& to)
{
    return xdotool({QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())});
}

// What the X server says of the window: mapped and viewable.
bool viewableOnX(const QWidget* widget)
{
    const QByteArray info
        = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(widget->winId())});
    return info.contains("Map State: IsViewable");
}

// The menu is on the screen: Qt shows it, X exposed it and maps it.
bool onScreen(const QMenu* menu)
{
    return menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed() && viewableOnX(menu);
}

} // namespace

class TestTrayMenu : public QObject {
    Q_OBJECT

private:
    MenuManager* mm = nullptr;

    void popUp()
    {
        // At the pointer, as the hot key and `nubo-desk menu` do.
        QVERIFY(movePointer(QPoint(200, 200)));
        mm->menu->popup(QPoint(200, 200));
        QVERIFY(QTest::qWaitFor([this] { return onScreen(mm->menu); }, 10000));
    }
    // Moves the pointer onto `action` of the open `menu`, entering the row at its left end.
    bool pointAt(QMenu* menu, QAction* action)
    {
        const QRect row = menu->actionGeometry(action);
        return movePointer(menu->mapToGlobal(QPoint(row.left() + 3, row.center().y())))
            && movePointer(menu->mapToGlobal(row.center()));
    }
    // Points at `action` and waits until its submenu is on the screen.
    bool hoverOpens(QMenu* menu, QAction* action)
    {
        if (!pointAt(menu, action))
            return false;
        return QTest::qWaitFor([action] { return action->menu() && onScreen(action->menu()); }, 10000);
    }
    bool click(QMenu* menu, QAction* action)
    {
        return pointAt(menu, action) && xdotool({QStringLiteral("click"), QStringLiteral("1")});
    }
    // A click away from the menus, as a user closes them.
    void closeAll()
    {
        const QPoint away = QGuiApplication::primaryScreen()->geometry().bottomRight() - QPoint(10, 10);
        QVERIFY(movePointer(away));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(!mm->menu->isVisible() && !QApplication::activePopupWidget(), 10000);
    }
    QMessageBox* visibleBox()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                return box;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server");
        for (const char* tool : {"xdotool", "xwininfo", "xclip"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
        testsupport::wipeHome();
        openStore();
        mm = Singleton<MenuManager>::shared();
    }

    void init() { emptyStore(); }

    void favouritesOpenAfterHoveredWhileEmpty()
    {
        addText("only history", 10);
        emit mm->sigUpdateMenu();
        popUp();
        QVERIFY(hoverOpens(mm->menu, mm->favMenu->menuAction()));
        QCOMPARE(labels(mm->favMenu), QStringList{QString::fromUtf8(MenuManager::kEmptyFavourites)});
        QVERIFY(!mm->favMenu->actions().first()->isEnabled());

        // On to the item, and "收藏" in its submenu, with the pointer.
        QAction* entry = findAction(mm->menu, "only history");
        QVERIFY(hoverOpens(mm->menu, entry));
        QTRY_VERIFY(!mm->favMenu->isVisible());
        QAction* favourite = findAction(entry->menu(), "收藏");
        QVERIFY(favourite);
        QVERIFY(click(entry->menu(), favourite));
        QTRY_VERIFY_WITH_TIMEOUT(!mm->menu->isVisible(), 10000);
        QCOMPARE(labels(mm->favMenu), QStringList{"only history"});

        popUp();
        QVERIFY2(hoverOpens(mm->menu, mm->favMenu->menuAction()), "the favourites submenu did not open again");
        QCOMPARE(labels(mm->favMenu), QStringList{"only history"});
        // Its entry opens the item's submenu in turn.
        QVERIFY(hoverOpens(mm->favMenu, mm->favMenu->actions().first()));
        closeAll();

        // And again, after the menu was rebuilt while closed.
        emit mm->sigUpdateMenu();
        popUp();
        QVERIFY(hoverOpens(mm->menu, mm->favMenu->menuAction()));
        closeAll();
    }

    void itemWithoutActionsOpensNothing()
    {
        // A row without a time has no actions: its entry loses the arrow on hover instead of
        // popping up an empty submenu, and the menu goes on working.
        addText("no time", 0);
        emit mm->sigUpdateMenu();
        QAction* entry = mm->menu->actions().first();
        QVERIFY2(entry->menu(), qPrintable(labels(mm->menu).join('|')));
        popUp();
        QVERIFY(pointAt(mm->menu, entry));
        QTRY_VERIFY_WITH_TIMEOUT(!entry->menu(), 10000);
        QCOMPARE(QApplication::activePopupWidget(), mm->menu);
        QVERIFY(hoverOpens(mm->menu, mm->favMenu->menuAction()));
        closeAll();
    }

    void copyWhileTheMenuIsOpen()
    {
        addText("older", 10);
        emit mm->sigUpdateMenu();
        popUp();
        // Another program copies while the menu is up: the item goes in at the top of the open
        // menu, which stays open and usable.
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"),
            {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        QVERIFY(xclip.waitForStarted(10000));
        xclip.write("copied meanwhile");
        xclip.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(mm->menu->actions().first()->text(), QString("copied meanwhile"), 20000);
        QCOMPARE(labels(mm->menu).mid(0, 3), (QStringList{"copied meanwhile", "older", "---"}));
        QVERIFY(onScreen(mm->menu));
        QVERIFY(hoverOpens(mm->menu, mm->menu->actions().first()));
        QVERIFY(findAction(mm->menu->actions().first()->menu(), "复制并粘贴"));
        closeAll();
        xclip.kill(); // by its own pid
        xclip.waitForFinished(5000);
    }

    void emptyHistorySaysSo()
    {
        emit mm->sigUpdateMenu();
        popUp();
        QAction* first = mm->menu->actions().first();
        QCOMPARE(first->text(), QString::fromUtf8(MenuManager::kEmptyHistory));
        QVERIFY(!first->isEnabled());
        closeAll();
    }

    void saveToMissingDesktopSaysWhere()
    {
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        QDir(desktop).removeRecursively();
        const History item = addFile("report.pdf", "pdf bytes", 20);
        emit mm->sigUpdateMenu();
        popUp();
        QAction* entry = findAction(mm->menu, "[文件]report.pdf");
        QVERIFY(entry);
        QVERIFY(hoverOpens(mm->menu, entry));
        QAction* save = findAction(entry->menu(), "保存到桌面");
        QVERIFY(save);
        QVERIFY(click(entry->menu(), save));
        QTRY_VERIFY_WITH_TIMEOUT(!mm->menu->isVisible(), 10000);
        QMessageBox* box = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (box = visibleBox()) != nullptr; }, 5000));
        QVERIFY2(box->informativeText().contains(desktop), qPrintable(box->informativeText()));
        box->close();
        QVERIFY(!QFileInfo::exists(desktop + "/report.pdf"));

        // With the folder there, the file arrives and nothing is said.
        QVERIFY(QDir().mkpath(desktop));
        popUp();
        entry = findAction(mm->menu, "[文件]report.pdf");
        QVERIFY(hoverOpens(mm->menu, entry));
        QVERIFY(click(entry->menu(), findAction(entry->menu(), "保存到桌面")));
        QTRY_VERIFY_WITH_TIMEOUT(!mm->menu->isVisible(), 10000);
        QVERIFY(QFileInfo::exists(desktop + "/report.pdf"));
        QVERIFY(!visibleBox());
    }

    void emptyPluginTableSaysSo()
    {
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("plugins"));
        QDir().mkpath(dir.filePath("tmp"));
        CPluginManager manager(dir.filePath("plugins"), dir.filePath("tmp"));
        pluginWindow window(&manager);
        window.show();
        auto* table = window.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        QCOMPARE(table->rowCount(), 1);
        QVERIFY(table->item(0, 0)->text().startsWith(QStringLiteral("尚未安装插件")));
        QCOMPARE(table->item(0, 0)->flags(), Qt::NoItemFlags);
    }
};

QTEST_MAIN(TestTrayMenu)
#include "tst_traymenu.moc"
