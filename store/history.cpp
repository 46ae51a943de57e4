// History: the record's conversions and every query and update of the history table, run on the
// database queue. Longer than our usual file: the record's query surface is one class, and its
// statements share the binding and row-reading helpers at the top; split by area it would only
// scatter those helpers.
#include "store/history.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>

#include <array>

namespace {

// Category names as stored in the category column. The SQL below also spells them as the literals
// 'history' and 'favourite', so the two must agree.
const QString kHistory = QStringLiteral("history");
const QString kFavourite = QStringLiteral("favourite");

// Every statement in this file runs against the shared DBFetcher and on its serial queue. The
// public methods wrap their work in sync(), so each waits for its result.
DBFetcher* fetcher() { return Singleton<DBFetcher>::shared(); }

// Only for use inside a block of the database queue.
QSqlQuery newQuery() { return QSqlQuery(fetcher()->database()); }

// An empty key hash means "not encrypted" and is stored as SQL NULL, the same as a null one, so
// that the stale-key reset never mistakes it for a key.
QVariant keyHashValue(const QString& keyHash)
{
    // A typed null QVariant binds as SQL NULL. So setRemoteFileReady with an empty key leaves
    // key_hash NULL, where text() would have stored ''.
    return keyHash.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(keyHash);
}

// Strings bind as they are: a null string is SQL NULL, an empty one ''.
QVariant text(const QString& s) { return s.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s); }

// The columns a row is read from, looked up once per query rather than once per row and value.
constexpr std::array<const char*, 16> kColumns
    = {"content", "timeStamp", "deviceName", "file_hash", "type", "history_id", "file_id", "file_ready", "file_name",
        "change_timestamp", "local_file_ok", "file_size", "secert", "category", "favourite", "key_hash"};
using ColumnIndex = std::array<int, kColumns.size()>;

// QSqlRecord::indexOf gives -1 for a column the result lacks. query.value(-1) then yields an
// invalid QVariant, so that field reads as an empty string, zero or false instead of failing.
ColumnIndex columnsOf(const QSqlRecord& record)
{
    // Value-initialised, so every slot holds 0 until it is looked up.
    ColumnIndex index{};
    for (size_t i = 0; i < kColumns.size(); ++i)
        index[i] = record.indexOf(QLatin1String(kColumns[i]));
    return index;
}

// The positions c[0]..c[15] follow kColumns, so reordering that array means reordering these
// assignments too.
void fill(History& h, const QSqlQuery& query, const ColumnIndex& c)
{
    h.content = query.value(c[0]).toString();
    h.timeStamp = query.value(c[1]).toDouble();
    h.deviceName = query.value(c[2]).toString();
    h.file_hash = query.value(c[3]).toString();
    h.type = query.value(c[4]).toString();
    h.history_id = query.value(c[5]).toLongLong();
    // file_id is read as int while history_id and favourite are read as 64-bit.
    h.file_id = query.value(c[6]).toInt();
    h.file_ready = query.value(c[7]).toBool();
    h.file_name = query.value(c[8]).toString();
    h.change_timestamp = query.value(c[9]).toDouble();
    h.local_file_ok = query.value(c[10]).toBool();
    h.file_size = query.value(c[11]).toDouble();
    h.secert = query.value(c[12]).toBool();
    h.category = query.value(c[13]).toString();
    h.favourite = query.value(c[14]).toLongLong();
    h.key_hash = query.value(c[15]).toString();
}

// Looks the columns up once for the whole result, then appends one record per row in the order the
// SQL sorted them. A query with no rows gives an empty list.
QList<History> collect(QSqlQuery& query)
{
    QList<History> rows;
    const ColumnIndex columns = columnsOf(query.record());
    while (query.next()) {
        History& row = rows.emplace_back();
        fill(row, query, columns);
    }
    return rows;
}

// Reads only the current row. A null pointer means the query had no row, not that it failed;
// callers see both the same way.
std::shared_ptr<History> first(QSqlQuery& query)
{
    if (query.next())
        return std::make_shared<History>(query);
    return nullptr;
}

