// Auto-start through an XDG autostart desktop entry ($XDG_CONFIG_HOME/autostart/<app>.desktop).
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace platform {

namespace {

// The file is <generic config location>/autostart/<appName>.desktop, the per-user XDG autostart
// folder.
QString entryPath(const QString& appName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + appName + QStringLiteral(".desktop");
}

// Exec= quoting of the desktop entry format: the path in double quotes, with the double quote,
// backtick, dollar sign and backslash each escaped by a backslash.
QString quoteExec(const QString& path)
{
    // For example /opt/my$app becomes "/opt/my\$app", quotes included; unquoteExec reverses this.
    QString out;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return u'"' + out + u'"';
}

// An unquoted value yields its text up to the first space, dropping any arguments. A quoted value
// is read after the opening quote: a backslash takes the next character literally, and the next
// unescaped quote ends it. Without a closing quote the rest of the line is kept, and a trailing
// lone backslash stays as itself.
QString unquoteExec(const QString& value)
{
    if (!value.startsWith(u'"'))
        return value.section(u' ', 0, 0);
    QString out;
    for (qsizetype i = 1; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == u'\\' && i + 1 < value.size()) {
            out += value.at(++i);
            continue;
        }
        if (c == u'"')
            break;
        out += c;
    }
    return out;
}

} // namespace

void setAutoStart(const QString& appName, const QString& executablePath)
{
    const QString path = entryPath(appName);
    // The autostart folder may not exist yet, and QSaveFile cannot open a file in a missing
    // folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves the old entry in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    QTextStream out(&file);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << appName << "\n"
        << "Exec=" << quoteExec(executablePath) << "\n"
        << "X-GNOME-Autostart-enabled=true\n"
        << "Terminal=false\n";
    out.flush();
    file.commit();
}

void removeAutoStart(const QString& appName) { QFile::remove(entryPath(appName)); }

QString autoStartPath(const QString& appName)
{
    QFile file(entryPath(appName));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Only the first Exec= line counts; mid(5) skips the key itself.
        if (line.startsWith(QLatin1String("Exec=")))
            return unquoteExec(line.mid(5));
    }
    return {};
}

} // namespace platform
