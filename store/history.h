// History: one clipboard-history item (a plain value whose sixteen fields mirror the sixteen
// columns of table History) and every query the client runs on stored items.
//
// Rules a maintainer must not break:
//  - every public operation is exactly one DBFetcher::sync block, so its statements never
//    interleave with another caller's; work done inside a block calls the *Work helpers
//    directly, never another public operation that would sync again;
//  - every value that comes from outside (hashes, categories, service ids, time stamps) is bound
//    as a parameter, never pasted into statement text.
// Map forms use "timestamp" and "device_name" where the fields say timeStamp and deviceName.
#pragma once

#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <string>

class QSqlQuery;
struct CaptureStoreResult;

class History {
public:
    History() = default;
    // A row of a query positioned on it; every column is read by name.
    explicit History(const QSqlQuery& query);
    // An item as the service sends it: "content", "timestamp", "device_name", "type",
    // "history_id", "file_id", "file_ready", "file_size", "file_hash", "file_name", "favourite",
    // "key_hash"; every other field keeps its default.
    History(const QVariantMap& item);

    // ---- fields, in column order ----
    QString content;
    double timeStamp = 0;
    QString deviceName;
    QString file_hash;
    QString type;
    qint64 history_id = 0;
    int file_id = 0;
    bool file_ready = false;
    QString file_name;
    double change_timestamp = 0; // 0 = nothing waiting to be pushed
    bool local_file_ok = false;
    double file_size = 0;
    bool secert = false;
    QString category = QStringLiteral("history");
    qint64 favourite = 0;
    QString key_hash; // null = not encrypted (binds as SQL NULL)

    // ---- getters and setters (the field name with its first letter raised) ----
    QString getContent() const { return content; }
    void setContent(const QString& v) { content = v; }
    double getTimeStamp() const { return timeStamp; }
    void setTimeStamp(double v) { timeStamp = v; }
    QString getDeviceName() const { return deviceName; }
    void setDeviceName(const QString& v) { deviceName = v; }
    QString getFile_hash() const { return file_hash; }
    void setFile_hash(const QString& v) { file_hash = v; }
    QString getType() const { return type; }
    void setType(const QString& v) { type = v; }
    qint64 getHistory_id() const { return history_id; }
    void setHistory_id(qint64 v) { history_id = v; }
    int getFile_id() const { return file_id; }
    void setFile_id(int v) { file_id = v; }
    bool getFile_ready() const { return file_ready; }
    void setFile_ready(bool v) { file_ready = v; }
    QString getFile_name() const { return file_name; }
    void setFile_name(const QString& v) { file_name = v; }
    double getChange_timestamp() const { return change_timestamp; }
    void setChange_timestamp(double v) { change_timestamp = v; }
    bool getLocal_file_ok() const { return local_file_ok; }
    void setLocal_file_ok(bool v) { local_file_ok = v; }
    double getFile_size() const { return file_size; }
    void setFile_size(double v) { file_size = v; }
    bool getSecert() const { return secert; }
    void setSecert(bool v) { secert = v; }
    QString getCategory() const { return category; }
    void setCategory(const QString& v) { category = v; }
    qint64 getFavourite() const { return favourite; }
    void setFavourite(qint64 v) { favourite = v; }
    QString getKey_hash() const { return key_hash; }
    void setKey_hash(const QString& v) { key_hash = v; }

    // ---- map forms ----
    // Body of a push: "content", "timestamp", "device_name", "file_hash", "file_name",
    // "file_size", "type", "favourite", "key_hash".
    QVariantMap toServerMap() const;
    // Carries an item inside tray-menu actions; everything but change_timestamp.
    QVariantMap toMap() const;
    static History fromMap(const QVariantMap& map);

    bool operator==(const History& other) const = default;

    // ---- instance operations, on the row with this record's (file_hash, category) ----
    // Updates the existing row (keeping its change_timestamp, secert and favourite) or inserts
    // all sixteen values; does nothing when file_hash is empty.
    void save();
    bool exist() const;
    // Overwrites every field from the row; unchanged when there is no row.
    void fetch();
    // Marks the row (and the record) as changed now.
    void increase_change_count();
    // Clears the row's mark only when it still equals this record's mark (whole seconds): a
    // change made while the push was in flight keeps its newer mark.
    void return_to_zero_change_count();
    // No SQL: content, file_hash or timeStamp missing.
    bool isEmpty() const;
    // Lower-case hex MD5 of file_hash + "+" + key_hash; empty when the key hash is empty.
    QString encryptedFileName() const;
    QString encryptedFileName(QString keyHash) const;
    // No SQL: whether filesDir() + file_hash exists.
    bool localFileExists() const;