// Content files are named by a hash; a name that could leave its folder is never one.
bool isSafeFileName(const QString& name)
{
    // A name must be non-empty and hold no '/' or '\' and may not be "." or "..". For example
    // "../x" is refused for its '/', while a 32-digit hex hash passes.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// construction and map forms

History::History(const QSqlQuery& query) { fill(*this, query, columnsOf(query.record())); }

// Reads the service's field names (timestamp, device_name). category, local_file_ok, secert and
// change_timestamp are not read here, so they keep whatever the member declarations give them.
History::History(const QVariantMap& item)
{
    content = item.value(QStringLiteral("content")).toString();
    timeStamp = item.value(QStringLiteral("timestamp")).toDouble();
    deviceName = item.value(QStringLiteral("device_name")).toString();
    type = item.value(QStringLiteral("type")).toString();
    history_id = item.value(QStringLiteral("history_id")).toLongLong();
    file_id = item.value(QStringLiteral("file_id")).toInt();
    file_ready = item.value(QStringLiteral("file_ready")).toBool();
    file_size = item.value(QStringLiteral("file_size")).toDouble();
    file_hash = item.value(QStringLiteral("file_hash")).toString();
    file_name = item.value(QStringLiteral("file_name")).toString();
    favourite = item.value(QStringLiteral("favourite")).toLongLong();
    key_hash = item.value(QStringLiteral("key_hash")).toString();
}

// The fields sent to the service: no ids, readiness flags, secert or category, which are local
// bookkeeping.
QVariantMap History::toServerMap() const
{
    return {
        {QStringLiteral("content"), content},
        {QStringLiteral("timestamp"), timeStamp},
        {QStringLiteral("device_name"), deviceName},
        {QStringLiteral("file_hash"), file_hash},
        {QStringLiteral("file_name"), file_name},
        {QStringLiteral("file_size"), file_size},
        {QStringLiteral("type"), type},
        {QStringLiteral("favourite"), favourite},
        {QStringLiteral("key_hash"), key_hash},
    };
}

// The full local form, with every column except change_timestamp. fromMap reads the same keys
// back.
QVariantMap History::toMap() const
{
    return {
        {QStringLiteral("content"), content},
        {QStringLiteral("timestamp"), timeStamp},
        {QStringLiteral("device_name"), deviceName},
        {QStringLiteral("type"), type},
        {QStringLiteral("history_id"), history_id},
        {QStringLiteral("file_id"), file_id},
        {QStringLiteral("file_ready"), file_ready},
        {QStringLiteral("file_name"), file_name},
        {QStringLiteral("local_file_ok"), local_file_ok},
        {QStringLiteral("file_size"), file_size},
        {QStringLiteral("file_hash"), file_hash},
        {QStringLiteral("secert"), secert},
        {QStringLiteral("category"), category},
        {QStringLiteral("favourite"), favourite},
        {QStringLiteral("key_hash"), key_hash},
    };
}

// Unlike the QVariantMap constructor, this reads the local flags too. A map without "category"
// yields "history".
History History::fromMap(const QVariantMap& map)
{
    History h;
    h.content = map.value(QStringLiteral("content")).toString();
    h.timeStamp = map.value(QStringLiteral("timestamp")).toDouble();
    h.deviceName = map.value(QStringLiteral("device_name")).toString();
    h.type = map.value(QStringLiteral("type")).toString();
    h.history_id = map.value(QStringLiteral("history_id")).toLongLong();
    h.file_id = map.value(QStringLiteral("file_id")).toInt();
    h.file_ready = map.value(QStringLiteral("file_ready")).toBool();
    h.file_name = map.value(QStringLiteral("file_name")).toString();
    h.local_file_ok = map.value(QStringLiteral("local_file_ok")).toBool();
    // file_size passes through toLongLong, so the value read back is a whole number.
    h.file_size = double(map.value(QStringLiteral("file_size")).toLongLong());
    h.file_hash = map.value(QStringLiteral("file_hash")).toString();
    h.secert = map.value(QStringLiteral("secert")).toBool();
    h.category = map.value(QStringLiteral("category"), kHistory).toString();
    h.favourite = map.value(QStringLiteral("favourite")).toLongLong();
    h.key_hash = map.value(QStringLiteral("key_hash")).toString();
    return h;
}

// ---------------------------------------------------------------------------------------------
// instance operations

void History::bindAll(QSqlQuery& query) const
{
    // Binds twelve of the sixteen columns. The update in saveWork names only these, so an update
    // leaves change_timestamp, secert, category and favourite of the stored row as they were.
    query.bindValue(QStringLiteral(":content"), text(content));
    query.bindValue(QStringLiteral(":timeStamp"), timeStamp);
    query.bindValue(QStringLiteral(":deviceName"), text(deviceName));
    query.bindValue(QStringLiteral(":file_hash"), text(file_hash));
    query.bindValue(QStringLiteral(":type"), text(type));
    query.bindValue(QStringLiteral(":history_id"), history_id);
    query.bindValue(QStringLiteral(":file_id"), file_id);
    query.bindValue(QStringLiteral(":file_ready"), file_ready);
    query.bindValue(QStringLiteral(":file_name"), text(file_name));
    query.bindValue(QStringLiteral(":local_file_ok"), local_file_ok);
    query.bindValue(QStringLiteral(":file_size"), file_size);
    query.bindValue(QStringLiteral(":key_hash"), text(key_hash));
}

bool History::existWork() const
{
    // Comparing with "is" makes NULL match NULL, so a row with a null category is found by a
    // record whose category is also null.
    QSqlQuery& query = fetcher()->prepared(
        QStringLiteral("SELECT COUNT (*) FROM History where category is :category and file_hash is :file_hash"));
    query.bindValue(QStringLiteral(":category"), text(category));
    query.bindValue(QStringLiteral(":file_hash"), text(file_hash));
    // A failed exec, a missing row and a count of zero all give false. finish() then releases the
    // cached statement so the next user of the same SQL starts clean.
    const bool found = query.exec() && query.next() && query.value(0).toLongLong() != 0;
    query.finish();
    return found;
}

// Counts rows of this hash in any category. removeUnusedFiles relies on this to know whether a
// content file is still referenced.
bool History::existWork(const QString& fileHash)
{
    QSqlQuery& query
        = fetcher()->prepared(QStringLiteral("SELECT COUNT (*) FROM History where file_hash is :file_hash"));
    query.bindValue(QStringLiteral(":file_hash"), text(fileHash));
    const bool found = query.exec() && query.next() && query.value(0).toLongLong() != 0;
    query.finish();
    return found;
}

// Must run inside a queue block. A record without a file hash is never stored. An existing (hash,
// category) row is updated in place, otherwise all sixteen columns are written.
void History::saveWork()
{
    if (file_hash.isEmpty())
        return;
    // Checked first so that a repeated save updates the row rather than replacing it. The update
    // keeps the row's favourite, secert and change mark.
    if (existWork()) {
        QSqlQuery& query = fetcher()->prepared(
            QStringLiteral("update History set content = :content, timeStamp = :timeStamp, deviceName = :deviceName, "
                           "type = :type, history_id = :history_id, file_id = :file_id, file_ready = :file_ready, "
                           "file_name = :file_name, local_file_ok = :local_file_ok, file_size = :file_size, "
                           "key_hash = :key_hash where file_hash = :file_hash and category is :cate"));
        bindAll(query);
        query.bindValue(QStringLiteral(":cate"), text(category));
        query.exec();
        query.finish();
        return;
    }
    // "replace" resolves a clash on the unique (file_hash, category) index by replacing the old
    // row. After the existence check above, that clash is not expected here.
    QSqlQuery& query = fetcher()->prepared(
        QStringLiteral("replace into History (content, timeStamp, deviceName, file_hash, type, history_id, "
                       "file_id, file_ready, file_name, change_timestamp, local_file_ok, file_size, secert, "
                       "category, favourite, key_hash) values (:content, :timeStamp, :deviceName, :file_hash, "
                       ":type, :history_id, :file_id, :file_ready, :file_name, :change_timestamp, "
                       ":local_file_ok, :file_size, :secert, :category, :favourite, :key_hash);"));
    bindAll(query);
    query.bindValue(QStringLiteral(":change_timestamp"), change_timestamp);
    query.bindValue(QStringLiteral(":secert"), secert);
    query.bindValue(QStringLiteral(":category"), text(category));
    query.bindValue(QStringLiteral(":favourite"), favourite);
    query.exec();
    query.finish();
}

void History::save()
{
    // Repeated from saveWork so that a record without a hash does not wait on the queue at all.
    if (file_hash.isEmpty())
        return;
    fetcher()->sync([this] { saveWork(); });
}

bool History::exist() const
{
    bool found = false;
    fetcher()->sync([&] { found = existWork(); });
    return found;
}

void History::fetch()
{
    // If no row matches, *this is left as it was. Otherwise every field, including ones set by the
    // caller, is overwritten from the row.
    fetcher()->sync([this] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("select * from History where category is :category and file_hash is :file_hash;"));
        query.bindValue(QStringLiteral(":category"), text(category));
        query.bindValue(QStringLiteral(":file_hash"), text(file_hash));
        if (query.exec() && query.next())
            *this = History(query);
    });
}

