/*
 * Holds the account's content key and its PIN-sealed form as two active records, loaded from a
 * per-user settings entry and written back by save(). newKey and changePin build pending records
 * and return them as a dictionary for the service; they become active only through
 * commitPending(), while activate() instead opens the service's cipher with a PIN. Each path
 * through save() writes the entry, passes the key hash to History and emits the change signals.
 * checkServerKey and resetKey drop the active records when the service reports other hashes or on
 * sign-out.
 */
#include "crypto/zeromanager.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "store/history.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <mutex>

using crypto::CipherRecord;
using crypto::KeyRecord;

namespace crypto {

bool ensureSodium()
{
    static std::once_flag once;
    static bool ready = false;
    // sodium_init runs once per process even with several threads; later calls return the stored
    // result and never retry a failed init.
    std::call_once(once, [] {
        ready = sodium_init() >= 0; // 1 (already initialised) is success too
        if (!ready) {
            std::fputs("sodium init failed!!!\n", stdout);
            std::fflush(stdout);
        }
    });
    return ready;
}

// Makes the settings folder 0700 and the file 0600, creating an empty file when none exists. Each
// step runs even after an earlier one failed, and false means at least one failed.
bool restrictSettingsFile()
{
    const QFileDevice::Permissions ownerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileDevice::Permissions ownerDir = ownerFile | QFileDevice::ExeOwner;
    const QString path = clipUtils::settings()->fileName();
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    bool ok = QDir().mkpath(folder) && QFile::setPermissions(folder, ownerDir);
    if (!info.exists()) {
        // Created owner-only before the store writes to it: QSaveFile keeps the permissions of
        // the file it replaces, so the key entry is never readable by others, not even briefly.
        QFile file(path);
        // NewOnly fails if the file appeared in the meantime, which clears ok even though the
        // setPermissions call below still runs.
        ok = file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerFile) && ok;
    }
    ok = QFile::setPermissions(path, ownerFile) && ok;
    if (!ok)
        qWarning("could not make the settings file \"%s\" owner-only", qPrintable(path));
    return ok;
}

} // namespace crypto

namespace {

// Member names inside the per-user settings map; each holds the raw bytes of one record.
const QString kKeyData = QStringLiteral("keyData");
const QString kCipherData = QStringLiteral("cipherData");

std::int64_t now() { return QDateTime::currentSecsSinceEpoch(); }

// PIN digest: unkeyed 32-byte BLAKE2b of the PIN's UTF-8 bytes. The UTF-8 copy is wiped.
void pinDigest(const QString& pin, unsigned char out[crypto_secretbox_KEYBYTES])
{
    static_assert(crypto_secretbox_KEYBYTES == 32 && crypto_secretbox_NONCEBYTES == 24);
    QByteArray utf8 = pin.toUtf8();
    crypto_generichash(out, 32, reinterpret_cast<const unsigned char*>(utf8.constData()), utf8.size(), nullptr, 0);
    sodium_memzero(utf8.data(), utf8.size());
}

// key_hash = hex(BLAKE2b-256(key || key_timestamp, keyed with key)).
void deriveKeyHash(KeyRecord& record)
{
    unsigned char digest[32];
    // Covers bytes 0–39, key then timestamp, so the timestamp must be set before this call.
    crypto_generichash(
        digest, sizeof digest, record.bytes.data(), KeyRecord::HashOffset, record.key(), KeyRecord::KeyBytes);
    // sodium_bin2hex writes 64 hex characters plus a NUL; only the 64 characters go into the
    // field.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    record.setHash(QByteArray(hex, 64));
}

// cipher_hash = hex(BLAKE2b-256(cipher || cipher_timestamp, keyed with the content key)).
void deriveCipherHash(CipherRecord& record, const KeyRecord& key)
{
    // Covers bytes 0–55, the 48 sealed bytes and the timestamp, so the timestamp must be set
    // first; the hash key is the content key, not the PIN digest.
    unsigned char digest[32];
    crypto_generichash(
        digest, sizeof digest, record.bytes.data(), CipherRecord::HashOffset, key.key(), KeyRecord::KeyBytes);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    record.setHash(QByteArray(hex, 64));
}

// A cipher record of `key` under `pin`: secret box with nonce = first 24 bytes of the PIN digest.
std::unique_ptr<CipherRecord> makeCipher(const KeyRecord& key, const QString& pin)
{
    auto record = std::make_unique<CipherRecord>();
    unsigned char digest[32];
    pinDigest(pin, digest);
    // The 48 bytes are the 32-byte key and the 16-byte MAC; for one key and PIN they are always
    // the same, and only the timestamp set next makes two records' hashes differ.
    crypto_secretbox_easy(record->cipher(), key.key(), KeyRecord::KeyBytes, digest, digest);
    sodium_memzero(digest, sizeof digest);
    record->setTimestamp(now());
    deriveCipherHash(*record, key);
    return record;
}

QByteArray bytesOf(const unsigned char* data, int size)
{
    return QByteArray(reinterpret_cast<const char*>(data), size);
}

} // namespace

