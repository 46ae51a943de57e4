#include "ui/mainwindow.h"

#include "app/logcategories.h"
#include "ui_mainwindow.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "platform/myeventfilter.h"
#include "store/history.h"
#include "store/historyremoval.h"
#include "ui/qglobalshortcut.h"
#include "ui/syncentrypoints.h"
#include "ui/uiresources.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QCursor>
#include <QDebug>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QStringListModel>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int kMaxUserKeywords = 25;

void emitMenuUpdate() { emit Singleton<UpdateHub>::shared()->menuUpdateRequested(); }

// Pages named by the service (home page, update download) open only as web addresses: a reply
// must not make the desktop open a local file or run a program's URL handler.
bool openWebUrl(const QString& text)
{
    const QUrl url(text);
    if (!url.isValid() || (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))) {
        qCWarning(lcUi) << "settings: not a web address, not opened:" << text;
        return false;
    }
    return QDesktopServices::openUrl(url);
}

void showMessage(QWidget* parent, const QString& text, const QString& informative = {})
{
    QMessageBox box(parent);
    box.setText(text);
    if (!informative.isEmpty())
        box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// An OK/Cancel question with OK as default; true unless Cancel was chosen.
bool confirm(QWidget* parent, const QString& text, const QString& informative)
{
    QMessageBox box(parent);
    box.setText(text);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    return box.exec() != QMessageBox::Cancel;
}

} // namespace

