// Single instance per user session: a named lock that a second process can see is held.
//
// The lock is taken before any other work and kept until the process ends; the operating
// system releases it with the process, so a crash never leaves a stale lock behind.
#pragma once

#include <QString>

namespace platform {

// Takes the lock `name` for the rest of the process. False when another process holds it.
bool acquireSingleInstance(const QString& name);

// The per-user directory for runtime files such as the lock: $XDG_RUNTIME_DIR, or a private
// folder under /tmp (mode 0700) when that is unset.
QString runtimeDir();

} // namespace platform
