// The server's cryptography, all libsodium: random tokens and their stored digests, Argon2id
// password storage, opening the client's sealed password proofs, the HMAC of upload policies and
// the PIN check of a key change. Rules: secrets handled here are wiped after use and never
// logged; every comparison of a secret is constant-time.
#pragma once

#include <QByteArray>
#include <QString>

namespace server::crypto {

bool init(); // sodium_init; false when libsodium cannot start

QByteArray randomBytes(int n);
// A new bearer token: 256 random bits, Base64url without padding (URL-safe, 43 characters).
QString newToken();
// What is stored for a token: hex BLAKE2b-256 of it. Tokens carry 256 bits, so no salt is needed.
QString tokenDigest(const QString& token);

// Argon2id (crypto_pwhash_str) of the MD5 hex the client proves; ops/mem 0 = interactive limits.
QString hashPassword(const QByteArray& md5hex, unsigned long long ops, unsigned long long mem);
bool verifyPassword(const QString& stored, const QByteArray& md5hex);

struct BoxKeyPair {
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 32 bytes
};
BoxKeyPair newBoxKeyPair();
// Opens Base64(crypto_box_seal(md5hex)); empty when it is not valid Base64 or does not open.
QByteArray openSealed(const QString& base64, const BoxKeyPair& keys);

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
bool hmacSha256Verify(const QByteArray& key, const QByteArray& message, const QByteArray& mac);

// True when `pinDigestB64` (Base64 of the 32-byte PIN digest) opens `cipherB64` (Base64 of the
// 48-byte secret box, nonce = the digest's first 24 bytes). The opened key is wiped at once.
bool pinOpensCipher(const QString& cipherB64, const QString& pinDigestB64);

// Strict standard Base64 (padding required); false on any other character.
bool decodeBase64(const QString& text, QByteArray* out);

} // namespace server::crypto
