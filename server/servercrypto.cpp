#include "server/servercrypto.h"

#include <sodium.h>

namespace server::crypto {

bool init() { return sodium_init() >= 0; }

QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(n));
    return out;
}

QString newToken()
{
    QByteArray raw = randomBytes(32);
    const QString token
        = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    sodium_memzero(raw.data(), size_t(raw.size()));
    return token;
}

QString tokenDigest(const QString& token)
{
    const QByteArray in = token.toUtf8();
    unsigned char out[32];
    crypto_generichash(
        out, sizeof out, reinterpret_cast<const unsigned char*>(in.constData()), size_t(in.size()), nullptr, 0);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), 32).toHex());
}

QString hashPassword(const QByteArray& md5hex, unsigned long long ops, unsigned long long mem)
{
    char out[crypto_pwhash_STRBYTES];
    if (ops == 0)
        ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    if (mem == 0)
        mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    ops = qMax<unsigned long long>(ops, crypto_pwhash_OPSLIMIT_MIN);
    mem = qMax<unsigned long long>(mem, crypto_pwhash_MEMLIMIT_MIN);
    if (crypto_pwhash_str_alg(
            out, md5hex.constData(), size_t(md5hex.size()), ops, size_t(mem), crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        return {};
    return QString::fromLatin1(out);
}

bool verifyPassword(const QString& stored, const QByteArray& md5hex)
{
    const QByteArray s = stored.toLatin1();
    if (s.isEmpty() || md5hex.isEmpty())
        return false;
    return crypto_pwhash_str_verify(s.constData(), md5hex.constData(), size_t(md5hex.size())) == 0;
}

BoxKeyPair newBoxKeyPair()
{
    BoxKeyPair kp;
    kp.publicKey.resize(crypto_box_PUBLICKEYBYTES);
    kp.secretKey.resize(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(
        reinterpret_cast<unsigned char*>(kp.publicKey.data()), reinterpret_cast<unsigned char*>(kp.secretKey.data()));
    return kp;
}

bool decodeBase64(const QString& text, QByteArray* out)
{
    auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r || text.isEmpty() || text.size() % 4 != 0)
        return false;
    *out = *r;
    return true;
}

QByteArray openSealed(const QString& base64, const BoxKeyPair& keys)
{
    QByteArray sealed;
    if (!decodeBase64(base64, &sealed) || sealed.size() <= int(crypto_box_SEALBYTES) || sealed.size() > 4096
        || keys.publicKey.size() != crypto_box_PUBLICKEYBYTES || keys.secretKey.size() != crypto_box_SECRETKEYBYTES)
        return {};
    QByteArray plain(sealed.size() - int(crypto_box_SEALBYTES), Qt::Uninitialized);
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
            reinterpret_cast<const unsigned char*>(sealed.constData()), size_t(sealed.size()),
            reinterpret_cast<const unsigned char*>(keys.publicKey.constData()),
            reinterpret_cast<const unsigned char*>(keys.secretKey.constData()))
        != 0)
        return {};
    return plain;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
    crypto_auth_hmacsha256_update(
        &st, reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()));
    crypto_auth_hmacsha256_final(&st, mac);
    sodium_memzero(&st, sizeof st);
    return QByteArray(reinterpret_cast<const char*>(mac), sizeof mac);
}

bool hmacSha256Verify(const QByteArray& key, const QByteArray& message, const QByteArray& mac)
{
    if (mac.size() != crypto_auth_hmacsha256_BYTES)
        return false;
    const QByteArray expected = hmacSha256(key, message);
    return sodium_memcmp(expected.constData(), mac.constData(), size_t(mac.size())) == 0;
}

bool pinOpensCipher(const QString& cipherB64, const QString& pinDigestB64)
{
    QByteArray cipher;
    QByteArray digest;
    if (!decodeBase64(cipherB64, &cipher) || cipher.size() != 48)
        return false;
    if (!decodeBase64(pinDigestB64, &digest) || digest.size() != 32) {
        sodium_memzero(digest.data(), size_t(digest.size()));
        return false;
    }
    unsigned char key[32];
    const auto* d = reinterpret_cast<const unsigned char*>(digest.constData());
    const bool ok
        = crypto_secretbox_open_easy(key, reinterpret_cast<const unsigned char*>(cipher.constData()), 48, d, d) == 0;
    sodium_memzero(key, sizeof key);
    sodium_memzero(digest.data(), size_t(digest.size()));
    return ok;
}

} // namespace server::crypto