MainWindow::MainWindow()
{
    uiresources::ensure();
    ui = new Ui::MainWindow;
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icon_about")));

    // The services this window drives; the menu attaches to the tray icon below.
    Singleton<ConfigureManager>::shared();
    Singleton<ZeroManager>::shared();

    m_userKeywords = new QStringListModel(Singleton<ConfigureManager>::shared()->userKeywords(), this);
    ui->list_user_keywords->setModel(m_userKeywords);
    connect(ui->list_user_keywords->itemDelegate(), &QAbstractItemDelegate::commitData, this, &MainWindow::commitData);

    setFixedSize(486, 283);

    ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tab_logout));
    ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tab_login));
    refreshLoginState();

    m_tray = new QSystemTrayIcon(QIcon(QStringLiteral(":/tray.png")), this);
    m_tray->setToolTip(QStringLiteral("Nubo"));
    m_tray->show();
    if (clipUtils::value(QStringLiteral("firstShow")).toInt() == 0) {
        m_tray->showMessage(
            QStringLiteral("Nubo"), QStringLiteral("Nubo在任务栏"), QSystemTrayIcon::Information, 10000);
        clipUtils::setValue(QStringLiteral("firstShow"), 1);
    }

    m_sysKeywords = new QStringListModel(ConfigureManager::defaultKeywords(), this);
    ui->list_sys_keywords->setModel(m_sysKeywords);

    ui->check_auto_start->setChecked(clipUtils::isAutoStart());
    ui->cleanupMenu->setChecked(clipUtils::menuCleanup());
    ui->check_secert->setChecked(clipUtils::checkSecert());
    ui->check_file_secert->setChecked(clipUtils::fileAsSecert());
    ui->checkAutoSet->setChecked(clipUtils::autoSetClipboard());
    ui->check_image_secert->setChecked(clipUtils::imageAsSecert());
    ui->label_version->setText(QStringLiteral("Nubo ") + clipUtils::appVersion());

    for (char c = 'a'; c <= 'z'; ++c)
        ui->comboBox_3->addItem(QString(QLatin1Char(c)));
    ui->comboBox_3->insertItem(0, QStringLiteral("无"));
    ui->comboBox_3->setCurrentIndex(0);

    connect(ui->check_auto_start, &QCheckBox::clicked, this, &MainWindow::autoStartCheck);
    connect(ui->cleanupMenu, &QCheckBox::clicked, this, &MainWindow::menuCleanupCheck);
    connect(ui->check_secert, &QCheckBox::clicked, this, &MainWindow::checkSecert);
    connect(ui->check_file_secert, &QCheckBox::clicked, this, &MainWindow::fileAsSecertClicked);
    connect(
        ui->check_image_secert, &QCheckBox::clicked, this, [](bool checked) { clipUtils::setImageAsSecert(checked); });
    connect(ui->checkAutoSet, &QCheckBox::clicked, this, &MainWindow::autoSetClipboard);
    connect(ui->clear_button, &QPushButton::clicked, this, &MainWindow::clearButtonClicked);
    connect(ui->export_txt, &QPushButton::clicked, this, &MainWindow::exportButtonClicked);
    connect(ui->comboBox, &QComboBox::activated, this, &MainWindow::comBoxChanged);
    connect(ui->comboBox_2, &QComboBox::activated, this, &MainWindow::comBoxMChanged);
    connect(ui->comboBox_3, &QComboBox::activated, this, &MainWindow::comBoxLChanged);
    connect(ui->comboBox_4, &QComboBox::activated, this, &MainWindow::comBoxPChanged);
    connect(ui->button_login, &QPushButton::clicked, this, &MainWindow::loginButtonClicked);
    connect(ui->radio_login, &QRadioButton::toggled, this, &MainWindow::radioChange);
    connect(ui->radio_register, &QRadioButton::toggled, this, &MainWindow::radioChange);
    connect(ui->radio_findpwd, &QRadioButton::toggled, this, &MainWindow::radioChange);
    connect(ui->button_logout, &QPushButton::clicked, this, &MainWindow::logoutButtonClicked);
    connect(ui->button_encrypt, &QPushButton::clicked, this, &MainWindow::showEncryptWindow);
    connect(ui->button_add, &QPushButton::clicked, this, &MainWindow::addButtonClicked);
    connect(ui->button_remove, &QPushButton::clicked, this, &MainWindow::removeButtonClickec);
    connect(ui->button_link_home_site, &QCommandLinkButton::clicked, this, &MainWindow::gotoHomePage);
    connect(ui->button_check_update, &QCommandLinkButton::clicked, this, &MainWindow::checkUpdate);
    connect(ui->button_check_service, &QCommandLinkButton::clicked, this, &MainWindow::showMQTTerr);
    connect(ui->button_send_log, &QCommandLinkButton::clicked, this, &MainWindow::sendLog);
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &MainWindow::tabChanged);
    connect(m_tray, &QSystemTrayIcon::activated, this, &MainWindow::systemTrayClick);

    // Account requests and the update check need the service client.
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    ui->button_login->setEnabled(entryPoints != nullptr);
    ui->button_check_update->setEnabled(entryPoints != nullptr);
    ui->button_encrypt->setEnabled(entryPoints != nullptr);

    restoreShortcutBoxes();
    if (entryPoints) {
        entryPoints->fetchInit([this](bool ok, const QVariantMap& reply) { handleInitReply(ok, reply); });
        entryPoints->checkUpdate([this](bool ok, const QVariantMap& reply) { handleUpdateReply(ok, reply, false); });
    }

    shortcut = new QGlobalShortcut();
    connect(shortcut, &QGlobalShortcut::activated, this, &MainWindow::keyPressed);
    applyShortcut();

    Singleton<ZeroManager>::shared();
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);

    m_powerFilter = new MyEventFilter;
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->installNativeEventFilter(m_powerFilter);
}

MainWindow::~MainWindow() { delete ui; }

void MainWindow::setTrayMenu(QMenu* menu)
{
    m_trayMenu = menu;
    m_tray->setContextMenu(menu);
}

void MainWindow::test() { }

void MainWindow::showTab(int index)
{
    ui->tabWidget->setCurrentIndex(index);
    show();
    raise();
    activateWindow();
}

