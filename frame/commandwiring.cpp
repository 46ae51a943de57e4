/*
 * Builds the command server's hooks so that each command acts through the main window, the menu
 * manager or the service adapter the GUI already uses, then listens on the socket path derived
 * from the runtime directory. The delete and favourite commands build the item's own submenu and
 * trigger the entry whose text matches, so a command runs the same action a click would.
 * reportMissingTray stands apart: it warns once, in the log and on standard error, when no tray
 * exists.
 */
#include "frame/commandwiring.h"

#include "app/logcategories.h"
#include "app/singleton.h"
#include "cli/commandserver.h"
#include "cli/protocol.h"
#include "frame/commandservice.h"
#include "frame/syncadapter.h"
#include "store/history.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <cstdio>

namespace app {

namespace {

// Triggers the entry labelled `label` of the item's own submenu, exactly as a click would.
void triggerItemAction(const History& item, const QStringList& labels)
{
    MenuManager* manager = Singleton<MenuManager>::shared();
    History record = item;
    QMenu* submenu = manager->MenuFromHistory(record);
    if (!submenu)
        return;
    for (QAction* action : submenu->actions()) {
        if (labels.contains(action->text())) {
            action->trigger();
            break;
        }
    }
    // The submenu exists only for this lookup and is released through the event loop whether or
    // not an entry matched; only the first entry whose text is in `labels` is triggered.
    submenu->deleteLater();
}

} // namespace

void installCommandServer(const QString& runtimeDir)
{
    cli::ClientHooks hooks;
    hooks.popUpMenu = [] { Singleton<MainWindow>::shared()->keyPressed(); };
    hooks.showSettings = [] { Singleton<MainWindow>::shared()->showTab(0); };
    hooks.quit = [] { Singleton<MenuManager>::shared()->quit(); };
    hooks.deleteItem = [](const History& item) { triggerItemAction(item, {QStringLiteral("删除")}); };
    hooks.setFavourite = [](const History& item, bool on) {
        triggerItemAction(item, {on ? QStringLiteral("收藏") : QStringLiteral("取消收藏")});
    };
    hooks.clearHistory = [] { Singleton<MenuManager>::shared()->cleanup(); };
    hooks.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    hooks.service = new CommandService(Singleton<SyncAdapter>::shared()->accounts()); // lives until exit

    auto* server = new cli::CommandServer(std::move(hooks), QCoreApplication::instance());
    QString error;
    // On failure the warning text comes from listen, the server is deleted, and the client keeps
    // running with no command socket.
    if (!server->listen(cli::socketPath(runtimeDir), &error)) {
        qCWarning(lcFrame).noquote() << error;
        delete server;
    }
}

void reportMissingTray()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    const char* message = "nubo-desk: this desktop has no system tray, so the tray icon cannot be shown. The "
                          "history menu still opens with the hot key (Shift+Alt+V by default) and with "
                          "`nubo-desk menu`; `nubo-desk settings` shows the settings window.";
    qCWarning(lcFrame, "%s", message);
    std::fprintf(stderr, "%s\n", message);
}

} // namespace app
