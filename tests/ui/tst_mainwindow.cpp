// The settings window: its form, the account tab by sign-in state, the tray icon, every local
// option, the keyword list limit, export, clear with its boxes, the shortcut combo-box rules (on
// the recording hot-key backend) and hiding on close.
#include "uitestsupport.h"

#include "config/configuremanager.h"
#include "platform/dummy/dummyplatform.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/qglobalshortcut.h"
#include "ui/windowlinks.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QStringListModel>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QtTest>

using namespace uitest;

// The slots run in declaration order against one shared window and one store, so later slots start
// from what earlier ones left. For example, settingsReadBackByAFreshProcess follows the shortcut
// and keyword changes made before it.
class TestMainWindow : public QObject {
    Q_OBJECT

private:
    // The application's singleton window, created in initTestCase and never deleted by the test.
    MainWindow* w = nullptr;
    // The generated form of w. The widget names used below are the form's object names.
    Ui::MainWindow* ui = nullptr;
    // The platform returned at start-up. Its recording hot-key backend is queried by id to see
    // what the window registered.
    platform::DummyPlatform* dummy = nullptr;

    // Lists each tab as "objectName:title" in tab order, so one comparison checks which page sits
    // at each position and its caption.
    QStringList tabs() const
    {
        QStringList out;
        for (int i = 0; i < ui->tabWidget->count(); ++i)
            out << ui->tabWidget->widget(i)->objectName() + ":" + ui->tabWidget->tabText(i);
        return out;
    }
    // The user's choice in a combo box: the index changes, then activated() as a click gives.
    static void choose(QComboBox* box, const QString& text)
    {
        // findText gives -1 for text that is not in the list. QVERIFY2 then records a failure,
        // naming the text, and returns from this helper only.
        const int index = box->findText(text);
        QVERIFY2(index >= 0, qPrintable(text));
        box->setCurrentIndex(index);
        // setCurrentIndex on its own emits only the index-change signals. The activated signal is
        // emitted by hand so that slots connected to the user's choice run too.
        emit box->activated(index);
    }
    QString stored(const QString& key) const
    {
        // An invalid QVariant means the key is not stored. It becomes "<absent>", so a removed key
        // can be told apart from one stored as an empty string.
        return clipUtils::value(key).isValid() ? clipUtils::value(key).toString() : QStringLiteral("<absent>");
    }

private slots:
    void initTestCase()
    {
        // The platform is started before any singleton below is created.
        dummy = startOnDummyPlatform();
        MenuManager* menu = Singleton<MenuManager>::shared();
        w = Singleton<MainWindow>::shared();
        // Links the menu and the window. trayIcon() later expects this menu as the tray's context
        // menu.
        windowlinks::linkWindows(menu, w);
        ui = w->form();
    }

    void form()
    {
        QCOMPARE(w->windowTitle(), QString("设置"));
        // Equal minimum and maximum sizes make the window a fixed size.
        QCOMPARE(w->minimumSize(), QSize(486, 283));
        QCOMPARE(w->maximumSize(), QSize(486, 283));
        QVERIFY(!w->windowIcon().isNull());
        QCOMPARE(ui->label_version->text(), QString("Nubo 2.2.1"));
        QVERIFY(!ui->label_privacy->pixmap().isNull());
        QVERIFY(!ui->label_3->pixmap().isNull());
        QCOMPARE(ui->comboBox->count(), 3);
        QCOMPARE(ui->comboBox_2->count(), 2);
        // 27 items: the 无 entry (shortcutCombos sees the letter box show it) plus the 26 letters,
        // ending with "z" at index 26.
        QCOMPARE(ui->comboBox_3->count(), 27);
        QCOMPARE(ui->comboBox_3->itemText(26), QString("z"));
        QCOMPARE(ui->comboBox_4->itemText(1), QString("shift+ctrl+v"));
        QCOMPARE(ui->line_passwd->echoMode(), QLineEdit::Password);
        // The system keyword list shows exactly the default keywords and cannot be edited in
        // place.
        QCOMPARE(ui->list_sys_keywords->model()->rowCount(), ConfigureManager::defaultKeywords().size());
        QCOMPARE(ui->list_sys_keywords->editTriggers(), QAbstractItemView::NoEditTriggers);
    }

