// Single instance per user session: a named lock that a second process can see is held, and the
// per-user runtime directory it lives in (with the command socket beside it).
//
// The lock is taken before any other work and kept until the process ends; the operating
// system releases it with the process, so a crash never leaves a stale lock behind.
// The runtime directory is trusted only when it is the user's own and closed to others: a folder
// under /tmp can be made by anyone, and a lock or socket in someone else's folder could be
// taken over or redirected.
#pragma once

#include <QString>

namespace platform {

// Takes the lock `name` in `dir` (the runtime directory) for the rest of the process. False when
// another process holds it.
bool acquireSingleInstance(const QString& dir, const QString& name);

// The per-user directory for runtime files: $XDG_RUNTIME_DIR when it is a directory of this user
// that nobody else may write to; otherwise /tmp/nubo-desk-<uid>, created with mode 0700 when
// `create` is set, and accepted only when it is a real directory (not a symbolic link) owned by
// this user with mode 0700. Empty when there is no usable directory; `error` then says why (and
// stays empty when, without `create`, the fallback simply does not exist).
QString runtimeDir(QString* error = nullptr, bool create = true);

// The check applied to the /tmp fallback: `path` (never followed when it is a symbolic link) is
// a directory owned by `uid` with exactly mode 0700. Empty when it is, else the reason.
QString privateDirProblem(const QString& path, unsigned uid);

} // namespace platform
