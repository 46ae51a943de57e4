#include "platform/singleinstance.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// XDG_RUNTIME_DIR is made by the session; it is used when it belongs to this user and only the
// user can add entries to it.
bool usableSessionDir(const QByteArray& path)
{
    struct stat st = {};
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString privateDirProblem(const QString& path, unsigned uid)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("%1 cannot be read: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link").arg(path);
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a directory").arg(path);
    if (st.st_uid != uid)
        return QStringLiteral("%1 belongs to user id %2, not to %3").arg(path).arg(st.st_uid).arg(uid);
    if ((st.st_mode & 07777) != 0700)
        return QStringLiteral("%1 has mode %2, not 0700").arg(path, QString::number(st.st_mode & 07777, 8));
    return {};
}

QString runtimeDir(QString* error, bool create)
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (usableSessionDir(xdg))
        return QString::fromLocal8Bit(xdg);

    const unsigned uid = ::getuid();
    const QString dir = QStringLiteral("/tmp/nubo-desk-%1").arg(uid);
    const QByteArray encoded = QFile::encodeName(dir);
    // A fresh folder gets 0700 whatever the umask; an existing one is only checked, never
    // changed: it may be someone else's.
    if (create && ::mkdir(encoded.constData(), 0700) == 0)
        ::chmod(encoded.constData(), 0700);
    struct stat st = {};
    if (!create && ::lstat(encoded.constData(), &st) != 0 && errno == ENOENT)
        return {}; // nobody made it: nothing runs there
    const QString problem = privateDirProblem(dir, uid);
    if (problem.isEmpty())
        return dir;
    if (error)
        *error = QStringLiteral("the runtime folder is not safe to use: %1. Remove it, or set XDG_RUNTIME_DIR to a "
                                "folder of your own with mode 0700")
                     .arg(problem);
    return {};
}

bool acquireSingleInstance(const QString& dir, const QString& name)
{
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // The descriptor stays open for the life of the process: closing it would drop the lock.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true; // cannot tell; better one instance too many than none at all
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace platform
