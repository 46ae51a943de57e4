// syncstore: the history queries and removals that only the sync side runs (push, pull, file
// transfer, favourites, notification handlers), next to the general ones of History.
//
// Rules a maintainer must not break:
//  - each function is one DBFetcher::sync block (plus, for the removals, file deletions after
//    it), so a row is never seen half-changed;
//  - a secret row never becomes a transfer candidate here: whatever these queries hand to the
//    sync services may leave the machine.
#pragma once

#include "store/history.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace syncstore {

// Items above this size (bytes) are never pushed or uploaded.
inline constexpr double kMaxSyncSize = 5767168;

// Marked, non-secret "history" rows that fit the size limit: what the push still has to send.
int pendingPushCount();
// Non-secret rows whose file is on exactly one side and that the service knows (file_id > 0).
int pendingFileCount();
// The newest row of pendingFileCount() whose hash is not in `skip`, or null.
std::shared_ptr<History> nextFileTransfer(const QStringList& skip = {});
// True when any row with this hash is marked secret.
bool isSecret(const QString& fileHash);

// Every row of the hash forgets the service's copy (history_id, file_id, file_ready, key_hash):
// used when the service answers that it no longer knows the item. With `repost` the
// "history" row is also marked changed, so the push posts it anew.
void makeLocalOnly(const QString& fileHash, bool repost);

// Runs `work` as one transaction on the database queue (the History operations inside run
// inline on it): many rows written at once cost one commit, and a reader never sees half of
// them. `work` must not wait for the GUI thread.
void inTransaction(const std::function<void()>& work);

// Removes the rows with this service id (every category) and the files no remaining row uses.
QList<History> removeHistoryWithId(const QString& historyId);
// Removes every non-favourite row older than `timestamp` and the files no remaining row uses.
QList<History> removeHistoryBefore(qint64 timestamp);
// Removes every row of the hash and its files (content, zip and, with a key hash, the
// encrypted copy): the same as the tray's local delete (historyremoval::removeWithFiles).
void removeHistoryWithFiles(const QString& fileHash, const QString& keyHash);

} // namespace syncstore
