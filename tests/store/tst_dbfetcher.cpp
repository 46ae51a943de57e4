// DBFetcher: opening clipboard.db on the database thread, the start-up clean-up and the schema
// migration from every older layout, including old tables the rebuild cannot copy.
#include "store/dbfetcher.h"
#include "tests/support/testhome.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QThread>

#include <mutex>

namespace {

struct Column {
    QString name, type;
    bool notNull;
    QString dflt;
};

// The current History layout in column order. firstColumns(n) takes a prefix of it to build older
// layouts, so every older table differs only by missing trailing columns.
const QList<Column> kCurrent = {
    {"content", "TEXT", true, ""},
    {"timeStamp", "REAL", true, "0"},
    {"deviceName", "TEXT", false, "NULL"},
    {"file_hash", "TEXT", true, ""},
    {"type", "TEXT", false, "NULL"},
    {"history_id", "INTEGER", true, "0"},
    {"file_id", "INTEGER", true, "0"},
    {"file_ready", "INTEGER", true, "0"},
    {"file_name", "TEXT", false, "NULL"},
    {"change_timestamp", "INTEGER", true, "0"},
    {"local_file_ok", "INTEGER", true, "0"},
    {"file_size", "REAL", true, "0"},
    {"secert", "INTEGER", true, "0"},
    {"category", "TEXT", true, "'history'"},
    {"favourite", "INTEGER", true, "0"},
    {"key_hash", "TEXT", false, "NULL"},
};

// Builds one column definition: {"category","TEXT",true,"'history'"} gives "category TEXT NOT NULL
// DEFAULT 'history'", and an empty dflt adds no DEFAULT clause.
QString columnSql(const Column& c)
{
    QString s = c.name + ' ' + c.type;
    if (c.notNull)
        s += " NOT NULL";
    if (!c.dflt.isEmpty())
        s += " DEFAULT " + c.dflt;
    return s;
}

// Creates `path` with a History table of the given columns (first n of the current layout
// unless `custom` is given) and inserts `rows` rows of recognisable values.
void makeFixture(const QString& path, const QStringList& columnDefs, const QStringList& inserts)
{
    // Any earlier file at the path is removed, so the fixture always starts from an empty
    // database.
    QFile::remove(path);
    {
        // The QSqlDatabase handle lives only inside this block, so no handle is left when
        // removeDatabase drops the "fixture" connection; otherwise Qt warns that the connection is
        // still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec("CREATE TABLE History (" + columnDefs.join(", ") + ")"), qPrintable(q.lastQuery()));
        for (const QString& sql : inserts)
            QVERIFY2(q.exec(sql), qPrintable(sql));
        db.close();
    }
    QSqlDatabase::removeDatabase("fixture");
}

QStringList firstColumns(int n)
{
    QStringList defs;
    for (int i = 0; i < n; ++i)
        defs << columnSql(kCurrent[i]);
    return defs;
}

QList<Column> tableInfo(DBFetcher& f, const QString& table = "History")
{
    QList<Column> cols;
    f.sync([&] {
        QSqlQuery q(f.database());
        q.exec("PRAGMA table_info('" + table + "')");
        // table_info reports a NULL dflt_value, which is turned into the text "NULL" to match the
        // kCurrent entries written that way.
        while (q.next())
            cols.append({q.value("name").toString(), q.value("type").toString(), q.value("notnull").toBool(),
                q.value("dflt_value").isNull() ? QString("NULL") : q.value("dflt_value").toString()});
    });
    return cols;
}

// Returns the first column of every result row. A statement that fails adds one "<failed: ...>"
// entry, so a failed comparison shows the SQL instead of an empty list.
QVariantList column(DBFetcher& f, const QString& sql)
{
    QVariantList values;
    f.sync([&] {
        QSqlQuery q(f.database());
        if (!q.exec(sql))
            values << QVariant(QStringLiteral("<failed: %1>").arg(sql));
        while (q.next())
            values << q.value(0);
    });
    return values;
}

// Checks the column count, then each column by position: name (ignoring case), type, NOT NULL and
// default. It then checks that the unique index on (file_hash, category) exists with those two
// columns in that order.
void verifyCurrentLayout(DBFetcher& f)
{
    const QList<Column> cols = tableInfo(f);
    QCOMPARE(cols.size(), kCurrent.size());
    for (int i = 0; i < cols.size(); ++i) {
        QCOMPARE(cols[i].name.toLower(), kCurrent[i].name.toLower());
        QCOMPARE(cols[i].type, kCurrent[i].type);
        QCOMPARE(cols[i].notNull, kCurrent[i].notNull);
        // A column written without DEFAULT reports NULL from table_info.
        if (kCurrent[i].dflt.isEmpty())
            QCOMPARE(cols[i].dflt, QString("NULL"));
        else
            QCOMPARE(cols[i].dflt, kCurrent[i].dflt);
    }
    QCOMPARE(column(f,
                 "select sql from sqlite_master where type = 'index' and name = "
                 "'History_file_hash_category'")
                 .size(),
        1);
    // "unique" is quoted because it is an SQL keyword.
    QCOMPARE(column(f,
                 "select \"unique\" from pragma_index_list('History') where name = "
                 "'History_file_hash_category'"),
        QVariantList{1});
    QCOMPARE(column(f, "select name from pragma_index_info('History_file_hash_category') order by seqno"),
        (QVariantList{"file_hash", "category"}));
}

// Messages may arrive from DBFetcher's database thread as well as the test's, so the mutex guards
// the list. Each message is also passed on to the handler that was installed before.
QtMessageHandler previousHandler = nullptr;
std::mutex messagesMutex;
QStringList messages; // "<type>:<text>"

// Each entry is stored as "<type number>:<text>", so countMessages can match on the level and a
// text fragment.
void recordMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& text)
{
    {
        std::lock_guard lock(messagesMutex);
        messages << QString::number(type) + ':' + text;
    }
    previousHandler(type, ctx, text);
}