void History::increase_change_count()
{
    // The record keeps the full stamp, while the row gets it truncated to whole seconds. For
    // example, 1000.7 stores the mark 1000. return_to_zero_change_count compares against that
    // truncated value.
    change_timestamp = clipUtils::currentTimestamp();
    const qint64 mark = qint64(change_timestamp);
    // Capturing by reference is sound because sync() returns only after the block has run.
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("UPDATE History SET change_timestamp = :mark where file_hash = "
                                     ":file_hash and category is :cate;"));
        query.bindValue(QStringLiteral(":mark"), mark);
        query.bindValue(QStringLiteral(":file_hash"), text(file_hash));
        query.bindValue(QStringLiteral(":cate"), text(category));
        query.exec();
    });
}

// Resets the mark only if it is still the one this record carries. Say the record pushed with
// 1000.7, so it compares 1000. If the row now holds 1005 from a later change, the row keeps 1005
// and is picked up again by getUnProcessHistory.
void History::return_to_zero_change_count()
{
    const qint64 pushed = qint64(change_timestamp);
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("select change_timestamp from history where file_hash = "
                                     ":file_hash and category is :cate;"));
        query.bindValue(QStringLiteral(":file_hash"), text(file_hash));
        query.bindValue(QStringLiteral(":cate"), text(category));
        // No row, or a failed select, leaves everything unchanged.
        if (!query.exec() || !query.next())
            return;
        if (qint64(query.value(0).toDouble()) != pushed)
            return; // changed again while the push was in flight: the newer mark stays
        query.finish();
        query.prepare(QStringLiteral("UPDATE History SET change_timestamp = 0 where file_hash = "
                                     ":file_hash and category is :cate;"));
        query.bindValue(QStringLiteral(":file_hash"), text(file_hash));
        query.bindValue(QStringLiteral(":cate"), text(category));
        query.exec();
    });
}

