#include "config/filemanager.h"

#include "app/logcategories.h"
#include "config/cliputils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <filesystem>

namespace {

constexpr QFile::Permissions kOwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kOwnerFile = QFile::ReadOwner | QFile::WriteOwner;

QString ensured(const QString& path, bool withParents)
{
    QDir dir(path);
    if (!dir.exists()) {
        if (withParents)
            dir.mkpath(QStringLiteral("."));
        else
            QDir().mkdir(path);
        QFile::setPermissions(path, kOwnerFolder);
    }
    return path;
}

QString md5Of(QIODevice* device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(device))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// Folders 0700, files 0600, below `path` (not following links).
void restrictTree(const QString& path)
{
    QFile::setPermissions(path, kOwnerFolder);
    const QFileInfoList entries
        = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& info : entries) {
        if (info.isSymLink())
            continue;
        if (info.isDir())
            restrictTree(info.absoluteFilePath());
        else
            QFile::setPermissions(info.absoluteFilePath(), kOwnerFile);
    }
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

bool CFileManager::saveContent(const QByteArray& data, const QString& fileHash)
{
    if (!isSafeName(fileHash)) {
        qCWarning(lcConfig, "saveContent: refused content file name \"%s\"", qPrintable(fileHash));
        return false;
    }
    const QString path = filesDir() + fileHash;
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && md5Of(&existing) == fileHash)
            return true;
    }
    // Whole or not at all: written under a temporary name and renamed into place, so a crash
    // mid-write leaves only a temporary file (removed at the next start), never a short one. No
    // flush to disk (QSaveFile would add one): a killed process loses nothing written, and what
    // a power cut leaves half-written no longer hashes to its name, so it counts as missing.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    std::error_code error;
    if (!file.open() || file.write(data) != data.size() || !file.flush()) {
        qCWarning(lcConfig, "saveContent: cannot write %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return false;
    }
    std::filesystem::rename(
        QFile::encodeName(file.fileName()).toStdString(), QFile::encodeName(path).toStdString(), error);
    if (error) {
        qCWarning(lcConfig, "saveContent: cannot move %s into place: %s", qPrintable(path), error.message().c_str());
        return false;
    }
    file.setAutoRemove(false);
    return true;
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
    if (QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()) != fileHash) {
        qCWarning(lcConfig, "loadContent: the content file %s does not hold what its name says; treated as missing",
            qPrintable(fileHash));
        return {};
    }
    return data;
}

bool CFileManager::contentIsSound(const QString& fileHash)
{
    if (!isSafeName(fileHash))
        return false;
    QFile file(filesDir() + fileHash);
    return file.open(QIODevice::ReadOnly) && md5Of(&file) == fileHash;
}

void CFileManager::restrictModes()
{
    restrictTree(rootDir());
    const QString settingsFile = clipUtils::settings()->fileName();
    if (QFileInfo::exists(settingsFile))
        QFile::setPermissions(settingsFile, kOwnerFile);
}

namespace clipUtils {

void removeFilesIn(const QString& path)
{
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& info : entries)
        QFile::remove(info.absoluteFilePath());
}

} // namespace clipUtils