    void trayIcon()
    {
        QSystemTrayIcon* tray = w->trayIcon();
        QCOMPARE(tray->toolTip(), QString("Nubo"));
        QVERIFY(tray->isVisible());
        QCOMPARE(tray->contextMenu(), Singleton<MenuManager>::shared()->menu);
        QCOMPARE(clipUtils::value("firstShow").toInt(), 1); // the balloon is shown only once
    }

    void accountTabFollowsSignIn()
    {
        // While signed out, the login page sits at index 1 and the window opens on it.
        QCOMPARE(tabs(), (QStringList{"tab_setting:通用设置", "tab_login:登录/注册", "tab:隐私", "tab_about:关于"}));
        QCOMPARE(ui->tabWidget->currentIndex(), 1);

        clipUtils::setValue("user_token", "t");
        clipUtils::setValue("user_email", "someone@example.com");
        // The test moves off tab 1 first. The check after refreshLoginState then shows that the
        // refresh selects the account tab itself.
        ui->tabWidget->setCurrentIndex(0);
        // With a token stored, the user-info page takes the login page's place at the same index
        // and shows the stored e-mail.
        w->refreshLoginState();
        QCOMPARE(tabs(), (QStringList{"tab_setting:通用设置", "tab_logout:用户信息", "tab:隐私", "tab_about:关于"}));
        QCOMPARE(ui->tabWidget->currentIndex(), 1);
        QCOMPARE(ui->label_user_email->text(), QString("someone@example.com"));
        w->refreshLoginState(); // twice: still one account tab
        QCOMPARE(ui->tabWidget->count(), 4);

        // Removing the token alone swaps the login page back in; the e-mail stays stored.
        clipUtils::remove("user_token");
        w->refreshLoginState();
        QCOMPARE(tabs(), (QStringList{"tab_setting:通用设置", "tab_login:登录/注册", "tab:隐私", "tab_about:关于"}));
    }

    void loginModes()
    {
        // Each mode relabels the one action button. Only password recovery disables the password
        // field.
        ui->radio_register->setChecked(true);
        QCOMPARE(ui->button_login->text(), QString("注册"));
        ui->radio_findpwd->setChecked(true);
        QCOMPARE(ui->button_login->text(), QString("找回密码"));
        QVERIFY(!ui->line_passwd->isEnabled());
        ui->radio_login->setChecked(true);
        QCOMPARE(ui->button_login->text(), QString("登录"));
        QVERIFY(ui->line_passwd->isEnabled());
        // No service client in this build: nothing to sign in with.
        QVERIFY(!ui->button_login->isEnabled());
    }

