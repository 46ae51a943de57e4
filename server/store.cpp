#include "server/store.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUuid>
#include <QVariant>

namespace server {

namespace {

// Each migration is a list of statements; %ID% is the driver's auto-increment primary key.
const QList<QStringList>& migrations()
{
    static const QList<QStringList> steps = {
        {
            QStringLiteral("CREATE TABLE accounts (id %ID%, email TEXT NOT NULL UNIQUE, "
                           "pwd_hash TEXT NOT NULL, key_dict TEXT NOT NULL DEFAULT '', "
                           "seq BIGINT NOT NULL DEFAULT 0, clear_ts BIGINT NOT NULL DEFAULT 0, "
                           "clear_seq BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE tokens (digest TEXT PRIMARY KEY, account_id BIGINT NOT NULL, "
                           "device_token TEXT NOT NULL, device_name TEXT NOT NULL, "
                           "created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX tokens_device ON tokens (device_token, created_at)"),
            QStringLiteral("CREATE INDEX tokens_account ON tokens (account_id)"),
            QStringLiteral("CREATE TABLE resets (digest TEXT PRIMARY KEY, account_id BIGINT NOT NULL, "
                           "expires_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE failures (key TEXT NOT NULL, at BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX failures_key ON failures (key, at)"),
            QStringLiteral("CREATE TABLE secrets (name TEXT PRIMARY KEY, value TEXT NOT NULL)"),
            QStringLiteral("CREATE TABLE items (id %ID%, account_id BIGINT NOT NULL, "
                           "file_hash TEXT NOT NULL, key_hash TEXT NOT NULL, type TEXT NOT NULL, "
                           "content TEXT NOT NULL, timestamp BIGINT NOT NULL, "
                           "device_name TEXT NOT NULL, file_name TEXT NOT NULL, "
                           "file_size BIGINT NOT NULL, favourite BIGINT NOT NULL, "
                           "file_ready INTEGER NOT NULL, deleted INTEGER NOT NULL, seq BIGINT NOT NULL, "
                           "UNIQUE (account_id, file_hash, key_hash))"),
            QStringLiteral("CREATE INDEX items_seq ON items (account_id, seq)"),
            QStringLiteral("CREATE INDEX items_time ON items (account_id, deleted, timestamp)"),
        },
    };
    return steps;
}

const char* kItemColumns = "id, account_id, file_hash, key_hash, type, content, timestamp, device_name, file_name, "
                           "file_size, favourite, file_ready, deleted, seq";

Item readItem(const QSqlQuery& q)
{
    Item it;
    it.id = q.value(0).toLongLong();
    it.accountId = q.value(1).toLongLong();
    it.fileHash = q.value(2).toString();
    it.keyHash = q.value(3).toString();
    it.type = q.value(4).toString();
    it.content = q.value(5).toString();
    it.timestamp = q.value(6).toLongLong();
    it.deviceName = q.value(7).toString();
    it.fileName = q.value(8).toString();
    it.fileSize = q.value(9).toLongLong();
    it.favourite = q.value(10).toLongLong();
    it.fileReady = q.value(11).toInt() != 0;
    it.deleted = q.value(12).toInt();
    it.seq = q.value(13).toLongLong();
    return it;
}

const char* kAccountColumns = "id, email, pwd_hash, key_dict, seq, clear_ts, clear_seq, created_at";

Account readAccount(const QSqlQuery& q)
{
    Account a;
    a.id = q.value(0).toLongLong();
    a.email = q.value(1).toString();
    a.pwdHash = q.value(2).toString();
    const QByteArray dict = q.value(3).toString().toUtf8();
    if (!dict.isEmpty())
        a.keyDict = QJsonDocument::fromJson(dict).object();
    a.seq = q.value(4).toLongLong();
    a.clearTs = q.value(5).toLongLong();
    a.clearSeq = q.value(6).toLongLong();
    a.createdAt = q.value(7).toLongLong();
    return a;
}

// Prepares, binds every value positionally and executes; logs and returns false on failure.
bool exec(QSqlQuery& q, const QString& sql, const QVariantList& binds = {})
{
    if (binds.isEmpty()) {
        // PostgreSQL cannot prepare DDL; statements without values run directly.
        if (!q.exec(sql)) {
            qWarning("store: statement failed: %s", qPrintable(q.lastError().text()));
            return false;
        }
        return true;
    }
    if (!q.prepare(sql)) {
        qWarning("store: prepare failed: %s", qPrintable(q.lastError().text()));
        return false;
    }
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning("store: statement failed: %s", qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

QString dictText(const QJsonObject& dict)
{
    return QString::fromUtf8(QJsonDocument(dict).toJson(QJsonDocument::Compact));
}

// Bumps and returns the account's change sequence; 0 on failure (unknown account, overflow).
qint64 nextSeq(QSqlDatabase& db, qint64 accountId)
{
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("UPDATE accounts SET seq = seq + 1 WHERE id = ? RETURNING seq"), {accountId})
        || !q.next())
        return 0;
    const qint64 seq = q.value(0).toLongLong();
    return seq > validate::kMax32 ? 0 : seq;
}

std::optional<Item> selectItem(QSqlDatabase& db, const QString& where, const QVariantList& binds)
{
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT %1 FROM items WHERE %2").arg(QLatin1String(kItemColumns), where), binds)
        || !q.next())
        return std::nullopt;
    return readItem(q);
}

std::optional<Account> selectAccount(QSqlDatabase& db, const QString& where, const QVariantList& binds)
{
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT %1 FROM accounts WHERE %2").arg(QLatin1String(kAccountColumns), where), binds)
        || !q.next())
        return std::nullopt;
    return readAccount(q);
}

