/*
 * Tells whether standard input is a terminal; EchoOff hides typed characters while it lives.
 */
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

namespace platform {

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff()
{
    struct termios mode = {};
    if (!stdinIsTerminal() || ::tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    m_savedFlags = mode.c_lflag;
    mode.c_lflag &= ~tcflag_t(ECHO);
    // m_changed stays false when this fails, so the destructor restores nothing.
    m_changed = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}

EchoOff::~EchoOff()
{
    struct termios mode = {};
    if (!m_changed || ::tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    // Only the saved local flags go back; all other terminal settings are kept as they are now.
    mode.c_lflag = tcflag_t(m_savedFlags);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
}

} // namespace platform
