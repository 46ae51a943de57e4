#include "store/dbfetcher.h"

#include "config/filemanager.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <iterator>

namespace {

// The columns of table History, in this order. The first thirteen are the layout from before
// categories existed, which the migration rebuilds as History2.
const char* const kColumns[] = {"content TEXT NOT NULL", "timeStamp REAL NOT NULL DEFAULT 0",
    "deviceName TEXT DEFAULT NULL", "file_hash TEXT NOT NULL", "type TEXT DEFAULT NULL",
    "history_id INTEGER NOT NULL DEFAULT 0", "file_id INTEGER NOT NULL DEFAULT 0",
    "file_ready INTEGER NOT NULL DEFAULT 0", "file_name TEXT DEFAULT NULL",
    "change_timestamp INTEGER NOT NULL DEFAULT 0", "local_file_ok INTEGER NOT NULL DEFAULT 0",
    "file_size REAL NOT NULL DEFAULT 0", "secert INTEGER NOT NULL DEFAULT 0",
    "category TEXT NOT NULL DEFAULT 'history'", "favourite INTEGER NOT NULL DEFAULT 0", "key_hash TEXT DEFAULT NULL"};
constexpr int kColumnsBeforeCategory = 13;

QString createTable(const char* name, int columns)
{
    QStringList defs;
    for (int i = 0; i < columns; ++i)
        defs << QLatin1String(kColumns[i]);
    return QStringLiteral("CREATE TABLE %1 (%2);").arg(QLatin1String(name), defs.join(QStringLiteral(", ")));
}

const char* const kCreateIndex = "CREATE UNIQUE INDEX History_file_hash_category ON History(file_hash, category);";

} // namespace

DBFetcher::DBFetcher(QObject* parent)
    : DBFetcher(CFileManager::rootDir() + QStringLiteral("/clipboard.db"),
        QString::fromLatin1(QSqlDatabase::defaultConnection), parent)
{
}

DBFetcher::DBFetcher(const QString& filePath, const QString& connectionName, QObject* parent)
    : QObject(parent), queue("database"), path(filePath), connection(connectionName)
{
    sync([this] { init(); });
}

DBFetcher::~DBFetcher()
{
    sync([this] {
        statements.clear();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    });
}

void DBFetcher::sync(std::function<void()> fn) { queue.sync(fn); }

QSqlQuery& DBFetcher::prepared(const QString& sql)
{
    auto it = statements.find(sql);
    if (it == statements.end()) {
        QSqlQuery query(db);
        if (!query.prepare(sql))
            qWarning("database: cannot prepare \"%s\": %s", qPrintable(sql), qPrintable(query.lastError().text()));
        it = statements.insert(sql, query);
    }
    return *it;
}

void DBFetcher::async(std::function<void()> fn) { queue.async(std::move(fn)); }

void DBFetcher::init()
{
    // Runs on the queue's worker thread: the connection belongs to that thread from now on.
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    // Another reader of the file (a backup tool, sqlite3 in a terminal) holding a lock makes a
    // statement wait a moment instead of failing at once.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    opened = db.open();
    if (!opened) {
        qCritical("db open error");
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }

    // WAL with synchronous=NORMAL: a commit is an append to the log without a flush, so a
    // capture costs no fsync; a killed process still loses nothing committed, and a power cut
    // can lose only the newest commits, never the file's consistency.
    QSqlQuery query(db);
    if (opened) {
        if (!query.exec(QStringLiteral("PRAGMA journal_mode=WAL;")) || !query.next()
            || query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
            qWarning("database: cannot switch clipboard.db to WAL mode; it keeps its rollback journal");
        query.finish();
        query.exec(QStringLiteral("PRAGMA synchronous=NORMAL;"));
    }

    // Clean-up. On a brand-new file the deletes fail (no table yet); that is expected.
    query.exec(QStringLiteral("delete FROM History where content is null;"));
    query.exec(QStringLiteral("delete FROM History where file_hash is 'd41d8cd98f00b204e9800998ecf8427e';"));
    query.exec(QStringLiteral("VACUUM"));

    if (!db.tables(QSql::Tables).contains(QStringLiteral("History"))) {
        query.exec(createTable("History", std::size(kColumns)));
        query.exec(QString::fromLatin1(kCreateIndex));
        return;
    }
    qDebug("table ok");
    migrate();
}

void DBFetcher::migrate()
{
    QSqlQuery query(db);
    QStringList columns;
    query.exec(QStringLiteral("PRAGMA table_info('history');"));
    while (query.next())
        columns << query.value(QStringLiteral("name")).toString().toLower();

    if (!columns.contains(QStringLiteral("secert")))
        query.exec(QStringLiteral("alter table History add secert INTEGER NOT NULL DEFAULT 0;"));

    if (!columns.contains(QStringLiteral("category"))) {
        // The rebuild copies the rows positionally. It runs as one transaction, so an old table
        // whose columns do not line up with the 13-column layout is kept with all its rows
        // instead of being dropped after a failed copy.
        bool ok = db.transaction();
        if (!ok)
            qWarning("database: cannot start the category migration: %s", qPrintable(db.lastError().text()));
        const auto step = [&](const QString& sql) {
            if (!ok)
                return;
            if (!query.exec(sql)) {
                ok = false;
                qWarning("database: category migration failed at \"%s\": %s", qPrintable(sql),
                    qPrintable(query.lastError().text()));
            }
        };
        step(createTable("History2", kColumnsBeforeCategory));
        step(QStringLiteral("INSERT INTO History2 SELECT * FROM History;"));
        step(QStringLiteral("alter table History2 add category TEXT NOT NULL DEFAULT 'history';"));
        if (ok
            && !query.exec(
                QStringLiteral("CREATE UNIQUE INDEX History_file_hash_category ON History2(file_hash, category);"))) {
            // Rows of the same hash in the old table are the same content; keep the newest so
            // that the key of the new table holds.
            qWarning("database: old table holds repeated file hashes; keeping the newest of each");
            step(QStringLiteral("delete from History2 where rowid not in (select (select i.rowid from History2 i "
                                "where i.file_hash = h.file_hash order by i.timeStamp desc, i.rowid desc limit 1) "
                                "from (select distinct file_hash from History2) h);"));
            step(QStringLiteral("CREATE UNIQUE INDEX History_file_hash_category ON History2(file_hash, category);"));
        }
        step(QStringLiteral("DROP TABLE History;"));
        step(QStringLiteral("ALTER TABLE History2 RENAME TO History;"));
        if (ok) {
            ok = db.commit();
            if (!ok)
                qWarning("database: cannot commit the category migration: %s", qPrintable(db.lastError().text()));
        }
        if (!ok) {
            db.rollback();
            qWarning("database: the history table keeps its old layout and all its rows");
        }
    }

    if (!columns.contains(QStringLiteral("favourite")))
        query.exec(QStringLiteral("alter table History add favourite INTEGER NOT NULL DEFAULT 0"));
    if (!columns.contains(QStringLiteral("key_hash")))
        query.exec(QStringLiteral("alter table History add key_hash TEXT DEFAULT NULL"));
}
