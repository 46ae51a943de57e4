#include "server/blobstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace server {

LocalBlobStore::LocalBlobStore(const QString& root) : root_(root)
{
    QDir().mkpath(root_);
    QFile::setPermissions(root_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString LocalBlobStore::path(qint64 account, qint64 fileId) const
{
    // Only numbers reach the file system: no client text is ever part of a path.
    return QStringLiteral("%1/%2/%3").arg(root_).arg(account).arg(fileId);
}

bool LocalBlobStore::put(qint64 account, qint64 fileId, const QByteArray& data)
{
    // mkpath also succeeds when the account directory already exists.
    QDir().mkpath(QStringLiteral("%1/%2").arg(root_).arg(account));
    QSaveFile f(path(account, fileId));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (f.write(data) != data.size()) {
        // Discards the temporary file, so a blob already stored under this id stays as it was.
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

std::unique_ptr<QIODevice> LocalBlobStore::open(qint64 account, qint64 fileId)
{
    auto f = std::make_unique<QFile>(path(account, fileId));
    if (!f->open(QIODevice::ReadOnly))
        return nullptr;
    return f;
}

bool LocalBlobStore::exists(qint64 account, qint64 fileId) { return QFile::exists(path(account, fileId)); }

void LocalBlobStore::remove(qint64 account, qint64 fileId) { QFile::remove(path(account, fileId)); }

void LocalBlobStore::removeAll(qint64 account)
{
    QDir(QStringLiteral("%1/%2").arg(root_).arg(account)).removeRecursively();
}

// Sums the regular files directly in the account directory; e.g. blobs of 100 and 250 bytes give
// 350, and no directory gives 0.
qint64 LocalBlobStore::usage(qint64 account)
{
    qint64 total = 0;
    const QFileInfoList files = QDir(QStringLiteral("%1/%2").arg(root_).arg(account)).entryInfoList(QDir::Files);
    for (const QFileInfo& f : files)
        total += f.size();
    return total;
}

} // namespace server
