// ChannelMessage: one notice of the broker channel, read and checked. A payload is a JSON object
// {"protocol": text, "data": {...}}; the protocol is matched by prefix, case-sensitively.
// "favourite_update" (our service's notice that another device changed a favourite; older
// clients ignore it as unknown) carries only the device token.
//
// Rule: everything taken from a message is checked here before any handler sees it — a file
// hash that is not 32 lower-case hex digits would name a path, an id outside 1..2^31-1 or a
// time stamp outside 0..2^31-1 is not an item or a time — so a message either parses whole or
// not at all (with a reason for the log).
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct ChannelMessage {
    enum class Kind { HistoryDelete, HistoryUploadFile, HistoryClear, FavouriteUpdate };
    Kind kind = Kind::HistoryDelete;
    QString protocol;
    QString deviceToken; // the device that caused the change
    QString fileHash; // delete, upload
    QString keyHash; // delete; may be empty
    qint32 historyId = 0; // upload
    qint32 fileId = 0; // upload
    qint32 timestamp = 0; // clear

    // The message, or nothing with `reason` set to why it does not fit.
    static std::optional<ChannelMessage> parse(const QByteArray& payload, QString* reason);
    static bool isFileHash(const QString& text);
};
