// The about tab of the settings window and the start-up requests behind it: version and update
// check, home page, service status and sending the log; the service's start-up values
// (home page, developer address, an expired sign-in).
#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "config/cliputils.h"
#include "config/filemanager.h"
#include "ui/settingsprompts.h"
#include "ui/syncentrypoints.h"

#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QUrl>

using settingsprompts::openWebUrl;
using settingsprompts::tellNotOpened;

void MainWindow::setUpAboutTab()
{
    // Runs only from form(), so the ui widgets exist here and in the slots connected below.
    ui->label_version->setText(QStringLiteral("Nubo ") + clipUtils::appVersion());
    connect(ui->button_link_home_site, &QCommandLinkButton::clicked, this, &MainWindow::gotoHomePage);
    connect(ui->button_check_update, &QCommandLinkButton::clicked, this, &MainWindow::checkUpdate);
    connect(ui->button_check_service, &QCommandLinkButton::clicked, this, &MainWindow::showMQTTerr);
    connect(ui->button_send_log, &QCommandLinkButton::clicked, this, &MainWindow::sendLog);
    // The update check needs the service client.
    ui->button_check_update->setEnabled(SyncEntryPoints::current() != nullptr);
}

// Runs from the constructor before the form exists. Both replies go to handlers that touch no
// widget, and the update check passes manual = false so an up-to-date version stays silent.
void MainWindow::sendStartUpRequests()
{
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    if (!entryPoints)
        return;
    entryPoints->fetchInit([this](bool ok, const QVariantMap& reply) { handleInitReply(ok, reply); });
    entryPoints->checkUpdate([this](bool ok, const QVariantMap& reply) { handleUpdateReply(ok, reply, false); });
}

void MainWindow::checkUpdate()
{
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    if (!entryPoints)
        return;
    // The about tab is disabled while the request is out, which blocks repeated clicks. The reply
    // re-enables it.
    ui->tab_about->setEnabled(false);
    entryPoints->checkUpdate([this](bool ok, const QVariantMap& reply) {
        ui->tab_about->setEnabled(true);
        handleUpdateReply(ok, reply, true);
    });
}

void MainWindow::handleUpdateReply(bool ok, const QVariantMap& reply, bool manual)
{
    // A failed or empty reply is dropped silently, even for a manual check.
    if (!ok || reply.isEmpty())
        return;
    const QVariantMap data = reply.value(QStringLiteral("data")).toMap();
    const QString version = data.value(QStringLiteral("version")).toString();
    const QString downloadUrl = data.value(QStringLiteral("download_url")).toString();
    const QString updateInfo = data.value(QStringLiteral("update_info")).toString();
    const QString running = clipUtils::appVersion();
    const QString newest = clipUtils::newerVersion(version, running);
    // The reported version is stored and the menu refreshed before the comparison, whether or not
    // it is newer.
    clipUtils::setValue(QStringLiteral("newversion"), version);
    settingsprompts::requestMenuUpdate();
    // Worked case: running "1.2" with a reply of "1.3". If newerVersion returns "1.3", it equals
    // version, so the user is asked with update_info and a yes opens download_url. An empty
    // result, or the running version, counts as up to date.
    if (newest.isEmpty() || newest == running) {
        if (manual)
            settingsprompts::showMessage(this, QStringLiteral("您的版本为最新版"));
    } else if (newest == version) {
        if (settingsprompts::confirm(this, QStringLiteral("有更新: ver") + version, updateInfo))
            openWebUrl(downloadUrl);
    }
}

void MainWindow::handleInitReply(bool ok, const QVariantMap& reply)
{
    if (!ok || reply.isEmpty())
        return;
    const QVariantMap data = reply.value(QStringLiteral("data")).toMap();
    // Only non-empty values overwrite the stored ones, so a reply lacking a key keeps the previous
    // home page or developer address.
    for (const QString& key : {QStringLiteral("homepage"), QStringLiteral("developer")}) {
        const QString value = data.value(key).toString();
        if (!value.isEmpty())
            clipUtils::setValue(key, value);
    }
    // token_expire is read from the top level of the reply, not from data. A value of 1 signs out
    // exactly as the logout button does.
    if (reply.value(QStringLiteral("token_expire")).toInt() == 1)
        logoutButtonClicked();
}

void MainWindow::gotoHomePage()
{
    const QString url = clipUtils::homepageUrl();
    // When no browser opens, the address is shown so the user can open it by hand.
    if (!openWebUrl(url))
        tellNotOpened(this, QStringLiteral("无法打开浏览器。"), QStringLiteral("主页地址：%1").arg(url));
}

void MainWindow::showMQTTerr()
{
    if (!clipUtils::isLogin()) {
        QMessageBox::information(this, QString(), QStringLiteral("未登录无法检测服务"));
        return;
    }
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    if (entryPoints && entryPoints->channelRunning())
        QMessageBox::information(this, QStringLiteral("自动同步服务状态正常"), QStringLiteral("自动同步服务状态正常"));
    else
        QMessageBox::information(this, QStringLiteral("自动同步服务状态错误："), QStringLiteral("连接服务器失败"));
}

void MainWindow::sendLog()
{
    const QString mailbox = clipUtils::supportMailbox();
    const QString log = CFileManager::rootDir() + QStringLiteral("/log.txt");
    // Both opens are always attempted. If either fails, the message names the mail program when
    // mailing failed, otherwise the folder, and gives the log path and mailbox for sending by
    // hand.
    const bool mailed
        = QDesktopServices::openUrl(QUrl(QStringLiteral("mailto:") + mailbox + QStringLiteral("?subject=SendLog")));
    const bool shown = QDesktopServices::openUrl(QUrl::fromLocalFile(CFileManager::rootDir()));
    if (!mailed || !shown)
        tellNotOpened(this,
            mailed ? QStringLiteral("无法打开日志所在的文件夹。") : QStringLiteral("无法打开邮件程序。"),
            QStringLiteral("请把日志文件 %1 发送到 %2（主题 SendLog）。").arg(QDir::toNativeSeparators(log), mailbox));
}