// A record counts as empty if any one of content, file hash or time stamp is missing.
bool History::isEmpty() const { return content.isEmpty() || file_hash.isEmpty() || timeStamp == 0; }

QString History::encryptedFileName() const { return encryptedFileName(key_hash); }

QString History::encryptedFileName(QString keyHash) const
{
    // Without a key there is no encrypted copy, so the name is empty rather than a hash of the
    // file hash alone.
    if (keyHash.isEmpty())
        return {};
    return encryptedFileName(file_hash, keyHash);
}

QString History::encryptedFileName(const QString& fileHash, const QString& keyHash)
{
    // The name is the lowercase hex MD5 of "fileHash+keyHash", always 32 characters. removeFiles
    // uses the same form to find the encrypted copy.
    const QByteArray data = (fileHash + QLatin1Char('+') + keyHash).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool History::localFileExists() const
{
    // The name check runs first, so a malformed hash never reaches the file system and reads as
    // "no local file".
    return isSafeFileName(file_hash) && QFileInfo::exists(CFileManager::filesDir() + file_hash);
}

// ---------------------------------------------------------------------------------------------
// static queries

bool History::exist(const QString& fileHash, const QString& category)
{
    // A throw-away record carries the two keys into the instance check, which does its own sync().
    History h;
    h.file_hash = fileHash;
    h.category = category;
    return h.exist();
}

bool History::exist(const QString& fileHash)
{
    bool found = false;
    fetcher()->sync([&] { found = existWork(fileHash); });
    return found;
}

// Returns a null pointer when the history category holds no rows.
std::shared_ptr<std::string> History::lastHash()
{
    std::shared_ptr<std::string> hash;
    fetcher()->sync([&] {
        // Asked by every capture: prepared once. Time stamps are whole seconds: of the items of
        // one second, the newest is the one stored last (the order the history's cap keeps).
        QSqlQuery& query
            = fetcher()->prepared(QStringLiteral("select file_hash from History where category = "
                                                 "'history' order by timeStamp desc, rowid desc limit 1;"));
        if (query.exec() && query.next())
            hash = std::make_shared<std::string>(query.value(0).toString().toStdString());
        query.finish();
    });
    return hash;
}

namespace {

// Only for use inside a block of the database queue. Read by every menu rebuild: prepared once.
QList<History> newestInCategory(const QString& category)
{
    // Must run inside a block. The statement is cached and shared, so its single positional
    // parameter is bound anew on every call.
    QList<History> rows;
    QSqlQuery& query = fetcher()->prepared(
        QStringLiteral("select * from History where category is ? order by timeStamp desc limit 30;"));
    query.bindValue(0, text(category));
    if (query.exec())
        rows = collect(query);
    query.finish();
    return rows;
}

} // namespace

QList<History> History::getAllHistoryWithCategory(const QString& category)
{
    QList<History> rows;
    fetcher()->sync([&] { rows = newestInCategory(category); });
    return rows;
}

// Both lists are read in one block. No other block of the serial queue can run between the two
// reads, so they describe the same moment.
void History::menuLists(QList<History>* history, QList<History>* favourites)
{
    fetcher()->sync([&] {
        *history = newestInCategory(kHistory);
        *favourites = newestInCategory(kFavourite);
    });
}

QList<History> History::getAllHistory() { return getAllHistoryWithCategory(kHistory); }

QList<History> History::getAllFavourite() { return getAllHistoryWithCategory(kFavourite); }

// typePattern is an SQL LIKE pattern, so "%" and "_" act as wildcards, for example "image%".
// SQLite's LIKE ignores case for ASCII letters.
QList<History> History::getAllHistoryWithCategoryAndType(const QString& category, const QString& typePattern)
{
    QList<History> rows;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("select * from History where category is :cate and type like "
                                     ":type order by timeStamp desc limit 30;"));
        query.bindValue(QStringLiteral(":cate"), text(category));
        query.bindValue(QStringLiteral(":type"), text(typePattern));
        if (query.exec())
            rows = collect(query);
    });
    return rows;
}

