#include "config/filemanager.h"

#include "app/logcategories.h"
#include "config/cliputils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString ensured(const QString& path, bool withParents)
{
    QDir dir(path);
    if (!dir.exists()) {
        if (withParents)
            dir.mkpath(QStringLiteral("."));
        else
            QDir().mkdir(path);
    }
    return path;
}

bool isSafeName(const QString& name)
{
    // Content files are named by a hash; a name that could leave the folder is never a hash.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

QString CFileManager::rootDir() { return ensured(clipUtils::documentsPath() + QStringLiteral("/ZEvadarovu"), true); }
QString CFileManager::libraryDir() { return ensured(rootDir() + QStringLiteral("/Library/"), false); }
QString CFileManager::filesDir() { return ensured(libraryDir() + QStringLiteral("files/"), false); }
QString CFileManager::zipDir() { return ensured(libraryDir() + QStringLiteral("zip/"), false); }
QString CFileManager::pluginsDir() { return ensured(libraryDir() + QStringLiteral("plugins/"), false); }
QString CFileManager::tmpDir() { return ensured(libraryDir() + QStringLiteral("tmp/"), false); }
QString CFileManager::encryptDir() { return ensured(libraryDir() + QStringLiteral("encrypt/"), false); }

void CFileManager::saveContent(const QByteArray& data, const QString& fileHash)
{
    if (!isSafeName(fileHash)) {
        qCWarning(lcConfig, "saveContent: refused content file name \"%s\"", qPrintable(fileHash));
        return;
    }
    const QString path = filesDir() + fileHash;
    if (QFileInfo::exists(path))
        return;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

QByteArray CFileManager::loadContent(const QString& fileHash)
{
    if (!isSafeName(fileHash))
        return {};
    QFile file(filesDir() + fileHash);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = file.readAll();
    if (data.isNull())
        data = QByteArray(""); // an empty file is content, not a missing one
    return data;
}

namespace clipUtils {

void removeFilesIn(const QString& path)
{
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& info : entries)
        QFile::remove(info.absoluteFilePath());
}

} // namespace clipUtils
