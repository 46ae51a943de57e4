#include "server/storesql.h"

#include <QHash>
#include <QJsonDocument>
#include <QPair>
#include <QSqlDriver>
#include <QSqlError>

#include <algorithm>
#include <map>
#include <vector>

namespace server::storesql {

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
        {
            // One account per e-mail whatever its case, enforced by the database itself (two
            // processes registering the same address at once cannot both succeed).
            QStringLiteral("CREATE UNIQUE INDEX accounts_email_lower ON accounts (lower(email))"),
            // What the broker plug-in may read: which device is signed in to which account.
            QStringLiteral("CREATE VIEW broker_devices AS SELECT device_token, account_id, created_at, expires_at "
                           "FROM tokens"),
        },
        {
            // Each sign-in gives its device a broker password of its own; the plug-in checks
            // its digest, so a device token alone no longer opens an account's notices.
            QStringLiteral("ALTER TABLE tokens ADD COLUMN broker_digest TEXT NOT NULL DEFAULT ''"),
            QStringLiteral("DROP VIEW broker_devices"),
            QStringLiteral("CREATE VIEW broker_devices AS SELECT device_token, account_id, created_at, expires_at, "
                           "broker_digest FROM tokens"),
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

Account readAccount(const QSqlQuery& q, int first)
{
    Account a;
    a.id = q.value(first).toLongLong();
    a.email = q.value(first + 1).toString();
    a.pwdHash = q.value(first + 2).toString();
    const QByteArray dict = q.value(first + 3).toString().toUtf8();
    if (!dict.isEmpty())
        a.keyDict = QJsonDocument::fromJson(dict).object();
    a.seq = q.value(first + 4).toLongLong();
    a.clearTs = q.value(first + 5).toLongLong();
    a.clearSeq = q.value(first + 6).toLongLong();
    a.createdAt = q.value(first + 7).toLongLong();
    return a;
}

namespace {

using StatementKey = std::pair<const QSqlDriver*, QString>;

// This thread's prepared statements. A std::map keeps its elements in place, so the list of
// the statements run since the last finishStatements() can point into it.
struct Statements {
    std::map<StatementKey, QSqlQuery> prepared;
    std::vector<QSqlQuery*> used;

    void forget(std::map<StatementKey, QSqlQuery>::iterator it)
    {
        used.erase(std::remove(used.begin(), used.end(), &it->second), used.end());
        prepared.erase(it);
    }
};

Statements& statements()
{
    thread_local Statements s;
    return s;
}

// Prepares `sql` once per connection and hands `q` the prepared statement.
bool reuse(QSqlQuery& q, const QString& sql, std::map<StatementKey, QSqlQuery>::iterator* out)
{
    Statements& s = statements();
    StatementKey key(q.driver(), sql);
    auto it = s.prepared.find(key);
    if (it != s.prepared.end()) {
        // WORKAROUND: Qt 6.4 deprecates copying a QSqlQuery but has no other way to hand a
        // caller's query the prepared statement; copies share it, which is what is wanted here.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        q = it->second;
        QT_WARNING_POP
    } else {
        if (!q.prepare(sql)) {
            qWarning("store: prepare failed: %s", qPrintable(q.lastError().text()));
            return false;
        }
        if (s.prepared.size() > 512) { // the statements are a fixed set; this only guards a mistake
            finishStatements();
            s.prepared.clear();
        }
        it = s.prepared.emplace(std::move(key), q).first;
    }
    if (std::find(s.used.begin(), s.used.end(), &it->second) == s.used.end())
        s.used.push_back(&it->second);
    *out = it;
    return true;
}

} // namespace

void finishStatements()
{
    Statements& s = statements();
    for (QSqlQuery* q : s.used)
        if (q->isActive())
            q->finish();
    s.used.clear();
}

bool exec(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (binds.isEmpty()) {
        // PostgreSQL cannot prepare DDL; statements without values run directly.
        if (!q.exec(sql)) {
            qWarning("store: statement failed: %s", qPrintable(q.lastError().text()));
            return false;
        }
        return true;
    }
    // Each statement is prepared once per connection (a connection belongs to one thread) and
    // then reused: QSqlQuery copies share the prepared statement. A statement whose run fails is
    // dropped, so a broken connection's statements are prepared again after it reconnects.
    std::map<StatementKey, QSqlQuery>::iterator it;
    if (!reuse(q, sql, &it))
        return false;
    for (int i = 0; i < binds.size(); ++i)
        q.bindValue(i, binds[i]);
    if (!q.exec()) {
        qWarning("store: statement failed: %s", qPrintable(q.lastError().text()));
        statements().forget(it);
        return false;
    }
    return true;
}

bool execPrepared(QSqlQuery& q, const QString& sql)
{
    std::map<StatementKey, QSqlQuery>::iterator it;
    if (!reuse(q, sql, &it))
        return false;
    if (!q.exec()) {
        qWarning("store: statement failed: %s", qPrintable(q.lastError().text()));
        statements().forget(it);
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
QString orEmpty(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }

bool updateItem(QSqlDatabase& db, const Item& it)
{
    QSqlQuery q(db);
    return exec(q,
        QStringLiteral("UPDATE items SET type = ?, content = ?, timestamp = ?, device_name = ?, "
                       "file_name = ?, file_size = ?, favourite = ?, file_ready = ?, deleted = ?, "
                       "seq = ? WHERE id = ?"),
        {orEmpty(it.type), orEmpty(it.content), it.timestamp, orEmpty(it.deviceName), orEmpty(it.fileName), it.fileSize,
            it.favourite, it.fileReady ? 1 : 0, it.deleted, it.seq, it.id});
}

namespace {

// The insert of a new item; `ifNew` leaves an existing item of the same identity alone.
bool insertRow(QSqlDatabase& db, Item* it, bool ifNew, bool* inserted)
{
    QSqlQuery q(db);
    const QString sql
        = QStringLiteral("INSERT INTO items (account_id, file_hash, key_hash, type, content, timestamp, "
                         "device_name, file_name, file_size, favourite, file_ready, deleted, seq) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)%1 RETURNING id")
              .arg(ifNew ? QStringLiteral(" ON CONFLICT (account_id, file_hash, key_hash) DO NOTHING") : QString());
    if (!exec(q, sql,
            {it->accountId, orEmpty(it->fileHash), orEmpty(it->keyHash), orEmpty(it->type), orEmpty(it->content),
                it->timestamp, orEmpty(it->deviceName), orEmpty(it->fileName), it->fileSize, it->favourite,
                it->fileReady ? 1 : 0, it->deleted, it->seq}))
        return false;
    *inserted = q.next();
    if (!*inserted)
        return ifNew; // the item exists: not an error for insertIfNew
    it->id = q.value(0).toLongLong();
    // Ids travel as 32-bit integers to the client.
    return it->id > 0 && it->id <= validate::kMax32;
}

} // namespace

bool insertItem(QSqlDatabase& db, Item* it)
{
    bool inserted = false;
    return insertRow(db, it, false, &inserted) && inserted;
}

bool insertIfNew(QSqlDatabase& db, Item* it, bool* inserted) { return insertRow(db, it, true, inserted); }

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

} // namespace server::storesql
