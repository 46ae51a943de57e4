#include "server/store.h"
#include "server/storesql.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <QVariant>

namespace server {

using namespace storesql;

SqlStore::SqlStore(const QString& url)
    : url_(url),
      postgres_(url.startsWith(QStringLiteral("postgres"))),
      prefix_(QStringLiteral("nubo-store-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

SqlStore::~SqlStore() = default;

QString SqlStore::describe() const
{
    if (!postgres_)
        return QStringLiteral("sqlite ") + url_.mid(int(strlen("sqlite://")));
    const QUrl u(url_);
    return QStringLiteral("postgresql %1:%2%3").arg(u.host()).arg(u.port(5432)).arg(u.path());
}

QSqlDatabase SqlStore::connection()
{
    finishStatements();
    // Qt Sql connections belong to the thread that opened them: one per worker thread, kept
    // here as well so that a request does not look it up by name under Qt's global lock.
    thread_local QHash<QString, QSqlDatabase> mine;
    auto known = mine.find(prefix_);
    if (known != mine.end()) {
        if (!known->isOpen())
            known->open();
        return *known;
    }
    const QString name = prefix_ + QLatin1Char('-') + QString::number(quintptr(QThread::currentThreadId()));
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (!db.isOpen())
            db.open();
        mine.insert(prefix_, db);
        return db;
    }
    QSqlDatabase db;
    if (postgres_) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        const QUrl u(url_);
        db.setHostName(u.host());
        db.setPort(u.port(5432));
        db.setUserName(u.userName());
        db.setPassword(u.password());
        db.setDatabaseName(u.path().mid(1));
        if (!db.open()) {
            qWarning("store: cannot connect to %s: %s", qPrintable(describe()), qPrintable(db.lastError().text()));
            return db;
        }
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(url_.mid(int(strlen("sqlite://"))));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
        if (!db.open()) {
            qWarning("store: cannot open %s: %s", qPrintable(describe()), qPrintable(db.lastError().text()));
            return db;
        }
        QSqlQuery q(db);
        exec(q, QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(q, QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    mine.insert(prefix_, db);
    return db;
}

bool SqlStore::write(const std::function<bool(QSqlDatabase&)>& fn)
{
    QSqlDatabase db = connection();
    if (!db.isOpen())
        return false;
    std::unique_lock<std::mutex> lock;
    if (postgres_) {
        if (!db.transaction()) {
            qWarning("store: cannot begin a transaction: %s", qPrintable(db.lastError().text()));
            return false;
        }
    } else {
        lock = std::unique_lock(sqliteWrite_);
        QSqlQuery q(db);
        // IMMEDIATE takes SQLite's write lock now, so two writers never deadlock on upgrade.
        if (!execPrepared(q, QStringLiteral("BEGIN IMMEDIATE")))
            return false;
    }
    bool ok = fn(db);
    finishStatements(); // SQLite cannot commit while a reused statement is still stepping
    if (postgres_) {
        if (ok && !db.commit()) {
            qWarning("store: commit failed: %s", qPrintable(db.lastError().text()));
            ok = false;
        }
        if (!ok)
            db.rollback();
        return ok;
    }
    QSqlQuery q(db);
    if (ok && !execPrepared(q, QStringLiteral("COMMIT")))
        ok = false;
    if (!ok) {
        QSqlQuery r(db);
        execPrepared(r, QStringLiteral("ROLLBACK"));
    }
    finishStatements();
    return ok;
}

Result SqlStore::writeResult(const std::function<Result(QSqlDatabase&)>& fn)
{
    Result result = Result::Error;
    const bool committed = write([&](QSqlDatabase& db) {
        result = fn(db);
        return result == Result::Ok;
    });
    // Only an answer of success depends on the commit; refusals roll back and stand as they are.
    return result == Result::Ok && !committed ? Result::Error : result;
}

bool SqlStore::open(QString* error)
{
    if (!postgres_) {
        const QString path = url_.mid(int(strlen("sqlite://")));
        if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
            *error = QStringLiteral("the SQLite path must be absolute");
            return false;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
    }
    QSqlDatabase db = connection();
    if (!db.isOpen()) {
        *error = QStringLiteral("cannot open database %1: %2").arg(describe(), db.lastError().text());
        return false;
    }
    return migrate(error);
}

bool SqlStore::migrate(QString* error)
{
    const QString id
        = postgres_ ? QStringLiteral("BIGSERIAL PRIMARY KEY") : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    const bool ok = write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (postgres_) {
            // Several server processes may start at once: one migrates, the others wait.
            if (!exec(q, QStringLiteral("SELECT pg_advisory_xact_lock(7734001)")))
                return false;
        }
        if (!exec(q, QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")))
            return false;
        int version = 0;
        if (!exec(q, QStringLiteral("SELECT MAX(version) FROM schema_version")))
            return false;
        if (q.next())
            version = q.value(0).toInt();
        const auto& steps = migrations();
        if (version > steps.size()) {
            qWarning("store: database schema %d is newer than this server (%lld)", version, qint64(steps.size()));
            return false;
        }
        for (int v = version; v < steps.size(); ++v) {
            for (QString sql : steps[v]) {
                sql.replace(QStringLiteral("%ID%"), id);
                if (!exec(q, sql))
                    return false;
            }
            if (!exec(q, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"), {v + 1}))
                return false;
        }
        return true;
    });
    if (!ok)
        *error = QStringLiteral("database migration failed on %1").arg(describe());
    return ok;
}

QByteArray SqlStore::secret(const QString& name, const std::function<QByteArray()>& make)
{
    QByteArray value;
    write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        const QByteArray fresh = make().toBase64();
        // Two processes may race here; the first insert wins and both read it back.
        if (!exec(q,
                postgres_ ? QStringLiteral("INSERT INTO secrets (name, value) VALUES (?, ?) ON CONFLICT DO NOTHING")
                          : QStringLiteral("INSERT OR IGNORE INTO secrets (name, value) VALUES (?, ?)"),
                {name, QString::fromLatin1(fresh)}))
            return false;
        if (!exec(q, QStringLiteral("SELECT value FROM secrets WHERE name = ?"), {name}) || !q.next())
            return false;
        value = QByteArray::fromBase64(q.value(0).toString().toLatin1());
        return true;
    });
    return value;
}

} // namespace server
