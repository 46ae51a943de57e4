/*
 * Checks and parses what clients send before the store sees it. parseQuery and parseForm turn a
 * request target or a form body into a name-to-value map, and the is* predicates test the format
 * of single fields: hashes, device tokens, e-mails, file names, item types and device names.
 * parseItem builds an ItemIn from a JSON object field by field with these predicates and
 * jsonInteger, naming the first bad field in `error`. isKeyDict applies the same kind of checks to
 * a key record.
 */
#include "server/validate.h"

#include "server/servercrypto.h"

#include <QByteArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <cmath>

namespace server::validate {

namespace {

// An empty string passes, so callers check the length first; with lowerOnly set, "A"-"F" are
// rejected.
bool allHex(const QString& s, bool lowerOnly)
{
    for (QChar c : s) {
        const char16_t u = c.unicode();
        const bool digit = u >= '0' && u <= '9';
        const bool lower = u >= 'a' && u <= 'f';
        const bool upper = u >= 'A' && u <= 'F';
        if (!(digit || lower || (!lowerOnly && upper)))
            return false;
    }
    return true;
}

// Code points below 0x20, including tab and newline, and DEL count as control characters.
bool hasControl(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

} // namespace

QMap<QString, QString> parseQuery(const std::string& target)
{
    // Only the text after the first "?" is read; a target without one gives an empty map.
    const auto q = target.find('?');
    if (q == std::string::npos)
        return {};
    std::string rest = target.substr(q + 1);
    const auto hash = rest.find('#');
    if (hash != std::string::npos)
        rest.resize(hash);
    // QUrlQuery leaves "+" as it is (the client encodes a space as %20), and a malformed escape
    // stays as written.
    const QUrlQuery query(QString::fromUtf8(rest));
    QMap<QString, QString> out;
    // The first value of a repeated name wins: "?a=1&a=2" gives a = 1.
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded))
        if (!out.contains(name))
            out.insert(name, value);
    return out;
}

QMap<QString, QString> parseForm(const std::string& body)
{
    // In a form body (application/x-www-form-urlencoded) "+" is a space.
    QByteArray text = QByteArray::fromStdString(body);
    // "+" becomes %20 before decoding, so "a=b+c" gives "b c", while a literal plus must arrive as
    // %2B.
    text.replace('+', "%20");
    return parseQuery("?" + text.toStdString());
}

// 32 lowercase hex digits.
bool isFileHash(const QString& s) { return s.size() == 32 && allHex(s, true); }
// 64 lowercase hex digits.
bool isKeyHash(const QString& s) { return s.size() == 64 && allHex(s, true); }
// 32 hex digits of either case.
bool isDeviceToken(const QString& s) { return s.size() == 32 && allHex(s, false); }

bool isEmail(const QString& s)
{
    // Anchored as a whole: "$" alone would accept a trailing newline (a twin account, and a
    // line break in the reset mail's headers).
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9_.+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z0-9-.]{2,5}")));
    // The length is tested first; the final part after the last dot must be 2 to 5 characters of
    // letters, digits, "-" or ".".
    return s.size() <= 254 && re.match(s).hasMatch();
}

bool isFileName(const QString& s)
{
    // Rejects any path separator and any "..", even inside a name like "a..b"; an empty name
    // passes.
    return s.size() <= 255 && !s.contains(QLatin1Char('/')) && !s.contains(QLatin1Char('\\'))
        && !s.contains(QStringLiteral("..")) && !hasControl(s);
}

bool isItemType(const QString& s)
{
    // kind_format then "+tag"s; the format of a file item is its suffix (letters, digits, "-").
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}(\\+[a-z0-9]{1,16}){0,8}$"));
    // "text_plain+enc" passes; an uppercase tag, a tenth part or an empty base part fails.
    return re.match(s).hasMatch();
}

// An empty device name passes.
bool isDeviceName(const QString& s) { return s.size() <= 255 && !hasControl(s); }

std::optional<qint64> parseId(const QString& s)
{
    // Ten characters are enough for kMax32 in decimal; longer input is rejected before conversion.
    if (s.isEmpty() || s.size() > 10)
        return std::nullopt;
    // QChar::isDigit also accepts digits of other scripts, which have codes above '9', so only
    // ASCII digits remain; signs and spaces fail, while leading zeros pass ("007" gives 7).
    for (QChar c : s)
        if (!c.isDigit() || c.unicode() > '9')
            return std::nullopt;
    const qint64 v = s.toLongLong();
    if (v < 0 || v > kMax32)
        return std::nullopt;
    return v;
}

std::optional<qint64> jsonInteger(const QJsonValue& v, qint64 min, qint64 max)
{
    // Only JSON numbers pass; a number sent as a string is rejected.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // The range is tested before rounding down, so with max 10 the value 10.5 is rejected, and NaN
    // and infinity never pass.
    if (!std::isfinite(d) || d < double(min) || d > double(max))
        return std::nullopt;
    // Client times are doubles (UTC seconds with a fraction); whole seconds are kept.
    return qint64(std::floor(d));
}

