// Prints what the history store costs: the capture's store step for one new text item (one
// transaction on WAL, statements prepared once) beside the way it was done before (each statement
// its own round trip, autocommit, prepared anew, rollback journal with full sync) on a database
// of its own, and beside a bare `replace into`; then the start-up procedure (clean-up, VACUUM,
// layout check) against the size of the database.
//
//   bench_store [iterations]      (default 2000)
//
// Runs in a private temporary HOME, so the user's own data is never touched.
#include "app/singleton.h"
#include "bench/support/benchsupport.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QSqlQuery>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds from `a` to `b`, as a fraction.
double micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

using benchsupport::median;
using benchsupport::percentile;

QString md5(const QString& s)
{
    return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Builds item number `n`: its text is unique per `n` and its file_hash is the MD5 of that text, so
// different `n` give different hashes.
History textItem(int n, qint64 ts)
{
    History h;
    h.content = QStringLiteral("copied text number %1 with a preview of some length").arg(n);
    h.file_hash = md5(h.content);
    h.timeStamp = double(ts);
    h.deviceName = QStringLiteral("bench-pc");
    h.type = QStringLiteral("text_txt+enc");
    h.file_size = h.content.size();
    return h;
}

// The capture's store step as it is: one round trip, one transaction.
void storeCaptured(const History& h, qint64 now) { (void)History::storeCaptured(h, now); }

// The same work as it was done before, for the baseline: lastHash, exist, fetch, updateTimestamp,
// save (exist + write), mark, trim (count, select, delete) — each a round trip of its own with a
// statement prepared anew, in autocommit on a rollback journal with full sync.
void storeCapturedBefore(DBFetcher* f, History h, qint64 now)
{
    // Prepares `sql` anew on each call and runs it on the fetcher's thread through `sync`; returns
    // whether the first column of the first row is above 0, which makes count queries usable as
    // conditions.
    const auto run = [&](const QString& sql, const QVariantMap& binds) {
        bool found = false;
        f->sync([&] {
            QSqlQuery q(f->database());
            q.prepare(sql);
            for (auto it = binds.begin(); it != binds.end(); ++it)
                q.bindValue(it.key(), it.value());
            found = q.exec() && q.next() && q.value(0).toLongLong() > 0;
        });
        return found;
    };
    const QVariantMap key{{":h", h.file_hash}, {":c", h.category}};
    // The result of this query is not used; it is there only for its cost.
    run("select file_hash from History where category = 'history' order by timeStamp desc limit 1", {});
    // The row is fetched only when the count found one.
    if (run("select count(*) from History where category is :c and file_hash is :h", key))
        run("select * from History where category is :c and file_hash is :h", key);
    run("update History set timestamp = :t where file_hash is :h", {{":t", now}, {":h", h.file_hash}});
    run("select count(*) from History where category is :c and file_hash is :h", key);
    run("replace into History (content, timeStamp, deviceName, file_hash, type, local_file_ok, file_size, category) "
        "values (:content, :t, :d, :h, :type, 1, :s, :c)",
        {{":content", h.content}, {":t", now}, {":d", h.deviceName}, {":h", h.file_hash}, {":type", h.type},
            {":s", h.file_size}, {":c", h.category}});
    run("update History set change_timestamp = :t where file_hash = :h and category is :c",
        {{":t", now}, {":h", h.file_hash}, {":c", h.category}});
    // The comparison yields 1 or 0, so the trim runs only when the 'history' category holds more
    // than 60 rows.
    if (run("select count(history_id) > 60 from History where category is 'history'", {})) {
        // Selects the rows older than the oldest of the 60 newest, first reading them and then
        // deleting them.
        const QString cond = " where timestamp < (select min(timestamp) from (select timestamp from history where "
                             "category is 'history' order by timestamp desc limit 60)) and category is 'history'";
        run("select * from History" + cond, {});
        run("delete from History" + cond, {});
    }
}

// One `replace into` of all the item's columns on the shared store's connection, prepared on each
// call, with no read or trim around it.
void bareReplace(DBFetcher* f, const History& h)
{
    f->sync([&] {
        QSqlQuery q(f->database());
        q.prepare(
            QStringLiteral("replace into History (content, timeStamp, deviceName, file_hash, type, history_id, "
                           "file_id, file_ready, file_name, change_timestamp, local_file_ok, file_size, secert, "
                           "category, favourite, key_hash) values (:content, :timeStamp, :deviceName, :file_hash, "
                           ":type, :history_id, :file_id, :file_ready, :file_name, :change_timestamp, "
                           ":local_file_ok, :file_size, :secert, :category, :favourite, :key_hash);"));
        q.bindValue(QStringLiteral(":content"), h.content);
        q.bindValue(QStringLiteral(":timeStamp"), h.timeStamp);
        q.bindValue(QStringLiteral(":deviceName"), h.deviceName);
        q.bindValue(QStringLiteral(":file_hash"), h.file_hash);
        q.bindValue(QStringLiteral(":type"), h.type);
        q.bindValue(QStringLiteral(":history_id"), h.history_id);
        q.bindValue(QStringLiteral(":file_id"), h.file_id);
        q.bindValue(QStringLiteral(":file_ready"), h.file_ready);
        q.bindValue(QStringLiteral(":file_name"), h.file_name);
        q.bindValue(QStringLiteral(":change_timestamp"), h.change_timestamp);
        q.bindValue(QStringLiteral(":local_file_ok"), h.local_file_ok);
        q.bindValue(QStringLiteral(":file_size"), h.file_size);
        q.bindValue(QStringLiteral(":secert"), h.secert);
        q.bindValue(QStringLiteral(":category"), h.category);
        q.bindValue(QStringLiteral(":favourite"), h.favourite);
        q.bindValue(QStringLiteral(":key_hash"), h.key_hash);
        q.exec();
    });
}

void captureBench(int iterations)
{
    DBFetcher* f = Singleton<DBFetcher>::shared();
    // The baseline runs on its own database file, so its journal and sync settings never touch the
    // shared store.
    DBFetcher before(CFileManager::rootDir() + QStringLiteral("/before.db"), QStringLiteral("before"));
    before.sync([&] {
        QSqlQuery q(before.database());
        q.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
        q.finish();
        q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    });
    qint64 ts = 1700000000;
    int n = 0;
    // Both stores get 60 items first, so every measured step runs at the 60-row limit, where
    // trimming happens.
    for (; n < 60; ++n) {
        storeCaptured(textItem(n, ts), ts);
        storeCapturedBefore(&before, textItem(n, ts), ts);
        ++ts;
    }

    std::vector<double> capture, bare, old;
    // Interleaved so that both see the same machine load.
    for (int i = 0; i < iterations; ++i) {
        const History item = textItem(n++, ts);
        auto t0 = Clock::now();
        // Each measured item is new, with a timestamp one above the last, so it becomes the newest
        // row.
        storeCaptured(item, ts++);
        auto t1 = Clock::now();
        capture.push_back(micros(t0, t1));

        const History other = textItem(1000000 + i, 0); // oldest: leaves the 60 newest alone
        t0 = Clock::now();
        bareReplace(f, other);
        t1 = Clock::now();
        bare.push_back(micros(t0, t1));

        // With the default 2000 iterations this gives 200 baseline samples; the baseline stores
        // the same item with the timestamp just used for it.
        if (i % 10 == 0) { // the baseline is slow (a flush per statement): a sample is enough
            t0 = Clock::now();
            storeCapturedBefore(&before, item, ts - 1);
            t1 = Clock::now();
            old.push_back(micros(t0, t1));
        }
    }
    // Medians of the three series; the ratios below print 0 when the divisor is 0.
    const double c = median(capture), b = median(bare), o = median(old);
    std::printf("capture's store step, one new text item at 60 rows (%d items), median:\n", iterations);
    std::printf("  now: one transaction, WAL, synchronous=NORMAL, prepared once  %9.1f us  (p90 %.1f us)\n", c,
        percentile(capture, 0.9));
    std::printf(
        "  before: 8-9 round trips, autocommit, rollback journal, FULL   %9.1f us  (%zu samples)\n", o, old.size());
    std::printf("  bare replace into, same columns and connection                  %9.1f us\n", b);
    std::printf("  now / before: %.3f; now / bare: %.1fx\n", o > 0 ? c / o : 0.0, b > 0 ? c / b : 0.0);
}

void initBench()
{
    const QString dir = CFileManager::rootDir() + QStringLiteral("/initbench");
    QDir().mkpath(dir);
    int conn = 0;
    for (int rows : {60, 1000, 10000}) {
        const QString path = dir + QStringLiteral("/db%1.db").arg(rows);
        {
            // The fill connection lives in this block, so it is closed before the start-up
            // procedure is timed.
            DBFetcher f(path, QStringLiteral("fill%1").arg(rows));
            f.sync([&] {
                QSqlDatabase db = f.database();
                // All rows go in one transaction, so even 10000 rows fill quickly.
                db.transaction();
                QSqlQuery q(db);
                q.prepare(QStringLiteral("insert into History (content, timeStamp, deviceName, file_hash, "
                                         "type, file_size) values (?, ?, 'bench-pc', ?, 'text_txt+enc', ?)"));
                for (int i = 0; i < rows; ++i) {
                    const History h = textItem(i, 1700000000 + i);
                    q.addBindValue(h.content);
                    q.addBindValue(h.timeStamp);
                    q.addBindValue(h.file_hash);
                    q.addBindValue(h.file_size);
                    q.exec();
                }
                db.commit();
            });
        }
        std::vector<double> open, vacuum;
        for (int r = 0; r < 7; ++r) {
            const auto t0 = Clock::now();
            // Each try opens a connection under a new name; the constructor's time is what the
            // line below reports in milliseconds.
            DBFetcher f(path, QStringLiteral("init%1").arg(++conn));
            const auto t1 = Clock::now();
            open.push_back(micros(t0, t1) / 1000.0);
            f.sync([&] {
                QSqlQuery q(f.database());
                const auto v0 = Clock::now();
                q.exec(QStringLiteral("VACUUM"));
                // VACUUM is timed on its own inside the same connection and reported beside the
                // median start-up time.
                vacuum.push_back(micros(v0, Clock::now()) / 1000.0);
            });
        }
        // Seven tries per size; the medians, with the file size in bytes, are printed for 60, 1000
        // and 10000 rows.
        std::printf("init() at %5d rows (%7lld bytes): median %.2f ms, of which VACUUM alone %.2f ms\n", rows,
            static_cast<long long>(QFileInfo(path).size()), median(open), median(vacuum));
    }
}

// The start-up procedure's "table ok" would flood the figures.
void quietDebug(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    // Only debug messages are dropped; warnings and worse still reach standard error.
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(quietDebug);
    // The temporary home is set up before the application object and stays for all of `main`.
    const benchsupport::ThrowAwayHome home;
    QCoreApplication app(argc, argv);
    // Iteration count from the first argument, 2000 when none is given.
    const int iterations = benchsupport::countArgument(argc, argv, 1, 2000);
    captureBench(iterations);
    initBench();
    return 0;
}