ZeroManager::ZeroManager(QObject* parent) : QObject(parent)
{
    // If no entry is stored yet, isActive() tries the load again later.
    crypto::ensureSodium();
    load();
}

ZeroManager::~ZeroManager() = default;

QString ZeroManager::settingsKey() const { return clipUtils::userKeySettingsName(); }

// Fills both records only when both stored arrays are exactly 112 and 128 bytes. A missing or
// empty entry fails silently, and a wrongly sized one is logged once per name; on failure nothing
// is copied into the records.
bool ZeroManager::readSettingsEntry(KeyRecord& key, CipherRecord& cipher) const
{
    const QString name = settingsKey();
    if (name.isEmpty())
        return false;
    const QVariantMap entry = clipUtils::value(name).toMap();
    const QByteArray keyData = entry.value(kKeyData).toByteArray();
    const QByteArray cipherData = entry.value(kCipherData).toByteArray();
    bool ok = false;
    if (keyData.isEmpty() || cipherData.isEmpty()) {
        ok = false;
    } else if (keyData.size() != KeyRecord::Size || cipherData.size() != CipherRecord::Size) {
        // isActive() retries the load before every request: say it once per entry.
        if (m_badEntryReported != name) {
            m_badEntryReported = name;
            qWarning("the stored key entry has records of %lld and %lld bytes instead of 112 and 128; ignored",
                static_cast<long long>(keyData.size()), static_cast<long long>(cipherData.size()));
        }
    } else {
        std::memcpy(key.bytes.data(), keyData.constData(), KeyRecord::Size);
        std::memcpy(cipher.bytes.data(), cipherData.constData(), CipherRecord::Size);
        ok = true;
    }
    return ok;
}

void ZeroManager::load()
{
    // Reads into fresh records, so a failed read leaves the active ones as they were.
    auto key = std::make_unique<KeyRecord>();
    auto cipher = std::make_unique<CipherRecord>();
    if (!readSettingsEntry(*key, *cipher))
        return;
    m_activeKey = std::move(key);
    m_activeCipher = std::move(cipher);
    // A settings file written before the key entry existed may still be readable by others.
    crypto::restrictSettingsFile();
}

void ZeroManager::writeKeyEntry()
{
    const QString name = settingsKey();
    if (name.isEmpty() || !m_activeKey || !m_activeCipher)
        return;
    QVariantMap entry;
    entry.insert(kKeyData, bytesOf(m_activeKey->bytes.data(), KeyRecord::Size));
    entry.insert(kCipherData, bytesOf(m_activeCipher->bytes.data(), CipherRecord::Size));
    clipUtils::SettingsAccess store = clipUtils::settings();
    // Restricted before the write as well, so the key never goes into a file that is still
    // readable by others.
    crypto::restrictSettingsFile();
    store->setValue(name, entry);
    store->sync(); // now, so that the permissions below apply to the file that holds the key
    crypto::restrictSettingsFile();
    if (store->status() != QSettings::NoError)
        qWarning("the key entry could not be written to the settings file");
}

void ZeroManager::notifyChanged()
{
    emit Singleton<UpdateHub>::shared()->menuUpdateRequested();
    emit keyStateChanged();
}

void ZeroManager::save()
{
    if (settingsKey().isEmpty() || !m_activeKey || !m_activeCipher)
        return;
    // The entry is written before History gets the key hash, and listeners are told last.
    writeKeyEntry();
    History::setLocalOnlyWithoutKeyHash(keyHash());
    notifyChanged();
}

bool ZeroManager::isActive()
{
    if (m_activeKey && m_activeCipher)
        return true;
    // After a failed load, every call reads the settings again; this is why readSettingsEntry
    // reports a bad entry only once.
    load();
    return m_activeKey && m_activeCipher;
}

// Empty when no key is active; encryptedFilePath, for one, then returns an empty path.
QString ZeroManager::keyHash() const { return m_activeKey ? m_activeKey->hash() : QString(); }

QString ZeroManager::cipherHash() const { return m_activeCipher ? m_activeCipher->hash() : QString(); }

// Holds the times as 64-bit integers, the hashes as the stored text and the 48 cipher bytes in
// Base64; the content key bytes are not among its members.
QVariantMap ZeroManager::keyDictionary(const KeyRecord& key, const CipherRecord& cipher)
{
    QVariantMap dict;
    dict.insert(QStringLiteral("key_timestamp"), qint64(key.timestamp()));
    dict.insert(QStringLiteral("key_hash"), key.hash());
    dict.insert(
        QStringLiteral("cipher"), QString::fromLatin1(bytesOf(cipher.cipher(), CipherRecord::CipherBytes).toBase64()));
    dict.insert(QStringLiteral("cipher_timestamp"), qint64(cipher.timestamp()));
    dict.insert(QStringLiteral("cipher_hash"), cipher.hash());
    dict.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    dict.insert(QStringLiteral("platform"), clipUtils::platformName());
    return dict;
}

