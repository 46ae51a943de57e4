/*
 * Runs the sync side's counts, its pick of the next file to transfer, its secret check and its
 * update that forgets the service's copy, all as SQL on the History table. Each of these queries
 * runs inside one sync block of the shared DBFetcher, against that fetcher's database. The count
 * helper and the two shared conditions make a count and the row picked for transfer test the same
 * rows. The removals hand the deletion to History or historyremoval and then drop files that no
 * remaining row uses.
 */
#include "store/syncqueries.h"

#include "app/singleton.h"
#include "config/cliputils.h"
#include "store/dbfetcher.h"
#include "store/historyremoval.h"

#include <QSqlQuery>

namespace syncstore {

namespace {

// All queries here use the same shared DBFetcher instance and its database.
DBFetcher* fetcher() { return Singleton<DBFetcher>::shared(); }

// Runs a single-value statement on the fetcher's queue and returns its first column as an int; a
// failed statement or an empty result gives 0, so a failed count reads as nothing pending.
int count(const QString& statement)
{
    int n = 0;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        if (query.exec(statement) && query.next())
            n = query.value(0).toInt();
    });
    return n;
}

// Rows the push still has to send: change_timestamp set, size within the limit (written here as a
// literal), secert 0 and category 'history'.
const QString kPushCondition
    = QStringLiteral("change_timestamp > 0 and file_size <= 5767168 and secert = 0 and category = 'history'");
// file_ready + local_file_ok = 1 keeps rows where exactly one of the two flags is set, when each
// is 0 or 1: ready 1 and local 0 passes, ready 0 and local 1 passes, and both 0 or both 1 do not.
const QString kFileCondition = QStringLiteral("(file_ready + local_file_ok = 1) and file_id > 0 and secert = 0 "
                                              "and file_size <= 5767168");

} // namespace

int pendingPushCount() { return count(QStringLiteral("select count(*) from History where ") + kPushCondition); }

int pendingFileCount() { return count(QStringLiteral("select count(*) from History where ") + kFileCondition); }

std::shared_ptr<History> nextFileTransfer(const QStringList& skip)
{
    // One '?' per skipped hash, so two hashes give ' and file_hash not in (?,?)'; an empty skip
    // adds no clause at all.
    QString exclude;
    if (!skip.isEmpty()) {
        QStringList marks;
        marks.fill(QStringLiteral("?"), skip.size());
        exclude = QStringLiteral(" and file_hash not in (") + marks.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    std::shared_ptr<History> row;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        // Ordering by timeStamp descending with limit 1 returns only the newest candidate; the
        // result stays null when nothing matches or the query fails.
        query.prepare(QStringLiteral("select * from History where ") + kFileCondition + exclude
            + QStringLiteral(" order by timeStamp desc limit 1;"));
        // Positional values are bound in placeholder order, so each hash fills its own '?'.
        for (const QString& hash : skip)
            query.addBindValue(hash);
        if (query.exec() && query.next())
            row = std::make_shared<History>(query);
    });
    return row;
}

bool isSecret(const QString& fileHash)
{
    bool secret = false;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        // 'is' instead of '=' also matches when both the column and the bound value are NULL.
        query.prepare(QStringLiteral("select count(*) from History where file_hash is :hash and secert != 0"));
        query.bindValue(QStringLiteral(":hash"), fileHash);
        secret = query.exec() && query.next() && query.value(0).toInt() > 0;
    });
    return secret;
}

void makeLocalOnly(const QString& fileHash, bool repost)
{
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        // Clears the service ids on every row with this hash, in every category.
        query.prepare(QStringLiteral("update History set history_id = 0, file_id = 0, file_ready = 0, key_hash = NULL "
                                     "where file_hash is :hash;"));
        query.bindValue(QStringLiteral(":hash"), fileHash);
        query.exec();
        // Without repost the rows stay unmarked, so this function does not put them back under the
        // push condition.
        if (!repost)
            return;
        QSqlQuery mark(fetcher()->database());
        // Stamping change_timestamp with now on the 'history' rows whose local file exists lets
        // them match kPushCondition again.
        mark.prepare(QStringLiteral("update History set change_timestamp = :now where file_hash is :hash "
                                    "and category = 'history' and local_file_ok != 0;"));
        mark.bindValue(QStringLiteral(":now"), double(clipUtils::currentTimestamp()));
        mark.bindValue(QStringLiteral(":hash"), fileHash);
        mark.exec();
    });
}

void inTransaction(const std::function<void()>& work)
{
    fetcher()->sync([&] {
        QSqlDatabase db = fetcher()->database();
        // If no transaction starts, work still runs, but nothing is committed or rolled back here.
        const bool started = db.transaction();
        work();
        // Only the commit result is checked; a failure inside work that still lets the commit
        // succeed is not seen here.
        if (started && !db.commit()) {
            qWarning("history: a transaction could not be committed; rolled back");
            db.rollback();
        }
    });
}

QList<History> removeHistoryWithId(const QString& historyId)
{
    // The rows are deleted first, so removeUnusedFiles judges which files are still used against
    // the remaining rows; the deleted rows go back to the caller.
    const QList<History> removed = History::deleteHistoryWithId(historyId);
    History::removeUnusedFiles(removed);
    return removed;
}

QList<History> removeHistoryBefore(qint64 timestamp)
{
    const QList<History> removed = History::deleteAllHistoryLessThan(timestamp);
    History::removeUnusedFiles(removed);
    return removed;
}

void removeHistoryWithFiles(const QString& fileHash, const QString& keyHash)
{
    historyremoval::removeWithFiles(fileHash, keyHash);
}

} // namespace syncstore
