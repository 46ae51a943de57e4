// ChannelMessageHandler: applies the notices of the broker channel to this device — a deleted
// item, a cleared history, a file another device finished uploading (fetching the item when it
// is new here and, with "auto_set_clipboard", putting it on the clipboard), a favourite changed
// elsewhere (fetching the account's favourites).
//
// Rules: GUI thread only. A notice that does not fit (ChannelMessage::parse) or that this device
// caused itself changes nothing; a bad one is logged with its reason. Nothing here is written
// before it has been checked: a fetched item must carry the hash that was asked for.
#pragma once

#include "notify/channelmessage.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantMap>

class ChannelMessageHandler : public QObject {
    Q_OBJECT
public:
    explicit ChannelMessageHandler(QObject* parent = nullptr);

    void handle_message(const QByteArray& payload);
    // The reply to the single-item fetch of an upload notice for `fileHash`.
    void handle_history_reply(const QString& fileHash, const QVariantMap& reply);

    // Every row with this hash and its files (files/, zip/, and encrypt/ with a key hash).
    static void removeHistoryWithFiles(const QString& fileHash, const QString& keyHash);
    // Every non-favourite row older than `timestamp`, and the files no row uses any more.
    static void removeHistoryBefore(qint64 timestamp);

signals:
    // An item from another device was placed on the clipboard: text, or an image (the tray
    // shows a short notice).
    void clipboardItemPlaced(const QString& text, const QImage& image);
    // A notice was applied (for tests and diagnostics).
    void messageApplied(const QString& protocol);

private:
    void applyUploadNotice(const ChannelMessage& m);
};