QVariantMap ZeroManager::newKey(const QString& pin)
{
    if (pin.isEmpty() || !crypto::ensureSodium())
        return {};
    // A random 32-byte key is stamped, hashed and sealed under the PIN, then kept as pending;
    // nothing is stored or activated until commitPending(), and a second call replaces the earlier
    // pending pair.
    auto key = std::make_unique<KeyRecord>();
    crypto_secretstream_xchacha20poly1305_keygen(key->key());
    key->setTimestamp(now());
    deriveKeyHash(*key);
    auto cipher = makeCipher(*key, pin);
    m_pendingKey = std::move(key);
    m_pendingCipher = std::move(cipher);
    return keyDictionary(*m_pendingKey, *m_pendingCipher);
}

QVariantMap ZeroManager::changePin(const QString& newPin)
{
    if (newPin.isEmpty() || !m_activeKey || !crypto::ensureSodium())
        return {};
    // Copies the active key record unchanged, with its timestamp and hash, so only the cipher
    // record gets a new time and hash; without an active key the result is empty.
    auto key = std::make_unique<KeyRecord>(*m_activeKey);
    auto cipher = makeCipher(*key, newPin);
    m_pendingKey = std::move(key);
    m_pendingCipher = std::move(cipher);
    return keyDictionary(*m_pendingKey, *m_pendingCipher);
}

void ZeroManager::commitPending()
{
    // Both pending records must exist; they move into the active slots, leaving pending empty.
    if (!m_pendingKey || !m_pendingCipher)
        return;
    m_activeKey = std::move(m_pendingKey);
    m_activeCipher = std::move(m_pendingCipher);
    save();
}

bool ZeroManager::activate(const QString& pin, const QVariantMap& serverRecord)
{
    if (pin.isEmpty() || serverRecord.isEmpty() || !crypto::ensureSodium())
        return false;
    // The cipher must be strict Base64 that decodes to exactly 48 bytes; anything else is refused
    // before any key work.
    const QByteArray encoded = serverRecord.value(QStringLiteral("cipher")).toString().toLatin1();
    const auto decoded
        = QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != CipherRecord::CipherBytes) {
        qWarning("activate: the service's \"cipher\" is not 48 bytes of Base64");
        return false;
    }
    auto cipher = std::make_unique<CipherRecord>();
    std::memcpy(cipher->cipher(), decoded.decoded.constData(), CipherRecord::CipherBytes);
    cipher->setTimestamp(serverRecord.value(QStringLiteral("cipher_timestamp")).toLongLong());
    cipher->setHash(serverRecord.value(QStringLiteral("cipher_hash")).toString().toUtf8());

    auto key = std::make_unique<KeyRecord>();
    unsigned char digest[32];
    pinDigest(pin, digest);
    // A wrong PIN fails the MAC check and returns before the active records are touched.
    const int opened
        = crypto_secretbox_open_easy(key->key(), cipher->cipher(), CipherRecord::CipherBytes, digest, digest);
    sodium_memzero(digest, sizeof digest);
    if (opened != 0) {
        qWarning("activate: the PIN does not open the service's key");
        return false;
    }
    // The service's texts and time stamps are kept as they are, not recomputed.
    key->setTimestamp(serverRecord.value(QStringLiteral("key_timestamp")).toLongLong());
    key->setHash(serverRecord.value(QStringLiteral("key_hash")).toString().toUtf8());
    // Replaces any active key; the pending pair, if any, stays as it was.
    m_activeKey = std::move(key);
    m_activeCipher = std::move(cipher);
    save();
    return true;
}

