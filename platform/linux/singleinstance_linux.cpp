#include "platform/singleinstance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

QString runtimeDir()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir(QString::fromLocal8Bit(xdg)).exists())
        return QString::fromLocal8Bit(xdg);
    const QString dir = QStringLiteral("/tmp/nubo-desk-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    return dir;
}

bool acquireSingleInstance(const QString& name)
{
    const QByteArray path = QFile::encodeName(runtimeDir() + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // The descriptor stays open for the life of the process: closing it would drop the lock.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return true; // cannot tell; better one instance too many than none at all
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace platform
