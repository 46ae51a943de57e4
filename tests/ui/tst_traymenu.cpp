// The tray menu popped up on the real X server and used with the pointer, as a user would: the
// favourites submenu opens after it was hovered while empty, empty lists say so, and a save to
// a missing desktop folder says where it looked.
#include "ui/menumanager.h"
#include "ui/pluginwindow.h"

#include "plugins/pluginmanager.h"
#include "tests/ui/uitestsupport.h"

#include <QDir>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace uitest;

class TestTrayMenu : public QObject {
    Q_OBJECT

private:
    MenuManager* mm = nullptr;

    void popUp()
    {
        mm->menu->popup(QPoint(200, 200));
        QTRY_VERIFY(mm->menu->isVisible());
    }
    // Moves the pointer onto `action` of `menu` and waits for its submenu to open.
    bool hoverOpens(QMenu* menu, QAction* action)
    {
        // Motion events into the menu's window, from its top edge onto the entry.
        QTest::mouseMove(menu->windowHandle(), QPoint(2, 2));
        QTest::mouseMove(menu->windowHandle(), menu->actionGeometry(action).center());
        return QTest::qWaitFor([action] { return action->menu() && action->menu()->isVisible(); }, 5000);
    }
    // Escape, as a user closes the menu and its open submenus.
    void closeAll()
    {
        while (QWidget* popup = QApplication::activePopupWidget()) {
            QTest::keyClick(popup, Qt::Key_Escape);
            QTRY_VERIFY(QApplication::activePopupWidget() != popup);
        }
        QTRY_VERIFY(!mm->menu->isVisible());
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
        closeAll();

        History fav = addText("my favourite", 11, false, "favourite");
        History::setAllFavourite(1, fav.file_hash);
        emit mm->sigUpdateMenu();
        popUp();
        QVERIFY(hoverOpens(mm->menu, mm->favMenu->menuAction()));
        QCOMPARE(labels(mm->favMenu), QStringList{"my favourite"});
        closeAll();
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
        save->trigger();
        closeAll();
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
        findAction(entry->menu(), "保存到桌面")->trigger();
        closeAll();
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