// Inclusive of ts, oldest first and without a row limit. Only text types in the history category
// count.
QList<History> History::getHistoriesGreatThan(qint64 ts)
{
    QList<History> rows;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("select * from history where category is 'history' and type like "
                                     "'text%' and timestamp >= :ts order by timestamp"));
        query.bindValue(QStringLiteral(":ts"), ts);
        if (query.exec())
            rows = collect(query);
    });
    return rows;
}

namespace {

// For fixed SQL without parameters: exec runs it directly, and a failure or an empty result gives
// a null pointer.
std::shared_ptr<History> singleRow(const QString& sql)
{
    std::shared_ptr<History> row;
    Singleton<DBFetcher>::shared()->sync([&] {
        QSqlQuery query = newQuery();
        if (query.exec(sql))
            row = first(query);
    });
    return row;
}

} // namespace

// A positive change_timestamp marks a row changed since its last push. Secret rows and rows above
// the size bound are never offered, and the newest candidate comes first.
std::shared_ptr<History> History::getUnProcessHistory()
{
    return singleRow(
        QStringLiteral("select * from History where change_timestamp > 0 and file_size <= 5767168 and secert = 0 "
                       "and category = 'history' order by timeStamp desc limit 1;"));
}

std::shared_ptr<History> History::getUnProcessFavourite()
{
    return singleRow(
        QStringLiteral("select * from History where change_timestamp > 0 and file_size <= 5767168 and secert = 0 "
                       "and category = 'favourite' order by timeStamp desc limit 1;"));
}

