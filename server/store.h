// Store: everything nubo-server keeps in its database, behind one small interface, so that
// SQLite (default) and PostgreSQL run the same schema, migrations and statements. SqlStore is
// the Qt Sql implementation. Rules: every value is bound, never pasted into SQL; every change of
// an account's items runs in one transaction that first bumps the account's change sequence
// (that row lock also serialises concurrent writers of one account across processes); nothing
// here may be cached in memory that another server process would need.
#pragma once

#include "server/validate.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

class QSqlDatabase;

namespace server {

struct Account {
    qint64 id = 0;
    QString email;
    QString pwdHash; // Argon2id string
    QJsonObject keyDict; // empty when the account has no key
    qint64 seq = 0; // change sequence: the pull cursor
    qint64 clearTs = 0; // time of the last clear, for "clear_all_ts"
    qint64 clearSeq = 0;
    qint64 createdAt = 0;
    QString keyHash() const { return keyDict.value(QStringLiteral("key_hash")).toString(); }
    QString cipherHash() const { return keyDict.value(QStringLiteral("cipher_hash")).toString(); }
};

// Tombstone kinds: a pull reports "del" only for single deletions; a clear is reported through
// "clear_all_ts" and a key reset through the new key hash.
enum Deleted { Live = 0, DeletedOne = 1, Cleared = 2, Reverted = 3 };

struct Item {
    qint64 id = 0; // history_id and file_id alike
    qint64 accountId = 0;
    QString fileHash;
    QString keyHash;
    QString type;
    QString content;
    qint64 timestamp = 0;
    QString deviceName;
    QString fileName;
    qint64 fileSize = 0;
    qint64 favourite = 0;
    bool fileReady = false;
    int deleted = Live;
    qint64 seq = 0;
};

struct TokenInfo {
    qint64 accountId = 0;
    QString deviceToken;
    qint64 expiresAt = 0;
};

enum class Result { Ok, NotFound, Gone, Conflict, Error };

// The favourite rule: signed times, the larger absolute value is the later change and wins.
inline bool favouriteWins(qint64 candidate, qint64 current) { return qAbs(candidate) > qAbs(current); }

class Store {
public:
    virtual ~Store() = default;

    virtual bool open(QString* error) = 0; // connects and migrates
    virtual QString describe() const = 0; // "sqlite /path" or "postgresql host:port/db"

    // A named server secret shared by every process; created with `make` the first time.
    virtual QByteArray secret(const QString& name, const std::function<QByteArray()>& make) = 0;

    // Accounts. createAccount: id > 0, 0 when the e-mail is taken, -1 on error.
    virtual qint64 createAccount(const QString& email, const QString& pwdHash, qint64 now) = 0;
    virtual std::optional<Account> accountByEmail(const QString& email) = 0;
    virtual std::optional<Account> accountById(qint64 id) = 0;
    virtual QList<Account> accounts() = 0;
    virtual bool setPassword(qint64 accountId, const QString& pwdHash) = 0; // revokes tokens
    virtual bool removeAccount(qint64 accountId) = 0;

    // Tokens (stored as digests).
    // `brokerDigest`: digest of the device's own broker password issued with this token.
    virtual bool addToken(const QString& digest, qint64 accountId, const QString& deviceToken,
        const QString& deviceName, const QString& brokerDigest, qint64 now, qint64 expiresAt)
        = 0;
    virtual std::optional<TokenInfo> token(const QString& digest) = 0;
    // The token's record and its account in one look-up: nullopt for an unknown token; the
    // account is nullopt when the token outlived its account.
    virtual std::optional<std::pair<TokenInfo, std::optional<Account>>> tokenAccount(const QString& digest) = 0;
    virtual void extendToken(const QString& digest, qint64 expiresAt) = 0;
    virtual void purgeTokens(qint64 expiredBefore) = 0;
    virtual bool addResetToken(const QString& digest, qint64 accountId, qint64 expiresAt) = 0;
    virtual qint64 takeResetToken(const QString& digest, qint64 now) = 0; // account id or 0

    // Failed login attempts, by key ("account:<id>", "address:<ip>").
    virtual int failures(const QString& key, qint64 since) = 0;
    virtual void recordFailure(const QString& key, qint64 now) = 0;
    virtual void clearFailures(const QString& key) = 0;

    // Keys. putKey: Conflict when a key exists. replaceKey: NotFound without a key.
    virtual Result putKey(qint64 accountId, const QJsonObject& dict) = 0;
    virtual Result replaceKey(qint64 accountId, const QJsonObject& dict) = 0;
    // Key reset: tombstones every item of the account and stores the new key.
    virtual bool revertKey(qint64 accountId, const QJsonObject& dict) = 0;

