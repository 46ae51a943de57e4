// Reference computations for the crypto tests, written directly against libsodium so that the
// expected bytes never come from the code under test. The helpers themselves are pinned by fixed
// vectors (computed with an unrelated BLAKE2b implementation) in tst_zeromanager.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>

#include <sodium.h>

#include <cstdint>

namespace ref {

inline const unsigned char* u8(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
inline unsigned char* u8(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

inline QByteArray blake2b(const QByteArray& in, const QByteArray& key = {})
{
    QByteArray out(32, '\0');
    crypto_generichash(u8(out), 32, u8(in), in.size(), key.isEmpty() ? nullptr : u8(key), key.size());
    return out;
}

inline QByteArray le64(std::int64_t v)
{
    QByteArray out(8, '\0');
    qToLittleEndian<qint64>(v, out.data());
    return out;
}

inline QByteArray pinDigest(const QString& pin) { return blake2b(pin.toUtf8()); }

// hex(BLAKE2b-256(key || le64(ts), keyed with key)).
inline QByteArray keyHash(const QByteArray& key, std::int64_t ts) { return blake2b(key + le64(ts), key).toHex(); }

inline QByteArray cipherOf(const QByteArray& key, const QString& pin)
{
    const QByteArray digest = pinDigest(pin);
    QByteArray out(48, '\0');
    crypto_secretbox_easy(u8(out), u8(key), 32, u8(digest), u8(digest));
    return out;
}

inline QByteArray cipherHash(const QByteArray& cipher, std::int64_t ts, const QByteArray& key)
{
    return blake2b(cipher + le64(ts), key).toHex();
}

// A one-shot secret-stream message: header and one chunk with `tag`.
inline QByteArray oneShot(const QByteArray& key, const QByteArray& plain, unsigned char tag)
{
    crypto_secretstream_xchacha20poly1305_state st;
    QByteArray out(24 + plain.size() + 17, '\0');
    crypto_secretstream_xchacha20poly1305_init_push(&st, u8(out), u8(key));
    crypto_secretstream_xchacha20poly1305_push(&st, u8(out) + 24, nullptr, u8(plain), plain.size(), nullptr, 0, tag);
    return out;
}

// Opens a one-shot message; sets ok and the tag.
inline QByteArray openOneShot(const QByteArray& key, const QByteArray& c, bool* ok, unsigned char* tag)
{
    *ok = false;
    if (c.size() < 41)
        return {};
    crypto_secretstream_xchacha20poly1305_state st;
    if (crypto_secretstream_xchacha20poly1305_init_pull(&st, u8(c), u8(key)) != 0)
        return {};
    QByteArray out(c.size() - 41, '\0');
    *ok = crypto_secretstream_xchacha20poly1305_pull(&st, u8(out), nullptr, tag, u8(c) + 24, c.size() - 24, nullptr, 0)
        == 0;
    return out;
}

// A file form built chunk by chunk: each entry of `blocks` is pushed with its tag.
struct Block {
    QByteArray plain;
    unsigned char tag;
};
inline QByteArray streamOf(const QByteArray& key, const QList<Block>& blocks)
{
    crypto_secretstream_xchacha20poly1305_state st;
    QByteArray out(24, '\0');
    crypto_secretstream_xchacha20poly1305_init_push(&st, u8(out), u8(key));
    for (const Block& b : blocks) {
        QByteArray chunk(b.plain.size() + 17, '\0');
        crypto_secretstream_xchacha20poly1305_push(
            &st, u8(chunk), nullptr, u8(b.plain), b.plain.size(), nullptr, 0, b.tag);
        out += chunk;
    }
    return out;
}

// The canonical file form of `plain`: 4096-byte MESSAGE chunks, then FINAL over the rest
// (empty when the length is a multiple of 4096).
inline QByteArray fileFormOf(const QByteArray& key, const QByteArray& plain)
{
    QList<Block> blocks;
    qsizetype at = 0;
    while (plain.size() - at >= 4096) {
        blocks.append({plain.mid(at, 4096), crypto_secretstream_xchacha20poly1305_TAG_MESSAGE});
        at += 4096;
    }
    blocks.append({plain.mid(at), crypto_secretstream_xchacha20poly1305_TAG_FINAL});
    return streamOf(key, blocks);
}

// Opens a file form chunk by chunk (4113-byte reads); returns the tags seen, sets ok when every
// chunk authenticated.
inline QByteArray openFileForm(const QByteArray& key, const QByteArray& c, QList<int>* tags, bool* ok)
{
    *ok = false;
    crypto_secretstream_xchacha20poly1305_state st;
    if (c.size() < 24 || crypto_secretstream_xchacha20poly1305_init_pull(&st, u8(c), u8(key)) != 0)
        return {};
    QByteArray plain;
    for (qsizetype at = 24; at < c.size(); at += 4113) {
        const QByteArray chunk = c.mid(at, 4113);
        QByteArray out(qMax<qsizetype>(0, chunk.size() - 17), '\0');
        unsigned char tag = 0;
        if (crypto_secretstream_xchacha20poly1305_pull(&st, u8(out), nullptr, &tag, u8(chunk), chunk.size(), nullptr, 0)
            != 0)
            return {};
        tags->append(tag);
        plain += out;
    }
    *ok = true;
    return plain;
}

inline QByteArray fixedKey()
{
    QByteArray k(32, '\0');
    for (int i = 0; i < 32; ++i)
        k[i] = char(i);
    return k;
}

} // namespace ref
