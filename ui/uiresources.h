// The icons of the tray menu and the windows (":/tray.png", ":/lock", ...), compiled into the
// static ui library. A static library's resources are only registered when something calls
// their initialiser, so every ui entry point that shows an icon calls this first.
#pragma once

namespace uiresources {
// Registers the ui resources once; later calls do nothing.
void ensure();
} // namespace uiresources
