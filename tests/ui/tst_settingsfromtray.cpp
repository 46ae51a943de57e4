// The settings window on a client that was never opened: start-up leaves its form unbuilt (the
// hot key is bound from the stored settings all the same), and the tray menu's "设置" and
// "登录/注册" open it on their tab showing what is stored.
#include "uitestsupport.h"

#include "config/configuremanager.h"
#include "platform/dummy/dummyplatform.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/qglobalshortcut.h"
#include "ui/windowlinks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QStringListModel>
#include <QTabWidget>
#include <QtTest>

using namespace uitest;

class TestSettingsFromTray : public QObject {
    Q_OBJECT

private:
    platform::DummyPlatform* dummy = nullptr;
    MenuManager* menu = nullptr;
    MainWindow* w = nullptr;

    QTabWidget* tabs() const { return w->findChild<QTabWidget*>(QStringLiteral("tabWidget")); }

    QStringList tabNames() const
    {
        QStringList out;
        for (int i = 0; i < tabs()->count(); ++i)
            out << tabs()->widget(i)->objectName() + ":" + tabs()->tabText(i);
        return out;
    }

    void openFromTray(const QString& entry)
    {
        w->hide();
        QAction* action = findAction(menu->menu, entry);
        QVERIFY2(action, qPrintable(entry));
        action->trigger();
        QTRY_VERIFY(w->isVisible());
    }

private slots:
    void initTestCase()
    {
        dummy = startOnDummyPlatform();
        // Every option the other way round from a fresh installation, a hot key of the user's
        // own, a keyword and a signed-in user: all stored before the client starts.
        clipUtils::setMenuCleanup(true);
        clipUtils::setCheckSecert(false);
        clipUtils::setFileAsSecert(false);
        clipUtils::setImageAsSecert(true);
        clipUtils::setAutoSetClipboard(true);
        clipUtils::setValue("shortkey_first", "Ctrl");
        clipUtils::setValue("shortkey_last", "c");
        clipUtils::setValue("pastKey", "shift+ctrl+v");
        clipUtils::setValue("user_token", "t");
        clipUtils::setValue("user_email", "someone@example.com");
        ConfigureManager* configure = Singleton<ConfigureManager>::shared();
        configure->setUserKeywords({QStringLiteral("口令\\d+")});
        configure->saveUserKeywords();

        // Start-up as the frame does it.
        menu = Singleton<MenuManager>::shared();
        w = Singleton<MainWindow>::shared();
        windowlinks::linkWindows(menu, w);
    }

    void startUpLeavesTheFormUnbuilt()
    {
        QVERIFY(!w->isVisible());
        QVERIFY(!tabs());
        // The hot key and the tray work without it.
        QCOMPARE(w->globalShortcut()->key(), QKeySequence("Ctrl+C"));
        QVERIFY(dummy->dummyHotKeys().isRegistered(0x43));
        QVERIFY(!dummy->dummyHotKeys().isRegistered(0x57));
        QCOMPARE(w->trayIcon()->contextMenu(), menu->menu);
        menu->menu->hide();
        QVERIFY(platform::DummyHotKeys::press(0x43));
        QTRY_VERIFY(menu->menu->isVisible());
        menu->menu->hide();
        QVERIFY(!tabs());
    }

    void settingsEntryShowsTheStoredSettings_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("checked");
        QTest::newRow("menu clean-up") << "cleanupMenu" << true;
        QTest::newRow("secret detection") << "check_secert" << false;
        QTest::newRow("file as secret") << "check_file_secert" << false;
        QTest::newRow("image as secret") << "check_image_secert" << true;
        QTest::newRow("auto set clipboard") << "checkAutoSet" << true;
    }
    void settingsEntryShowsTheStoredSettings()
    {
        QFETCH(QString, box);
        QFETCH(bool, checked);
        openFromTray(QStringLiteral("设置"));
        QVERIFY(tabs());
        QCOMPARE(tabs()->currentIndex(), 0);
        QCOMPARE(w->windowTitle(), QString("设置"));
        auto* check = w->findChild<QCheckBox*>(box);
        QVERIFY(check);
        QCOMPARE(check->isChecked(), checked);
    }

    void shortcutBoxesAndKeywords()
    {
        openFromTray(QStringLiteral("设置"));
        QStringList shown;
        for (const char* name : {"comboBox", "comboBox_2", "comboBox_3", "comboBox_4"})
            shown << w->findChild<QComboBox*>(name)->currentText();
        QCOMPARE(shown, (QStringList{"Ctrl", "无", "c", "shift+ctrl+v"}));
        QCOMPARE(w->findChild<QComboBox*>("comboBox_3")->count(), 27);
        // Building the form binds nothing new: still the stored hot key, once.
        QCOMPARE(w->globalShortcut()->key(), QKeySequence("Ctrl+C"));
        QVERIFY(dummy->dummyHotKeys().isRegistered(0x43));
        const auto* keywords = qobject_cast<QStringListModel*>(w->findChild<QListView*>("list_user_keywords")->model());
        QVERIFY(keywords);
        QCOMPARE(keywords->stringList(), QStringList{"口令\\d+"});
    }

    void accountEntryShowsTheSignedInUser()
    {
        // No service client in this build: the menu offers to sign in, and opens the account tab.
        openFromTray(QStringLiteral("登录/注册"));
        QCOMPARE(tabs()->currentIndex(), 1);
        QCOMPARE(
            tabNames(), (QStringList{"tab_setting:通用设置", "tab_logout:用户信息", "tab:隐私", "tab_about:关于"}));
        QCOMPARE(w->findChild<QLabel*>("label_user_email")->text(), QString("someone@example.com"));
        w->hide();
    }
};

QTEST_MAIN(TestSettingsFromTray)
#include "tst_settingsfromtray.moc"
