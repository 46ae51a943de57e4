// Read-only questions about the stored history that the command line asks: counts, longer lists
// than the menu's 30 rows, and items found by (a prefix of) their file_hash.
//
// Rules: each function is one DBFetcher::sync block; every value from outside is bound, and an
// id prefix is accepted only when it is lower-case hexadecimal (so it cannot widen the LIKE).
#pragma once

#include "store/history.h"

#include <QList>
#include <QString>

namespace historyqueries {

// Rows of the category.
int countInCategory(const QString& category);
// Rows the history push would still send (marked, not secret, at most 5.5 MiB).
int countPendingPush();
// Rows whose content file is on exactly one side (here or at the service) with a file id.
int countPendingFiles();
// The `limit` newest rows of the category, newest first.
QList<History> newestInCategory(const QString& category, int limit);

// Whether `id` can name an item: 4 to 32 lower-case hexadecimal digits.
bool isIdPrefix(const QString& id);
// The distinct file hashes that start with `prefix`, at most `limit` of them (an invalid prefix
// finds none).
QStringList hashesWithPrefix(const QString& prefix, int limit = 2);

} // namespace historyqueries