// Malformed when the cipher does not decode to 48 bytes, WrongPin when the PIN does not open it,
// HashMismatch when hashes recomputed from the opened key and the service's timestamps differ from
// the service's texts. Nothing is stored.
ZeroManager::RecordCheck ZeroManager::checkServerRecord(const QString& pin, const QVariantMap& serverRecord) const
{
    if (pin.isEmpty() || serverRecord.isEmpty() || !crypto::ensureSodium())
        return RecordCheck::Malformed;
    const auto decoded
        = QByteArray::fromBase64Encoding(serverRecord.value(QStringLiteral("cipher")).toString().toLatin1(),
            QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != CipherRecord::CipherBytes)
        return RecordCheck::Malformed;
    CipherRecord cipher;
    std::memcpy(cipher.cipher(), decoded.decoded.constData(), CipherRecord::CipherBytes);
    cipher.setTimestamp(serverRecord.value(QStringLiteral("cipher_timestamp")).toLongLong());
    KeyRecord key;
    unsigned char digest[32];
    pinDigest(pin, digest);
    const int opened
        = crypto_secretbox_open_easy(key.key(), cipher.cipher(), CipherRecord::CipherBytes, digest, digest);
    sodium_memzero(digest, sizeof digest);
    if (opened != 0)
        return RecordCheck::WrongPin;
    key.setTimestamp(serverRecord.value(QStringLiteral("key_timestamp")).toLongLong());
    // Recomputed here, unlike in activate(), so a record whose hashes were derived as in newKey
    // comes out Sound.
    deriveKeyHash(key);
    deriveCipherHash(cipher, key);
    const bool match = key.hash() == serverRecord.value(QStringLiteral("key_hash")).toString()
        && cipher.hash() == serverRecord.value(QStringLiteral("cipher_hash")).toString();
    return match ? RecordCheck::Sound : RecordCheck::HashMismatch;
}

bool ZeroManager::pinOpensActive(const QString& pin) const
{
    if (pin.isEmpty() || !m_activeCipher || !crypto::ensureSodium())
        return false;
    // Only the MAC is checked; the opened key lands in a temporary record that wipes itself.
    KeyRecord key;
    unsigned char digest[32];
    pinDigest(pin, digest);
    const int opened
        = crypto_secretbox_open_easy(key.key(), m_activeCipher->cipher(), CipherRecord::CipherBytes, digest, digest);
    sodium_memzero(digest, sizeof digest);
    return opened == 0;
}

void ZeroManager::checkServerKey(const QVariantMap& serverHashes)
{
    const QString serverKeyHash = serverHashes.value(QStringLiteral("key_hash")).toString();
    const QString serverCipherHash = serverHashes.value(QStringLiteral("cipher_hash")).toString();
    if (serverKeyHash.isEmpty() || serverCipherHash.isEmpty())
        return;
    if (m_activeKey && m_activeCipher && keyHash() == serverKeyHash && cipherHash() == serverCipherHash)
        return;
    // Taken before resetKey clears the records. With no local key it is empty and so differs from
    // any non-empty service hash.
    const QString localKeyHash = keyHash();
    if (m_activeKey || m_activeCipher) {
        qInfo("the service reports another key or cipher; the PIN must be entered again");
        resetKey();
    }
    // History gets the service's key hash only when it differs from the local one; notifyChanged
    // runs whenever the early returns were passed.
    if (localKeyHash != serverKeyHash)
        History::setLocalOnlyWithoutKeyHash(serverKeyHash);
    notifyChanged();
}

void ZeroManager::resetKey()
{
    // Pending records stay; resetAll() drops them too.
    m_activeKey.reset();
    m_activeCipher.reset();
    // By user id even when the token is already gone, so that sign-out removes the key whether
    // the caller drops the token before or after calling resetAll().
    const QString id = clipUtils::userId();
    // E.g. user id "42" gives "user_42_key"; with no user id the settings stay as they are, though
    // the in-memory records are already gone.
    const QString name = id.isEmpty() ? QString() : QStringLiteral("user_%1_key").arg(id);
    if (!name.isEmpty()) {
        clipUtils::SettingsAccess store = clipUtils::settings();
        store->remove(name);
        store->sync();
    }
}

void ZeroManager::resetAll()
{
    m_pendingKey.reset();
    m_pendingCipher.reset();
    resetKey();
}

QString ZeroManager::pinHash(const QString& pin) const
{
    if (!crypto::ensureSodium())
        return {};
    // Base64 of the 32-byte PIN digest, 44 characters; unlike the other PIN methods it also takes
    // an empty PIN.
    unsigned char digest[32];
    pinDigest(pin, digest);
    const QString text = QString::fromLatin1(bytesOf(digest, sizeof digest).toBase64());
    sodium_memzero(digest, sizeof digest);
    return text;
}

QByteArray ZeroManager::seal(const QByteArray& data, const QByteArray& publicKey) const
{
    // The size check comes before sodium is initialised; the output is the data plus
    // crypto_box_SEALBYTES (48) bytes, so empty data still gives 48 bytes.
    if (publicKey.size() != crypto_box_PUBLICKEYBYTES) {
        qWarning("seal: the public key is %lld bytes, not %d", static_cast<long long>(publicKey.size()),
            int(crypto_box_PUBLICKEYBYTES));
        return {};
    }
    if (!crypto::ensureSodium())
        return {};
    QByteArray out(data.size() + crypto_box_SEALBYTES, Qt::Uninitialized);
    if (crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()),
            reinterpret_cast<const unsigned char*>(data.constData()), data.size(),
            reinterpret_cast<const unsigned char*>(publicKey.constData()))
        != 0)
        return {};
    return out;
}
