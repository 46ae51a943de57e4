// storesql: the SQL helpers the SqlStore files share (one binding statement runner, row
// readers, the item writes), and the schema migrations. Internal to the store.
// Rule: every value is bound through exec(), never pasted into the statement text.
#pragma once

#include "server/store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariantList>

namespace server::storesql {

// Each migration is a list of statements; %ID% is the driver's auto-increment primary key.
const QList<QStringList>& migrations();

extern const char* kItemColumns;
extern const char* kAccountColumns;
Item readItem(const QSqlQuery& q);
// The account columns from column `first` on.
Account readAccount(const QSqlQuery& q, int first = 0);
// Prepares (once per connection), binds every value positionally and executes; logs and
// returns false on failure.
bool exec(QSqlQuery& q, const QString& sql, const QVariantList& binds = {});
// exec() of a statement without values that is still worth preparing once (BEGIN, COMMIT).
bool execPrepared(QSqlQuery& q, const QString& sql);
// Ends the reads of this thread's reused statements: an unfinished SQLite read would keep its
// snapshot and hide other processes' commits from the next operation. Called as each store
// operation starts.
void finishStatements();
QString dictText(const QJsonObject& dict);
// Bumps and returns the account's change sequence; 0 on failure (unknown account, overflow).
qint64 nextSeq(QSqlDatabase& db, qint64 accountId);
std::optional<Item> selectItem(QSqlDatabase& db, const QString& where, const QVariantList& binds);
std::optional<Account> selectAccount(QSqlDatabase& db, const QString& where, const QVariantList& binds);
// SQL NULL never stands for an empty text: the columns are NOT NULL.
QString orEmpty(const QString& s);
bool updateItem(QSqlDatabase& db, const Item& it);
bool insertItem(QSqlDatabase& db, Item* it);
// Inserts `it` unless an item of its identity (account, file_hash, key_hash) exists; true unless
// the statement failed, with `inserted` telling which.
bool insertIfNew(QSqlDatabase& db, Item* it, bool* inserted);
Item fromInput(qint64 accountId, const validate::ItemIn& in);
// A tombstone brought back by a new upload of the same item: everything from the new copy.
void revive(Item* it, const validate::ItemIn& in);

} // namespace server::storesql