void MainWindow::refreshLoginState()
{
    QTabWidget* tabs = ui->tabWidget;
    const int after = tabs->indexOf(ui->tab_setting) + 1;
    if (!clipUtils::isLogin()) {
        const int logout = tabs->indexOf(ui->tab_logout);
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
    ui->label_user_email->setText(clipUtils::userEmail());
    tabs->setCurrentIndex(1);
    emitMenuUpdate();
    emit signedIn(); // the tray menu pulls and fetches the favourites
}

void MainWindow::accountRequestDone()
{
    ui->tab_login->setEnabled(true);
    refreshLoginState();
}

void MainWindow::notifyClipboardUpdated(const QString& text, const QImage* image)
{
    if (!text.isEmpty())
        m_tray->showMessage(QStringLiteral("剪贴板已更新"), text, QSystemTrayIcon::Information, 500);
    if (image)
        m_tray->showMessage(QStringLiteral("剪贴板已更新"), QString(), QIcon(QPixmap::fromImage(*image)), 500);
}

void MainWindow::logoutButtonClicked()
{
    Singleton<ZeroManager>::shared()->resetAll();
    clipUtils::logout();
    clipUtils::resetAndCapture();
    refreshLoginState();
    emitMenuUpdate();
}

void MainWindow::clearButtonClicked()
{
    if (!confirm(this, QStringLiteral("清空历史记录?"), QStringLiteral("清空操作会清空您所有的历史记录(除收藏外)"))) {
        qCDebug(lcUi) << "cancel";
        return;
    }
    ui->clear_button->setEnabled(false);
    if (!SyncEntryPoints::syncAvailable()) {
        const int removed = historyremoval::clearLocal();
        emitMenuUpdate();
        showMessage(this, QStringLiteral("删除了") + QString::number(removed) + QStringLiteral("条"));
        ui->clear_button->setEnabled(true);
        return;
    }
    SyncEntryPoints::current()->clearRemote([this](bool ok, qint64 count) {
        ui->clear_button->setEnabled(true);
        if (!ok)
            return;
        historyremoval::clearLocal();
        emitMenuUpdate();
        showMessage(this, QStringLiteral("删除了") + QString::number(count) + QStringLiteral("条"));
    });
}

void MainWindow::radioChange(bool checked)
{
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
    static const QRegularExpression pattern(QStringLiteral("^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z0-9-.]{2,5}$"));
    if (!pattern.match(email).hasMatch()) {
        showMessage(this, QStringLiteral("邮箱格式存在问题"));
        return;
    }
    const QString password = ui->line_passwd->text();
    if (ui->radio_login->isChecked()) {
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

void MainWindow::autoStartCheck(bool checked) { clipUtils::setAutoStart(checked); }

void MainWindow::menuCleanupCheck(bool checked)
{
    clipUtils::setMenuCleanup(checked);
    emitMenuUpdate();
}

void MainWindow::tabChanged(int index) { qCDebug(lcUi) << index; }

void MainWindow::systemTrayClick(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Unknown: qCDebug(lcUi) << "unknow"; break;
    case QSystemTrayIcon::Context: qCDebug(lcUi) << "context"; break;
    case QSystemTrayIcon::DoubleClick: qCDebug(lcUi) << "double"; break;
    case QSystemTrayIcon::Trigger: {
        qCDebug(lcUi) << "trigger";
        QMenu* menu = m_trayMenu;
        if (!menu)
            break;
        const QPoint cursor = QCursor::pos();
        menu->move(cursor.x(), cursor.y() - menu->sizeHint().height());
        menu->popup(cursor);
        menu->activateWindow();
        break;
    }
    case QSystemTrayIcon::MiddleClick: qCDebug(lcUi) << "middle"; break;
    }
}

void MainWindow::checkUpdate()
{
    SyncEntryPoints* entryPoints = SyncEntryPoints::current();
    if (!entryPoints)
        return;
    ui->tab_about->setEnabled(false);
    entryPoints->checkUpdate([this](bool ok, const QVariantMap& reply) {
        ui->tab_about->setEnabled(true);
        handleUpdateReply(ok, reply, true);
    });
}

void MainWindow::handleUpdateReply(bool ok, const QVariantMap& reply, bool manual)
{
    if (!ok || reply.isEmpty())
        return;
    const QVariantMap data = reply.value(QStringLiteral("data")).toMap();
    const QString version = data.value(QStringLiteral("version")).toString();
    const QString downloadUrl = data.value(QStringLiteral("download_url")).toString();
    const QString updateInfo = data.value(QStringLiteral("update_info")).toString();
    const QString running = clipUtils::appVersion();
    const QString newest = clipUtils::newerVersion(version, running);
    clipUtils::setValue(QStringLiteral("newversion"), version);
    emitMenuUpdate();
    if (newest.isEmpty() || newest == running) {
        if (manual)
            showMessage(this, QStringLiteral("您的版本为最新版"));
    } else if (newest == version) {
        if (confirm(this, QStringLiteral("有更新: ver") + version, updateInfo))
            openWebUrl(downloadUrl);
    }
}

void MainWindow::handleInitReply(bool ok, const QVariantMap& reply)
{
    if (!ok || reply.isEmpty())
        return;
    const QVariantMap data = reply.value(QStringLiteral("data")).toMap();
    for (const QString& key : {QStringLiteral("homepage"), QStringLiteral("developer")}) {
        const QString value = data.value(key).toString();
        if (!value.isEmpty())
            clipUtils::setValue(key, value);
    }
    if (reply.value(QStringLiteral("token_expire")).toInt() == 1)
        logoutButtonClicked();
}

void MainWindow::gotoHomePage() { openWebUrl(clipUtils::homepageUrl()); }

void MainWindow::exportButtonClicked()
{
    QFileDialog dialog(this);
    dialog.setNameFilter(QStringLiteral("*.txt"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    exportTo(dialog.selectedFiles().first());
}

void MainWindow::exportTo(QString path)
{
    if (path.isEmpty())
        return;
    if (!path.endsWith(QStringLiteral(".txt")))
        path += QStringLiteral(".txt");
    const QList<History> items
        = History::getAllHistoryWithCategoryAndType(QStringLiteral("history"), QStringLiteral("text%"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcUi) << "settings: export file not writable:" << path;
        return;
    }
    for (const History& item : items) {
        file.write(CFileManager::loadContent(item.file_hash));
        file.write("\r\n\r\n");
    }
}

void MainWindow::restoreShortcutBoxes()
{
    const bool enabled = clipUtils::value(QStringLiteral("shortkey_enabled"), true).toBool();
    QString first = clipUtils::text(QStringLiteral("shortkey_first"));
    QString middle = clipUtils::text(QStringLiteral("shortkey_middle"));
    QString last = clipUtils::text(QStringLiteral("shortkey_last"));
    if (enabled && first.isEmpty() && middle.isEmpty() && last.isEmpty()) {
        first = QStringLiteral("Shift");
        middle = QStringLiteral("Alt");
        last = QStringLiteral("v");
    }
    auto restore = [](QComboBox* box, const QString& text) {
        if (!text.isEmpty() && box->findText(text) >= 0)
            box->setCurrentText(text);
    };
    restore(ui->comboBox, first);
    restore(ui->comboBox_2, middle);
    restore(ui->comboBox_3, last);
    const QString pastKey = clipUtils::text(QStringLiteral("pastKey"));
    ui->comboBox_4->setCurrentText(pastKey.isEmpty() ? QStringLiteral("shift+insert") : pastKey);
}

void MainWindow::applyShortcut()
{
    QString text;
    if (ui->comboBox->currentIndex() != 0)
        text += ui->comboBox->currentText() + QLatin1Char('+');
    if (ui->comboBox_2->currentIndex() != 0)
        text += ui->comboBox_2->currentText() + QLatin1Char('+');
    if (ui->comboBox_3->currentIndex() != 0)
        text += ui->comboBox_3->currentText();
    shortcut->setKey(QKeySequence::fromString(text, QKeySequence::PortableText));
}

void MainWindow::comBoxChanged(int)
{
    const int first = ui->comboBox->currentIndex();
    const int middle = ui->comboBox_2->currentIndex();
    const int last = ui->comboBox_3->currentIndex();
    if (first == 0 && middle == 0 && last == 0) {
        clipUtils::remove(QStringLiteral("shortkey_first"));
        clipUtils::remove(QStringLiteral("shortkey_middle"));
        clipUtils::remove(QStringLiteral("shortkey_last"));
        shortcut->setKey(QKeySequence());
        clipUtils::setValue(QStringLiteral("shortkey_enabled"), false);
        return;
    }
    if (last == 0 || (first == 0 && middle == 0))
        return; // a modifier without a letter, or a letter alone: the previous hot key stays
    if (first != 0)
        clipUtils::setValue(QStringLiteral("shortkey_first"), ui->comboBox->currentText());
    else
        clipUtils::remove(QStringLiteral("shortkey_first"));
    if (middle != 0)
        clipUtils::setValue(QStringLiteral("shortkey_middle"), ui->comboBox_2->currentText());
    else
        clipUtils::remove(QStringLiteral("shortkey_middle"));
    clipUtils::setValue(QStringLiteral("shortkey_last"), ui->comboBox_3->currentText());
    applyShortcut();
}

void MainWindow::comBoxMChanged(int index) { comBoxChanged(index); }

void MainWindow::comBoxLChanged(int index)
{
    if (ui->comboBox->currentIndex() == 0 && ui->comboBox_2->currentIndex() == 0)
        ui->comboBox_3->setCurrentIndex(0);
    comBoxChanged(index);
}

void MainWindow::comBoxPChanged(int index)
{
    if (index == 0)
        clipUtils::remove(QStringLiteral("pastKey"));
    else
        clipUtils::setValue(QStringLiteral("pastKey"), ui->comboBox_4->currentText());
}

void MainWindow::keyPressed()
{
    QMenu* menu = m_trayMenu;
    if (!menu)
        return;
    const QScreen* screen = this->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    QPoint position = QCursor::pos();
    const int height = menu->sizeHint().height();
    if (screen && position.y() + height > available.height())
        position.setY(available.height() - height);
    menu->move(position);
    menu->popup(position);
    menu->activateWindow();
}

void MainWindow::addButtonClicked()
{
    if (m_userKeywords->rowCount() > kMaxUserKeywords - 1) {
        showMessage(this, QStringLiteral("超出最大数"), QStringLiteral("自定义关键字最多支持25个"));
        return;
    }
    const int row = m_userKeywords->rowCount();
    m_userKeywords->insertRows(row, 1);
    const QModelIndex index = m_userKeywords->index(row);
    m_userKeywords->setData(index, QStringLiteral("新关键字"));
    ui->list_user_keywords->setCurrentIndex(index);
    ui->list_user_keywords->edit(index);
}

void MainWindow::removeButtonClickec()
{
    const QModelIndex current = ui->list_user_keywords->currentIndex();
    if (current.isValid())
        m_userKeywords->removeRows(current.row(), 1);
    commitData(nullptr);
}

void MainWindow::commitData(QWidget*)
{
    ConfigureManager* configure = Singleton<ConfigureManager>::shared();
    configure->setUserKeywords(m_userKeywords->stringList());
    configure->saveUserKeywords();
}

void MainWindow::checkSecert(bool checked) { clipUtils::setCheckSecert(checked); }

void MainWindow::fileAsSecertClicked(bool checked) { clipUtils::setFileAsSecert(checked); }

void MainWindow::autoSetClipboard(bool checked) { clipUtils::setAutoSetClipboard(checked); }

void MainWindow::showEncryptWindow()
{
    if (SyncEntryPoints* entryPoints = SyncEntryPoints::current())
        entryPoints->showEncryptWindow();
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
    QDesktopServices::openUrl(
        QUrl(QStringLiteral("mailto:") + clipUtils::supportMailbox() + QStringLiteral("?subject=SendLog")));
    QDesktopServices::openUrl(QUrl::fromLocalFile(CFileManager::rootDir()));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_tray && m_tray->isVisible()) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
