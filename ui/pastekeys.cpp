/*
 * Each call fetches the platform's key injector anew and sends its events one after another with
 * no delay. pasteV releases Shift before Control rather than in the reverse of the order they were
 * pressed.
 */
#include "ui/pastekeys.h"

#include "platform/nativeplatform.h"

namespace pastekeys {

void pasteV()
{
    platform::KeyInjector& keys = platform::nativePlatform().keyInjector();
    keys.sendKey(Qt::Key_Shift, true);
    keys.sendKey(Qt::Key_Control, true);
    keys.sendKey(Qt::Key_V, true);
    keys.sendKey(Qt::Key_V, false);
    keys.sendKey(Qt::Key_Shift, false);
    keys.sendKey(Qt::Key_Control, false);
}

void pasteCV()
{
    platform::KeyInjector& keys = platform::nativePlatform().keyInjector();
    keys.sendKey(Qt::Key_Shift, true);
    keys.sendKey(Qt::Key_Insert, true);
    keys.sendKey(Qt::Key_Insert, false);
    keys.sendKey(Qt::Key_Shift, false);
}

} // namespace pastekeys
