/*
 * Answers read-only questions about stored history. Each function opens its own sync block, builds
 * a fresh query on the fetcher's database and binds every outside value. The three counts share
 * countWhere, which binds a map of placeholder names to values. hashesWithPrefix validates its
 * prefix with isIdPrefix before any database access.
 */
#include "store/historyqueries.h"

#include "app/singleton.h"
#include "store/dbfetcher.h"

#include <QRegularExpression>
#include <QSqlQuery>

namespace historyqueries {

namespace {

DBFetcher* fetcher() { return Singleton<DBFetcher>::shared(); }

// A failed prepare or exec, or a missing row, leaves the count at 0.
int countWhere(const QString& statement, const QVariantMap& values)
{
    int count = 0;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        query.prepare(statement);
        for (auto it = values.begin(); it != values.end(); ++it)
            query.bindValue(it.key(), it.value());
        if (query.exec() && query.next())
            count = query.value(0).toInt();
    });
    return count;
}

} // namespace

int countInCategory(const QString& category)
{
    return countWhere(
        QStringLiteral("select count(*) from History where category is :cate"), {{QStringLiteral(":cate"), category}});
}

int countPendingPush()
{
    return countWhere(QStringLiteral("select count(*) from History where change_timestamp > 0 and file_size <= "
                                     "5767168 and secert = 0"),
        {});
}

int countPendingFiles()
{
    return countWhere(
        QStringLiteral("select count(*) from History where (file_ready + local_file_ok = 1) and file_id > 0"), {});
}

QList<History> newestInCategory(const QString& category, int limit)
{
    QList<History> rows;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        query.prepare(
            QStringLiteral("select * from History where category is :cate order by timeStamp desc limit :limit"));
        query.bindValue(QStringLiteral(":cate"), category);
        // A negative limit is clamped to 0 and returns no rows. SQLite would treat a negative
        // LIMIT as no limit.
        query.bindValue(QStringLiteral(":limit"), qMax(0, limit));
        if (query.exec())
            while (query.next())
                rows.append(History(query));
    });
    return rows;
}

bool isIdPrefix(const QString& id)
{
    // The anchors make the whole string match. The static pattern is compiled once.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{4,32}$"));
    return pattern.match(id).hasMatch();
}

QStringList hashesWithPrefix(const QString& prefix, int limit)
{
    QStringList hashes;
    if (!isIdPrefix(prefix))
        return hashes;
    fetcher()->sync([&] {
        QSqlQuery query(fetcher()->database());
        query.prepare(QStringLiteral(
            "select distinct file_hash from History where substr(file_hash, 1, :len) = :prefix limit :limit"));
        // Plain comparison of the first len characters: "ab12" is compared with substr(file_hash,
        // 1, 4), with no wildcards.
        query.bindValue(QStringLiteral(":len"), int(prefix.size()));
        query.bindValue(QStringLiteral(":prefix"), prefix);
        query.bindValue(QStringLiteral(":limit"), qMax(0, limit));
        if (query.exec())
            while (query.next())
                hashes.append(query.value(0).toString());
    });
    return hashes;
}

} // namespace historyqueries
