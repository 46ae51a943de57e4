// SqlStore: key records, items, changes and favourites of an account.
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

Result SqlStore::putKey(qint64 accountId, const QJsonObject& dict)
{
    // Stores the key record only while the account has none: an already stored text gives Conflict
    // and nothing is written, while an unknown account or a sequence past the 32-bit limit makes
    // nextSeq return 0 and gives Error.
    return writeResult([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        // The row lock of the sequence bump makes "only when no key exists" hold across processes.
        if (!nextSeq(db, accountId))
            return Result::Error;
        if (!exec(q, QStringLiteral("SELECT key_dict FROM accounts WHERE id = ?"), {accountId}) || !q.next())
            return Result::Error;
        if (!q.value(0).toString().isEmpty())
            return Result::Conflict;
        // Ends the SELECT's read before the same query object is given the UPDATE statement.
        q.finish();
        if (!exec(q, QStringLiteral("UPDATE accounts SET key_dict = ? WHERE id = ?"), {dictText(dict), accountId}))
            return Result::Error;
        return Result::Ok;
    });
}

// Replaces a stored key record only when the new one carries the same key_hash and key_timestamp,
// so other fields such as the cipher may change but the key itself may not.
Result SqlStore::replaceKey(qint64 accountId, const QJsonObject& dict)
{
    return writeResult([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!nextSeq(db, accountId))
            return Result::Error;
        if (!exec(q, QStringLiteral("SELECT key_dict FROM accounts WHERE id = ?"), {accountId}) || !q.next())
            return Result::Error;
        // Text that is empty or not a JSON object parses to an empty object, so both cases report
        // NotFound below.
        const QJsonObject old = QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object();
        q.finish();
        if (old.isEmpty())
            return Result::NotFound;
        // The timestamps are compared as doubles, so a stored 5 and an incoming 5.0 match, while 5
        // and 6 give Conflict.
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
    // Turns every item of the account that is not yet Reverted into a content-less, unfavoured
    // Reverted row under one new sequence number, then stores the new key record.
    return write([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return false;
        QSqlQuery q(db);
        // The && stops at the first failing statement, so the key record is written only after the
        // items were updated.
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
    // Pushes an item by its identity (account, file_hash, key_hash): a new identity is inserted, a
    // tombstone is revived from the upload, and a live item is merged with it.
    const bool committed = write([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return false;
        // Most pushes are new items: one insert that leaves an existing item alone, and only
        // when one exists the read and update.
        Item it = fromInput(accountId, in);
        // The sequence is set before the insert so a new row already carries it in the change
        // feed.
        it.seq = seq;
        bool inserted = false;
        if (!insertIfNew(db, &it, &inserted))
            return false;
        if (!inserted) {
            const auto existing = selectItem(db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ?"),
                {accountId, in.fileHash, in.keyHash});
            if (!existing)
                return false;
            it = *existing;
            if (it.deleted != Live) {
                revive(&it, in);
            } else {
                // A repeated POST is idempotent: same ids, later time, the favourite rule.
                it.timestamp = qMax(it.timestamp, in.timestamp);
                if (in.hasFavourite && favouriteWins(in.favourite, it.favourite))
                    it.favourite = in.favourite;
                // Content already stored is kept; the pushed content only fills an empty one.
                if (it.content.isEmpty())
                    it.content = in.content;
            }
            // The existing row carries an older sequence; every path through here gives the item
            // this operation's number so that changes() reports it.
            it.seq = seq;
            if (!updateItem(db, it))
                return false;
        }
        result = it;
        return true;
    });
    // `result` may already be set when the write is not committed, so it is returned only after a
    // commit.
    return committed ? result : std::nullopt;
}

Result SqlStore::putItem(qint64 accountId, const validate::ItemIn& in, Item* out)
{
    // Updates only a row with deleted = 0; a tombstone reports NotFound like an unknown identity,
    // and type and content are never changed here.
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
        // An empty device name in the request keeps the stored one.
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
    // Makes a live item a DeletedOne tombstone; an unknown id gives NotFound, and an item that is
    // already not Live gives Ok with no write.
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND id = ?"), {accountId, id});
        if (!existing)
            return Result::NotFound;
        *out = *existing;
        // `out` holds the row as read before this call changes it, both here and on the deleting
        // path below.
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
    // Reads outside a write, so no sequence number is taken; the row may be a tombstone.
    QSqlDatabase db = connection();
    return selectItem(db, QStringLiteral("account_id = ? AND id = ?"), {accountId, id});
}

std::optional<Item> SqlStore::itemByHash(qint64 accountId, const QString& fileHash, const QString& keyHash)
{
    QSqlDatabase db = connection();
    // Matches tombstones as well as live items, since only the identity columns are tested.
    return selectItem(
        db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ?"), {accountId, fileHash, keyHash});
}

Result SqlStore::markFileReady(qint64 accountId, qint64 id, const QString& fileHash, Item* out)
{
    // Both the id and the file hash must match a row with deleted = 0; a right id with another
    // hash gives NotFound.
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
    // -1 marks a failed operation, which the caller can tell apart from 0 items cleared.
    int count = -1;
    // Clears every live item whose favourite is 0 or less, appends their ids to `ids`, and records
    // the clear time and sequence on the account.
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
        // Worked example: with now = 1000 and the newest cleared item stamped 1500 by a fast
        // client clock, the clear time is 1501; with no such item MAX gives NULL, newest is 0 and
        // the clear time is `now`, both capped at kMax32.
        q.finish();
        *clearTs = qMin(validate::kMax32, qMax(now, newest + 1));
        if (!exec(q,
                QStringLiteral("UPDATE items SET deleted = ?, content = '', file_ready = 0, seq = ? "
                               "WHERE account_id = ? AND deleted = 0 AND favourite <= 0 RETURNING id"),
                {int(Cleared), seq, accountId}))
            return false;
        // RETURNING yields one row per cleared item, so n counts the ids appended by this call.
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
    // `where` is pasted after WHERE, while its values come only through `binds`; a failing
    // statement gives the same empty list as no match.
    if (!exec(q, QStringLiteral("SELECT %1 FROM items WHERE %2").arg(QLatin1String(kItemColumns), where), binds))
        return out;
    while (q.next())
        out.append(readItem(q));
    return out;
}

QList<Item> SqlStore::changes(qint64 accountId, qint64 cursor, int limit)
{
    // Pages the change feed in sequence order: a client that got rows up to seq 40 passes cursor
    // 40 and gets the next `limit` rows above it; only deleted codes 0 and 1 are listed.
    return queryItems(QStringLiteral("account_id = ? AND seq > ? AND deleted IN (0, 1) ORDER BY seq LIMIT ?"),
        {accountId, cursor, limit});
}

QList<Item> SqlStore::latest(qint64 accountId, int limit)
{
    // Newest live items first; the id breaks ties between items with the same timestamp.
    return queryItems(
        QStringLiteral("account_id = ? AND deleted = 0 ORDER BY timestamp DESC, id DESC LIMIT ?"), {accountId, limit});
}

QList<Item> SqlStore::favourites(qint64 accountId, int limit)
{
    // Live favoured items with the highest favourite value first.
    return queryItems(QStringLiteral("account_id = ? AND deleted = 0 AND favourite > 0 "
                                     "ORDER BY favourite DESC, id DESC LIMIT ?"),
        {accountId, limit});
}

Result SqlStore::mergeFavourite(qint64 accountId, qint64 id, qint64 value, Item* out)
{
    // Applies a favourite value to a live item when favouriteWins accepts it; a tombstone gives
    // Gone, and a losing value gives Ok with `out` holding the unchanged item.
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
    // Sets a favourite by identity rather than id, and may bring back or create the item when the
    // request carries content and a positive favourite.
    return writeResult([&](QSqlDatabase& db) {
        const qint64 seq = nextSeq(db, accountId);
        if (!seq)
            return Result::Error;
        auto existing = selectItem(db, QStringLiteral("account_id = ? AND file_hash = ? AND key_hash = ?"),
            {accountId, in.fileHash, in.keyHash});
        // canCreate needs content that was sent and is not empty and a favourite above 0; a
        // favourite of 0 or below never creates or revives an item.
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
            // No item of this identity exists: a new row is built from the request with this
            // operation's sequence number.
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
