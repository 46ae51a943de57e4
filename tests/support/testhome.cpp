/*
 * Checks that HOME, the XDG folders and NUBO_TEST_HOME all point at one private test folder before
 * any test writes or deletes there, and prepares that folder once every check passes.
 * testHomeProblem runs its checks in order and returns the first reason it finds; it creates the
 * home, its marker file and the runtime directory only when all checks pass. home() turns any
 * reason into a fatal stop, and wipeHome calls it both before and after removing the folder.
 * builtProgram, separately, finds an executable under NUBO_BUILD_DIR.
 */
#include "tests/support/testhome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <pwd.h>
#include <unistd.h>

namespace testsupport {

namespace {

// The account's real home from the password database: $HOME may already be redirected.
QString accountHome()
{
    // getpwuid returns null for an unknown uid; the result is then empty and the real-home check
    // below is skipped.
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? QDir::cleanPath(QString::fromLocal8Bit(pw->pw_dir)) : QString();
}

bool inside(const QString& path, const QString& folder)
{
    // The separator is appended before the prefix test, so with folder "/tmp/t" both "/tmp/t" and
    // "/tmp/t/x" are inside but "/tmp/tx" is not; both arguments must already be cleaned.
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

QString cleanEnv(const char* name)
{
    const QString v = qEnvironmentVariable(name);
    // cleanPath drops trailing slashes and "." parts, so "/tmp/t/" and "/tmp/t" compare equal; an
    // unset variable stays empty.
    return v.isEmpty() ? v : QDir::cleanPath(v);
}

} // namespace

QString testHomeProblem()
{
    const QString h = cleanEnv("NUBO_TEST_HOME");
    if (h.isEmpty())
        return QStringLiteral("NUBO_TEST_HOME is not set");
    if (!QDir::isAbsolutePath(h))
        return QStringLiteral("NUBO_TEST_HOME (%1) is not an absolute path").arg(h);
    if (cleanEnv("HOME") != h)
        return QStringLiteral("HOME (%1) is not NUBO_TEST_HOME (%2)").arg(qEnvironmentVariable("HOME"), h);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString v = cleanEnv(var);
        // Each XDG folder must lie strictly below the home: unset, outside it or equal to it all
        // fail.
        if (v.isEmpty() || !inside(v, h) || v == h)
            return QStringLiteral("%1 (%2) is not a folder inside NUBO_TEST_HOME (%3)").arg(QLatin1String(var), v, h);
    }
    const QString real = accountHome();
    // Refuses a test home that is the real home or one of its ancestors, e.g. NUBO_TEST_HOME=/home
    // with real home /home/user; a folder below the real home passes.
    if (!real.isEmpty() && inside(real, h))
        return QStringLiteral("NUBO_TEST_HOME (%1) holds the account's real home (%2)").arg(h, real);
    // A folder that exists already must be one a test made: marked, or under a "testhome" folder
    // of a build tree (made before the marker existed). Anything else may be somebody's data.
    const QDir dir(h);
    const QString marker = dir.filePath(QLatin1String(kTestHomeMarker));
    // True for a home such as /build/testhome/tst_x, whose parent folder is named "testhome".
    const bool underBuildTree = QFileInfo(h).dir().dirName() == QLatin1String("testhome");
    // A missing or empty folder passes; hidden and system entries count, so a folder holding only
    // dotfiles is still refused.
    if (dir.exists() && !dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        && !QFile::exists(marker) && !underBuildTree)
        return QStringLiteral("%1 exists, is not empty and is not marked as a test home (%2)")
            .arg(h, QLatin1String(kTestHomeMarker));
    if (!QDir().mkpath(h))
        return QStringLiteral("cannot create %1").arg(h);
    QFile m(marker);
    if (!m.exists() && !m.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1").arg(marker);
    // This variable already passed the inside-home check, so the folder made here is below the
    // home; it is set to owner-only access, and neither call's result is checked.
    const QString run = cleanEnv("XDG_RUNTIME_DIR");
    QDir().mkpath(run);
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return {};
}

QString home()
{
    // Runs the whole check, including the folder creation, on every call.
    const QString problem = testHomeProblem();
    if (!problem.isEmpty())
        qFatal("not a test home: %s", qPrintable(problem));
    return QDir::cleanPath(qEnvironmentVariable("NUBO_TEST_HOME"));
}

void wipeHome()
{
    const QString h = home();
    QDir(h).removeRecursively();
    // The second call recreates the home, its marker and the runtime directory that
    // removeRecursively just deleted.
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
    // When no candidate exists, the build-root path is returned anyway, so a caller gets the path
    // of a missing file rather than an empty string.
    return build + QLatin1Char('/') + name;
}

} // namespace testsupport
