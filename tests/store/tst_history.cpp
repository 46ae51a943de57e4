// History: the record's forms, every query and update on the shared database, the change mark,
// the 60-row cap, parameter binding of outside values, removal of content files and statements
// from several threads at once.
// (One program on purpose, longer than usual: every case runs on the same database fixture.)
#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/support/testhome.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QSqlQuery>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Hex MD5 of the UTF-8 bytes; hex output is plain ASCII, so reading it as Latin-1 loses nothing.
// Tests use it both as a file hash and to predict encrypted file names.
QString md5(const QString& s)
{
    return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Builds a text record keyed by the MD5 of its content, so each distinct text gets its own row and
// equal texts share one. file_size is the UTF-8 byte count, e.g. "hello" gives 5.
History item(const QString& content, double ts, const QString& category = "history")
{
    History h;
    h.content = content;
    h.file_hash = md5(content);
    h.timeStamp = ts;
    h.deviceName = "pc";
    h.type = "text_txt+enc";
    h.category = category;
    h.file_size = content.toUtf8().size();
    return h;
}

// Runs raw SQL inside DBFetcher::sync so it uses the fetcher's own connection on its own thread,
// the same path threadsNeverOverlap checks. The result is the first column of each row.
QVariantList column(const QString& sql)
{
    QVariantList values;
    DBFetcher* f = Singleton<DBFetcher>::shared();
    f->sync([&] {
        QSqlQuery q(f->database());
        // A failed statement adds a marker string instead of leaving the list empty, so a
        // comparison against an expected list fails visibly rather than matching an empty result.
        if (!q.exec(sql))
            values << QVariant(QStringLiteral("<failed: %1>").arg(sql));
        while (q.next())
            values << q.value(0);
    });
    return values;
}

qint64 count(const QString& where = "1")
{
    // The clause is pasted in as text; only fixed strings written in this file are passed. The
    // default "1" counts every row.
    return column("select count(*) from History where " + where).value(0).toLongLong();
}

QStringList contents(const QList<History>& rows)
{
    QStringList out;
    for (const History& h : rows)
        out << h.content;
    return out;
}

void touch(const QString& path)
{
    QFile f(path);
    // QVERIFY in a void helper only returns from the helper, but it still marks the running test
    // as failed.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// Keeps the handler that was active before ours, so every message is still printed as usual.
QtMessageHandler previousHandler = nullptr;
// Guards warnings, because messages can come from the database thread and from the worker threads
// in threadsNeverOverlap.
std::mutex messagesMutex;
QStringList warnings;
void recordMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& text)
{
    // Only warnings and critical messages are collected; debug and info output is ignored.
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        std::lock_guard lock(messagesMutex);
        warnings << text;
    }
    previousHandler(type, ctx, text);
}
QStringList takeWarnings()
{
    std::lock_guard lock(messagesMutex);
    // Swaps the list out for an empty one, so each call returns only what was logged since the
    // previous call.
    return std::exchange(warnings, {});
}

} // namespace