std::optional<ItemIn> parseItem(const QJsonObject& o, bool needContent, QString* error)
{
    ItemIn it;
    // Each check returns at its first failure, so `error` names only the first bad field in the
    // order below.
    auto fail = [&](const char* field) {
        *error = QStringLiteral("bad field %1").arg(QLatin1String(field));
        return std::nullopt;
    };
    const QJsonValue hash = o.value(QStringLiteral("file_hash"));
    if (!hash.isString() || !isFileHash(hash.toString()))
        return fail("file_hash");
    it.fileHash = hash.toString();

    const QJsonValue type = o.value(QStringLiteral("type"));
    if (!type.isString() || !isItemType(type.toString()))
        return fail("type");
    it.type = type.toString();

    const auto ts = jsonInteger(o.value(QStringLiteral("timestamp")), 0, kMax32);
    if (!ts)
        return fail("timestamp");
    it.timestamp = *ts;

    const QJsonValue dev = o.value(QStringLiteral("device_name"));
    if (!dev.isUndefined() && (!dev.isString() || !isDeviceName(dev.toString())))
        return fail("device_name");
    // A missing device name becomes an empty string.
    it.deviceName = dev.toString();

    const QJsonValue name = o.value(QStringLiteral("file_name"));
    // A file name may be missing or JSON null; both leave an empty string.
    if (!name.isUndefined() && !name.isNull() && (!name.isString() || !isFileName(name.toString())))
        return fail("file_name");
    it.fileName = name.toString();

    const QJsonValue size = o.value(QStringLiteral("file_size"));
    if (!size.isUndefined()) {
        const auto n = jsonInteger(size, 0, kMax32);
        if (!n)
            return fail("file_size");
        it.fileSize = *n;
    }

    const QJsonValue fav = o.value(QStringLiteral("favourite"));
    if (!fav.isUndefined()) {
        // The favourite may be negative, down to -kMax32; hasFavourite tells a sent 0 from an
        // absent field.
        const auto n = jsonInteger(fav, -kMax32, kMax32);
        if (!n)
            return fail("favourite");
        it.favourite = *n;
        it.hasFavourite = true;
    }

    const QJsonValue key = o.value(QStringLiteral("key_hash"));
    // The key hash may be missing or empty, which means an unencrypted item, or else 64 lowercase
    // hex digits.
    if (!key.isUndefined() && !(key.isString() && (key.toString().isEmpty() || isKeyHash(key.toString()))))
        return fail("key_hash");
    it.keyHash = key.toString();

    const QJsonValue content = o.value(QStringLiteral("content"));
    if (!content.isUndefined()) {
        // The limit counts UTF-16 code units, not bytes.
        if (!content.isString() || content.toString().size() > 256 * 1024)
            return fail("content");
        it.content = content.toString();
        it.hasContent = true;
    }
    // The base part before the first "+" is not a tag: "image_png+enc" has the tag "enc", while a
    // base part "enc" is not one.
    const bool enc = it.type.split(QLatin1Char('+')).mid(1).contains(QStringLiteral("enc"));
    if (enc && it.keyHash.isEmpty())
        return fail("key_hash");
    // needContent makes content compulsory; encrypted content must then decode to at least 41
    // bytes.
    if (needContent) {
        if (!it.hasContent || it.content.isEmpty())
            return fail("content");
        if (enc) {
            // Base64 of the 24-byte stream header and at least one 17-byte tagged block.
            QByteArray raw;
            if (!crypto::decodeBase64(it.content, &raw) || raw.size() < 41)
                return fail("content");
        }
    }
    return it;
}

bool isKeyDict(const QJsonObject& o, QString* error)
{
    auto fail = [&](const char* field) {
        *error = QStringLiteral("bad key_dict field %1").arg(QLatin1String(field));
        return false;
    };
    // Both timestamps may reach twice kMax32, unlike item times.
    if (!jsonInteger(o.value(QStringLiteral("key_timestamp")), 0, kMax32 * 2))
        return fail("key_timestamp");
    if (!jsonInteger(o.value(QStringLiteral("cipher_timestamp")), 0, kMax32 * 2))
        return fail("cipher_timestamp");
    // A missing or non-string hash reads as an empty string and fails the length check.
    if (!isKeyHash(o.value(QStringLiteral("key_hash")).toString()))
        return fail("key_hash");
    if (!isKeyHash(o.value(QStringLiteral("cipher_hash")).toString()))
        return fail("cipher_hash");
    QByteArray cipher;
    // The cipher must be base64 that decodes to exactly 48 bytes.
    if (!crypto::decodeBase64(o.value(QStringLiteral("cipher")).toString(), &cipher) || cipher.size() != 48)
        return fail("cipher");
    const QJsonValue version = o.value(QStringLiteral("version"));
    if (!version.isString() || version.toString().size() > 16 || hasControl(version.toString()))
        return fail("version");
    const QJsonValue platform = o.value(QStringLiteral("platform"));
    // The platform is optional; when present it must be a string of at most 128 characters with no
    // control characters.
    if (!platform.isUndefined()
        && (!platform.isString() || platform.toString().size() > 128 || hasControl(platform.toString())))
        return fail("platform");
    return true;
}

} // namespace server::validate
