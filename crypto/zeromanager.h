// ZeroManager: the account's content key. Owns the active and pending key/cipher records,
// derives the hashes that identify them, keeps the active pair in the settings entry
// "user_<id>_key", builds the key dictionaries exchanged with the service, and produces and
// opens the encrypted forms of texts and files.
//
// Rules a maintainer must not break:
//  - the key record is the one secret the client keeps: never log or show key bytes, PINs, PIN
//    digests or password hashes; the settings file is made owner-only whenever the key entry is
//    written (writeKeyEntry);
//  - the byte layouts (records, one-shot form, file form with 4096-byte plaintext blocks and
//    4113-byte chunks) are formats shared with other devices: tests pin them with independent
//    vectors, keep them passing unchanged.
// Used from the GUI thread only (no lock); libsodium is initialised once from any thread.
#pragma once

#include "crypto/keyrecords.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class ZeroManager : public QObject {
    Q_OBJECT
public:
    explicit ZeroManager(QObject* parent = nullptr);
    ~ZeroManager() override;

    // --- key state --------------------------------------------------------------------------
    // "user_<id>_key"; empty while signed out.
    QString settingsKey() const;
    void load();
    void save();
    [[nodiscard]] bool isActive();
    QString keyHash() const;
    QString cipherHash() const;

    // New key and cipher under `pin`, kept as the pending pair; their key dictionary (empty map
    // for an empty PIN).
    [[nodiscard]] QVariantMap newKey(const QString& pin);
    // Pending pair = the active key with a new cipher under `newPin`; empty map without an
    // active key or for an empty PIN.
    [[nodiscard]] QVariantMap changePin(const QString& newPin);
    void commitPending();
    // Opens the service's "cipher" object with `pin`; false (nothing changed) on a wrong PIN or
    // a malformed record.
    [[nodiscard]] bool activate(const QString& pin, const QVariantMap& serverRecord);
    void checkServerKey(const QVariantMap& serverHashes);
    // What a service "cipher" object is, checked without changing any state: whether `pin`
    // opens it, and whether its key_hash and cipher_hash are the ones the opened key derives
    // (a record whose hashes do not match would make this device disagree with the others).
    enum class RecordCheck { Sound, Malformed, WrongPin, HashMismatch };
    [[nodiscard]] RecordCheck checkServerRecord(const QString& pin, const QVariantMap& serverRecord) const;
    // True when `pin` opens the active cipher record (false without one).
    [[nodiscard]] bool pinOpensActive(const QString& pin) const;
    // Drop the active pair (resetAll: the pending pair too) and remove the signed-in user's
    // settings entry.
    void resetKey();
    void resetAll();

    // Base64 of the PIN digest.
    [[nodiscard]] QString pinHash(const QString& pin) const;
    // crypto_box_seal of `data` to a 32-byte public key; empty on failure.
    [[nodiscard]] QByteArray seal(const QByteArray& data, const QByteArray& publicKey) const;

    // Key dictionary of a key/cipher pair.
    static QVariantMap keyDictionary(const crypto::KeyRecord& key, const crypto::CipherRecord& cipher);

    // --- content ----------------------------------------------------------------------------
    // One-shot form: 24-byte header and one FINAL chunk (n + 41 bytes).
    [[nodiscard]] QByteArray encryptBytes(const QByteArray& plain) const;
    // Null on failure; a valid empty plaintext (41-byte input) is empty but not null.
    [[nodiscard]] QByteArray decryptBytes(const QByteArray& cipher) const;
    // Text form: Base64 of the one-shot form of the UTF-8 bytes; empty text stays empty.
    [[nodiscard]] QString encryptText(const QString& text) const;
    [[nodiscard]] QString decryptText(const QString& text) const;
    // File form. The destination is written under a temporary name and renamed into place only
    // on success, so a failed call never leaves a partial file at `destination`.
    [[nodiscard]] bool encryptFile(const QString& source, const QString& destination) const;
    [[nodiscard]] bool decryptFile(const QString& source, const QString& destination) const;

    // The size encryptFile gives a file of `plainSize` bytes: the header, then one chunk per
    // 4096 plaintext bytes plus the FINAL chunk of the rest (possibly empty).
    static qint64 encryptedFileSize(qint64 plainSize);

    // Name of an item's encrypted copy: hex MD5 of file_hash + "+" + key_hash.
    static QString encryptedFileName(const QString& fileHash, const QString& keyHash);
    // CFileManager::encryptDir() + the encrypted name under the current keyHash(); empty
    // without a key.
    QString encryptedFilePath(const QString& fileHash) const;

signals:
    // The active pair was saved, or dropped after a comparison with the service: the encryption
    // window (a later layer) connects this to its updateState().
    void keyStateChanged();

private:
    [[nodiscard]] bool readSettingsEntry(crypto::KeyRecord& key, crypto::CipherRecord& cipher) const;
    void writeKeyEntry();
    void notifyChanged();

    mutable QString m_badEntryReported;
    std::unique_ptr<crypto::KeyRecord> m_activeKey;
    std::unique_ptr<crypto::CipherRecord> m_activeCipher;
    std::unique_ptr<crypto::KeyRecord> m_pendingKey;
    std::unique_ptr<crypto::CipherRecord> m_pendingCipher;
};

namespace crypto {
// sodium_init exactly once, from whichever thread comes first; false when it failed (then
// "sodium init failed!!!" has been printed).
bool ensureSodium();
// Makes the settings file and its folder owner-only (0600 / 0700); false when that failed.
bool restrictSettingsFile();
} // namespace crypto