    void flags_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("key");
        QTest::newRow("menu clean-up") << "cleanupMenu"
                                       << "menu_cleanup";
        QTest::newRow("secret detection") << "check_secert"
                                          << "check_secert";
        QTest::newRow("file as secret") << "check_file_secert"
                                        << "file_as_secert";
        QTest::newRow("image as secret") << "check_image_secert"
                                         << "image_as_secert";
        QTest::newRow("auto set clipboard") << "checkAutoSet"
                                            << "auto_set_clipboard";
    }
    void flags()
    {
        QFETCH(QString, box);
        QFETCH(QString, key);
        // The box is looked up by object name, so that data rows can name it.
        auto* check = w->findChild<QCheckBox*>(box);
        QVERIFY(check);
        // The starting state is read, not assumed. Each click must store the opposite state as "1"
        // or "0", and a second click restores the first value.
        const bool before = check->isChecked();
        check->click();
        QCOMPARE(stored(key), before ? QString("0") : QString("1"));
        check->click();
        QCOMPARE(stored(key), before ? QString("1") : QString("0"));
    }

    void menuCleanupRebuildsTheMenu()
    {
        MenuManager* mm = Singleton<MenuManager>::shared();
        // The box is forced off first, so the test starts from a menu without the clear command.
        // Three clicks later it ends off again.
        if (ui->cleanupMenu->isChecked())
            ui->cleanupMenu->click();
        QVERIFY(!labels(mm->menu).contains("清空剪贴板"));
        ui->cleanupMenu->click();
        QVERIFY(labels(mm->menu).contains("清空剪贴板"));
        ui->cleanupMenu->click();
    }

    void autoStart()
    {
        // After each click the system auto-start state must match the box. Two clicks return it to
        // its starting state.
        ui->check_auto_start->click();
        QCOMPARE(clipUtils::isAutoStart(), ui->check_auto_start->isChecked());
        ui->check_auto_start->click();
        QCOMPARE(clipUtils::isAutoStart(), ui->check_auto_start->isChecked());
    }

    void keywordLimit()
    {
        auto* model = qobject_cast<QStringListModel*>(ui->list_user_keywords->model());
        QVERIFY(model);
        // Each add appends a placeholder row and opens its editor. commitData(nullptr) stands in
        // for the editor closing, which stores the list.
        while (model->rowCount() < 25) {
            ui->button_add->click();
            w->commitData(nullptr); // the editor closes
        }
        // At the limit, the manager and the stored list both hold 25 keywords, and the newest is
        // the placeholder text.
        QCOMPARE(Singleton<ConfigureManager>::shared()->userKeywords().size(), 25);
        QCOMPARE(clipUtils::value("user_key_words").toStringList().size(), 25);
        QCOMPARE(clipUtils::value("user_key_words").toStringList().last(), QString("新关键字"));
        {
            // BoxAnswerer answers the boxes shown while it lives and records each one as
            // "title|text". A 26th add shows the limit box and adds no row.
            BoxAnswerer answer(QMessageBox::Ok);
            ui->button_add->click();
            QCOMPARE(answer.seen, QStringList{"超出最大数|自定义关键字最多支持25个"});
        }
        QCOMPARE(model->rowCount(), 25);

        // Removing the selected row stores the shorter list at once, without a commit: 25 becomes
        // 24.
        ui->list_user_keywords->setCurrentIndex(model->index(0));
        ui->button_remove->click();
        QCOMPARE(clipUtils::value("user_key_words").toStringList().size(), 24);
        // An edited keyword is stored when its editor commits.
        model->setData(model->index(0), "账号\\d+");
        w->commitData(nullptr);
        QCOMPARE(clipUtils::value("user_key_words").toStringList().first(), QString("账号\\d+"));
        // The secret pattern is rebuilt from the stored user keywords, so the edited keyword's
        // text appears in it.
        QVERIFY(Singleton<ConfigureManager>::shared()->secretPattern().contains("账号"));
    }

    void exportTexts_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("written");
        QTest::newRow("suffix added") << "export"
                                      << "export.txt";
        QTest::newRow("suffix kept") << "kept.txt"
                                     << "kept.txt";
    }
    void exportTexts()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, written);
        // Each data row starts from an empty store with two texts and one image between them.
        emptyStore();
        addText("first\nline", 10);
        addImage(10, 11);
        addText("第二", 12);
        const QString dir = testsupport::home() + "/";
        // A chosen name without a suffix is written with ".txt" added. A name already ending in
        // ".txt" is used as it is.
        w->exportTo(dir + chosen);
        QFile file(dir + written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Trace: "第二" (time 12) comes before "first\nline" (time 10). The image (time 11) is left
        // out. Each item is followed by CRLF CRLF, and the LF inside an item is kept.
        QCOMPARE(QString::fromUtf8(file.readAll()), QString("第二\r\n\r\nfirst\nline\r\n\r\n"));
    }

    void clearHistory()
    {
        emptyStore();
        addText("one", 10);
        addText("two", 11);
        // A favourite-category row marked 3, which the clear must spare.
        History fav = addText("fav", 12, false, "favourite");
        History::setAllFavourite(3, fav.file_hash);
        {
            // Cancel: the confirmation is shown and nothing is deleted, so both history rows
            // remain.
            BoxAnswerer answer(QMessageBox::Cancel);
            ui->clear_button->click();
            QCOMPARE(answer.seen, QStringList{"清空历史记录?|清空操作会清空您所有的历史记录(除收藏外)"});
        }
        QCOMPARE(History::getAllHistory().size(), 2);
        {
            // Ok: after the confirmation, a second box reports the number deleted, 2, with an
            // empty text.
            BoxAnswerer answer(QMessageBox::Ok);
            ui->clear_button->click();
            QCOMPARE(
                answer.seen, (QStringList{"清空历史记录?|清空操作会清空您所有的历史记录(除收藏外)", "删除了2条|"}));
        }
        QCOMPARE(History::getAllHistory().size(), 0);
        // Only the favourite row survives the clear, and the button stays usable afterwards.
        QCOMPARE(History::getAllFavourite().size(), 1);
        QVERIFY(ui->clear_button->isEnabled());
        QCOMPARE(labels(Singleton<MenuManager>::shared()->menu).first(), QString("---"));
    }

    void defaultShortcut()
    {
        // A fresh installation: Shift+Alt+V, registered with id 0x56 | 4 | 1.
        QCOMPARE(ui->comboBox->currentText(), QString("Shift"));
        QCOMPARE(ui->comboBox_2->currentText(), QString("Alt"));
        QCOMPARE(ui->comboBox_3->currentText(), QString("v"));
        // The paste key defaults to shift+insert. shortcutCombos shows that this default is stored
        // as an absent key.
        QCOMPARE(ui->comboBox_4->currentText(), QString("shift+insert"));
        QCOMPARE(w->globalShortcut()->key(), QKeySequence("Shift+Alt+V"));
        // 0x56 | 4 | 1 evaluates to 0x57, the id checked here and pressed in hotKeyPopsUpTheMenu.
        QVERIFY(dummy->dummyHotKeys().isRegistered(0x57));
    }

    void hotKeyPopsUpTheMenu()
    {
        QMenu* menu = Singleton<MenuManager>::shared()->menu;
        menu->hide();
        // press must report success for that id. The menu may appear only after the event loop
        // turns, so the check retries.
        QVERIFY(platform::DummyHotKeys::press(0x57));
        QTRY_VERIFY(menu->isVisible());
        menu->hide();
    }

    void shortcutCombos()
    {
        // Ctrl + 无 + c: first stored, middle removed, last stored, Ctrl+C registered.
        choose(ui->comboBox, "Ctrl");
        // With 无 in the middle box, only the first and last boxes form the shortcut, and the
        // middle key is removed from the settings.
        choose(ui->comboBox_2, "无");
        choose(ui->comboBox_3, "c");
        QCOMPARE(stored("shortkey_first"), QString("Ctrl"));
        QCOMPARE(stored("shortkey_middle"), QString("<absent>"));
        QCOMPARE(stored("shortkey_last"), QString("c"));
        QCOMPARE(w->globalShortcut()->key(), QKeySequence("Ctrl+C"));
        QVERIFY(dummy->dummyHotKeys().isRegistered(0x43));
        // Registering Ctrl+C also dropped the earlier Shift+Alt+V registration.
        QVERIFY(!dummy->dummyHotKeys().isRegistered(0x57));

        // A bare letter snaps back to 无: all cleared, the default switched off, no hot key.
        choose(ui->comboBox, "无");
        QCOMPARE(stored("shortkey_first"), QString("Ctrl")); // a letter without modifier: nothing stored
        // A letter chosen while the first box is 无 is refused. The letter box snaps back to 无,
        // every shortcut key is removed and the hot key is switched off.
        choose(ui->comboBox_3, "x");
        QCOMPARE(ui->comboBox_3->currentText(), QString("无"));
        QCOMPARE(stored("shortkey_first"), QString("<absent>"));
        QCOMPARE(stored("shortkey_middle"), QString("<absent>"));
        QCOMPARE(stored("shortkey_last"), QString("<absent>"));
        QCOMPARE(clipUtils::value("shortkey_enabled").toBool(), false);
        QVERIFY(w->globalShortcut()->key().isEmpty());
        QVERIFY(!dummy->dummyHotKeys().isRegistered(0x43));

        // Shift without a letter changes nothing stored and keeps the (empty) hot key.
        choose(ui->comboBox, "Shift");
        QCOMPARE(stored("shortkey_first"), QString("<absent>"));
        QCOMPARE(stored("shortkey_last"), QString("<absent>"));
        QVERIFY(w->globalShortcut()->key().isEmpty());

        // Paste keys.
        choose(ui->comboBox_4, "shift+ctrl+v");
        // A non-default paste key is stored. Choosing the default again removes the key instead of
        // storing it.
        QCOMPARE(stored("pastKey"), QString("shift+ctrl+v"));
        choose(ui->comboBox_4, "shift+insert");
        QCOMPARE(stored("pastKey"), QString("<absent>"));
    }

    void serviceCheckSignedOut()
    {
        // While signed out, the service check shows only a box with an empty title.
        BoxAnswerer answer(QMessageBox::Ok);
        ui->button_check_service->click();
        QCOMPARE(answer.seen, QStringList{"未登录无法检测服务|"});
        QCOMPARE(answer.titles, QStringList{""});
    }

    // What the window writes is what the next start shows: a second process opens the window on
    // the same home and reports its controls.
    void settingsReadBackByAFreshProcess()
    {
        // Trace: the click condition holds for a secret box that is checked, or for any other box
        // that is unchecked. Afterwards both secret boxes read 0 and the other three read 1, which
        // matches the probe's expected lines.
        for (QCheckBox* box :
            {ui->cleanupMenu, ui->check_secert, ui->check_file_secert, ui->check_image_secert, ui->checkAutoSet})
            if (box->isChecked() == (box == ui->check_secert || box == ui->check_file_secert))
                box->click(); // every box the other way round from a fresh installation
        choose(ui->comboBox, "Ctrl");
        choose(ui->comboBox_2, "Alt");
        choose(ui->comboBox_3, "k");
        choose(ui->comboBox_4, "shift+ctrl+v");
        auto* model = qobject_cast<QStringListModel*>(ui->list_user_keywords->model());
        QVERIFY(model);
        // The list is emptied and committed, one placeholder is added and committed, then it is
        // overwritten and committed. The stored list ends as exactly one keyword.
        model->setStringList({});
        w->commitData(nullptr);
        ui->button_add->click();
        w->commitData(nullptr);
        model->setData(model->index(0), QStringLiteral("口令\\d+"));
        w->commitData(nullptr);
        // Flushes the settings to disk before another process reads them.
        clipUtils::settings()->sync();

        QProcess probe;
        // The probe's path comes from the environment. Its output is split into lines, dropping
        // empty ones, and compared in order.
        probe.start(qEnvironmentVariable("NUBO_SETTINGS_PROBE"), {});
        QVERIFY2(probe.waitForFinished(60000), "ui_settings_probe did not finish");
        QCOMPARE(probe.exitCode(), 0);
        const QStringList shown = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(shown,
            (QStringList{"check cleanupMenu 1", "check check_secert 0", "check check_file_secert 0",
                "check check_image_secert 1", "check checkAutoSet 1", "combo comboBox Ctrl", "combo comboBox_2 Alt",
                "combo comboBox_3 k", "combo comboBox_4 shift+ctrl+v", "hotkey Ctrl+Alt+K", "keywords 口令\\d+"}));
    }

    void closeHides()
    {
        w->showTab(2);
        QVERIFY(w->isVisible());
        QCOMPARE(ui->tabWidget->currentIndex(), 2);
        // close() reports false: the window only hides. showTab then shows it again on the
        // requested tab.
        QVERIFY(!w->close());
        QVERIFY(!w->isVisible());
        w->showTab(0);
        QVERIFY(w->isVisible());
        w->hide();
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