// The sum is 1 when exactly one of file_ready and local_file_ok is set, which matches either flag
// alone. Rows of both categories qualify, as long as they carry a file_id.
std::shared_ptr<History> History::getFileProcessHistory()
{
    return singleRow(QStringLiteral("select * from History where (file_ready + local_file_ok = 1) "
                                    "and file_id > 0 order by timeStamp desc limit 1;"));
}

std::shared_ptr<History> History::getHistoryWith(qint64 historyId, const QString& category)
{
    std::shared_ptr<History> row;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        // "=" never matches a NULL history_id. Local-only rows carry 0 and are found only when 0
        // is asked for.
        query.prepare(QStringLiteral("select * from History where history_id = :his_id and category is :cate"));
        query.bindValue(QStringLiteral(":his_id"), historyId);
        query.bindValue(QStringLiteral(":cate"), text(category));
        // When several rows share the id, the loop keeps the last one read. No match gives a null
        // pointer.
        if (query.exec())
            while (query.next())
                row = std::make_shared<History>(query);
    });
    return row;
}

namespace {

// Service ids arrive as text from replies and messages; only a decimal integer is an id.
bool parseHistoryId(const QString& text, qint64* id)
{
    // Accepts an optional minus sign and surrounding white space. For example " 42 " gives 42,
    // while "+5", "4e2" and "" are refused. A number too large for 64 bits fails in toLongLong and
    // is refused too.
    static const QRegularExpression decimal(QStringLiteral("^\\s*-?[0-9]+\\s*$"));
    bool ok = false;
    if (decimal.match(text).hasMatch())
        *id = text.trimmed().toLongLong(&ok);
    return ok;
}

} // namespace

std::shared_ptr<History> History::getHistoryWith(const QString& historyId, const QString& category)
{
    qint64 id = 0;
    // Text that is not an id is logged and answered with null, so no query runs for it.
    if (!parseHistoryId(historyId, &id)) {
        qWarning("history: \"%s\" is not a history id", qPrintable(historyId));
        return nullptr;
    }
    return getHistoryWith(id, category);
}

// Maps each history_id, as decimal text, to {"favourite": n}. Rows come oldest first, so when two
// rows share an id the newer one's entry replaces the older. A failed query gives an empty map.
QVariantMap History::getSyncFavourite()
{
    QVariantMap result;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        if (!query.exec(QStringLiteral("select history_id,favourite from History where category is 'favourite' and "
                                       "history_id > 0 and favourite > 0 order by timestamp")))
            return;
        while (query.next())
            result.insert(QString::number(query.value(0).toLongLong()),
                QVariantMap{{QStringLiteral("favourite"), query.value(1).toLongLong()}});
    });
    return result;
}

// ---------------------------------------------------------------------------------------------
// deletions

QList<History> History::deleteAllHistory()
{
    QList<History> removed;
    // The select and the delete share one block, so no other statement of the queue can add rows
    // between them. The returned rows are the form removeUnusedFiles takes.
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        if (query.exec(QStringLiteral("select * from history")))
            removed = collect(query);
        query.finish();
        query.exec(QStringLiteral("delete from history;"));
    });
    return removed;
}

