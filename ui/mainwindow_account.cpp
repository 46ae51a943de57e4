// The account tab of the settings window: sign-in, registration and password reset while signed
// out ("登录/注册"), the user's address, sign-out and the encryption window while signed in
// ("用户信息"). The requests themselves go through the sync entry points.
#include "ui/mainwindow.h"

#include "app/logcategories.h"
#include "ui_mainwindow.h"

#include "app/singleton.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "ui/settingsprompts.h"
#include "ui/syncentrypoints.h"

#include <QRegularExpression>

using settingsprompts::confirm;
using settingsprompts::requestMenuUpdate;
using settingsprompts::showMessage;

void MainWindow::announceLoginState()
{
    // Reads only the stored sign-in state and touches no form widget, so the constructor can call
    // it.
    if (!clipUtils::isLogin())
        return;
    requestMenuUpdate();
    emit signedIn(); // the tray menu pulls and fetches the favourites
}

void MainWindow::setUpAccountTab()
{
    // Both account tabs leave the form; showAccountTab puts back the one that fits.
    ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tab_logout));
    ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tab_login));
    // Both tabs were removed first so showAccountTab can insert exactly one of them after
    // tab_setting.
    showAccountTab();

    connect(ui->button_login, &QPushButton::clicked, this, &MainWindow::loginButtonClicked);
    connect(ui->radio_login, &QRadioButton::toggled, this, &MainWindow::radioChange);
    connect(ui->radio_register, &QRadioButton::toggled, this, &MainWindow::radioChange);
    connect(ui->radio_findpwd, &QRadioButton::toggled, this, &MainWindow::radioChange);
    connect(ui->button_logout, &QPushButton::clicked, this, &MainWindow::logoutButtonClicked);
    connect(ui->button_encrypt, &QPushButton::clicked, this, &MainWindow::showEncryptWindow);

    // Account requests and the encryption window need the service client.
    const bool sync = SyncEntryPoints::current() != nullptr;
    // Without a service client, sign-in and the encryption window cannot run, so their buttons
    // stay disabled.
    ui->button_login->setEnabled(sync);
    ui->button_encrypt->setEnabled(sync);
}

void MainWindow::showAccountTab()
{
    QTabWidget* tabs = ui->tabWidget;
    // If tab_setting is at 0, after is 1, which keeps the account tab at the index 1 that
    // setCurrentIndex selects.
    const int after = tabs->indexOf(ui->tab_setting) + 1;
    if (!clipUtils::isLogin()) {
        const int logout = tabs->indexOf(ui->tab_logout);
        // Index 0 is tab_setting, so only a positive index is removed. Inserting only when absent
        // keeps repeated calls from duplicating the tab.
        if (logout > 0)
            tabs->removeTab(logout);
        if (tabs->indexOf(ui->tab_login) < 0)
            tabs->insertTab(after, ui->tab_login, QStringLiteral("登录/注册"));
        tabs->setCurrentIndex(1);
        return;
    }
    const int login = tabs->indexOf(ui->tab_login);
    if (login > 0)
        tabs->removeTab(login);
    if (tabs->indexOf(ui->tab_logout) < 0)
        tabs->insertTab(after, ui->tab_logout, QStringLiteral("用户信息"));
    // Refreshed on every call, so a different account's address replaces the old one.
    ui->label_user_email->setText(clipUtils::userEmail());
    tabs->setCurrentIndex(1);
}

void MainWindow::refreshLoginState()
{
    // Before the form exists, only the announcement runs.
    if (ui)
        showAccountTab();
    announceLoginState();
}

void MainWindow::accountRequestDone()
{
    // Re-enables the tab that register and reset disable in loginButtonClicked.
    if (ui)
        ui->tab_login->setEnabled(true);
    refreshLoginState();
}

void MainWindow::logoutButtonClicked()
{
    // Key state is reset first, then the sign-in is cleared and capture restarted.
    // refreshLoginState comes after them so showAccountTab reads the new state.
    Singleton<ZeroManager>::shared()->resetAll();
    clipUtils::logout();
    clipUtils::resetAndCapture();
    refreshLoginState();
    // Needed because announceLoginState returns early when signed out, so it would not rebuild the
    // menu.
    requestMenuUpdate();
}

void MainWindow::radioChange(bool checked)
{
    // toggled fires for both the button being unchecked and the one being checked, so only the
    // checked one acts.
    if (!checked)
        return;
    QObject* from = sender();
    if (from == ui->radio_login) {
        ui->button_login->setText(QStringLiteral("登录"));
        ui->line_passwd->setEnabled(true);
    } else if (from == ui->radio_register) {
        ui->button_login->setText(QStringLiteral("注册"));
        ui->line_passwd->setEnabled(true);
    } else if (from == ui->radio_findpwd) {
        ui->button_login->setText(QStringLiteral("找回密码"));
        ui->line_email->setFocus();
        // A reset request sends an empty password, so the field is disabled.
        ui->line_passwd->setEnabled(false);
    }
}

void MainWindow::loginButtonClicked()
{
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    if (!entryPoints)
        return;
    QString email = ui->line_email->text();
    email.remove(QRegularExpression(QStringLiteral("\\s")));
    if (email.isEmpty())
        return;
    // The address must end in a dot followed by 2 to 5 letters, digits, dots or hyphens.
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z0-9-.]{2,5}$"));
    if (!pattern.match(email).hasMatch()) {
        showMessage(this, QStringLiteral("邮箱格式存在问题"));
        return;
    }
    const QString password = ui->line_passwd->text();
    if (ui->radio_login->isChecked()) {
        // Login with an empty password does nothing, and login leaves the tab enabled. Register
        // and reset disable it until accountRequestDone.
        if (!password.isEmpty())
            entryPoints->requestAccount(SyncEntryPoints::AccountRequest::Login, email, password);
    } else if (ui->radio_register->isChecked()) {
        if (password.isEmpty())
            return;
        if (!confirm(this, QStringLiteral("确认邮箱: ") + email,
                QStringLiteral("邮箱将会用于您找回密码等服务,确认使用此邮箱?"))) {
            qCDebug(lcUi) << "cancel";
            return;
        }
        ui->tab_login->setEnabled(false);
        entryPoints->requestAccount(SyncEntryPoints::AccountRequest::Register, email, password);
    } else {
        if (!confirm(this, QStringLiteral("确认邮箱: ") + email, QStringLiteral("确认向此邮箱发送重置密码的邮件?"))) {
            qCDebug(lcUi) << "cancel";
            return;
        }
        ui->tab_login->setEnabled(false);
        entryPoints->requestAccount(SyncEntryPoints::AccountRequest::ResetPassword, email, QString());
    }
}

void MainWindow::showEncryptWindow()
{
    // Without a service client this does nothing, matching the disabled button.
    if (SyncEntryPoints* entryPoints = SyncEntryPoints::current())
        entryPoints->showEncryptWindow();
}
