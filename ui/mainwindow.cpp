// The window itself: construction in start-up order, the tray icon, popping up the tray menu
// (tray click and hot key) and hiding on close. Each tab's behaviour has a file of its own:
// mainwindow_general.cpp, mainwindow_account.cpp, mainwindow_privacy.cpp, mainwindow_about.cpp,
// and the shortcut boxes of the general tab mainwindow_shortcut.cpp.
#include "ui/mainwindow.h"

#include "app/logcategories.h"
#include "ui_mainwindow.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "crypto/zeromanager.h"
#include "platform/myeventfilter.h"
#include "ui/qglobalshortcut.h"
#include "ui/syncentrypoints.h"
#include "ui/uiresources.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QScreen>
#include <QTimer>

MainWindow::MainWindow()
{
    uiresources::ensure();
    setWindowIcon(QIcon(QStringLiteral(":/icon_about")));

    // The services this window drives; the menu attaches to the tray icon below.
    Singleton<ConfigureManager>::shared();
    Singleton<ZeroManager>::shared();

    setFixedSize(486, 283);

    // The form is built when the window is first shown (or its form asked for): a client that
    // is never opened does not pay for its widgets and the fonts they measure.
    announceLoginState();
    setUpTrayIcon();
    setUpShortcut();
    sendStartUpRequests();

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);

    m_powerFilter = new MyEventFilter;
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
        dispatcher->installNativeEventFilter(m_powerFilter);
}

Ui::MainWindow* MainWindow::form()
{
    if (ui)
        return ui;
    ui = new Ui::MainWindow;
    ui->setupUi(this);
    setFixedSize(486, 283);
    setUpAccountTab();
    setUpGeneralTab();
    setUpPrivacyTab();
    setUpAboutTab();
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &MainWindow::tabChanged);
    setUpShortcutBoxes();
    return ui;
}

void MainWindow::setVisible(bool visible)
{
    if (visible)
        form();
    QMainWindow::setVisible(visible);
}

MainWindow::~MainWindow() { delete ui; }

void MainWindow::setUpTrayIcon()
{
    m_tray = new QSystemTrayIcon(QIcon(QStringLiteral(":/tray.png")), this);
    m_tray->setToolTip(QStringLiteral("Nubo"));
    m_tray->show();
    if (clipUtils::value(QStringLiteral("firstShow")).toInt() == 0) {
        m_tray->showMessage(
            QStringLiteral("Nubo"), QStringLiteral("Nubo在任务栏"), QSystemTrayIcon::Information, 10000);
        clipUtils::setValue(QStringLiteral("firstShow"), 1);
    }
    connect(m_tray, &QSystemTrayIcon::activated, this, &MainWindow::systemTrayClick);
}

void MainWindow::setTrayMenu(QMenu* menu)
{
    m_trayMenu = menu;
    m_tray->setContextMenu(menu);
}

void MainWindow::test() { }

void MainWindow::showTab(int index)
{
    form()->tabWidget->setCurrentIndex(index);
    show();
    raise();
    activateWindow();
}

void MainWindow::notifyClipboardUpdated(const QString& text, const QImage* image)
{
    if (!text.isEmpty())
        m_tray->showMessage(QStringLiteral("剪贴板已更新"), text, QSystemTrayIcon::Information, 500);
    if (image)
        m_tray->showMessage(QStringLiteral("剪贴板已更新"), QString(), QIcon(QPixmap::fromImage(*image)), 500);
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

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_tray && m_tray->isVisible()) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
