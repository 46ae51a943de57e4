/*
 * Turns a broker payload into a ChannelMessage. parse reads the JSON envelope and requires a text
 * "protocol", an object "data" and a text "device_token". It then picks the kind by protocol
 * prefix and reads that kind's fields through readFileHash and readInt32. Each reader writes its
 * field only on success and sets the reason otherwise, so parse returns either a filled message or
 * nothing. isFileHash is the one hash check, and readFileHash uses it too.
 */
#include "notify/channelmessage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace {

// A number or a numeric string (the service may send either), as a whole number in
// [minimum, 2^31-1].
bool readInt32(const QJsonObject& data, const QString& key, qint64 minimum, qint32* out, QString* reason)
{
    const QJsonValue v = data.value(key);
    qint64 n = 0;
    // JSON numbers arrive as doubles: infinities, NaN and fractions such as 3.5 are refused before
    // the conversion to a whole number.
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d != std::floor(d) || d < double(std::numeric_limits<qint64>::min())
            || d > double(std::numeric_limits<qint64>::max())) {
            *reason = QStringLiteral("\"%1\" is not a whole number").arg(key);
            return false;
        }
        n = qint64(d);
    } else if (v.isString()) {
        bool ok = false;
        // A string such as " 42 " is trimmed and read in base 10; "4.2" or an empty string fails
        // toLongLong and is reported as not a number.
        n = v.toString().trimmed().toLongLong(&ok, 10);
        if (!ok) {
            *reason = QStringLiteral("\"%1\" is not a number").arg(key);
            return false;
        }
    } else {
        *reason = QStringLiteral("\"%1\" is missing").arg(key);
        return false;
    }
    // Both forms meet one range check. With minimum 1, an id of 0 or of 2147483648 is refused,
    // which is why the value is read into the wider qint64 first.
    if (n < minimum || n > std::numeric_limits<qint32>::max()) {
        *reason = QStringLiteral("\"%1\" is out of range (%2)").arg(key).arg(n);
        return false;
    }
    *out = qint32(n);
    return true;
}

bool readFileHash(const QJsonObject& data, QString* out, QString* reason)
{
    const QJsonValue v = data.value(QStringLiteral("file_hash"));
    // A value of another type, such as a number, is reported as not a file hash; only an absent
    // key is reported as missing.
    if (!v.isString() || !ChannelMessage::isFileHash(v.toString())) {
        *reason = v.isUndefined() ? QStringLiteral("\"file_hash\" is missing")
                                  : QStringLiteral("\"file_hash\" is not a file hash");
        return false;
    }
    *out = v.toString();
    return true;
}

} // namespace

bool ChannelMessage::isFileHash(const QString& text)
{
    // The pattern is anchored at both ends, so only exactly 32 characters from 0-9 and a-f match;
    // upper-case hex fails. It is static, so it is compiled once.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(text).hasMatch();
}

std::optional<ChannelMessage> ChannelMessage::parse(const QByteArray& payload, QString* reason)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    // Invalid JSON and a valid top-level array or value end here alike.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        *reason = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    const QJsonValue protocol = root.value(QStringLiteral("protocol"));
    const QJsonValue data = root.value(QStringLiteral("data"));
    if (!protocol.isString()) {
        *reason = QStringLiteral("\"protocol\" is missing");
        return std::nullopt;
    }
    if (!data.isObject()) {
        *reason = QStringLiteral("\"data\" is not an object");
        return std::nullopt;
    }
    ChannelMessage m;
    m.protocol = protocol.toString();
    const QJsonObject d = data.toObject();
    const QJsonValue token = d.value(QStringLiteral("device_token"));
    if (!token.isString()) {
        *reason = QStringLiteral("\"device_token\" is missing");
        return std::nullopt;
    }
    m.deviceToken = token.toString();

    // Prefixes are tested in this order and the first match wins, so a protocol such as
    // "history_delete_v2" still counts as a delete.
    if (m.protocol.startsWith(QLatin1String("history_delete"))) {
        m.kind = Kind::HistoryDelete;
        if (!readFileHash(d, &m.fileHash, reason))
            return std::nullopt;
        const QJsonValue key = d.value(QStringLiteral("key_hash"));
        // An absent or null key_hash is accepted and reads as an empty string; any other non-text
        // type is refused.
        if (!key.isUndefined() && !key.isNull() && !key.isString()) {
            *reason = QStringLiteral("\"key_hash\" is not text");
            return std::nullopt;
        }
        m.keyHash = key.toString();
        return m;
    }
    if (m.protocol.startsWith(QLatin1String("history_upload_file"))) {
        m.kind = Kind::HistoryUploadFile;
        // The readers stop at the first failure, so the reason names only the first bad field.
        if (!readFileHash(d, &m.fileHash, reason)
            || !readInt32(d, QStringLiteral("history_id"), 1, &m.historyId, reason)
            || !readInt32(d, QStringLiteral("file_id"), 1, &m.fileId, reason))
            return std::nullopt;
        return m;
    }
    if (m.protocol.startsWith(QLatin1String("history_clear"))) {
        m.kind = Kind::HistoryClear;
        // The minimum is 0, so a time stamp of 0 is accepted, unlike an id.
        if (!readInt32(d, QStringLiteral("timestamp"), 0, &m.timestamp, reason))
            return std::nullopt;
        return m;
    }
    if (m.protocol.startsWith(QLatin1String("favourite_update"))) {
        m.kind = Kind::FavouriteUpdate;
        // No fields beyond the device token are read for this kind.
        return m;
    }
    *reason = QStringLiteral("unknown protocol \"%1\"").arg(m.protocol.left(64));
    return std::nullopt;
}
