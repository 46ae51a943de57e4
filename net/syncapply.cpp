/*
 * Applies what the service sends to the local store and moves item files both ways. applyPull
 * passes the reply's cipher on, then runs deletions, the clear-all mark and new or updated items
 * in one transaction. applyFavourites and applySetFavourite merge favourite state, and the larger
 * absolute favourite value wins. storeNewItem is the gate both merges use for unknown items: a
 * sound hash, ids and time, and content that opens with the key unless the item is unencrypted.
 * restoreDownload undoes a download's type tags in scratch files and keeps the result only when it
 * hashes to its name; uploadSource picks or seals the file an upload sends.
 */
#include "net/syncapply.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/cliputils_capture.h"
#include "capture/contentzip.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "store/syncqueries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cstdlib>
#include <limits>

namespace syncapply {

namespace {

const QString kHistory = QStringLiteral("history");
const QString kFavourite = QStringLiteral("favourite");

ZeroManager* keys() { return Singleton<ZeroManager>::shared(); }

// The test is on the whole type string, not on its tags: any type containing "enc" counts as
// encrypted.
bool isEncryptedType(const QString& type) { return type.contains(QLatin1String("enc")); }

// A service value read as a 32-bit integer: out of range or not a number gives 0.
qint64 int32Of(const QVariant& v)
{
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    // For example, 3000000000 is above 2147483647 and gives 0, as does a value like "abc".
    if (!ok || n < std::numeric_limits<qint32>::min() || n > std::numeric_limits<qint32>::max())
        return 0;
    return n;
}

// The largest content an archive may unpack to (a decoded image's TIFF form can be large).
constexpr qint64 kMaxUnpackedBytes = 256ll * 1024 * 1024;

// Favourite values are compared by size regardless of sign, so -7 and 7 weigh the same; a negative
// winner removes the favourite below.
qint64 absValue(qint64 v) { return v < 0 ? -v : v; }

// A scratch name in tmp/ that no other transfer uses.
QString scratchPath(const QString& stem)
{
    // Each call draws a fresh UUID, so two scratch files of one hash never share a name. The
    // caller removes them.
    return CFileManager::tmpDir() + stem + QLatin1Char('.') + QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

// Everything of a pull reply after its code, run inside one transaction.
static void applyPullChanges(const QVariantMap& reply, PullResult& result);

bool isFileHash(const QString& text)
{
    // The string must be exactly 32 lowercase hex characters, so uppercase or a 40-character
    // digest fails. Because the hash becomes a file name in restoreDownload and uploadSource, this
    // also keeps path separators out of it.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(text).hasMatch();
}

void checkCipher(const QVariantMap& reply)
{
    // Only a reply that carries both "code" and "cipher" reaches the key manager.
    if (reply.contains(QStringLiteral("code")) && reply.contains(QStringLiteral("cipher")))
        keys()->checkServerKey(reply.value(QStringLiteral("cipher")).toMap());
}

bool storeNewItem(const QVariantMap& element, const QString& category, bool requireCurrentKey)
{
    History item(element);
    item.category = category;
    if (!isFileHash(item.file_hash)) {
        qWarning("sync: ignored an item whose file_hash is not an MD5 hex digest");
        return false;
    }
    // Negative ids or time are refused; zero passes.
    if (item.history_id < 0 || item.file_id < 0 || item.timeStamp < 0) {
        qWarning("sync: ignored item %s with an id or time out of range", qPrintable(item.file_hash));
        return false;
    }
    bool stored = false;
    const bool encrypted = isEncryptedType(item.type);
    // The key hash and the type must agree. An encrypted item with a key hash is stored only if
    // its content decrypts to non-empty text. An unencrypted one is stored only with no key hash.
    // Any mix is dropped.
    if (!item.key_hash.isEmpty() && encrypted) {
        // With requireCurrentKey, an item under another key is not even tried. The calls in this
        // file pass false, so decryption alone decides.
        const bool keyOk = !requireCurrentKey || item.key_hash == keys()->keyHash();
        const QString plain = keyOk ? keys()->decryptText(item.content) : QString();
        if (!plain.isEmpty()) {
            item.content = plain;
            item.save();
            stored = true;
        } else {
            qInfo("sync: item %s does not open with the active key; not stored", qPrintable(item.file_hash));
        }
    } else if (item.key_hash.isEmpty() && !encrypted) {
        item.save();
        stored = true;
    } else {
        qInfo("sync: item %s has a key hash and type that do not agree; not stored", qPrintable(item.file_hash));
    }
    // A short text travels whole as its preview: its content file needs no download.
    if (stored && clipUtils::dataMd5(item.content.toUtf8()) == item.file_hash) {
        CFileManager::saveContent(item.content.toUtf8(), item.file_hash);
        History::setLocalFileOkWithHash(item.file_hash, true);
    }
    return stored;
}

PullResult applyPull(const QVariantMap& reply)
{
    PullResult result;
    // The cipher is passed on even when the code is non-zero, before the code is read.
    checkCipher(reply);
    result.code = reply.value(QStringLiteral("code"), 0).toInt();
    // A non-zero code returns before the cursor or any row changes, so the next pull repeats from
    // the same position.
    if (result.code != 0)
        return result;
    // One transaction for the whole reply: one commit, and no reader sees half of it.
    syncstore::inTransaction([&] { applyPullChanges(reply, result); });
    return result;
}

static void applyPullChanges(const QVariantMap& reply, PullResult& result)
{
    // The cursor is written only when the reply carries one; otherwise the old one stays.
    if (reply.contains(QStringLiteral("request_timestamp")))
        clipUtils::setValue(
            QStringLiteral("request_timestamp"), reply.value(QStringLiteral("request_timestamp")).toString());

    const QVariantList actions = reply.value(QStringLiteral("action")).toList();
    for (const QVariant& a : actions) {
        const QVariantMap action = a.toMap();
        // Only "del" actions, in any letter case, are handled; every other action is skipped.
        if (action.value(QStringLiteral("action")).toString().toLower() != QLatin1String("del"))
            continue;
        bool ok = false;
        // The id is read through a string, so a JSON number and a numeric string both parse; 0,
        // negatives and text are skipped.
        const qint64 id = action.value(QStringLiteral("history_id")).toString().toLongLong(&ok);
        if (!ok || id <= 0) {
            qWarning("pull: ignored a delete action without a valid history_id");
            continue;
        }
        // removed counts deleted rows, so one id may add more than one.
        result.removed += syncstore::removeHistoryWithId(QString::number(id)).size();
    }
    if (reply.contains(QStringLiteral("clear_all_ts"))) {
        bool ok = false;
        const qint64 ts = reply.value(QStringLiteral("clear_all_ts")).toLongLong(&ok);
        // Rows removed by the clear-all mark add to the same count; a mark that is not a number
        // removes nothing.
        if (ok)
            result.removed += syncstore::removeHistoryBefore(ts).size();
        else
            qWarning("pull: ignored a clear_all_ts that is not a number");
    }

    // Without "histories", result.histories stays false and no trim runs; an empty list still
    // counts as carrying items.
    if (!reply.contains(QStringLiteral("histories")))
        return;
    result.histories = true;
    const QVariantList histories = reply.value(QStringLiteral("histories")).toList();
    for (const QVariant& v : histories) {
        const QVariantMap element = v.toMap();
        History item(element);
        if (!isFileHash(item.file_hash)) {
            qWarning("pull: ignored an item whose file_hash is not an MD5 hex digest");
            continue;
        }
        // An unknown item goes through storeNewItem, which applies the range and key rules.
        if (!item.exist()) {
            if (storeNewItem(element, kHistory, false))
                ++result.stored;
            continue;
        }
        // Known here: keep our content and secret flag, take the service's ids and readiness,
        // and move forward in time only.
        item.fetch();
        // Fields missing from the element overwrite the row as 0, false or empty text.
        item.file_id = element.value(QStringLiteral("file_id")).toInt();
        item.file_ready = element.value(QStringLiteral("file_ready")).toBool();
        item.history_id = element.value(QStringLiteral("history_id")).toLongLong();
        item.file_name = element.value(QStringLiteral("file_name")).toString();
        item.type = element.value(QStringLiteral("type")).toString();
        item.key_hash = element.value(QStringLiteral("key_hash")).toString();
        // Time only moves forward: a local 200 and a remote 150 keep 200. A remote value that is
        // not a 32-bit number reads as 0 and never wins.
        const qint64 remoteTime = int32Of(element.value(QStringLiteral("timestamp")));
        if (remoteTime > qint64(item.timeStamp))
            item.timeStamp = double(remoteTime);
        item.save();
    }
    // The trim and the file cleanup run inside the transaction, after every item is saved.
    History::removeUnusedFiles(History::cleanupHistory(kHistory));
    History::removeInvalidDatas();
}

bool applyFavourites(const QVariantMap& reply)
{
    bool changed = false;
    for (const QVariant& v : reply.value(QStringLiteral("delfavourites")).toList()) {
        const QString id = v.toMap().value(QStringLiteral("history_id")).toString();
        // A deleted favourite counts as a change only when some row was removed.
        if (!syncstore::removeHistoryWithId(id).isEmpty())
            changed = true;
    }
    for (const QVariant& v : reply.value(QStringLiteral("unfavourites")).toList()) {
        const QVariantMap entry = v.toMap();
        const auto local = History::getHistoryWith(entry.value(QStringLiteral("history_id")).toLongLong(), kFavourite);
        if (!local)
            continue;
        // An unfavourite wins only with a larger absolute value than the local one; for example,
        // remote -5 beats local 3. The favourite row is then deleted and the hash's favourite
        // value set to 0.
        if (absValue(entry.value(QStringLiteral("favourite")).toLongLong()) > absValue(local->favourite)) {
            History::deleteHistoryInCategory(local->file_hash, kFavourite);
            History::setFavouriteWithFileHash(0, local->file_hash);
            changed = true;
        }
    }
    for (const QVariant& v : reply.value(QStringLiteral("histories")).toList()) {
        const QVariantMap entry = v.toMap();
        const QString hash = entry.value(QStringLiteral("file_hash")).toString();
        if (!isFileHash(hash)) {
            qWarning("favourites: ignored an item whose file_hash is not an MD5 hex digest");
            continue;
        }
        if (History::exist(hash, kFavourite)) {
            History row;
            row.file_hash = hash;
            row.category = kFavourite;
            row.fetch();
            // The later of the two times is kept.
            row.timeStamp = qMax(row.timeStamp, entry.value(QStringLiteral("timestamp")).toDouble());
            const qint64 remote = entry.value(QStringLiteral("favourite")).toLongLong();
            if (absValue(remote) > absValue(row.favourite)) {
                // A negative winner clears the favourite. A positive one is copied, written by
                // file hash, and the row's return_to_zero_change_count is called.
                if (remote < 0) {
                    row.favourite = 0;
                    History::setFavouriteWithFileHash(0, hash);
                } else {
                    row.favourite = remote;
                    History::setFavouriteWithFileHash(remote, hash);
                    row.return_to_zero_change_count();
                }
            }
            // The row is saved and reported as changed even when the service's value lost.
            row.save();
            changed = true;
        } else if (entry.value(QStringLiteral("favourite")).toLongLong() > 0) {
            if (storeNewItem(entry, kFavourite, false))
                changed = true;
        }
    }
    History::removeUnusedFiles(History::cleanupHistory(kFavourite));
    return changed;
}

bool applySetFavourite(const History& sent, const QVariantMap& reply)
{
    checkCipher(reply);
    const int code = reply.value(QStringLiteral("code"), 0).toInt();
    // Code -4 deletes the sent item's rows by file hash and counts as handled.
    if (code == -4) {
        History::deleteHistoryWithFileHash(sent.file_hash);
        return true;
    }
    if (code != 0)
        return false;
    const History remote(reply.value(QStringLiteral("history")).toMap());
    History local = sent;
    // When the sent row no longer exists, its ids stay as sent, and the merge below runs on the
    // copy.
    if (local.exist()) {
        local.fetch();
        local.history_id = remote.history_id;
        local.file_ready = remote.file_ready;
        local.file_id = remote.file_id;
    }
    // The later change wins: the service echoes what it holds now, ours or a later one.
    if (absValue(remote.favourite) > absValue(local.favourite)) {
        if (remote.favourite < 0) {
            local.favourite = 0;
            History::deleteHistoryInCategory(local.file_hash, kFavourite);
        } else {
            local.favourite = remote.favourite;
        }
    }
    // The merged value is written by file hash. A row outside the favourite category that still
    // exists is saved with the service's ids.
    History::setFavouriteWithFileHash(local.favourite, local.file_hash);
    if (local.category != kFavourite && local.exist())
        local.save();
    return true;
}

QStringList typeTags(const QString& type)
{
    QStringList pieces = type.split(QLatin1Char('+'));
    // The first piece is the base type and is dropped: "image+zip+enc" gives ["zip","enc"], and a
    // type without '+' gives an empty list.
    pieces.removeFirst();
    return pieces;
}

bool restoreDownload(const QByteArray& body, const History& item)
{
    const QString hash = item.file_hash;
    // The hash becomes a file name, so it must pass isFileHash. An empty body is refused before
    // anything is written.
    if (!isFileHash(hash) || body.isEmpty())
        return false;
    const QString target = CFileManager::filesDir() + hash;
    QStringList scratch;
    // Every scratch file is removed on each exit. After the final rename the moved path is gone,
    // so removing it does nothing.
    auto cleanup = [&scratch] {
        for (const QString& path : scratch)
            QFile::remove(path);
    };
    QString current = scratchPath(hash);
    scratch << current;
    {
        QFile out(current);
        if (!out.open(QIODevice::WriteOnly) || out.write(body) != body.size()) {
            qWarning("download: could not write %s", qPrintable(current));
            cleanup();
            return false;
        }
    }
    const QStringList tags = typeTags(item.type);
    // Tags are undone from last to first: for ["zip","enc"], the file is first decrypted, then
    // unpacked. Tags other than these two are passed over.
    for (auto it = tags.crbegin(); it != tags.crend(); ++it) {
        if (*it == QLatin1String("enc")) {
            const QString plain = scratchPath(hash);
            scratch << plain;
            if (!keys()->decryptFile(current, plain)) {
                qWarning("download: the file of %s does not open with the active key", qPrintable(hash));
                cleanup();
                return false;
            }
            current = plain;
        } else if (*it == QLatin1String("zip")) {
            // The archive holds one entry named by the hash; its CRC is checked while reading.
            const QByteArray content = contentzip::read(current, hash, kMaxUnpackedBytes);
            const QString unpacked = scratchPath(hash);
            scratch << unpacked;
            QFile out(unpacked);
            if (content.isNull() || !out.open(QIODevice::WriteOnly) || out.write(content) != content.size()) {
                qWarning("download: the archive of %s could not be unpacked", qPrintable(hash));
                cleanup();
                return false;
            }
            out.close();
            current = unpacked;
        }
    }
    // The final bytes must hash to the item's name; otherwise nothing is kept and the file stays
    // marked as it was.
    if (clipUtils::fileMd5(current) != hash) {
        qWarning("download: the content of %s does not match its hash; discarded", qPrintable(hash));
        cleanup();
        return false;
    }
    // An existing target is kept and the new copy dropped; the rename runs only when nothing is
    // there yet.
    if (!QFileInfo::exists(target) && !QFile::rename(current, target)) {
        qWarning("download: could not move the content of %s into place", qPrintable(hash));
        cleanup();
        return false;
    }
    cleanup();
    // The file is marked present whether it was just moved in or already there.
    History::setLocalFileOkWithHash(hash, true);
    return true;
}

QString uploadSource(const History& item)
{
    if (!isFileHash(item.file_hash))
        return {};
    const QStringList tags = typeTags(item.type);
    // A zip-tagged item is sent from zip/, any other from files/, both named by the hash.
    QString source
        = (tags.contains(QLatin1String("zip")) ? CFileManager::zipDir() : CFileManager::filesDir()) + item.file_hash;
    if (!QFileInfo::exists(source)) {
        qWarning("upload: %s is missing", qPrintable(source));
        return {};
    }
    if (tags.contains(QLatin1String("enc"))) {
        const QString encrypted = keys()->encryptedFilePath(item.file_hash);
        // The copy's name holds the content hash and the key hash, and it only ever appears
        // whole (written aside, then renamed): one of the right size is this content under this
        // key already, left by an earlier upload that did not finish.
        const bool sealed = !encrypted.isEmpty()
            && QFileInfo(encrypted).size() == ZeroManager::encryptedFileSize(QFileInfo(source).size());
        // An encrypted copy of the expected size is reused as it is. Otherwise the file is sealed
        // anew, and an empty path or a failed seal gives no source.
        if (!sealed && (encrypted.isEmpty() || !keys()->encryptFile(source, encrypted))) {
            qWarning("upload: could not encrypt the file of %s", qPrintable(item.file_hash));
            return {};
        }
        source = encrypted;
    }
    // Every failure above returns empty text, so callers can test isEmpty().
    return source;
}

} // namespace syncapply
