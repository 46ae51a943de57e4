// Synthesised key strokes on X11 through the XTEST extension, sent on Qt's own xcb connection.
//
// Rules: each stroke is flushed to the server at once, so strokes are never batched with other
// requests and arrive in call order; the server delivers them to the window with the input focus,
// exactly like typed keys.
#pragma once

#include "platform/keyinjector.h"

#include <xcb/xcb.h>

struct _XCBKeySymbols;

namespace platform::x11 {

class X11KeyInjector : public KeyInjector {
public:
    explicit X11KeyInjector(xcb_connection_t* connection);
    ~X11KeyInjector() override;

    void sendKey(Qt::Key key, bool pressed) override;

private:
    xcb_connection_t* m_connection;
    _XCBKeySymbols* m_symbols;
    bool m_hasXTest;
};

} // namespace platform::x11