    // Items, by identity (account, file_hash, key_hash).
    virtual std::optional<Item> postItem(qint64 accountId, const validate::ItemIn& in) = 0;
    virtual Result putItem(qint64 accountId, const validate::ItemIn& in, Item* out) = 0;
    // Ok with the item as it was (out->deleted tells whether it was already gone).
    virtual Result deleteItem(qint64 accountId, qint64 id, Item* out) = 0;
    virtual std::optional<Item> itemById(qint64 accountId, qint64 id) = 0;
    virtual std::optional<Item> itemByHash(qint64 accountId, const QString& fileHash, const QString& keyHash) = 0;
    virtual Result markFileReady(qint64 accountId, qint64 id, const QString& fileHash, Item* out) = 0;
    // Tombstones the non-favourite items; returns the count (-1 on error), the clear time and
    // the ids whose files are to be removed.
    virtual int clearItems(qint64 accountId, qint64 now, qint64* clearTs, QList<qint64>* ids) = 0;
    // Live items and single deletions changed after `cursor`, in change order.
    virtual QList<Item> changes(qint64 accountId, qint64 cursor, int limit) = 0;
    virtual QList<Item> latest(qint64 accountId, int limit) = 0;
    virtual QList<Item> favourites(qint64 accountId, int limit) = 0;
    // Applies the favourite rule to one item; Ok with the resulting item.
    virtual Result mergeFavourite(qint64 accountId, qint64 id, qint64 value, Item* out) = 0;
    // set_favourite: merge into a live item; revive or create when `in` carries content and
    // favourites it; Gone for an un-favourite of a deleted item; NotFound otherwise.
    virtual Result favouriteByHash(qint64 accountId, const validate::ItemIn& in, Item* out) = 0;
};

class SqlStore : public Store {
public:
    // `url`: sqlite:///path or postgresql://user:password@host:port/database
    explicit SqlStore(const QString& url);
    ~SqlStore() override;

    bool open(QString* error) override;
    QString describe() const override;
    QByteArray secret(const QString& name, const std::function<QByteArray()>& make) override;
    qint64 createAccount(const QString& email, const QString& pwdHash, qint64 now) override;
    std::optional<Account> accountByEmail(const QString& email) override;
    std::optional<Account> accountById(qint64 id) override;
    QList<Account> accounts() override;
    bool setPassword(qint64 accountId, const QString& pwdHash) override;
    bool removeAccount(qint64 accountId) override;
    bool addToken(const QString& digest, qint64 accountId, const QString& deviceToken, const QString& deviceName,
        const QString& brokerDigest, qint64 now, qint64 expiresAt) override;
    std::optional<TokenInfo> token(const QString& digest) override;
    std::optional<std::pair<TokenInfo, std::optional<Account>>> tokenAccount(const QString& digest) override;
    void extendToken(const QString& digest, qint64 expiresAt) override;
    void purgeTokens(qint64 expiredBefore) override;
    bool addResetToken(const QString& digest, qint64 accountId, qint64 expiresAt) override;
    qint64 takeResetToken(const QString& digest, qint64 now) override;
    int failures(const QString& key, qint64 since) override;
    void recordFailure(const QString& key, qint64 now) override;
    void clearFailures(const QString& key) override;
    Result putKey(qint64 accountId, const QJsonObject& dict) override;
    Result replaceKey(qint64 accountId, const QJsonObject& dict) override;
    bool revertKey(qint64 accountId, const QJsonObject& dict) override;
    std::optional<Item> postItem(qint64 accountId, const validate::ItemIn& in) override;
    Result putItem(qint64 accountId, const validate::ItemIn& in, Item* out) override;
    Result deleteItem(qint64 accountId, qint64 id, Item* out) override;
    std::optional<Item> itemById(qint64 accountId, qint64 id) override;
    std::optional<Item> itemByHash(qint64 accountId, const QString& fileHash, const QString& keyHash) override;
    Result markFileReady(qint64 accountId, qint64 id, const QString& fileHash, Item* out) override;
    int clearItems(qint64 accountId, qint64 now, qint64* clearTs, QList<qint64>* ids) override;
    QList<Item> changes(qint64 accountId, qint64 cursor, int limit) override;
    QList<Item> latest(qint64 accountId, int limit) override;
    QList<Item> favourites(qint64 accountId, int limit) override;
    Result mergeFavourite(qint64 accountId, qint64 id, qint64 value, Item* out) override;
    Result favouriteByHash(qint64 accountId, const validate::ItemIn& in, Item* out) override;

private:
    QSqlDatabase connection();
    // Runs `fn` in one write transaction; false (rolled back) when `fn` or the commit fails.
    bool write(const std::function<bool(QSqlDatabase&)>& fn);
    // write() for operations that answer a Result: commits only when `fn` answers Ok, and an Ok
    // whose commit fails becomes Error.
    Result writeResult(const std::function<Result(QSqlDatabase&)>& fn);
    bool migrate(QString* error);
    // The items of `SELECT <item columns> FROM items WHERE <where>`; empty when the query fails.
    QList<Item> queryItems(const QString& where, const QVariantList& binds);

    QString url_;
    bool postgres_ = false;
    QString prefix_; // connection-name prefix, one connection per thread
    std::mutex sqliteWrite_; // SQLite allows one writer; this keeps our threads from spinning
};

} // namespace server