// SQL NULL never stands for an empty text: the columns are NOT NULL.
QString nn(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }

bool updateItem(QSqlDatabase& db, const Item& it)
{
    QSqlQuery q(db);
    return exec(q,
        QStringLiteral("UPDATE items SET type = ?, content = ?, timestamp = ?, device_name = ?, "
                       "file_name = ?, file_size = ?, favourite = ?, file_ready = ?, deleted = ?, "
                       "seq = ? WHERE id = ?"),
        {nn(it.type), nn(it.content), it.timestamp, nn(it.deviceName), nn(it.fileName), it.fileSize, it.favourite,
            it.fileReady ? 1 : 0, it.deleted, it.seq, it.id});
}

bool insertItem(QSqlDatabase& db, Item* it)
{
    QSqlQuery q(db);
    if (!exec(q,
            QStringLiteral("INSERT INTO items (account_id, file_hash, key_hash, type, content, timestamp, "
                           "device_name, file_name, file_size, favourite, file_ready, deleted, seq) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"),
            {it->accountId, nn(it->fileHash), nn(it->keyHash), nn(it->type), nn(it->content), it->timestamp,
                nn(it->deviceName), nn(it->fileName), it->fileSize, it->favourite, it->fileReady ? 1 : 0, it->deleted,
                it->seq})
        || !q.next())
        return false;
    it->id = q.value(0).toLongLong();
    // Ids travel as 32-bit integers to the client.
    return it->id > 0 && it->id <= validate::kMax32;
}

Item fromInput(qint64 accountId, const validate::ItemIn& in)
{
    Item it;
    it.accountId = accountId;
    it.fileHash = in.fileHash;
    it.keyHash = in.keyHash;
    it.type = in.type;
    it.content = in.content;
    it.timestamp = in.timestamp;
    it.deviceName = in.deviceName;
    it.fileName = in.fileName;
    it.fileSize = in.fileSize;
    it.favourite = in.favourite;
    return it;
}

// A tombstone brought back by a new upload of the same item: everything from the new copy.
void revive(Item* it, const validate::ItemIn& in)
{
    const qint64 fav = in.favourite;
    const qint64 id = it->id;
    *it = fromInput(it->accountId, in);
    it->id = id;
    it->favourite = fav;
    it->fileReady = false;
    it->deleted = Live;
}

} // namespace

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
    // Qt Sql connections belong to the thread that opened them: one per worker thread.
    const QString name = prefix_ + QLatin1Char('-') + QString::number(quintptr(QThread::currentThreadId()));
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isOpen())
            return db;
        db.open();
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
    return db;
}

