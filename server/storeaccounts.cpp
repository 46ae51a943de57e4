// SqlStore: accounts, sign-in tokens, reset links and failure counters.
#include "server/store.h"
#include "server/storesql.h"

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

using namespace storesql;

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
    if (!committed && id != 0 && accountByEmail(email))
        return 0; // lost a race for the same e-mail: the unique index refused the second row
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
    const QString& brokerDigest, qint64 now, qint64 expiresAt)
{
    return write([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        return exec(q,
            QStringLiteral("INSERT INTO tokens (digest, account_id, device_token, device_name, broker_digest, "
                           "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {digest, accountId, orEmpty(deviceToken), orEmpty(deviceName), orEmpty(brokerDigest), now, expiresAt});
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

std::optional<std::pair<TokenInfo, std::optional<Account>>> SqlStore::tokenAccount(const QString& digest)
{
    QSqlDatabase db = connection();
    QSqlQuery q(db);
    static const QString sql
        = QStringLiteral("SELECT t.account_id, t.device_token, t.expires_at, a.%1 FROM tokens t LEFT JOIN accounts a "
                         "ON a.id = t.account_id WHERE t.digest = ?")
              .arg(QString::fromLatin1(kAccountColumns).replace(QStringLiteral(", "), QStringLiteral(", a.")));
    if (!exec(q, sql, {digest}) || !q.next())
        return std::nullopt;
    std::pair<TokenInfo, std::optional<Account>> found;
    found.first = TokenInfo{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toLongLong()};
    if (!q.isNull(3))
        found.second = readAccount(q, 3);
    return found;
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

} // namespace server
