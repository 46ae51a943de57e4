#include "frame/application.h"

#include "app/logcategories.h"
#include "app/mainqueue.h"
#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "frame/logging.h"
#include "frame/trustanchor.h"
#include "platform/terminationsignals.h"
#include "store/dbfetcher.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/windowlinks.h"

#include <QApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdlib>

namespace app {

void prepareTemporaryDirectory() { clipUtils::removeFilesIn(CFileManager::tmpDir()); }

void installTrustAnchors()
{
    QList<QSslCertificate> anchors = QSslCertificate::fromData(QByteArray(kIsrgRootX1Pem), QSsl::Pem);
    const QString extra = clipUtils::extraCaFile();
    if (!extra.isEmpty() && QFile::exists(extra))
        anchors += QSslCertificate::fromPath(extra, QSsl::Pem);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + anchors);
    QSslConfiguration::setDefaultConfiguration(config);
}

int runApplication(int& argc, char** argv)
{
    prepareTemporaryDirectory();
    auto* application = new QApplication(argc, argv); // lives until the process exits
    application->setQuitOnLastWindowClosed(false);
    qInstallMessageHandler(logMessageHandler);

    // The long-lived components, in this order.
    Singleton<DBFetcher>::shared(); // opens and migrates clipboard.db before anything else runs
    Singleton<boardWatcher>::shared()->start(QThread::InheritPriority);
    MenuManager::setQuitHandler([] { quitApplication(); });
    MenuManager* menu = Singleton<MenuManager>::shared();
    MainWindow* settings = Singleton<MainWindow>::shared(); // tray icon, shortcut; hidden
    windowlinks::linkWindows(menu, settings);
    // The plug-in window is built when the menu first asks for it.
    Singleton<QMainQueue>::shared();
    installTrustAnchors();
    // SIGTERM and SIGINT (session log-out, `kill`) end the client the same way as its quit action.
    platform::onTerminationRequest([] { quitApplication(); });
    qCInfo(lcFrame).noquote() << "nubo-desk" << clipUtils::appVersion() << "started";

    return application->exec();
}

void quitApplication()
{
    if (Singleton<boardWatcher>::exists()) {
        boardWatcher* watcher = Singleton<boardWatcher>::shared();
        watcher->terminate();
        watcher->wait();
    }
    if (qApp)
        qApp->quit();
    std::exit(0);
}

} // namespace app
