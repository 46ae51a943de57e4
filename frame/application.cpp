#include "frame/application.h"

#include "app/logcategories.h"
#include "app/mainqueue.h"
#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "frame/channelwiring.h"
#include "frame/commandwiring.h"
#include "frame/keyadapter.h"
#include "frame/logging.h"
#include "frame/syncadapter.h"
#include "frame/syncentries.h"
#include "notify/messagehandlemanager.h"
#include "notify/mqtt.h"
#include "platform/terminationsignals.h"
#include "store/dbfetcher.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/windowlinks.h"

#include <QApplication>
#include <QFile>

#include <cstdlib>

namespace app {

void prepareTemporaryDirectory() { clipUtils::removeFilesIn(CFileManager::tmpDir()); }

int runApplication(int& argc, char** argv, const QString& runtimeDir)
{
    CFileManager::restrictModes(); // installs from before owner-only modes
    prepareTemporaryDirectory();
    auto* application = new QApplication(argc, argv); // lives until the process exits
    application->setQuitOnLastWindowClosed(false);
    qInstallMessageHandler(logMessageHandler);

    // The long-lived components, in this order.
    Singleton<DBFetcher>::shared(); // opens and migrates clipboard.db before anything else runs
    Singleton<boardWatcher>::shared()->start(QThread::InheritPriority);
    Singleton<MessageHandleManager>::shared();
    Singleton<clip::mqtt>::shared(); // connects once wired below
    SyncEntryPoints::install(Singleton<SyncAdapter>::shared()); // before the windows ask for it
    KeyExchange::install(Singleton<KeyAdapter>::shared());
    MenuManager::setQuitHandler([] { quitApplication(); });
    MenuManager* menu = Singleton<MenuManager>::shared();
    MainWindow* settings = Singleton<MainWindow>::shared(); // tray icon, shortcut; hidden
    windowlinks::linkWindows(menu, settings);
    // The plug-in and encryption windows are built when they are first asked for.
    Singleton<QMainQueue>::shared();
    syncentries::wire(); // history push, file transfer and favourites
    wireNotificationChannel();
    // SIGTERM and SIGINT (session log-out, `kill`) end the client the same way as its quit action,
    // also while the GUI thread is busy.
    platform::onTerminationRequest([] { quitApplication(); });
    installCommandServer(runtimeDir);
    reportMissingTray();
    qCInfo(lcFrame).noquote() << "nubo-desk" << clipUtils::appVersion() << "started";

    return application->exec();
}

void quitApplication()
{
    // A clean MQTT DISCONNECT, so the broker drops the session at once instead of at the
    // keep-alive timeout.
    if (Singleton<clip::mqtt>::exists())
        Singleton<clip::mqtt>::shared()->disconnectAndWait(2000);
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
