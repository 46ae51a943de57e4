/*
 * Reads and writes the timestamp and hash fields of both records in place inside their byte
 * arrays. Shared helpers take each field's offset and size, so both records use the same encoding:
 * little-endian signed 64-bit seconds and NUL-terminated Latin-1 text. A key record zeroes its
 * bytes when destroyed.
 */
#include "crypto/keyrecords.h"

#include <QtEndian>

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace crypto {

namespace {

std::int64_t readLe64(const unsigned char* at) { return qFromLittleEndian<qint64>(at); }

void writeLe64(unsigned char* at, std::int64_t value) { qToLittleEndian<qint64>(value, at); }

QString readHash(const unsigned char* field, int fieldSize)
{
    // The text ends at its NUL; a field without one still yields at most 64 characters.
    const int limit = fieldSize - 1;
    // Only the first 64 bytes of the 65-byte field are searched, so the last byte is never read as
    // text.
    const auto* end = static_cast<const unsigned char*>(std::memchr(field, 0, limit));
    const int length = end ? int(end - field) : limit;
    return QString::fromLatin1(reinterpret_cast<const char*>(field), length);
}

void writeHash(unsigned char* field, int fieldSize, const QByteArray& text)
{
    // The whole field is zeroed first, so shorter text ends in a NUL and leaves nothing of an
    // earlier, longer hash; 70 bytes of text keep only their first 64.
    std::memset(field, 0, fieldSize);
    const int length = std::min<int>(int(text.size()), fieldSize - 1);
    std::memcpy(field, text.constData(), length);
}

} // namespace

KeyRecord::~KeyRecord() { sodium_memzero(bytes.data(), bytes.size()); }

std::int64_t KeyRecord::timestamp() const { return readLe64(bytes.data() + TimestampOffset); }
void KeyRecord::setTimestamp(std::int64_t seconds) { writeLe64(bytes.data() + TimestampOffset, seconds); }
QString KeyRecord::hash() const { return readHash(bytes.data() + HashOffset, HashField); }
void KeyRecord::setHash(const QByteArray& text) { writeHash(bytes.data() + HashOffset, HashField, text); }

std::int64_t CipherRecord::timestamp() const { return readLe64(bytes.data() + TimestampOffset); }
void CipherRecord::setTimestamp(std::int64_t seconds) { writeLe64(bytes.data() + TimestampOffset, seconds); }
QString CipherRecord::hash() const { return readHash(bytes.data() + HashOffset, HashField); }
void CipherRecord::setHash(const QByteArray& text) { writeHash(bytes.data() + HashOffset, HashField, text); }

} // namespace crypto
