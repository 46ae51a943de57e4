// syncapply: how replies of the service change the local history — a pull, the favourites
// merge, one fetched item, a downloaded content file. The request classes only parse and call
// these, so the rules can be exercised without a network.
//
// Rules a maintainer must not break:
//  - anything from the service is checked before it names a file or a row: a file hash that is
//    not 32 lower-case hex digits is refused with a log line and changes nothing;
//  - an encrypted item is stored only with its decrypted text; a downloaded file reaches files/
//    only complete, decrypted, unpacked and hashing to its file_hash (renamed into place), so a
//    failure never leaves a half-written row or file.
#pragma once

#include "store/history.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace syncapply {

bool isFileHash(const QString& text);

// Hands the reply's "cipher" object to the key manager when the reply carries "code" and
// "cipher".
void checkCipher(const QVariantMap& reply);

// Result of applying a pull reply.
struct PullResult {
    int code = 0; // the reply's "code" (0 = applied)
    bool histories = false; // the reply carried "histories": trim, channel and push follow
    int stored = 0; // new items stored
    int removed = 0; // rows removed by "action" and "clear_all_ts"
};
PullResult applyPull(const QVariantMap& reply);

// One service item that is not yet stored locally (pull, single fetch): decrypted when its type
// says "enc", stored when that works. When the preview is the whole text, its content file is
// written at once and the item marked local. Returns whether a row was stored.
// `requireCurrentKey`: an encrypted item must carry the active key hash.
bool storeNewItem(const QVariantMap& element, const QString& category, bool requireCurrentKey);

// The favourites merge of a get_favourite reply with "code" 0; true when something changed.
bool applyFavourites(const QVariantMap& reply);
// The reply of a set_favourite for `sent`; true when something changed.
bool applySetFavourite(const History& sent, const QVariantMap& reply);

// Restores the content file of `item` from a downloaded body by undoing its type tags from the
// last to the first ("enc": decryption with the active key, "zip": extraction), checks that the
// result hashes to file_hash, and moves it to files/. False (and nothing in files/) otherwise.
bool restoreDownload(const QByteArray& body, const History& item);

// The file an upload of `item` sends: zip/ or files/ + hash, encrypted into encrypt/ under the
// active key for "enc" items. Empty when it cannot be produced.
QString uploadSource(const History& item);

// Tags of a type: the pieces after the first "+"-separated one.
QStringList typeTags(const QString& type);

} // namespace syncapply
