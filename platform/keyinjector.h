// Synthesised key strokes: single key presses and releases delivered to whatever window has the
// keyboard focus at that moment, as if typed on the keyboard.
//
// Rules: one call is one event, sent at once (never batched or reordered), so a caller's sequence
// of presses and releases reaches the target exactly as written. The injector never chooses or
// restores a target window.
#pragma once

#include <Qt>

namespace platform {

class KeyInjector {
public:
    virtual ~KeyInjector() = default;

    // Presses (`pressed` true) or releases one key. Modifier keys are keys here: Qt::Key_Shift,
    // Qt::Key_Control, Qt::Key_Alt, Qt::Key_Meta.
    virtual void sendKey(Qt::Key key, bool pressed) = 0;
};

} // namespace platform
