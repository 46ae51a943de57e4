// Global hot keys on X11: a passive key grab on the root window, made on Qt's own xcb connection
// so that the pressed key arrives among Qt's native xcb events.
//
// Rules: every hot key is grabbed four times — plain, with CapsLock, with NumLock and with both —
// because X matches the lock modifiers exactly and a user with NumLock on must still reach the
// hot key; the lock bits are ignored again when a key press is matched. Grabs live on Qt's
// connection and must be released on it.
#pragma once

#include "platform/globalhotkeys.h"

#include <QList>

#include <xcb/xcb.h>

struct _XCBKeySymbols;

namespace platform::x11 {

class X11HotKeys : public GlobalHotKeys {
public:
    X11HotKeys(xcb_connection_t* connection, xcb_window_t root);
    ~X11HotKeys() override;

    bool registerHotKey(quint32 id, Qt::Key key, Qt::KeyboardModifiers modifiers) override;
    void unregisterHotKey(quint32 id) override;
    std::optional<quint32> hotKeyFromNativeEvent(const QByteArray& eventType, void* message) override;

private:
    struct Registration {
        quint32 id = 0;
        Qt::Key key = Qt::Key(0);
        Qt::KeyboardModifiers modifiers;
        std::uint16_t mask = 0;
        QList<xcb_keycode_t> keycodes; // the keys actually grabbed
    };

    bool grab(Registration& registration);
    void ungrab(Registration& registration);
    void readModifierMapping();
    QList<std::uint16_t> lockVariants() const;

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    _XCBKeySymbols* m_symbols;
    std::uint16_t m_numLockMask;
    QList<Registration> m_registrations;
};

} // namespace platform::x11