QList<History> History::cleanAllHistory()
{
    QList<History> removed;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        // Only rows with favourite > 0 survive, in either category.
        if (query.exec(QStringLiteral("select * from history where favourite <= 0;")))
            removed = collect(query);
        query.finish();
        query.exec(QStringLiteral("delete from history where favourite <= 0;"));
    });
    return removed;
}

QList<History> History::deleteAllHistoryLessThan(qint64 ts)
{
    QList<History> removed;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        // Strictly older than ts, and favourites are kept. The same condition is repeated in the
        // delete so the list matches what goes.
        query.prepare(QStringLiteral("select * from history where favourite <= 0 and timestamp < :timestamp;"));
        query.bindValue(QStringLiteral(":timestamp"), ts);
        if (query.exec())
            removed = collect(query);
        query.finish();
        query.prepare(QStringLiteral("delete from history where favourite <= 0 and timestamp < :timestamp;"));
        query.bindValue(QStringLiteral(":timestamp"), ts);
        query.exec();
    });
    return removed;
}

QList<History> History::deleteHistoryWithId(const QString& historyId)
{
    qint64 id = 0;
    // A malformed id deletes nothing and returns an empty list.
    if (!parseHistoryId(historyId, &id)) {
        qWarning("history: refused to delete by \"%s\", which is not a history id", qPrintable(historyId));
        return {};
    }
    return deleteHistoryWithId(id);
}

QList<History> History::deleteHistoryWithId(qint64 historyId)
{
    QList<History> removed;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("select * from history where history_id = :his_id;"));
        query.bindValue(QStringLiteral(":his_id"), historyId);
        // At most one row is returned, while the delete below applies to every row carrying the id
        // in any category.
        if (query.exec() && query.next())
            removed.append(History(query));
        query.finish();
        query.prepare(QStringLiteral("delete from history where history_id = :his_id;"));
        query.bindValue(QStringLiteral(":his_id"), historyId);
        query.exec();
    });
    return removed;
}

bool History::deleteHistoryInCategory(const QString& fileHash, const QString& category)
{
    bool ok = false;
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(QStringLiteral("delete from History where file_hash is :file_hash and category is :cate;"));
        query.bindValue(QStringLiteral(":file_hash"), text(fileHash));
        query.bindValue(QStringLiteral(":cate"), text(category));
        // True when the statement ran, even if no row matched.
        ok = query.exec();
    });
    return ok;
}

namespace {

// One statement with a :file_hash parameter and optional further ones.
void execWithHash(
    const QString& sql, const QString& fileHash, const std::initializer_list<std::pair<QString, QVariant>>& more = {})
{
    // The pairs in `more` are bound after the hash. They are captured by reference, which holds
    // because sync() waits for the block.
    Singleton<DBFetcher>::shared()->sync([&] {
        QSqlQuery query = newQuery();
        query.prepare(sql);
        query.bindValue(QStringLiteral(":file_hash"), text(fileHash));
        for (const auto& [name, value] : more)
            query.bindValue(name, value);
        query.exec();
    });
}

} // namespace

void History::deleteHistoryWithFileHash(const QString& fileHash)
{
    // Removes the hash from both categories. Written with "=", a null hash matches no row.
    execWithHash(QStringLiteral("delete from history where file_hash = :file_hash;"), fileHash);
}

// ---------------------------------------------------------------------------------------------
// bulk updates

void History::unlockSecert(const QString& fileHash)
{
    // "is" lets a null hash match rows whose hash is NULL.
    execWithHash(QStringLiteral("UPDATE History SET secert = 0 where file_hash is :file_hash;"), fileHash);
}

void History::setLocalFileOkWithHash(const QString& fileHash, bool ok)
{
    execWithHash(QStringLiteral("update History set local_file_ok = :ok where file_hash = :file_hash;"), fileHash,
        {{QStringLiteral(":ok"), ok}});
}

void History::setRemoteFileReady(bool ready, const QString& fileHash, const QString& keyHash)
{
    // The key goes through keyHashValue, so an empty key clears key_hash to NULL instead of
    // storing ''.
    execWithHash(QStringLiteral("update History set file_ready = :ready, key_hash = :keyhash where "
                                "file_hash = :file_hash;"),
        fileHash, {{QStringLiteral(":ready"), ready}, {QStringLiteral(":keyhash"), keyHashValue(keyHash)}});
}