int countMessages(QtMsgType type, const QString& part)
{
    std::lock_guard lock(messagesMutex);
    int n = 0;
    for (const QString& m : messages)
        if (m.startsWith(QString::number(type) + ':') && m.contains(part))
            ++n;
    return n;
}

} // namespace

// Each test takes a new database file and connection name from serial, so no two DBFetcher
// instances share a file or a connection name.
class TestDBFetcher : public QObject {
    Q_OBJECT
    QString dir;
    int serial = 0;

    // freshPath advances serial and connectionName reuses its current value, so freshPath must be
    // called first to pair them, e.g. db3.db with "test-3".
    QString freshPath() { return dir + QStringLiteral("/db%1.db").arg(++serial); }
    QString connectionName() { return QStringLiteral("test-%1").arg(serial); }

private slots:
    void initTestCase()
    {
        testsupport::wipeHome();
        dir = testsupport::home() + "/fixtures";
        QDir().mkpath(dir);
        // The handler is installed once for the whole run; init clears the recorded messages
        // before each test.
        previousHandler = qInstallMessageHandler(recordMessage);
    }

    void init()
    {
        std::lock_guard lock(messagesMutex);
        messages.clear();
    }

    // A missing file is created with the current layout, and the fetcher's work runs on a thread
    // other than the test's.
    void newFileGetsCurrentLayoutOnTheDatabaseThread()
    {
        const QString path = freshPath();
        QVERIFY(!QFile::exists(path));
        DBFetcher f(path, connectionName());
        QVERIFY(f.isOpen());
        QVERIFY(QFile::exists(path));
        verifyCurrentLayout(f);

        // The connection belongs to the queue's thread, and every block runs there.
        QThread* blockThread = nullptr;
        f.sync([&] { blockThread = QThread::currentThread(); });
        QVERIFY(blockThread != QThread::currentThread());
        // The driver object lives on the block thread, which shows the connection was opened
        // there.
        QCOMPARE(f.database().driver()->thread(), blockThread);
        QThread* asyncThread = nullptr;
        // async returns without waiting. The empty sync after it returns only once the queue has
        // run the async block, so asyncThread is set by the time it is compared.
        f.async([&] { asyncThread = QThread::currentThread(); });
        f.sync([] {});
        QCOMPARE(asyncThread, blockThread);
        // No QSql warning, such as one about using a connection from another thread, may have been
        // logged.
        QCOMPARE(countMessages(QtWarningMsg, "QSql"), 0);
    }

