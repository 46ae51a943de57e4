// The start-up clean-up of content files: what lies in files/, zip/ and encrypt/ without a row
// (a crash between writing the file and committing the row, or rows removed by a version that
// left their files behind). One query and one listing of each folder.
#include "capture/capturejob.h"

#include "config/filemanager.h"
#include "store/history.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace capture {

void removeOrphanFiles()
{
    QSet<QString> hashes, keys;
    const QList<QPair<QString, QString>> rows = History::fileKeys();
    for (const auto& [hash, key] : rows) {
        hashes.insert(hash);
        if (!key.isEmpty())
            keys.insert(key);
    }
    // An encrypted copy may be made with a key before its row records it: every row's hash with
    // every key of the table is kept.
    QSet<QString> encrypted;
    for (const QString& hash : std::as_const(hashes))
        for (const QString& key : std::as_const(keys))
            encrypted.insert(History::encryptedFileName(hash, key));

    int removed = 0;
    const auto sweep = [&removed](const QString& dir, const QSet<QString>& keep) {
        const QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& name : names)
            if (!keep.contains(name) && QFile::remove(dir + name))
                ++removed;
    };
    sweep(CFileManager::filesDir(), hashes);
    sweep(CFileManager::zipDir(), hashes);
    sweep(CFileManager::encryptDir(), encrypted);
    if (removed > 0)
        qInfo("capture: removed %d content files that no history item names", removed);
}

} // namespace capture