    // ---- static queries ----
    static bool exist(const QString& fileHash, const QString& category);
    static bool exist(const QString& fileHash); // any category
    // UTF-8 file_hash of the newest "history" row, null when there is none.
    static std::shared_ptr<std::string> lastHash();
    // At most 30 rows, newest first.
    static QList<History> getAllHistoryWithCategory(const QString& category);
    static QList<History> getAllHistory();
    static QList<History> getAllFavourite();
    // Both, newest first, in one trip to the database queue (what the tray menu shows).
    static void menuLists(QList<History>* history, QList<History>* favourites);
    // typePattern is a LIKE pattern, e.g. "text%".
    static QList<History> getAllHistoryWithCategoryAndType(const QString& category, const QString& typePattern);
    // Text "history" rows with timeStamp >= ts, oldest first, no limit.
    static QList<History> getHistoriesGreatThan(qint64 ts);
    // Newest marked, non-secret row of at most 5767168 bytes, or null.
    static std::shared_ptr<History> getUnProcessHistory();
    static std::shared_ptr<History> getUnProcessFavourite();
    // Newest row whose file is on exactly one side (here or at the service) and has a file id.
    static std::shared_ptr<History> getFileProcessHistory();
    // The row with this service id in the category (the last one when several match), or null.
    static std::shared_ptr<History> getHistoryWith(qint64 historyId, const QString& category);
    static std::shared_ptr<History> getHistoryWith(const QString& historyId, const QString& category);
    // Key: decimal history_id of each synced favourite; value: {"favourite": qint64}.
    static QVariantMap getSyncFavourite();

    // ---- the store step of a capture ----
    // Rows a category keeps.
    static constexpr int kCategoryLimit = 60;
    // The tail of a capture in one transaction: the item takes `now` as its time (a known item
    // keeps its other stored fields), every row of its hash moves to `now`, the row is saved with local_file_ok and
    // marked changed, and the category is trimmed to its limit. Nothing is stored when any step fails.
    static CaptureStoreResult storeCaptured(History record, qint64 now);
    // Every row of the category, oldest first (for the history's byte budget).
    static QList<History> allInCategoryOldestFirst(const QString& category);
    // Every distinct (file_hash, key_hash) of the table: the content files that may exist.
    static QList<QPair<QString, QString>> fileKeys();

    // ---- deletions: each returns the removed rows so their files can be removed ----
    // Keeps exactly the 60 newest rows of the category (ties in timeStamp: the later stored stay).
    static QList<History> cleanupHistory(const QString& category);
    static QList<History> deleteAllHistory(); // every row
    static QList<History> cleanAllHistory(); // every non-favourite row
    static QList<History> deleteAllHistoryLessThan(qint64 ts); // non-favourite, timeStamp < ts
    // Every row with this service id, every category; returns the first removed row. An id that
    // is not a decimal integer is refused with a warning and deletes nothing.
    static QList<History> deleteHistoryWithId(const QString& historyId);
    static QList<History> deleteHistoryWithId(qint64 historyId);
    static bool deleteHistoryInCategory(const QString& fileHash, const QString& category);
    static void deleteHistoryWithFileHash(const QString& fileHash); // every category

    // ---- bulk updates ----
    static void unlockSecert(const QString& fileHash);
    static void setLocalFileOkWithHash(const QString& fileHash, bool ok);
    // An empty or null key hash is stored as SQL NULL.
    static void setRemoteFileReady(bool ready, const QString& fileHash, const QString& keyHash);
    static void setAllFavourite(qint64 favourite, const QString& fileHash);
    static void setFavouriteWithFileHash(qint64 favourite, const QString& fileHash);
    // Every row with this hash, favourites included.
    static void updateTimestamp(qint64 ts, const QString& fileHash);
    static void setLocalHistoryOnly(const QString& fileHash);
    // Rows encrypted with another key become local-only; rows whose content is not here go.
    static void setLocalOnlyWithoutKeyHash(const QString& keyHash);
    // Rows whose content is neither here nor at the service.
    static void removeInvalidDatas();
    static QString encryptedFileName(const QString& fileHash, const QString& keyHash);

    // ---- content files of removed rows (files/, zip/, encrypt/) ----
    // For each removed row whose file_hash no longer occurs in any row: removes its content
    // file, its zip file and, when its key hash is non-empty, its encrypted copy.
    static void removeUnusedFiles(const QList<History>& removed);
    // Removes those three files unconditionally; a missing file is not an error.
    static void removeFiles(const QString& fileHash, const QString& keyHash);

    // ---- work functions: for code already running inside a DBFetcher block ----
    bool existWork() const;
    void saveWork();
    static bool existWork(const QString& fileHash);

private:
    void bindAll(QSqlQuery& query) const;
};

// What History::storeCaptured did.
struct CaptureStoreResult {
    bool stored = false;
    History item; // the row as stored
    QList<History> unused; // trimmed rows whose hash no row names any more: remove their files
};

Q_DECLARE_METATYPE(History)