bool SqlStore::write(const std::function<bool(QSqlDatabase&)>& fn)
{
    QSqlDatabase db = connection();
    if (!db.isOpen())
        return false;
    std::unique_ptr<QMutexLocker<QMutex>> lock;
    if (postgres_) {
        if (!db.transaction()) {
            qWarning("store: cannot begin a transaction: %s", qPrintable(db.lastError().text()));
            return false;
        }
    } else {
        lock = std::make_unique<QMutexLocker<QMutex>>(&sqliteWrite_);
        QSqlQuery q(db);
        // IMMEDIATE takes SQLite's write lock now, so two writers never deadlock on upgrade.
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            qWarning("store: cannot begin a transaction: %s", qPrintable(q.lastError().text()));
            return false;
        }
    }
    bool ok = fn(db);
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
    if (ok && !q.exec(QStringLiteral("COMMIT"))) {
        qWarning("store: commit failed: %s", qPrintable(q.lastError().text()));
        ok = false;
    }
    if (!ok) {
        QSqlQuery r(db);
        r.exec(QStringLiteral("ROLLBACK"));
    }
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

qint64 SqlStore::createAccount(const QString& email, const QString& pwdHash, qint64 now)
{
    qint64 id = -1;
    const bool committed = write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!exec(q, QStringLiteral("SELECT id FROM accounts WHERE lower(email) = lower(?)"), {email}))
            return false;
        if (q.next()) {
            id = 0;
            return true;
        }
        if (!exec(q, QStringLiteral("INSERT INTO accounts (email, pwd_hash, created_at) VALUES (?, ?, ?) RETURNING id"),
                {email, pwdHash, now})
            || !q.next())
            return false;
        id = q.value(0).toLongLong();
        return id > 0 && id <= validate::kMax32;
    });
    return committed || id == 0 ? id : -1;
}

std::optional<Account> SqlStore::accountByEmail(const QString& email)
{
    QSqlDatabase db = connection();
    return selectAccount(db, QStringLiteral("lower(email) = lower(?)"), {email});
}

std::optional<Account> SqlStore::accountById(qint64 id)
{
    QSqlDatabase db = connection();
    return selectAccount(db, QStringLiteral("id = ?"), {id});
}

QList<Account> SqlStore::accounts()
{
    QList<Account> out;
    QSqlDatabase db = connection();
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT %1 FROM accounts ORDER BY id").arg(QLatin1String(kAccountColumns))))
        return out;
    while (q.next())
        out.append(readAccount(q));
    return out;
}

bool SqlStore::setPassword(qint64 accountId, const QString& pwdHash)
{
    bool found = false;
    const bool ok = write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!exec(q, QStringLiteral("UPDATE accounts SET pwd_hash = ? WHERE id = ?"), {pwdHash, accountId}))
            return false;
        found = q.numRowsAffected() > 0;
        return exec(q, QStringLiteral("DELETE FROM tokens WHERE account_id = ?"), {accountId})
            && exec(q, QStringLiteral("DELETE FROM resets WHERE account_id = ?"), {accountId});
    });
    return ok && found;
}

bool SqlStore::removeAccount(qint64 accountId)
{
    bool found = false;
    const bool ok = write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!exec(q, QStringLiteral("DELETE FROM accounts WHERE id = ?"), {accountId}))
            return false;
        found = q.numRowsAffected() > 0;
        return exec(q, QStringLiteral("DELETE FROM tokens WHERE account_id = ?"), {accountId})
            && exec(q, QStringLiteral("DELETE FROM resets WHERE account_id = ?"), {accountId})
            && exec(q, QStringLiteral("DELETE FROM items WHERE account_id = ?"), {accountId});
    });
    return ok && found;
}

bool SqlStore::addToken(const QString& digest, qint64 accountId, const QString& deviceToken, const QString& deviceName,
    qint64 now, qint64 expiresAt)
{
    return write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        return exec(q,
            QStringLiteral("INSERT INTO tokens (digest, account_id, device_token, device_name, created_at, "
                           "expires_at) VALUES (?, ?, ?, ?, ?, ?)"),
            {digest, accountId, nn(deviceToken), nn(deviceName), now, expiresAt});
    });
}