class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Clears the test home before the DBFetcher singleton is first used, so the database file
        // is created fresh.
        testsupport::wipeHome();
        // The handler is installed before the first access to the singleton.
        previousHandler = qInstallMessageHandler(recordMessage);
        QVERIFY(Singleton<DBFetcher>::shared()->isOpen());
        QVERIFY(QFile::exists(CFileManager::rootDir() + "/clipboard.db"));
        QCOMPARE(Singleton<DBFetcher>::shared()->filePath(), CFileManager::rootDir() + "/clipboard.db");
    }

    // Every test starts from an empty table. Warnings left by that cleanup or by the previous test
    // are dropped, so cleanup() judges only the test body.
    void init()
    {
        History::deleteAllHistory();
        takeWarnings();
    }

    void cleanup()
    {
        // No statement may complain (wrong thread, bad SQL) behind the test's back.
        const QStringList w = takeWarnings();
        // Any collected text that mentions QSql or database fails the test. Tests that
        // deliberately provoke a warning call takeWarnings() before cleanup runs.
        for (const QString& text : w)
            QVERIFY2(!text.contains("QSql") && !text.contains("database"), qPrintable(text));
    }

    // ---------------------------------------------------------------- record forms

    void rowAndMapForms()
    {
        History h = item("hello", 1700000000.5);
        h.history_id = 9007199254740993LL; // beyond a double's exact range
        h.file_id = 42;
        h.file_ready = true;
        h.file_name = "a.txt";
        h.change_timestamp = 1700000001;
        h.local_file_ok = true;
        h.file_size = 5767168;
        h.secert = true;
        h.favourite = 1700000002;
        h.key_hash = "k1";
        // Stores the row; fetch() below finds it again by file_hash, and category stays "history".
        h.save();

        History back;
        back.file_hash = h.file_hash;
        back.fetch();
        // Every field must survive the round trip through the table, including the change mark and
        // the flags.
        QCOMPARE(back, h);
        QCOMPARE(back.history_id, 9007199254740993LL);

        // Tray-menu map form: everything but the change mark.
        const QVariantMap m = h.toMap();
        // QVariantMap keeps its keys sorted, so the list is in alphabetical order;
        // change_timestamp is the one field left out.
        QCOMPARE(QStringList(m.keys()),
            (QStringList{"category", "content", "device_name", "favourite", "file_hash", "file_id", "file_name",
                "file_ready", "file_size", "history_id", "key_hash", "local_file_ok", "secert", "timestamp", "type"}));
        QCOMPARE(m["timestamp"].typeId(), QMetaType::Double);
        QCOMPARE(m["history_id"].typeId(), QMetaType::LongLong);
        QCOMPARE(m["file_ready"].typeId(), QMetaType::Bool);
        // Because the map carries no change mark, the rebuilt record is compared against a copy
        // with change_timestamp zeroed.
        History fromMap = History::fromMap(m);
        History expected = h;
        expected.change_timestamp = 0;
        QCOMPARE(fromMap, expected);

        // Push body.
        QCOMPARE(QStringList(h.toServerMap().keys()),
            (QStringList{"content", "device_name", "favourite", "file_hash", "file_name", "file_size", "key_hash",
                "timestamp", "type"}));

        // Service item: only its keys are read, the rest keep their defaults.
        const History s(QVariantMap{{"content", "c"}, {"timestamp", 12.5}, {"device_name", "dev"}, {"type", "text_txt"},
            {"history_id", "77"}, {"file_id", 3}, {"file_ready", true}, {"file_size", 9.0}, {"file_hash", "fh"},
            {"file_name", "n"}, {"favourite", 5}, {"key_hash", "kh"}, {"secert", true}, {"local_file_ok", true},
            {"category", "favourite"}, {"change_timestamp", 99}});
        // Values are converted by type: "77" becomes the number 77, and 9.0 is read as a size. The
        // secert, local_file_ok, category and change_timestamp entries are ignored.
        QCOMPARE(s.timeStamp, 12.5);
        QCOMPARE(s.deviceName, QString("dev"));
        QCOMPARE(s.history_id, 77);
        QCOMPARE(s.file_id, 3);
        QVERIFY(s.file_ready);
        QCOMPARE(s.favourite, 5);
        QCOMPARE(s.key_hash, QString("kh"));
        QVERIFY(!s.secert && !s.local_file_ok && s.change_timestamp == 0);
        QCOMPARE(s.category, QString("history"));
        // A missing key_hash stays a null string, not an empty one. Later SQL checks rely on this
        // through "key_hash is null".
        QVERIFY(History(QVariantMap{}).key_hash.isNull());

        // Travels in a QVariant (tray menu entries).
        const QVariant v = QVariant::fromValue(h);
        QVERIFY(v.canConvert<History>());
        QCOMPARE(v.value<History>(), h);
    }

    void noSqlHelpers()
    {
        History h = item("x", 1);
        // isEmpty() is true when either the time stamp is 0 or the content is empty; each case is
        // checked on its own.
        QVERIFY(!h.isEmpty());
        History e = h;
        e.timeStamp = 0;
        QVERIFY(e.isEmpty());
        e = h;
        e.content.clear();
        QVERIFY(e.isEmpty());

        // With no key_hash there is no encrypted name. With a key, the name is md5(file_hash + "+"
        // + key).
        QVERIFY(h.encryptedFileName().isEmpty());
        h.key_hash = "key";
        QCOMPARE(h.encryptedFileName(), md5(h.file_hash + "+key"));
        QCOMPARE(h.encryptedFileName("other"), md5(h.file_hash + "+other"));
        QCOMPARE(History::encryptedFileName(h.file_hash, "key"), md5(h.file_hash + "+key"));
        QVERIFY(h.encryptedFileName(QString()).isEmpty());

        QVERIFY(!h.localFileExists());
        // After saveContent writes the bytes for this record, localFileExists() reports the file.
        CFileManager::saveContent(QByteArray("x"), h);
        QVERIFY(h.localFileExists());
    }

    // ---------------------------------------------------------------- save / exist / fetch

    void saveEmptyHashWritesNothing()
    {
        History h = item("x", 1);
        h.file_hash.clear();
        // With an empty hash, save() writes no row at all.
        h.save();
        QCOMPARE(count(), 0);
    }

    void saveTwiceKeepsOneRowAndTheMarks()
    {
        History h = item("first", 100);
        h.secert = true;
        h.favourite = 7;
        h.save();
        // Sets a nonzero change mark on the stored row; the second save below must not overwrite
        // it.
        h.increase_change_count();
        const double mark = h.change_timestamp;
        QVERIFY(mark > 0);

        History again = item("first", 200);
        again.content = "second preview";
        again.deviceName = "other";
        again.type = "text_txt";
        again.history_id = 5;
        again.file_id = 6;
        again.file_ready = true;
        again.file_name = "f";
        again.local_file_ok = true;
        again.file_size = 33;
        again.key_hash = "kh";
        again.change_timestamp = 0;
        again.secert = false;
        again.favourite = 0;
        // Same hash and category, so this updates the stored row in place. Every field comes from
        // the new record except change_timestamp, secert and favourite, which keep their stored
        // values (mark, true, 7) even though the new record carries 0, false and 0.
        again.save();

        QCOMPARE(count(), 1);
        History stored;
        stored.file_hash = h.file_hash;
        stored.fetch();
        History expected = again;
        expected.change_timestamp = mark;
        expected.secert = true;
        expected.favourite = 7;
        QCOMPARE(stored, expected);
    }

    void fetchWithoutRowLeavesRecord()
    {
        History h = item("nothing stored", 5);
        const History before = h;
        // With no matching row, fetch() leaves every field as it was.
        h.fetch();
        QCOMPARE(h, before);
        QVERIFY(!h.exist());
    }

    void historyAndFavouriteOfOneHashCoexist()
    {
        History h = item("both", 10);
        History f = item("both", 10, "favourite");
        f.favourite = 10;
        h.save();
        f.save();
        // A row is identified by hash plus category, so one hash can hold a history row and a
        // favourite row at the same time.
        QCOMPARE(count(), 2);
        QVERIFY(History::exist(h.file_hash, "history"));
        QVERIFY(History::exist(h.file_hash, "favourite"));
        // Without a category, exist() matches a row of any category.
        QVERIFY(History::exist(h.file_hash));
        QVERIFY(History::deleteHistoryInCategory(h.file_hash, "history"));
        QVERIFY(History::exist(h.file_hash));
        QVERIFY(!History::exist(h.file_hash, "history"));
        h.save();
        // Removes the rows of every category that carry this hash.
        History::deleteHistoryWithFileHash(h.file_hash);
        QVERIFY(!History::exist(h.file_hash));
        QCOMPARE(count(), 0);
    }

    // ---------------------------------------------------------------- lists and single rows

    void listsAreCappedAndNewestFirst()
    {
        // Stores 45 rows with time stamps 1001..1045. Odd i get an image type, which leaves 22
        // text rows (t2..t44).
        for (int i = 1; i <= 45; ++i) {
            History h = item(QString("t%1").arg(i), 1000 + i);
            if (i % 2)
                h.type = "image_tiff+zip+enc";
            h.save();
        }
        item("fav", 5000, "favourite").save();

        const QList<History> all = History::getAllHistoryWithCategory("history");
        // Lists stop at 30 rows, newest first: t45 down to t16, since 45 − 29 = 16.
        QCOMPARE(all.size(), 30);
        QCOMPARE(all.first().content, QString("t45"));
        QCOMPARE(all.last().content, QString("t16"));
        for (int i = 1; i < all.size(); ++i)
            QVERIFY(all[i - 1].timeStamp > all[i].timeStamp);
        // getAllHistory() is the history category only; the favourite row is absent.
        QCOMPARE(contents(History::getAllHistory()), contents(all));
        QCOMPARE(contents(History::getAllFavourite()), QStringList{"fav"});

        // The type argument is a LIKE pattern. All 22 text rows fit under the 30-row cap, and the
        // newest of them is t44.
        const QList<History> texts = History::getAllHistoryWithCategoryAndType("history", "text%");
        QCOMPARE(texts.size(), 22);
        QCOMPARE(texts.first().content, QString("t44"));

        const QList<History> since = History::getHistoriesGreatThan(1040);
        // The expected result holds only the text rows from 1040 up (t40, t42, t44), oldest first.
        // The image rows t41, t43 and t45 are not in it.
        QCOMPARE(contents(since), (QStringList{"t40", "t42", "t44"}));
    }

    void lastHash()
    {
        QVERIFY(!History::lastHash());
        item("fav", 99, "favourite").save();
        QVERIFY(!History::lastHash());
        item("old", 1).save();
        item("new", 2).save();
        const auto hash = History::lastHash();
        QVERIFY(hash);
        QCOMPARE(QString::fromStdString(*hash), md5("new"));

        // Time stamps are whole seconds: of the copies of one second, the last one stored is the
        // newest (whatever order the table happens to be read in).
        for (const char* text : {"first of a second", "second of a second", "third of a second"}) {
            // storeCaptured replaces the record's own time stamp of 0 with 3000. All three copies
            // therefore share one second, and lastHash must return the one stored most recently.
            QVERIFY(History::storeCaptured(item(text, 0), 3000).stored);
            const auto newest = History::lastHash();
            QVERIFY(newest);
            QCOMPARE(QString::fromStdString(*newest), md5(text));
        }
    }

    void unprocessedItem_data()
    {
        QTest::addColumn<double>("size");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<bool>("found");
        // 5767168 is 5.5 × 1024 × 1024. That exact size still qualifies; one byte more, a secret
        // item, or an item with no change mark does not.
        QTest::newRow("at the limit") << 5767168.0 << false << true << true;
        QTest::newRow("one byte over") << 5767169.0 << false << true << false;
        QTest::newRow("secret") << 10.0 << true << true << false;
        QTest::newRow("not marked") << 10.0 << false << false << false;
    }

    void unprocessedItem()
    {
        QFETCH(double, size);
        QFETCH(bool, secret);
        QFETCH(bool, marked);
        QFETCH(bool, found);
        History h = item("candidate", 10);
        h.file_size = size;
        h.secert = secret;
        h.save();
        if (marked)
            h.increase_change_count();
        const auto row = History::getUnProcessHistory();
        QCOMPARE(bool(row), found);
        if (found)
            QCOMPARE(row->file_hash, h.file_hash);
        // These rows are in the history category, so the favourite query never returns them.
        QVERIFY(!History::getUnProcessFavourite());
    }

    void unprocessedPicksNewestOfItsCategory()
    {
        for (int i = 1; i <= 3; ++i) {
            History h = item(QString("h%1").arg(i), i);
            h.save();
            h.increase_change_count();
        }
        History f = item("f", 100, "favourite");
        f.save();
        f.increase_change_count();
        // All three history rows carry a mark; the one with the highest time stamp (h3) is chosen,
        // and the favourite is picked separately.
        QCOMPARE(History::getUnProcessHistory()->content, QString("h3"));
        QCOMPARE(History::getUnProcessFavourite()->content, QString("f"));
    }

    void fileProcessAndServiceIds()
    {
        History a = item("a", 1);
        a.file_id = 4;
        a.file_ready = true; // only at the service
        a.save();
        History b = item("b", 2);
        b.file_id = 5;
        b.file_ready = true;
        b.local_file_ok = true; // on both sides
        b.history_id = 30;
        b.save();
        History c = item("c", 3);
        c.local_file_ok = true; // no file id
        c.save();
        // Only "a" has a file id with the file ready at the service but no local copy. "b" already
        // has a local copy, and "c" has no file id.
        QCOMPARE(History::getFileProcessHistory()->content, QString("a"));

        History f = item("f", 4, "favourite");
        f.history_id = 30;
        f.favourite = 12;
        f.save();
        History g = item("g", 5, "favourite");
        g.history_id = 30;
        g.save();
        QCOMPARE(History::getHistoryWith(30, "history")->content, QString("b"));
        // Both favourite rows carry history_id 30. The later one, g (time stamp 5), is expected.
        QCOMPARE(History::getHistoryWith(30, "favourite")->content, QString("g")); // last match
        QCOMPARE(History::getHistoryWith(QString("30"), "favourite")->content, QString("g"));
        QVERIFY(!History::getHistoryWith(31, "history"));
        // A string id with trailing SQL finds nothing, so the text is not pasted into the
        // statement. Any warning logged along the way is cleared on the next line.
        QVERIFY(!History::getHistoryWith(QString("30 or 1=1"), "history"));
        takeWarnings();

        // The map is keyed by history_id as a string. It holds f's favourite value 12, as a
        // qint64.
        QCOMPARE(History::getSyncFavourite(), (QVariantMap{{"30", QVariantMap{{"favourite", qint64(12)}}}}));
    }

    // ---------------------------------------------------------------- change mark

    void newerMarkSurvivesThePush()
    {
        History pushed = item("edited", 1);
        pushed.save();
        pushed.increase_change_count();
        // The user changes the item again while the push is in flight, in a later second.
        History edit = pushed;
        // Waits, for up to 5 s, until the clock has moved past the first mark's second, so the
        // edit's mark is strictly larger.
        QTRY_VERIFY_WITH_TIMEOUT(clipUtils::currentTimestamp() > qint64(pushed.change_timestamp), 5000);
        edit.increase_change_count();
        QVERIFY(edit.change_timestamp > pushed.change_timestamp);

        // Clearing with the older mark must leave the newer stored mark alone, so the row still
        // counts as unprocessed.
        pushed.return_to_zero_change_count();
        QCOMPARE(column("select change_timestamp from History").value(0).toLongLong(), qint64(edit.change_timestamp));
        QCOMPARE(History::getUnProcessHistory()->file_hash, pushed.file_hash);

        // Clearing with the mark that is actually stored resets it to 0.
        edit.return_to_zero_change_count();
        QCOMPARE(column("select change_timestamp from History").value(0).toLongLong(), 0);
        QVERIFY(!History::getUnProcessHistory());
    }

    void sameSecondMarkIsCleared()
    {
        History pushed = item("same second", 1);
        pushed.save();
        // Repeats until both marks land in the same second. Clearing with pushed's mark then
        // matches the stored value and resets it.
        for (int attempt = 0; attempt < 10; ++attempt) {
            pushed.increase_change_count();
            History edit = pushed;
            edit.increase_change_count();
            if (edit.change_timestamp == pushed.change_timestamp)
                break; // both marks fell in one second
        }
        pushed.return_to_zero_change_count();
        QCOMPARE(column("select change_timestamp from History").value(0).toLongLong(), 0);
    }

    void markTouchesOnlyItsCategory()
    {
        History h = item("m", 1);
        History f = item("m", 1, "favourite");
        h.save();
        f.save();
        f.increase_change_count();
        // Only the favourite row received the mark; the history row with the same hash did not.
        QCOMPARE(column("select category from History where change_timestamp > 0"), QVariantList{"favourite"});
    }

    // ---------------------------------------------------------------- the 60-row cap

    void cleanupHistory_data()
    {
        QTest::addColumn<int>("rows"); // r1 (oldest) .. rN, timestamps 1001 .. 1000 + N
        QTest::addColumn<int>("tiedOldest"); // r1 .. rK all take the timestamp of rK
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<int>("left");
        QTest::newRow("61 distinct") << 61 << 1 << QStringList{"r1"} << 60;
        QTest::newRow("60 distinct") << 60 << 1 << QStringList{} << 60;
        QTest::newRow("62 distinct") << 62 << 1 << QStringList{"r1", "r2"} << 60;
        // Rows tied in the second of the 60th newest: the later stored of them stay, exactly 60.
        QTest::newRow("61, oldest tied with the 60th newest") << 61 << 2 << QStringList{"r1"} << 60;
        QTest::newRow("63, four oldest tied with the 60th newest") << 63 << 4 << QStringList{"r1", "r2", "r3"} << 60;
        QTest::newRow("100 in one second") << 100 << 100 << QStringList{} << 60;
        QTest::newRow("63, ties below the 60th newest") << 63 << 2 << QStringList{"r1", "r2", "r3"} << 60;
    }

    void cleanupHistory()
    {
        QFETCH(int, rows);
        QFETCH(int, tiedOldest);
        QFETCH(QStringList, removed);
        QFETCH(int, left);
        for (int i = 1; i <= rows; ++i)
            item(QString("r%1").arg(i), 1000 + std::max(i, tiedOldest)).save();
        // Same hash as r1 but a different category and the oldest time stamp; it must be neither
        // counted toward the 60 nor removed.
        History fav = item("r1", 1, "favourite"); // another category is neither counted nor trimmed
        fav.save();
        // Returns the removed rows. They are sorted here because their order is not part of the
        // contract.
        QStringList got = contents(History::cleanupHistory("history"));
        got.sort();
        // With all 100 rows in one second, which 40 go is not asserted, only how many.
        if (rows == tiedOldest) // all in one second: the 40 first stored go
            QCOMPARE(got.size(), 40);
        else
            QCOMPARE(got, removed);
        QCOMPARE(count("category = 'history'"), qint64(left));
        QVERIFY(History::exist(fav.file_hash, "favourite"));
    }

    // ---------------------------------------------------------------- the capture's store step

    void storeCapturedIsOneTransaction()
    {
        // The file is in WAL mode with synchronous=NORMAL.
        QCOMPARE(column("PRAGMA journal_mode").value(0).toString(), QString("wal"));
        // SQLite reports synchronous=NORMAL as 1.
        QCOMPARE(column("PRAGMA synchronous").value(0).toInt(), 1);

        // A new item: stored with its content file flag and the change mark.
        const CaptureStoreResult first = History::storeCaptured(item("new", 0), 5000);
        // The given time (5000) becomes both the time stamp and the change mark, and the item is
        // marked as having its local content file.
        QVERIFY(first.stored);
        QCOMPARE(first.item.timeStamp, 5000.0);
        QCOMPARE(first.item.change_timestamp, 5000.0);
        QVERIFY(first.item.local_file_ok);
        QCOMPARE(column("select change_timestamp from History where content = 'new'"), QVariantList{5000});

        // A known item keeps its stored fields, takes the new time with its favourite copy.
        History known = item("known", 10);
        known.history_id = 77;
        known.secert = true;
        known.save();
        History fav = item("known", 10, "favourite");
        fav.save();
        History again = item("known", 0);
        again.content = "a different preview";
        // The stored row wins: history_id 77, secert and the content "known" are kept, and the new
        // preview text is dropped.
        const CaptureStoreResult second = History::storeCaptured(again, 6000);
        QVERIFY(second.stored);
        QCOMPARE(second.item.history_id, 77);
        QVERIFY(second.item.secert);
        QCOMPARE(second.item.content, QString("known"));
        // Both the history and the favourite copy take the new time 6000.
        QCOMPARE(column("select timeStamp from History where file_hash = '" + known.file_hash + "' order by category"),
            (QVariantList{6000.0, 6000.0}));

        // At the cap the oldest row goes, and its files with it when no row names its hash.
        for (int i = 0; i < 58; ++i)
            item(QString("filler %1").arg(i), 100 + i).save();
        QCOMPARE(count("category = 'history'"), 60);
        const CaptureStoreResult third = History::storeCaptured(item("sixty-first", 0), 7000);
        QVERIFY(third.stored);
        QCOMPARE(count("category = 'history'"), 60);
        // The oldest history row, "filler 0" at time 100, is dropped. It is returned as unused
        // because no other row carries its hash.
        QCOMPARE(contents(third.unused), QStringList{"filler 0"});
        QCOMPARE(count("content = 'filler 0'"), 0);

        // An empty hash stores nothing.
        History empty;
        QVERIFY(!History::storeCaptured(empty, 8000).stored);
    }

    // ---------------------------------------------------------------- bulk deletions and updates

    void bulkDeletions()
    {
        History a = item("a", 10);
        a.history_id = 1;
        a.save();
        History b = item("b", 20);
        b.favourite = 5;
        b.save();
        History c = item("c", 30, "favourite");
        c.history_id = 1;
        c.save();

        // Only "a" is removed. b (time 20, nonzero favourite value) survives, and c at time 30 is
        // not below 25.
        QCOMPARE(contents(History::deleteAllHistoryLessThan(25)), QStringList{"a"});
        QCOMPARE(count(), 2);
        // Removes c. b, with its nonzero favourite value, is still kept.
        QCOMPARE(contents(History::cleanAllHistory()), QStringList{"c"});
        QCOMPARE(count(), 1);
        // Removes whatever is left, regardless of flags.
        QCOMPARE(contents(History::deleteAllHistory()), QStringList{"b"});
        QCOMPARE(count(), 0);
    }

    void deleteById_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("returned");
        QTest::addColumn<int>("left");
        QTest::addColumn<bool>("refused");
        // Both rows with id 2 are deleted (3 rows become 1), yet only "b" is returned.
        QTest::newRow("plain id, both categories") << "2" << QStringList{"b"} << 1 << false;
        QTest::newRow("unknown id") << "3" << QStringList{} << 3 << false;
        // Anything other than plain digits, including an empty string, is refused with a single
        // "not a history id" warning and deletes nothing.
        QTest::newRow("or 1=1") << "1 or 1=1" << QStringList{} << 3 << true;
        QTest::newRow("second statement") << "2; delete from history" << QStringList{} << 3 << true;
        QTest::newRow("quoted") << "'2'" << QStringList{} << 3 << true;
        QTest::newRow("empty") << "" << QStringList{} << 3 << true;
    }

    void deleteById()
    {
        QFETCH(QString, id);
        QFETCH(QStringList, returned);
        QFETCH(int, left);
        QFETCH(bool, refused);
        History a = item("a", 1);
        a.history_id = 1;
        a.save();
        History b = item("b", 2);
        b.history_id = 2;
        b.save();
        History c = item("c", 3, "favourite");
        c.history_id = 2;
        c.save();
        QCOMPARE(contents(History::deleteHistoryWithId(id)), returned);
        QCOMPARE(count(), qint64(left));
        QCOMPARE(takeWarnings().filter("not a history id").size(), refused ? 1 : 0);
    }

    void outsideValuesAreBound()
    {
        History a = item("a", 1);
        a.secert = true;
        a.history_id = 3;
        a.file_ready = true;
        a.key_hash = "k";
        a.save();
        // The single quote would close a literal if the value were pasted into SQL. Each call
        // below must treat it as a plain value and match no row.
        const QString hostile = "x' or '1'='1";
        History::deleteHistoryWithFileHash(hostile);
        History::unlockSecert(hostile);
        History::setLocalHistoryOnly(hostile);
        History::setAllFavourite(9, hostile);
        History::updateTimestamp(9, hostile);
        QVERIFY(!History::exist(hostile));
        QVERIFY(History::deleteHistoryInCategory(hostile, "history")); // runs, matches nothing
        QCOMPARE(count(), 1);
        History odd = a;
        odd.category = "history' or '1'='1";
        // With a hostile category, neither setting nor clearing the mark may reach a's row; its
        // change mark must stay 0.
        odd.increase_change_count();
        odd.return_to_zero_change_count();
        QCOMPARE(count(), 1);
        History stored;
        stored.file_hash = a.file_hash;
        stored.fetch();
        // a must be unchanged in every field after all the calls above.
        QCOMPARE(stored, a);

        // Well-formed values still reach their rows.
        History::unlockSecert(a.file_hash);
        // For a real hash, history_id goes back to 0, file_ready to false and key_hash to null, as
        // checked below.
        History::setLocalHistoryOnly(a.file_hash);
        stored.fetch();
        QVERIFY(!stored.secert);
        QCOMPARE(stored.history_id, 0);
        QVERIFY(!stored.file_ready);
        QVERIFY(stored.key_hash.isNull());
    }

    void flagUpdatesReachEveryCategory()
    {
        History h = item("flags", 1);
        History f = item("flags", 1, "favourite");
        h.save();
        f.save();
        item("unrelated", 2).save();
        History::setLocalFileOkWithHash(h.file_hash, true);
        History::setAllFavourite(77, h.file_hash);
        History::updateTimestamp(500, h.file_hash);
        // Updates by hash reach both the history and the favourite row, and leave "unrelated"
        // alone.
        QCOMPARE(count("local_file_ok = 1 and favourite = 77 and timeStamp = 500"), 2);
        History::setFavouriteWithFileHash(0, h.file_hash);
        // Three rows have favourite 0, because "unrelated" already had it.
        QCOMPARE(count("favourite = 0"), 3);
        QCOMPARE(count("local_file_ok = 1"), 2);
    }

    void remoteFileReadyAndStaleKeys()
    {
        History plain = item("plain", 1);
        plain.local_file_ok = true;
        plain.history_id = 11;
        plain.save();
        History mine = item("mine", 2);
        mine.local_file_ok = true;
        mine.history_id = 12;
        mine.save();
        History foreign = item("foreign", 3);
        foreign.local_file_ok = true;
        foreign.history_id = 13;
        foreign.file_id = 3;
        foreign.save();
        History remoteOnly = item("remote only", 4);
        remoteOnly.file_ready = true;
        remoteOnly.save();

        // An empty key is stored as NULL, as the next query shows.
        History::setRemoteFileReady(true, plain.file_hash, ""); // empty key: not encrypted
        History::setRemoteFileReady(true, mine.file_hash, "current");
        History::setRemoteFileReady(true, foreign.file_hash, "old");
        QCOMPARE(column("select key_hash is null from History where content = 'plain'"), QVariantList{1});
        QCOMPARE(count("file_ready = 1"), 4);

        // Rows whose key differs from "current" are reset: "foreign" loses its id, file_ready and
        // key. "plain" (null key) and "mine" stay as they are. The row "remote only", which has no
        // local file, is absent from the result.
        History::setLocalOnlyWithoutKeyHash("current");
        QCOMPARE(column("select content || '|' || history_id || '|' || file_ready || '|' || "
                        "ifnull(key_hash, '-') from History order by timeStamp"),
            (QVariantList{"plain|11|1|-", "mine|12|1|current", "foreign|0|0|-"}));
    }

    void removeInvalidDatas()
    {
        History a = item("nowhere", 1);
        a.save();
        History b = item("remote", 2);
        b.file_ready = true;
        b.save();
        History c = item("local", 3);
        c.local_file_ok = true;
        c.save();
        // Rows with neither file_ready nor local_file_ok ("nowhere") are removed.
        History::removeInvalidDatas();
        QCOMPARE(column("select content from History order by timeStamp"), (QVariantList{"remote", "local"}));
    }

    // ---------------------------------------------------------------- content files

    void removedRowsTakeTheirUnusedFiles()
    {
        History shared = item("shared", 1);
        shared.key_hash = "k";
        History sharedFav = item("shared", 1, "favourite");
        History alone = item("alone", 2);
        alone.key_hash = "k";
        // Creates each record's plain, zipped and encrypted file. sharedFav has the same hash as
        // shared, so their paths coincide.
        for (History* h : {&shared, &sharedFav, &alone}) {
            h->save();
            touch(CFileManager::filesDir() + h->file_hash);
            touch(CFileManager::zipDir() + h->file_hash);
            touch(CFileManager::encryptDir() + h->encryptedFileName("k"));
        }
        // All three rows go, since none has a favourite value.
        const QList<History> removed = History::cleanAllHistory();
        QCOMPARE(removed.size(), 3);
        History::removeUnusedFiles(removed);
        // Drops any warnings logged while removing the files, so cleanup() does not fail on them.
        takeWarnings();
        // No row of any category is left, so both hashes lose their files.
        for (const History* h : {&shared, &alone}) {
            QVERIFY(!QFile::exists(CFileManager::filesDir() + h->file_hash));
            QVERIFY(!QFile::exists(CFileManager::zipDir() + h->file_hash));
            QVERIFY(!QFile::exists(CFileManager::encryptDir() + h->encryptedFileName("k")));
        }

        // A hash still used by another row keeps its files.
        shared.save();
        // Saved with a nonzero favourite value so the row survives, and its hash still names the
        // files after the history row is deleted.
        sharedFav.favourite = 3;
        sharedFav.save();
        touch(CFileManager::filesDir() + shared.file_hash);
        touch(CFileManager::zipDir() + shared.file_hash);
        QVERIFY(History::deleteHistoryInCategory(shared.file_hash, "history"));
        History::removeUnusedFiles({shared});
        QVERIFY(QFile::exists(CFileManager::filesDir() + shared.file_hash));
        QVERIFY(QFile::exists(CFileManager::zipDir() + shared.file_hash));

        // A hash that is no file name is refused, not followed.
        touch(CFileManager::libraryDir() + "keep");
        // A path with ".." is rejected with a "not a file hash" warning, and the file outside the
        // content folders stays.
        History::removeFiles("../keep", "");
        QVERIFY(QFile::exists(CFileManager::libraryDir() + "keep"));
        QCOMPARE(takeWarnings().filter("not a file hash").size(), 1);
    }

    // ---------------------------------------------------------------- threads

    void threadsNeverOverlap()
    {
        DBFetcher* f = Singleton<DBFetcher>::shared();
        std::atomic<int> active{0};
        std::atomic<int> maxActive{0};
        std::atomic<int> wrongThread{0};
        QThread* dbThread = nullptr;
        // Records which thread runs sync blocks; every later block must run on that same thread.
        f->sync([&] { dbThread = QThread::currentThread(); });

        constexpr int kThreads = 6;
        constexpr int kItems = 40;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kItems; ++i) {
                    // 6 threads × 40 items produce the distinct time stamps 1000..1239.
                    History h = item(QString("thread %1 item %2").arg(t).arg(i), 1000 + t * kItems + i);
                    // The capture path's store work, from several threads at once.
                    if (h.exist())
                        h.fetch();
                    History::updateTimestamp(qint64(h.timeStamp), h.file_hash);
                    h.save();
                    h.increase_change_count();
                    History::cleanupHistory("history");
                    History::getAllHistory();
                    // A block that would see another statement running alongside it.
                    f->sync([&] {
                        const int now = ++active;
                        int seen = maxActive.load();
                        // Compare-and-swap loop that raises maxActive to the highest concurrency
                        // seen. It exits once our value is not larger, or once the swap succeeds.
                        while (now > seen && !maxActive.compare_exchange_weak(seen, now)) { }
                        if (QThread::currentThread() != dbThread)
                            ++wrongThread;
                        // Gives other threads a chance to enter a block now, if sync did not
                        // serialize them.
                        std::this_thread::yield();
                        --active;
                    });
                }
            });
        }
        for (auto& th : threads)
            th.join();
        // A maximum of exactly 1 means the sync blocks never ran side by side.
        QCOMPARE(maxActive.load(), 1);
        QCOMPARE(wrongThread.load(), 0);
        // The 60-row cap still holds when cleanups run concurrently.
        QCOMPARE(count("category = 'history'"), 60);
        // The newest 60 survived the concurrent trimming.
        const QList<History> newest = History::getAllHistory();
        // The newest survivor is the last time stamp, 1000 + 240 − 1 = 1239.
        QCOMPARE(newest.first().timeStamp, 1000.0 + kThreads * kItems - 1);
        // Every surviving row still carries its change mark.
        QCOMPARE(count("change_timestamp > 0"), 60);
    }
};

QTEST_GUILESS_MAIN(TestHistory)
#include "tst_history.moc"
