/*
 * Types one Qt key as a single XTEST press or release: keysymForQtKey gives the keysym, the
 * key-symbol table made in the constructor gives the keycode, and the event is flushed at once.
 * Without XTEST, detected once at construction, sendKey sends nothing.
 */
#include "platform/linux/x11keyinjector.h"

#include "app/logcategories.h"
#include "platform/linux/x11keysyms.h"

#include <QDebug>

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace platform::x11 {

X11KeyInjector::X11KeyInjector(xcb_connection_t* connection)
    : m_connection(connection), m_symbols(xcb_key_symbols_alloc(connection))
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_test_id);
    m_hasXTest = extension && extension->present;
    if (!m_hasXTest)
        qCWarning(lcPlatform) << "the X server has no XTEST extension: simulated paste is unavailable";
}

X11KeyInjector::~X11KeyInjector() { xcb_key_symbols_free(m_symbols); }

void X11KeyInjector::sendKey(Qt::Key key, bool pressed)
{
    if (!m_hasXTest)
        return;
    const std::uint32_t keysym = keysymForQtKey(key);
    xcb_keycode_t* codes = keysym ? xcb_key_symbols_get_keycode(m_symbols, keysym) : nullptr;
    // The keycode list is malloc'd and ends with XCB_NO_SYMBOL, so an empty list means no key on
    // the current keymap yields this keysym; only the first keycode is used.
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
        std::free(codes);
        qCWarning(lcPlatform) << "cannot type key" << Qt::hex << int(key) << ": it is not on this keyboard";
        return;
    }
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    xcb_test_fake_input(
        m_connection, pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(m_connection);
}

} // namespace platform::x11