std::optional<TokenInfo> SqlStore::token(const QString& digest)
{
    QSqlDatabase db = connection();
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT account_id, device_token, expires_at FROM tokens WHERE digest = ?"), {digest})
        || !q.next())
        return std::nullopt;
    return TokenInfo{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toLongLong()};
}

void SqlStore::extendToken(const QString& digest, qint64 expiresAt)
{
    write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        return exec(q, QStringLiteral("UPDATE tokens SET expires_at = ? WHERE digest = ? AND expires_at < ?"),
            {expiresAt, digest, expiresAt});
    });
}

void SqlStore::purgeTokens(qint64 expiredBefore)
{
    write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        return exec(q, QStringLiteral("DELETE FROM tokens WHERE expires_at < ?"), {expiredBefore})
            && exec(q, QStringLiteral("DELETE FROM resets WHERE expires_at < ?"), {expiredBefore});
    });
}

bool SqlStore::addResetToken(const QString& digest, qint64 accountId, qint64 expiresAt)
{
    return write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        return exec(q, QStringLiteral("INSERT INTO resets (digest, account_id, expires_at) VALUES (?, ?, ?)"),
            {digest, accountId, expiresAt});
    });
}

qint64 SqlStore::takeResetToken(const QString& digest, qint64 now)
{
    qint64 account = 0;
    write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!exec(q, QStringLiteral("SELECT account_id, expires_at FROM resets WHERE digest = ?"), {digest}))
            return false;
        if (q.next() && q.value(1).toLongLong() >= now)
            account = q.value(0).toLongLong();
        q.finish();
        return exec(q, QStringLiteral("DELETE FROM resets WHERE digest = ?"), {digest});
    });
    return account;
}

int SqlStore::failures(const QString& key, qint64 since)
{
    QSqlDatabase db = connection();
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT COUNT(*) FROM failures WHERE key = ? AND at >= ?"), {key, since}) || !q.next())
        return 0;
    return q.value(0).toInt();
}

void SqlStore::recordFailure(const QString& key, qint64 now)
{
    write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // Old attempts are dropped as new ones come in, so the table stays small.
        return exec(q, QStringLiteral("DELETE FROM failures WHERE key = ? AND at < ?"), {key, now - 86400})
            && exec(q, QStringLiteral("INSERT INTO failures (key, at) VALUES (?, ?)"), {key, now});
    });
}

void SqlStore::clearFailures(const QString& key)
{
    write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        return exec(q, QStringLiteral("DELETE FROM failures WHERE key = ?"), {key});
    });
}

Result SqlStore::putKey(qint64 accountId, const QJsonObject& dict)
{
    return writeResult([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // The row lock of the sequence bump makes "only when no key exists" hold across processes.
        if (!nextSeq(db, accountId))
            return Result::Error;
        if (!exec(q, QStringLiteral("SELECT key_dict FROM accounts WHERE id = ?"), {accountId}) || !q.next())
            return Result::Error;
        if (!q.value(0).toString().isEmpty())
            return Result::Conflict;
        q.finish();
        if (!exec(q, QStringLiteral("UPDATE accounts SET key_dict = ? WHERE id = ?"), {dictText(dict), accountId}))
            return Result::Error;
        return Result::Ok;
    });
}

Result SqlStore::replaceKey(qint64 accountId, const QJsonObject& dict)
{
    return writeResult([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!nextSeq(db, accountId))
            return Result::Error;
        if (!exec(q, QStringLiteral("SELECT key_dict FROM accounts WHERE id = ?"), {accountId}) || !q.next())
            return Result::Error;
        const QJsonObject old = QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object();
        q.finish();
        if (old.isEmpty())
            return Result::NotFound;
        if (old.value(QStringLiteral("key_hash")) != dict.value(QStringLiteral("key_hash"))
            || old.value(QStringLiteral("key_timestamp")).toDouble()
                != dict.value(QStringLiteral("key_timestamp")).toDouble())
            return Result::Conflict;
        if (!exec(q, QStringLiteral("UPDATE accounts SET key_dict = ? WHERE id = ?"), {dictText(dict), accountId}))
            return Result::Error;
        return Result::Ok;
    });
}