void History::setAllFavourite(qint64 favourite, const QString& fileHash)
{
    // Applies to every row of the hash in both categories, as does setFavouriteWithFileHash, which
    // compares with "is" instead of "=".
    execWithHash(QStringLiteral("update History set favourite = :favourite where file_hash = :file_hash;"), fileHash,
        {{QStringLiteral(":favourite"), favourite}});
}

void History::setFavouriteWithFileHash(qint64 favourite, const QString& fileHash)
{
    execWithHash(QStringLiteral("update History set favourite = :fav where file_hash is :file_hash;"), fileHash,
        {{QStringLiteral(":fav"), favourite}});
}

void History::updateTimestamp(qint64 ts, const QString& fileHash)
{
    // ts is stored as given, whole seconds, in every row of the hash.
    execWithHash(QStringLiteral("update History set timestamp = :timestamp where file_hash is :file_hash;"), fileHash,
        {{QStringLiteral(":timestamp"), ts}});
}

void History::setLocalHistoryOnly(const QString& fileHash)
{
    // Forgets the service's copy (id, readiness and key) but keeps file_id and local_file_ok.
    execWithHash(QStringLiteral("UPDATE History SET history_id = 0, file_ready = 0, key_hash = null "
                                "where file_hash is :file_hash;"),
        fileHash);
}

void History::setLocalOnlyWithoutKeyHash(const QString& keyHash)
{
    fetcher()->sync([&] {
        QSqlQuery query = newQuery();
        // "key_hash not NULL" is SQLite's postfix NOT NULL test. Every keyed row whose key differs
        // is reset. With an empty or null keyHash that is every keyed row, because no stored key
        // is empty.
        query.prepare(QStringLiteral("update History set history_id = 0, file_ready = 0, file_id = 0, "
                                     "key_hash = NULL where key_hash not NULL and key_hash is not :key_hash;"));
        query.bindValue(QStringLiteral(":key_hash"), text(keyHash));
        query.exec();
        query.finish();
        // Runs after the reset and on its own. It deletes every row lacking a local file, whether
        // or not the reset touched it.
        query.exec(QStringLiteral("delete from History where local_file_ok = 0;"));
    });
}

void History::removeInvalidDatas()
{
    fetcher()->sync([] {
        QSqlQuery query = newQuery();
        // A row with neither a remote copy nor a local file has no content to offer.
        query.exec(QStringLiteral("delete from history where file_ready = 0 and local_file_ok = 0;"));
    });
}

// ---------------------------------------------------------------------------------------------
// content files of removed rows

void History::removeUnusedFiles(const QList<History>& removed)
{
    // A hash and key pair is handled once however many removed rows share it. The key is part of
    // the pair because each key has its own encrypted copy.
    QSet<QString> done;
    for (const History& row : removed) {
        const QString key = row.file_hash + QLatin1Char('+') + row.key_hash;
        if (done.contains(key))
            continue;
        done.insert(key);
        // exist() looks across both categories in its own sync() call. The files go only when no
        // remaining row carries the hash.
        if (!exist(row.file_hash))
            removeFiles(row.file_hash, row.key_hash);
    }
}

void History::removeFiles(const QString& fileHash, const QString& keyHash)
{
    // The hash becomes part of a path in three folders, so a name that could leave them is refused
    // before any removal.
    if (!isSafeFileName(fileHash)) {
        qWarning("history: refused to remove the files of \"%s\", which is not a file hash", qPrintable(fileHash));
        return;
    }
    QFile::remove(CFileManager::filesDir() + fileHash);
    QFile::remove(CFileManager::zipDir() + fileHash);
    // Only a keyed row has an encrypted copy, named by encryptedFileName.
    if (!keyHash.isEmpty())
        QFile::remove(CFileManager::encryptDir() + encryptedFileName(fileHash, keyHash));
}
