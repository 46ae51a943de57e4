#include "tests/support/testhome.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

namespace testsupport {

QString home()
{
    const QString h = qEnvironmentVariable("NUBO_TEST_HOME", qEnvironmentVariable("HOME"));
    QDir().mkpath(h);
    const QString run = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!run.isEmpty()) {
        QDir().mkpath(run);
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return h;
}

void wipeHome()
{
    const QString h = qEnvironmentVariable("NUBO_TEST_HOME");
    if (h.isEmpty() || !h.contains(QLatin1String("testhome")))
        qFatal("refusing to wipe a HOME that is not a test home: %s", qPrintable(h));
    QDir(h).removeRecursively();
    home();
}

QString builtProgram(const QString& name)
{
    const QString build = qEnvironmentVariable("NUBO_BUILD_DIR");
    const QStringList candidates = {build + QStringLiteral("/frame/") + name, build + QStringLiteral("/server/") + name,
        build + QLatin1Char('/') + name};
    for (const QString& c : candidates)
        if (QFile::exists(c))
            return c;
    return build + QLatin1Char('/') + name;
}

} // namespace testsupport