bool SqlStore::revertKey(qint64 accountId, const QJsonObject& dict)
{
    return write([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return false;
        QSqlQuery q(db);
        return exec(q,
                   QStringLiteral("UPDATE items SET deleted = ?, content = '', file_ready = 0, favourite = 0, "
                                  "seq = ? WHERE account_id = ? AND deleted <> ?"),
                   {int(Reverted), seq, accountId, int(Reverted)})
            && exec(q, QStringLiteral("UPDATE accounts SET key_dict = ? WHERE id = ?"), {dictText(dict), accountId});
    });
}

std::optional<Item> SqlStore::postItem(qint64 accountId, const validate::ItemIn& in)
{
    std::optional<Item> result;
    const bool committed = write([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return false;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ?"),
            {accountId, in.fileHash, in.keyHash});
        Item it;
        if (!existing) {
            it = fromInput(accountId, in);
            it.seq = seq;
            if (!insertItem(db, &it))
                return false;
        } else {
            it = *existing;
            if (it.deleted != Live) {
                revive(&it, in);
            } else {
                // A repeated POST is idempotent: same ids, later time, the favourite rule.
                it.timestamp = qMax(it.timestamp, in.timestamp);
                if (in.hasFavourite && favouriteWins(in.favourite, it.favourite))
                    it.favourite = in.favourite;
                if (it.content.isEmpty())
                    it.content = in.content;
            }
            it.seq = seq;
            if (!updateItem(db, it))
                return false;
        }
        result = it;
        return true;
    });
    return committed ? result : std::nullopt;
}

Result SqlStore::putItem(qint64 accountId, const validate::ItemIn& in, Item* out)
{
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing
            = selectItem(db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ? AND deleted = 0"),
                {accountId, in.fileHash, in.keyHash});
        if (!existing)
            return Result::NotFound;
        Item it = *existing;
        it.timestamp = qMax(it.timestamp, in.timestamp);
        if (!in.deviceName.isEmpty())
            it.deviceName = in.deviceName;
        if (in.hasFavourite && favouriteWins(in.favourite, it.favourite))
            it.favourite = in.favourite;
        it.seq = seq;
        if (!updateItem(db, it))
            return Result::Error;
        *out = it;
        return Result::Ok;
    });
}

Result SqlStore::deleteItem(qint64 accountId, qint64 id, Item* out)
{
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND id = ?"), {accountId, id});
        if (!existing)
            return Result::NotFound;
        *out = *existing;
        if (existing->deleted != Live)
            return Result::Ok; // nothing to change; the caller answers success
        Item it = *existing;
        it.deleted = DeletedOne;
        it.content.clear();
        it.fileReady = false;
        it.favourite = 0;
        it.seq = seq;
        return updateItem(db, it) ? Result::Ok : Result::Error;
    });
}

std::optional<Item> SqlStore::itemById(qint64 accountId, qint64 id)
{
    QSqlDatabase db = connection();
    return selectItem(db, QStringLiteral("account_id = ? AND id = ?"), {accountId, id});
}

std::optional<Item> SqlStore::itemByHash(qint64 accountId, const QString& fileHash, const QString& keyHash)
{
    QSqlDatabase db = connection();
    return selectItem(
        db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ?"), {accountId, fileHash, keyHash});
}

Result SqlStore::markFileReady(qint64 accountId, qint64 id, const QString& fileHash, Item* out)
{
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND id = ? AND file_hash = ? AND deleted = 0"),
            {accountId, id, fileHash});
        if (!existing)
            return Result::NotFound;
        Item it = *existing;
        it.fileReady = true;
        it.seq = seq;
        if (!updateItem(db, it))
            return Result::Error;
        *out = it;
        return Result::Ok;
    });
}

