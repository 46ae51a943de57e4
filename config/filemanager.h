// CFileManager: where the client keeps its data on disk — the data directory
// (~/Documents/ZEvadarovu) with the log and the database, and under Library/ the content
// files (files/, zip/), encrypted upload copies (encrypt/), scratch files (tmp/) and plug-ins.
//
// Every path is rebuilt on each call and its directory created when missing, so there is no
// state to initialise. Content files are named by the item's file_hash and written once.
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

    // files/<fileHash>: written when absent, left untouched when present.
    static void saveContent(const QByteArray& data, const QString& fileHash);
    // The bytes of files/<fileHash>, or a null byte array when there is no such file.
    static QByteArray loadContent(const QString& fileHash);

    // The item forms: any record with a `file_hash` member (History).
    template <typename Item> static void saveContent(const QByteArray& data, const Item& item)
    {
        saveContent(data, item.file_hash);
    }
    template <typename Item> static QByteArray loadContent(const Item& item) { return loadContent(item.file_hash); }
};

namespace clipUtils {
// Deletes every plain file directly inside `path`; folders stay.
void removeFilesIn(const QString& path);
} // namespace clipUtils
