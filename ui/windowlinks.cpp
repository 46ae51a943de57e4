/*
 * Wires the tray menu and the settings window together through signal connections, and shows the
 * plug-in window from its shared singleton.
 */
#include "ui/windowlinks.h"

#include "app/singleton.h"
#include "ui/mainwindow.h"
#include "ui/menumanager.h"
#include "ui/pluginwindow.h"
#include "ui/syncentrypoints.h"

#include <QMenu>

namespace windowlinks {

void linkWindows(MenuManager* menu, MainWindow* settings)
{
    settings->setTrayMenu(menu->menu);
    QObject::connect(menu, &MenuManager::settingsRequested, settings, &MainWindow::showTab);
    // The menu is the context object, so this connection is dropped when the menu is destroyed.
    QObject::connect(menu, &MenuManager::pluginWindowRequested, menu, &showPluginWindow);
    QObject::connect(settings, &MainWindow::signedIn, menu, &MenuManager::pull);
    QObject::connect(settings, &MainWindow::signedIn, menu, &MenuManager::syncFav);
    // The settings window announced the stored sign-in while it was being built, before this
    // link existed.
    if (SyncEntryPoints::syncAvailable()) {
        // Without this, a user already signed in at start-up would get no first pull or favourites
        // fetch.
        menu->pull();
        menu->syncFav();
    }
}

void showPluginWindow()
{
    pluginWindow* window = Singleton<pluginWindow>::shared();
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace windowlinks
