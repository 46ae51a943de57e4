// The terminal on standard input, for reading passwords and PINs without showing them.
//
// Rule: echo switched off must be switched back on before the process leaves the read, also on
// error; EchoOff restores it in its destructor.
#pragma once

namespace platform {

bool stdinIsTerminal();

// Turns echo of standard input off for its lifetime when standard input is a terminal.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_changed = false;
    unsigned long m_savedFlags = 0;
};

} // namespace platform
