// The two records that hold the content key and its PIN-protected form, byte for byte as they
// are stored in the settings and derived from each other.
//
// Rules: the layouts below are a stored format shared with every other device of the account:
// never reorder fields or change sizes. Records wipe themselves when destroyed; never copy key
// material out of them into long-lived storage other than the settings entry.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace crypto {

// Key record, 112 bytes:
//   0  32  key (the content key)
//  32   8  key_timestamp, signed seconds since the epoch, little-endian
//  40  65  key_hash, 64 lower-case hex characters and a NUL
// 105   7  reserved, zero
struct KeyRecord {
    static constexpr int Size = 112;
    static constexpr int KeyOffset = 0;
    static constexpr int KeyBytes = 32;
    static constexpr int TimestampOffset = 32;
    static constexpr int HashOffset = 40;
    static constexpr int HashField = 65;

    std::array<unsigned char, Size> bytes{};

    KeyRecord() = default;
    KeyRecord(const KeyRecord&) = default;
    KeyRecord& operator=(const KeyRecord&) = default;
    ~KeyRecord();

    unsigned char* key() { return bytes.data() + KeyOffset; }
    const unsigned char* key() const { return bytes.data() + KeyOffset; }
    std::int64_t timestamp() const;
    void setTimestamp(std::int64_t seconds);
    QString hash() const; // up to the NUL, at most 64 characters
    void setHash(const QByteArray& text); // truncated to 64 bytes, NUL-terminated, rest zero
};

// Cipher record, 128 bytes:
//   0  48  cipher (secret box of the key under the PIN digest: 32 bytes and the 16-byte MAC)
//  48   8  cipher_timestamp, signed seconds since the epoch, little-endian
//  56  65  cipher_hash, 64 lower-case hex characters and a NUL
// 121   7  reserved, zero
struct CipherRecord {
    static constexpr int Size = 128;
    static constexpr int CipherOffset = 0;
    static constexpr int CipherBytes = 48;
    static constexpr int TimestampOffset = 48;
    static constexpr int HashOffset = 56;
    static constexpr int HashField = 65;

    std::array<unsigned char, Size> bytes{};

    unsigned char* cipher() { return bytes.data() + CipherOffset; }
    const unsigned char* cipher() const { return bytes.data() + CipherOffset; }
    std::int64_t timestamp() const;
    void setTimestamp(std::int64_t seconds);
    QString hash() const;
    void setHash(const QByteArray& text);
};

static_assert(sizeof(KeyRecord) == KeyRecord::Size);
static_assert(sizeof(CipherRecord) == CipherRecord::Size);
static_assert(KeyRecord::HashOffset + KeyRecord::HashField + 7 == KeyRecord::Size);
static_assert(CipherRecord::HashOffset + CipherRecord::HashField + 7 == CipherRecord::Size);

} // namespace crypto
