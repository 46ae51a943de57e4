/*
 * Applies parsed broker notices to the local store. handle_message drops notices that fail to
 * parse or carry this device's token, then dispatches by kind. Deletes and clears edit the store
 * and request a menu refresh; favourite notices ask ChannelServices to sync; upload notices go to
 * applyUploadNotice. For a hash already stored, that method marks the row file-ready and pushes.
 * For an unknown hash it fetches the item, and handle_history_reply checks, decrypts, stores and
 * possibly places it on the clipboard.
 */
#include "notify/channelmessagehandler.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "notify/channelservices.h"
#include "store/history.h"

#include <QCryptographicHash>
#include <QPointer>

namespace {

// Each store change ends with this request so the menu reads the history again.
void menuChanged() { emit Singleton<UpdateHub>::shared()->menuUpdateRequested(); }

// Without current channel services, the push is requested through the hub signal instead.
void pushNext()
{
    if (ChannelServices* services = ChannelServices::current())
        services->pushNext();
    else
        emit Singleton<UpdateHub>::shared()->historyPushRequested();
}

QString md5Hex(const QString& text)
{
    // Lower-case hex MD5 of the UTF-8 text, the same form isFileHash accepts, so equality with
    // file_hash shows the text is the whole content.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

} // namespace

ChannelMessageHandler::ChannelMessageHandler(QObject* parent) : QObject(parent) { }

void ChannelMessageHandler::handle_message(const QByteArray& payload)
{
    QString reason;
    const std::optional<ChannelMessage> m = ChannelMessage::parse(payload, &reason);
    if (!m) {
        qWarning("mqtt: message dropped: %s", qPrintable(reason));
        return;
    }
    // Notices this device caused are ignored, and messageApplied is not emitted for them.
    if (m->deviceToken == clipUtils::deviceToken())
        return; // the change came from this device
    switch (m->kind) {
    case ChannelMessage::Kind::HistoryDelete:
        removeHistoryWithFiles(m->fileHash, m->keyHash);
        menuChanged();
        break;
    case ChannelMessage::Kind::HistoryClear:
        removeHistoryBefore(m->timestamp);
        menuChanged();
        break;
    case ChannelMessage::Kind::HistoryUploadFile: applyUploadNotice(*m); break;
    case ChannelMessage::Kind::FavouriteUpdate:
        if (ChannelServices* services = ChannelServices::current())
            services->syncFavourites();
        break;
    }
    // Emitted after every kind, including a favourite notice when no services exist.
    emit messageApplied(m->protocol);
}

void ChannelMessageHandler::applyUploadNotice(const ChannelMessage& m)
{
    // The ignore hash flags the coming item as the one to place on the clipboard.
    // handle_history_reply compares against it after storing. It is set before the lookup, so it
    // is in place whichever path follows.
    if (clipUtils::autoSetClipboard())
        Singleton<ConfigureManager>::shared()->setIgnoreHash(m.fileHash);
    History item;
    item.file_hash = m.fileHash;
    if (item.exist()) {
        item.fetch();
        item.file_ready = true;
        // Ids already stored are kept; only a zero id takes the one from the notice.
        if (item.history_id == 0)
            item.history_id = m.historyId;
        if (item.file_id == 0)
            item.file_id = m.fileId;
        item.save();
        pushNext(); // with nothing to push, the file service downloads the now-ready file
        return;
    }
    ChannelServices* services = ChannelServices::current();
    if (!services) {
        qInfo("mqtt: item %s is new here; it arrives with the next pull", qPrintable(m.fileHash));
        return;
    }
    // The fetch reply may arrive after this handler is destroyed, and the QPointer turns that case
    // into nothing. The hash is copied because the message does not outlive this call.
    QPointer<ChannelMessageHandler> self(this);
    const QString hash = m.fileHash;
    services->fetchItem(hash, [self, hash](const QVariantMap& reply) {
        if (self)
            self->handle_history_reply(hash, reply);
    });
}

void ChannelMessageHandler::handle_history_reply(const QString& fileHash, const QVariantMap& reply)
{
    // An empty map stands for a failed fetch.
    if (reply.isEmpty())
        return; // failed; the item arrives with the next pull
    bool ok = true;
    // A missing code reads as the default 0, so only a present non-zero or non-numeric code stops
    // here.
    const int code = reply.value(QStringLiteral("code"), 0).toInt(&ok);
    if (!ok || code != 0)
        return;
    const QVariant historyValue = reply.value(QStringLiteral("history"));
    if (historyValue.typeId() != QMetaType::QVariantMap) {
        qWarning("mqtt: the item %s came back without a \"history\" object", qPrintable(fileHash));
        return;
    }
    History item = History::fromMap(historyValue.toMap());
    // The record must carry the hash that was asked for; the logged hash is cut to 64 characters.
    if (item.file_hash != fileHash) {
        qWarning("mqtt: asked for item %s, got %s; dropped", qPrintable(fileHash), qPrintable(item.file_hash.left(64)));
        return;
    }
    // Fields that describe the local copy are reset: the row goes into the history category, not
    // secret, with no local file and a change stamp of zero.
    item.category = QStringLiteral("history");
    item.secert = false;
    item.local_file_ok = false;
    item.change_timestamp = 0;

    bool stored = false;
    // An encrypted item is saved only with its plain text, and only when it carries the active key
    // hash; an empty decryption counts as a failure.
    if (item.type.contains(QLatin1String("enc"))) {
        ZeroManager* keys = Singleton<ZeroManager>::shared();
        if (!item.key_hash.isEmpty() && item.key_hash == keys->keyHash()) {
            const QString plain = keys->decryptText(item.content);
            if (!plain.isEmpty()) {
                item.content = plain;
                item.save();
                stored = true;
            } else {
                qWarning("mqtt: item %s does not decrypt with the current key; not stored", qPrintable(fileHash));
            }
        } else {
            qInfo("mqtt: item %s is encrypted under another key; not stored", qPrintable(fileHash));
        }
    } else {
        item.save();
        stored = true;
    }

    // Example: a short text whose MD5 equals its file_hash is written straight to files/ and
    // marked local, with no download.
    if (stored && item.file_hash == md5Hex(item.content)) {
        // The whole content travelled in the record: no download needed.
        CFileManager::saveContent(item.content.toUtf8(), item.file_hash);
        History::setLocalFileOkWithHash(item.file_hash, true);
        const QString ignore = Singleton<ConfigureManager>::shared()->ignoreHash();
        // Only the item the upload notice flagged goes onto the clipboard. An image travels as
        // base64 in content and is decoded here.
        if (!ignore.isEmpty() && ignore == item.file_hash) {
            boardWatcher::setClipboardItem(item);
            if (item.type.startsWith(QLatin1String("text")))
                emit clipboardItemPlaced(item.content, QImage());
            else if (item.type.startsWith(QLatin1String("image")))
                emit clipboardItemPlaced(QString(), QImage::fromData(QByteArray::fromBase64(item.content.toLatin1())));
        }
        menuChanged();
    }
    // Called whether or not the item was stored, so the push queue always moves on.
    pushNext();
}

void ChannelMessageHandler::removeHistoryWithFiles(const QString& fileHash, const QString& keyHash)
{
    // The rows go first, then the files under that hash; the key hash selects the encrypt/ copy.
    History::deleteHistoryWithFileHash(fileHash);
    History::removeFiles(fileHash, keyHash);
}

void ChannelMessageHandler::removeHistoryBefore(qint64 timestamp)
{
    // The result of the row deletion goes straight to removeUnusedFiles, which drops only the
    // files no row uses any more.
    History::removeUnusedFiles(History::deleteAllHistoryLessThan(timestamp));
}
