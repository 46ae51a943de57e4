// Input checks for everything a client sends: the raw query string (parsed here so that "+"
// stays "+"), hashes, ids, names and the JSON fields of an item. Rule: a value that fails a
// check is refused whole; nothing is trimmed, repaired or passed on half-checked.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <optional>

namespace server::validate {

// The query of a request target ("/path?a=1&b=2"), decoded by QUrlQuery: "+" stays "+" (e-mail
// addresses keep theirs; a client encodes a space as %20). The first occurrence of a name wins.
QMap<QString, QString> parseQuery(const std::string& target);
// A form body (application/x-www-form-urlencoded), where "+" is a space.
QMap<QString, QString> parseForm(const std::string& body);

bool isFileHash(const QString& s); // ^[0-9a-f]{32}$
bool isKeyHash(const QString& s); // ^[0-9a-f]{64}$
bool isDeviceToken(const QString& s); // 32 hex digits, any case
bool isEmail(const QString& s);
bool isFileName(const QString& s); // no "/", "\", "..", control characters; <= 255 chars
bool isItemType(const QString& s);
bool isDeviceName(const QString& s);

// A decimal id in [0, 2^31).
std::optional<qint64> parseId(const QString& s);

// The fields of an item sent by a client, checked. `error` names the first bad field.
struct ItemIn {
    QString content;
    qint64 timestamp = 0;
    QString deviceName;
    QString fileHash;
    QString fileName;
    qint64 fileSize = 0;
    QString type;
    qint64 favourite = 0;
    QString keyHash;
    bool hasContent = false;
    bool hasFavourite = false;
};
// `needContent`: POST and set_favourite of a new item carry the encrypted preview.
std::optional<ItemIn> parseItem(const QJsonObject& o, bool needContent, QString* error);

// A key dictionary with every field in its format.
bool isKeyDict(const QJsonObject& o, QString* error);

// JSON integers: a number without fraction within the given range.
std::optional<qint64> jsonInteger(const QJsonValue& v, qint64 min, qint64 max);

constexpr qint64 kMax32 = 2147483647LL;

} // namespace server::validate
