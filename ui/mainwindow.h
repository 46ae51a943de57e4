// MainWindow: the settings window ("设置") and the owner of the tray icon, the global shortcut
// and the start-up requests. General options, the account tab (sign-in or user information,
// whichever fits), the secret-content rules and the about tab. One class, its member functions
// kept by tab: mainwindow.cpp (construction, tray icon, pop-up), mainwindow_general.cpp,
// mainwindow_shortcut.cpp, mainwindow_account.cpp, mainwindow_privacy.cpp, mainwindow_about.cpp.
//
// Rules a maintainer must not break:
//  - tab index 1 is always the account tab: `tab_login` or `tab_logout` is inserted right after
//    `tab_setting` by refreshLoginState(), never anywhere else;
//  - the window is hidden, never closed, while the tray icon is visible: it lives for the whole
//    run (Singleton<MainWindow>), and the tray menu and hot key keep working without it shown;
//  - the form (`ui`) exists only once form() ran (the first show builds it): what runs before
//    the window was ever opened — start-up, sign-in and sign-out, the tray, the hot key — never
//    touches `ui`; slots reached from the form's own widgets may;
//  - flags are stored as "0"/"1" through the clipUtils setters; the shortcut settings follow the
//    combo-box rules below (a letter needs a modifier; clearing all three disables the default).
#pragma once

#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

class QGlobalShortcut;
class QStringListModel;
class QTimer;
class QImage;
class MyEventFilter;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // The menu the tray icon and the hot key pop up (the tray menu, handed over at start-up).
    void setTrayMenu(QMenu* menu);
    QMenu* trayMenu() const { return m_trayMenu; }

    // Shows and raises the window on tab `index` (0 general, 1 account, 2 privacy, 3 about).
    void showTab(int index);
    // Signed out: the login tab at index 1; signed in: the user tab, then the menu rebuilds and
    // a pull and a favourites fetch are asked for. Before the form is built only the latter.
    void refreshLoginState();
    // Called by the service client when a login, registration or reset chain has ended.
    void accountRequestDone();
    // A remote item was placed on the clipboard: a short tray balloon.
    void notifyClipboardUpdated(const QString& text, const QImage* image = nullptr);

    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QGlobalShortcut* globalShortcut() const { return shortcut; }
    // The window's form, built on the first call (or the first show).
    Ui::MainWindow* form();
    void setVisible(bool visible) override;

public slots:
    void test();
    void logoutButtonClicked();
    void clearButtonClicked();
    void radioChange(bool checked);
    void loginButtonClicked();
    void autoStartCheck(bool checked);
    void menuCleanupCheck(bool checked);
    void tabChanged(int index);
    void systemTrayClick(QSystemTrayIcon::ActivationReason reason);
    void checkUpdate();
    void gotoHomePage();
    void exportButtonClicked();
    void comBoxChanged(int index);
    void comBoxMChanged(int index);
    void comBoxLChanged(int index);
    void comBoxPChanged(int index);
    void addButtonClicked();
    void removeButtonClickec();
    void commitData(QWidget* editor);
    void checkSecert(bool checked);
    void fileAsSecertClicked(bool checked);
    void keyPressed();
    void autoSetClipboard(bool checked);
    void showEncryptWindow();
    void showMQTTerr();
    void sendLog();

    // The export with its path already chosen (the dialog of exportButtonClicked ends here).
    void exportTo(QString path);

signals:
    // The account tab now shows a signed-in user: the tray menu pulls and fetches favourites.
    void signedIn();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Construction, one step per area, in the order the constructor calls them.
    void announceLoginState();
    void setUpTrayIcon();
    void setUpShortcut();
    void sendStartUpRequests();
    // The form's tabs, in the order form() builds them.
    void setUpAccountTab();
    void setUpGeneralTab();
    void setUpPrivacyTab();
    void setUpAboutTab();
    void setUpShortcutBoxes();
    // The account tab that fits the sign-in state, at index 1 and current.
    void showAccountTab();

    void applyShortcut();
    void restoreShortcutBoxes();
    void handleUpdateReply(bool ok, const QVariantMap& reply, bool manual);
    void handleInitReply(bool ok, const QVariantMap& reply);

    Ui::MainWindow* ui = nullptr; // built by form()
    QSystemTrayIcon* m_tray = nullptr;
    QStringListModel* m_userKeywords = nullptr;
    QStringListModel* m_sysKeywords = nullptr;
    QGlobalShortcut* shortcut = nullptr;
    QPointer<QMenu> m_trayMenu;
    QTimer* m_timer = nullptr;
    MyEventFilter* m_powerFilter = nullptr;
};
