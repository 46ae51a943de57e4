// Qt key codes to X keysyms, for grabbing hot keys and synthesising key strokes on X11.
//
// Rule: letters map to their lower-case keysyms (the unshifted level), so a grab or a
// synthesised stroke means the physical key, with Shift given separately as a modifier.
#pragma once

#include <Qt>

#include <cstdint>

namespace platform::x11 {

// The keysym of `key`, or 0 (NoSymbol) when X has none for it.
std::uint32_t keysymForQtKey(Qt::Key key);

} // namespace platform::x11
