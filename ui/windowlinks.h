// How the tray menu and the windows reach each other. The menu and the settings window never
// name each other: each announces what it needs with a signal, and linkWindows() — called once
// by the start-up code after both exist — connects them.
//
// Rule: only this file and the start-up code include both the menu's and a window's header; the
// plug-in window is built here when it is first asked for, never earlier.
#pragma once

class MainWindow;
class MenuManager;

namespace windowlinks {

// Gives the settings window the tray menu (tray icon and hot key pop it up), routes the menu's
// "设置"/"登录/注册"/"插件" requests to their windows and lets a sign-in pull and fetch the
// favourites. When a user is already signed in, that first pull and fetch start here.
void linkWindows(MenuManager* menu, MainWindow* settings);

// Shows (and on first use builds) the plug-in window.
void showPluginWindow();

} // namespace windowlinks