    // Each row builds a table holding only the first n columns of the current layout, i.e. the
    // layout from before the named column existed.
    void olderLayoutsMigrate_data()
    {
        QTest::addColumn<int>("columns");
        QTest::newRow("12 columns (before secert)") << 12;
        QTest::newRow("13 columns (before category)") << 13;
        QTest::newRow("14 columns (before favourite)") << 14;
        QTest::newRow("15 columns (before key_hash)") << 15;
    }

    void olderLayoutsMigrate()
    {
        QFETCH(int, columns);
        const QString path = freshPath();
        QStringList names;
        for (int i = 0; i < columns; ++i)
            names << kCurrent[i].name;
        QStringList inserts;
        // Three rows carry distinct values in every column, so a value copied into the wrong
        // column shows up below; for example, row 2 has history_id 102, file_id 202 and file_size
        // 21.0.
        for (int r = 1; r <= 3; ++r) {
            QStringList values = {QString("'text %1'").arg(r), QString::number(1700000000 + r), "'pc'",
                QString("'hash%1'").arg(r), "'text_txt+enc'", QString::number(100 + r), QString::number(200 + r), "1",
                QString("'name%1'").arg(r), QString::number(1700000100 + r), "1", QString::number(10.5 * r)};
            // Values for columns past the twelfth are added only when the layout has those
            // columns.
            if (columns >= 13)
                values << "1"; // secert
            if (columns >= 14)
                values << "'history'"; // category
            if (columns >= 15)
                values << "0"; // favourite
            inserts << "INSERT INTO History (" + names.join(',') + ") VALUES (" + values.join(',') + ")";
        }
        if (columns >= 14) // tables that already went through the category rebuild have the index
            inserts << "CREATE UNIQUE INDEX History_file_hash_category ON History(file_hash, category);";
        makeFixture(path, firstColumns(columns), inserts);

        // Opening the old file through DBFetcher runs the migration.
        DBFetcher f(path, connectionName());
        verifyCurrentLayout(f);
        QCOMPARE(column(f, "select count(*) from History"), QVariantList{3});
        QCOMPARE(
            column(f, "select content from History order by timeStamp"), (QVariantList{"text 1", "text 2", "text 3"}));
        QCOMPARE(column(f,
                     "select file_hash || '|' || history_id || '|' || file_id || '|' || file_name "
                     "|| '|' || change_timestamp || '|' || file_size from History order by timeStamp"),
            (QVariantList{"hash1|101|201|name1|1700000101|10.5", "hash2|102|202|name2|1700000102|21.0",
                "hash3|103|203|name3|1700000103|31.5"}));
        // Columns added by the migration take their defaults: category 'history', favourite 0 and
        // key_hash NULL.
        QCOMPARE(column(f,
                     "select count(*) from History where category = 'history' and favourite = 0 "
                     "and key_hash is null"),
            QVariantList{3});
        // secert keeps its 1 where the column existed and defaults to 0 otherwise, so the sum is 3
        // or 0.
        QCOMPARE(column(f, "select sum(secert) from History"), QVariantList{columns >= 13 ? 3 : 0});
        // The rebuild's History2 table must not remain afterwards.
        QCOMPARE(column(f, "select count(*) from sqlite_master where name = 'History2'"), QVariantList{0});
    }

