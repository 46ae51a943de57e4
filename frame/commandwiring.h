// The local command socket of the running client, wired to the windows, the tray menu and
// (once it exists) the service client.
//
// Rule: the commands act through the same code as the menu's entries (the item submenu's own
// actions), so a command and a click can never do different things.
#pragma once

#include <QString>

namespace app {

// Starts the command socket in `runtimeDir`; a failure is logged and the client runs on without.
void installCommandServer(const QString& runtimeDir);

// Says in the log and on standard error when the desktop has no system tray to show the icon in.
void reportMissingTray();

} // namespace app