int SqlStore::clearItems(qint64 accountId, qint64 now, qint64* clearTs, QList<qint64>* ids)
{
    int count = -1;
    const bool committed = write([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return false;
        QSqlQuery q(db);
        if (!exec(q,
                QStringLiteral(
                    "SELECT MAX(timestamp) FROM items WHERE account_id = ? AND deleted = 0 AND favourite <= 0"),
                {accountId})
            || !q.next())
            return false;
        // Item times come from the clients' clocks: the clear time covers every cleared item
        // even when a device's clock runs ahead of the server's.
        const qint64 newest = q.value(0).isNull() ? 0 : q.value(0).toLongLong();
        q.finish();
        *clearTs = qMin(validate::kMax32, qMax(now, newest + 1));
        if (!exec(q,
                QStringLiteral("UPDATE items SET deleted = ?, content = '', file_ready = 0, seq = ? "
                               "WHERE account_id = ? AND deleted = 0 AND favourite <= 0 RETURNING id"),
                {int(Cleared), seq, accountId}))
            return false;
        int n = 0;
        while (q.next()) {
            ids->append(q.value(0).toLongLong());
            ++n;
        }
        q.finish();
        if (!exec(q, QStringLiteral("UPDATE accounts SET clear_ts = ?, clear_seq = ? WHERE id = ?"),
                {*clearTs, seq, accountId}))
            return false;
        count = n;
        return true;
    });
    return committed ? count : -1;
}

QList<Item> SqlStore::queryItems(const QString& where, const QVariantList& binds)
{
    QList<Item> out;
    QSqlDatabase db = connection();
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT %1 FROM items WHERE %2").arg(QLatin1String(kItemColumns), where), binds))
        return out;
    while (q.next())
        out.append(readItem(q));
    return out;
}

QList<Item> SqlStore::changes(qint64 accountId, qint64 cursor, int limit)
{
    return queryItems(QStringLiteral("account_id = ? AND seq > ? AND deleted IN (0, 1) ORDER BY seq LIMIT ?"),
        {accountId, cursor, limit});
}

QList<Item> SqlStore::latest(qint64 accountId, int limit)
{
    return queryItems(
        QStringLiteral("account_id = ? AND deleted = 0 ORDER BY timestamp DESC, id DESC LIMIT ?"), {accountId, limit});
}

QList<Item> SqlStore::favourites(qint64 accountId, int limit)
{
    return queryItems(QStringLiteral("account_id = ? AND deleted = 0 AND favourite > 0 "
                                     "ORDER BY favourite DESC, id DESC LIMIT ?"),
        {accountId, limit});
}

Result SqlStore::mergeFavourite(qint64 accountId, qint64 id, qint64 value, Item* out)
{
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND id = ?"), {accountId, id});
        if (!existing)
            return Result::NotFound;
        *out = *existing;
        if (existing->deleted != Live)
            return Result::Gone;
        if (!favouriteWins(value, existing->favourite))
            return Result::Ok; // nothing to write
        out->favourite = value;
        out->seq = seq;
        return updateItem(db, *out) ? Result::Ok : Result::Error;
    });
}

Result SqlStore::favouriteByHash(qint64 accountId, const validate::ItemIn& in, Item* out)
{
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ?"),
            {accountId, in.fileHash, in.keyHash});
        const bool canCreate = in.hasContent && !in.content.isEmpty() && in.favourite > 0;
        Item it;
        if (existing && existing->deleted == Live) {
            it = *existing;
            if (in.hasFavourite && favouriteWins(in.favourite, it.favourite))
                it.favourite = in.favourite;
            it.seq = seq;
            if (!updateItem(db, it))
                return Result::Error;
        } else if (existing) {
            // A favourite must not be lost to a deletion it raced with: a new favourite with
            // content brings the item back; anything else confirms the deletion.
            if (!canCreate)
                return Result::Gone;
            it = *existing;
            revive(&it, in);
            it.seq = seq;
            if (!updateItem(db, it))
                return Result::Error;
        } else {
            if (!canCreate)
                return Result::NotFound;
            it = fromInput(accountId, in);
            it.seq = seq;
            if (!insertItem(db, &it))
                return Result::Error;
        }
        *out = it;
        return Result::Ok;
    });
}

} // namespace server