    // The two rows share file_hash but differ in category, so the unique index created below
    // accepts both.
    void currentTableOnlyRunsTheCleanUp()
    {
        const QString path = freshPath();
        QStringList inserts = {
            "INSERT INTO History (content, file_hash, category) VALUES ('a', 'h1', 'history')",
            "INSERT INTO History (content, file_hash, category) VALUES ('a', 'h1', 'favourite')",
        };
        makeFixture(path, firstColumns(16), inserts);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fixture");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE UNIQUE INDEX History_file_hash_category ON History(file_hash, category);"));
            // A rebuild or an ALTER would drop or rewrite this; only the clean-up may run.
            QVERIFY(q.exec("CREATE INDEX History_marker ON History(timeStamp);"));
            db.close();
        }
        QSqlDatabase::removeDatabase("fixture");

        DBFetcher f(path, connectionName());
        verifyCurrentLayout(f);
        // The marker index surviving shows the table was neither rebuilt nor altered.
        QCOMPARE(column(f, "select count(*) from sqlite_master where name = 'History_marker'"), QVariantList{1});
        // The stored CREATE TABLE text still begins as makeFixture wrote it.
        QVERIFY(column(f, "select sql from sqlite_master where name = 'History'")
                    .value(0)
                    .toString()
                    .startsWith("CREATE TABLE History (content TEXT NOT NULL"));
        QCOMPARE(column(f, "select count(*) from History"), QVariantList{2});
    }

    // The start-up clean-up deletes rows it treats as junk, and of these four only the row with
    // content 'kept' must remain.
    void junkRowsAreRemovedAtStart()
    {
        const QString path = freshPath();
        QStringList defs = firstColumns(16);
        defs[0] = "content TEXT"; // an old file could hold NULL content
        makeFixture(path, defs,
            {"INSERT INTO History (content, file_hash) VALUES (NULL, 'h1')",
                "INSERT INTO History (content, file_hash) VALUES ('', 'd41d8cd98f00b204e9800998ecf8427e')",
                "INSERT INTO History (content, file_hash, category) VALUES ('x', "
                "'d41d8cd98f00b204e9800998ecf8427e', 'favourite')",
                "INSERT INTO History (content, file_hash) VALUES ('kept', 'h2')"});
        DBFetcher f(path, connectionName());
        QCOMPARE(column(f, "select content from History"), QVariantList{"kept"});
    }

    // These are two layouts the rebuild cannot copy into the current one: thirteen columns plus an
    // unknown "note", and thirteen columns without file_size.
    void rebuildThatCannotCopyKeepsTheOldTable_data()
    {
        QTest::addColumn<QStringList>("defs");
        QStringList extra = firstColumns(13);
        extra << "note TEXT";
        QStringList missing = firstColumns(13);
        // Index 11 of the first thirteen columns is file_size.
        missing.removeAt(11); // no file_size
        QTest::newRow("one column too many") << extra;
        QTest::newRow("one column missing") << missing;
    }

    void rebuildThatCannotCopyKeepsTheOldTable()
    {
        QFETCH(QStringList, defs);
        const QString path = freshPath();
        QStringList inserts;
        for (int r = 1; r <= 5; ++r)
            inserts << QString("INSERT INTO History (content, timeStamp, file_hash) VALUES ('row %1', %1, 'hash%1')")
                           .arg(r);
        // Only content, timeStamp and file_hash are filled; the other columns take whatever
        // defaults these layouts give them.
        makeFixture(path, defs, inserts);

        DBFetcher f(path, connectionName());
        // All five rows remain in the old table, in timeStamp order.
        QCOMPARE(column(f, "select content from History order by timeStamp"),
            (QVariantList{"row 1", "row 2", "row 3", "row 4", "row 5"}));
        QCOMPARE(column(f, "select count(*) from sqlite_master where name = 'History2'"), QVariantList{0});
        // The warning about keeping the old layout is logged exactly once for this open.
        QVERIFY(countMessages(QtWarningMsg, "keeps its old layout") == 1);

        // A later start finds the same table and still loses nothing.
        const QString again = connectionName() + "-again";
        {
            // g opens the same file under a new connection name while f still has it open, and g
            // is destroyed at the end of this block.
            DBFetcher g(path, again);
            QCOMPARE(column(g, "select count(*) from History"), QVariantList{5});
        }
    }

    // This old layout has no unique index, so one file_hash can appear twice. The migration keeps
    // the row with the larger timeStamp ('new' over 'old') and leaves the other hash alone.
    void repeatedHashesInAnOldTableKeepTheNewest()
    {
        const QString path = freshPath();
        makeFixture(path, firstColumns(12),
            {"INSERT INTO History (content, timeStamp, file_hash) VALUES ('old', 1, 'same')",
                "INSERT INTO History (content, timeStamp, file_hash) VALUES ('new', 2, 'same')",
                "INSERT INTO History (content, timeStamp, file_hash) VALUES ('other', 1, 'other')"});
        DBFetcher f(path, connectionName());
        verifyCurrentLayout(f);
        QCOMPARE(column(f, "select content from History order by content"), (QVariantList{"new", "other"}));
    }
};

// The test runs under a QCoreApplication, which provides the event loop and application object
// DBFetcher's thread is used with.
QTEST_GUILESS_MAIN(TestDBFetcher)
#include "tst_dbfetcher.moc"
