// CFileManager: where the client keeps its data on disk — the data directory
// (~/Documents/ZEvadarovu) with the log and the database, and under Library/ the content
// files (files/, zip/), encrypted upload copies (encrypt/), scratch files (tmp/) and plug-ins.
//
// Every path is rebuilt on each call and its directory created (owner-only) when missing, so
// there is no state to initialise. Content files are named by the MD5 of their bytes (the item's
// file_hash): they are written whole under a temporary name and renamed into place (no flush to
// disk, like the database's WAL mode), and a file
// whose bytes do not hash to its name (left by a crash or a disk fault) counts as missing.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class CFileManager : public QObject {
    Q_OBJECT
public:
    static QString rootDir(); // no trailing "/"
    static QString libraryDir(); // ends in "/"
    static QString filesDir();
    static QString zipDir();
    static QString pluginsDir();
    static QString tmpDir();
    static QString encryptDir();

    // files/<fileHash>: written when absent or not sound, left untouched when it already holds
    // bytes that hash to its name. False (with a log line) when it could not be written.
    static bool saveContent(const QByteArray& data, const QString& fileHash);
    // The bytes of files/<fileHash>, or a null byte array when there is no such file or its bytes
    // do not hash to its name (said in the log).
    static QByteArray loadContent(const QString& fileHash);
    // Whether files/<fileHash> exists and its bytes hash to its name.
    static bool contentIsSound(const QString& fileHash);

    // Owner-only modes for the data folder and everything in it (folders 0700, files 0600) and
    // for the settings file: fixes installs made before the client restricted its modes.
    static void restrictModes();

    // The item forms: any record with a `file_hash` member (History).
    template <typename Item> static bool saveContent(const QByteArray& data, const Item& item)
    {
        return saveContent(data, item.file_hash);
    }
    template <typename Item> static QByteArray loadContent(const Item& item) { return loadContent(item.file_hash); }
};

namespace clipUtils {
// Deletes every plain file directly inside `path`; folders stay.
void removeFilesIn(const QString& path);
} // namespace clipUtils
