// The capture's store step and the category cap: the statements a capture runs, prepared once
// and executed inside one transaction, so that a copy costs one commit (no flush in WAL mode)
// and a killed process leaves either the whole item or none of it.
#include "store/history.h"

#include "app/singleton.h"
#include "store/dbfetcher.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Every operation in this file reaches the database through this one shared DBFetcher.
DBFetcher* fetcher() { return Singleton<DBFetcher>::shared(); }

// A null QString becomes a typed null QVariant, which binds as SQL NULL. The statements compare
// with "is", so a null category or hash matches rows whose column is NULL, where "=" would match
// none.
QVariant text(const QString& s) { return s.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s); }

// The rows of `category` beyond its `limit` newest. Ties in timeStamp (whole seconds) are broken
// by insertion order, so exactly `limit` rows stay.
const QString kBeyondLimit
    = QStringLiteral(" where category is :cate and rowid not in (select rowid from History where category is :cate "
                     "order by timeStamp desc, rowid desc limit :keep)");

// Must run inside a sync block. It counts first and runs the select and delete only when the
// category holds more than limit rows, so a normal capture costs one count. Example: with 63 rows
// and limit 60, the subquery keeps the 60 newest rowids, the select reads the other 3 and the
// delete removes those same 3.
QList<History> trimWork(const QString& category, int limit)
{
    QList<History> removed;
    QSqlQuery& count = fetcher()->prepared(QStringLiteral("select count(*) from History where category is :cate"));
    count.bindValue(QStringLiteral(":cate"), text(category));
    // A failed count reads as not over, so nothing is trimmed.
    const bool over = count.exec() && count.next() && count.value(0).toLongLong() > limit;
    count.finish();
    if (!over)
        return removed;
    QSqlQuery& select = fetcher()->prepared(QStringLiteral("select * from History") + kBeyondLimit);
    select.bindValue(QStringLiteral(":cate"), text(category));
    select.bindValue(QStringLiteral(":keep"), limit);
    // The rows are read before the delete so the caller still gets their hashes and key hashes to
    // decide on their files.
    if (select.exec())
        while (select.next())
            removed.append(History(select));
    select.finish();
    QSqlQuery& remove = fetcher()->prepared(QStringLiteral("delete from History") + kBeyondLimit);
    remove.bindValue(QStringLiteral(":cate"), text(category));
    remove.bindValue(QStringLiteral(":keep"), limit);
    remove.exec();
    remove.finish();
    return removed;
}

// The statement text and error are logged on failure. The statement is finished either way, so the
// reused query holds no open result.
bool exec(QSqlQuery& query)
{
    const bool ok = query.exec();
    if (!ok)
        qWarning("history: \"%s\" failed: %s", qPrintable(query.lastQuery()), qPrintable(query.lastError().text()));
    query.finish();
    return ok;
}

} // namespace

QList<History> History::cleanupHistory(const QString& category)
{
    QList<History> removed;
    // The count, select and delete share one sync block, so no other caller's statements run
    // between them.
    fetcher()->sync([&] { removed = trimWork(category, kCategoryLimit); });
    return removed;
}

CaptureStoreResult History::storeCaptured(History record, qint64 now)
{
    CaptureStoreResult result;
    // Without a hash the item has no row key, so nothing is stored and stored stays false.
    if (record.file_hash.isEmpty())
        return result;
    fetcher()->sync([&] {
        QSqlDatabase db = fetcher()->database();
        if (!db.transaction()) {
            qWarning("history: cannot begin the capture's transaction: %s", qPrintable(db.lastError().text()));
            // A failed begin leaves stored false and runs no statement.
            return;
        }
        bool ok = true;
        // The record is replaced by the stored row. Any caller-supplied value other than the time,
        // local_file_ok and the mark set below is dropped.
        if (record.existWork()) {
            // A copy of a known item keeps its stored state and only moves to the top.
            QSqlQuery& fetch = fetcher()->prepared(
                QStringLiteral("select * from History where category is :category and file_hash is :file_hash;"));
            fetch.bindValue(QStringLiteral(":category"), text(record.category));
            fetch.bindValue(QStringLiteral(":file_hash"), text(record.file_hash));
            if (fetch.exec() && fetch.next())
                record = History(fetch);
            fetch.finish();
        }
        record.timeStamp = double(now);
        // Every row of this hash in every category moves to now, so a favourite copy rises with
        // the history row.
        QSqlQuery& touch = fetcher()->prepared(
            QStringLiteral("update History set timestamp = :timestamp where file_hash is :file_hash;"));
        touch.bindValue(QStringLiteral(":timestamp"), now);
        touch.bindValue(QStringLiteral(":file_hash"), text(record.file_hash));
        ok = exec(touch) && ok;
        record.local_file_ok = true;
        // saveWork keeps the stored change_timestamp on an update, which is why the mark is
        // written by its own statement below.
        record.saveWork();
        record.change_timestamp = double(now);
        QSqlQuery& mark = fetcher()->prepared(QStringLiteral(
            "UPDATE History SET change_timestamp = :mark where file_hash = :file_hash and category is :cate;"));
        mark.bindValue(QStringLiteral(":mark"), now);
        mark.bindValue(QStringLiteral(":file_hash"), text(record.file_hash));
        mark.bindValue(QStringLiteral(":cate"), text(record.category));
        // exec is called before the && test, so every statement runs and logs even after an
        // earlier failure.
        ok = exec(mark) && ok;
        // The trim shares the transaction, so a rollback also restores the trimmed rows.
        QList<History> removed = trimWork(record.category, kCategoryLimit);
        // A failed touch, mark or commit rolls back everything since transaction() and leaves
        // stored false with an empty unused list.
        if (!ok || !db.commit()) {
            qWarning("history: the capture of %s was not stored: %s", qPrintable(record.file_hash),
                qPrintable(db.lastError().text()));
            db.rollback();
            return;
        }
        result.stored = true;
        result.item = record;
        // Files go only with the last row that names them.
        for (const History& row : removed)
            if (!existWork(row.file_hash))
                result.unused.append(row);
    });
    return result;
}

QList<History> History::allInCategoryOldestFirst(const QString& category)
{
    QList<History> rows;
    fetcher()->sync([&] {
        QSqlQuery& query = fetcher()->prepared(
            QStringLiteral("select * from History where category is :cate order by timeStamp, rowid"));
        query.bindValue(QStringLiteral(":cate"), text(category));
        if (query.exec())
            while (query.next())
                rows.append(History(query));
        query.finish();
    });
    return rows;
}

QList<QPair<QString, QString>> History::fileKeys()
{
    QList<QPair<QString, QString>> keys;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        if (query.exec(QStringLiteral("select distinct file_hash, key_hash from History")))
            while (query.next())
                keys.append({query.value(0).toString(), query.value(1).toString()});
    });
    return keys;
}
