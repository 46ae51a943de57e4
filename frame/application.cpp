#include "frame/application.h"

#include "app/mainqueue.h"
#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "frame/channelwiring.h"
#include "frame/logging.h"
#include "frame/syncentries.h"
#include "notify/messagehandlemanager.h"
#include "notify/mqtt.h"
#include "store/dbfetcher.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/pluginwindow.h"

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace app {

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT (session log-out, `kill`) end the client the same way as its quit action.
void routeTerminationSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { quitApplication(); });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

void prepareTemporaryDirectory() { clipUtils::removeFilesIn(CFileManager::tmpDir()); }

int runApplication(int& argc, char** argv)
{
    prepareTemporaryDirectory();
    auto* application = new QApplication(argc, argv); // lives until the process exits
    application->setQuitOnLastWindowClosed(false);
    qInstallMessageHandler(logMessageHandler);

    // The long-lived components, in this order.
    Singleton<DBFetcher>::shared(); // opens and migrates clipboard.db before anything else runs
    Singleton<boardWatcher>::shared()->start(QThread::InheritPriority);
    Singleton<MessageHandleManager>::shared();
    Singleton<clip::mqtt>::shared(); // connects once wired below
    MenuManager::setQuitHandler([] { quitApplication(); });
    Singleton<MainWindow>::shared()->hide(); // settings window, tray icon, menu, shortcut
    Singleton<pluginWindow>::shared()->hide();
    Singleton<QMainQueue>::shared();
    syncentries::wire(); // history push, file transfer and favourites
    wireNotificationChannel();
    routeTerminationSignals();
    qInfo().noquote() << "nubo-desk" << clipUtils::appVersion() << "started";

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
