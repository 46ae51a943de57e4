// The simulated paste key strokes: typed into whatever window has the keyboard focus, through the
// platform's key injection.
//
// Rules: each function sends its key events one by one in exactly the written order, modifiers
// released after the letter; the target window is never chosen or restored here.
#pragma once

namespace pastekeys {

// Shift+Ctrl+V: Shift down, Control down, V down, V up, Shift up, Control up (six events).
void pasteV();

// Shift+Insert: Shift down, Insert down, Insert up, Shift up (four events).
void pasteCV();

} // namespace pastekeys
