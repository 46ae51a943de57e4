// ZeroManager key state: the stored records byte for byte, every derivation against independent
// references, the active/pending pairs, activation, comparison with the service's hashes, the
// settings entry (per user, owner-only file) and that no secret reaches the log.
// (One program on purpose, longer than usual: its cases share the key fixtures and the log capture.)
#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "store/history.h"
#include "tests/crypto/cryptoreference.h"
#include "tests/support/testhome.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The signed-in user for most cases and its settings entry, named "user_<id>_key".
const QString kUser = QStringLiteral("42");
const QString kEntry = QStringLiteral("user_42_key");

// Function-local static, so the plain message handler function can reach the same list the test
// reads afterwards.
QStringList& capturedLog()
{
    static QStringList log;
    return log;
}

// Records the text of every message, whatever its type and context.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text) { capturedLog().append(text); }

// A token and a user id together count as signed in. An id alone is not enough (see
// signedOutHasNoEntryAndSaveDoesNothing).
void signIn(const QString& id = kUser)
{
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("token-") + id);
    clipUtils::setValue(QStringLiteral("user_id"), id);
}

// Drops the sign-in through the application's own logout path.
void signOut() { clipUtils::logout(); }

// The stored entry of a user: {keyData, cipherData}.
QVariantMap storedEntry(const QString& name = kEntry) { return clipUtils::value(name).toMap(); }

// The raw byte records as stored: 112 bytes for the key and 128 for the cipher when valid. Both
// are empty when there is no entry.
QByteArray storedKeyRecord() { return storedEntry().value(QStringLiteral("keyData")).toByteArray(); }
QByteArray storedCipherRecord() { return storedEntry().value(QStringLiteral("cipherData")).toByteArray(); }

// Reads the 8-byte little-endian timestamp stored after the key (offset 32) or after the cipher
// (offset 48).
std::int64_t le64At(const QByteArray& b, int offset) { return qFromLittleEndian<qint64>(b.constData() + offset); }

// What the service returns for a key made elsewhere: the cipher of `key` under `pin`.
QVariantMap serverRecord(const QByteArray& key, const QString& pin,
    const QString& keyHash = QStringLiteral("server-key-hash"),
    const QString& cipherHash = QStringLiteral("server-cipher-hash"))
{
    // Fixed timestamps let the stored records be checked exactly, as 1700000000 and 1700000100.
    // The hash texts are placeholders that activate keeps as given.
    return {{QStringLiteral("cipher"), QString::fromLatin1(ref::cipherOf(key, pin).toBase64())},
        {QStringLiteral("cipher_hash"), cipherHash}, {QStringLiteral("cipher_timestamp"), qint64(1700000100)},
        {QStringLiteral("key_hash"), keyHash}, {QStringLiteral("key_timestamp"), qint64(1700000000)}};
}

// A synced item of the history store, encrypted under `keyHash`.
void addSyncedItem(const QString& fileHash, const QString& keyHash, bool fileHere = true)
{
    History h;
    h.content = QStringLiteral("content");
    h.file_hash = fileHash;
    h.timeStamp = 1000;
    h.type = QStringLiteral("text_txt+enc");
    h.history_id = 5;
    h.file_id = 3;
    h.file_ready = true;
    // Whether the item's local file is present. activate removes items of another key that have no
    // file and keeps the others.
    h.local_file_ok = fileHere;
    h.key_hash = keyHash;
    h.save();
}

// Whether the item still has its service identity (history id and key hash).
bool stillSynced(const QString& fileHash)
{
    History h;
    h.file_hash = fileHash;
    // Loads the row by its file hash. For a removed item the fields keep their defaults, so
    // stillSynced reports false.
    h.fetch();
    return h.history_id == 5 && !h.key_hash.isEmpty();
}

void waitForNextSecond(std::int64_t after)
{
    // Polls for up to 5 seconds until the clock passes `after`, so a timestamp taken next is
    // strictly larger.
    QVERIFY(QTest::qWaitFor([after] { return QDateTime::currentSecsSinceEpoch() > after; }, 5000));
}

QFileDevice::Permissions permsOf(const QString& path)
{
    // Only the classic rwx bits; Qt adds the "user" aliases of the owner bits.
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Masks out every bit except the nine owner, group and other bits, so comparisons ignore Qt's
    // user aliases.
    return QFileInfo(path).permissions() & all;
}

} // namespace

class TestZeroManager : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void referenceHelpersMatchFixedVectors();
    void pinHashText_data();
    void pinHashText();
    void newKeyBuildsRecordsByteForByte();
    void newKeyWithEmptyPinGivesNothing();
    void twoNewKeysDiffer();
    void samePinAndKeyGiveTheSameCipher();
    void changePinKeepsTheKeyAndRenewsTheCipher();
    void changePinWithoutKeyOrPinGivesNothing();
    void commitPendingOnlyWithAPendingPair();
    void activateWithTheRightPinKeepsTheServiceTexts();
    void activateRefusesWrongPinAndMalformedRecords_data();
    void activateRefusesWrongPinAndMalformedRecords();
    void checkServerKey_data();
    void checkServerKey();
    void entryIsPerUserAndRemovedAtSignOut();
    void signOutRemovesTheEntryInEitherOrder_data();
    void signOutRemovesTheEntryInEitherOrder();
    void signedOutHasNoEntryAndSaveDoesNothing();
    void isActiveLoadsAfterSignIn();
    void storedRecordsOfWrongLengthAreAbsent_data();
    void storedRecordsOfWrongLengthAreAbsent();
    void settingsFileIsOwnerOnly();
    void seal_data();
    void seal();
    void sodiumStartsOnceFromManyThreads();
    void noSecretReachesTheLog();
};

void TestZeroManager::initTestCase()
{
    testsupport::home();
    QVERIFY(sodium_init() >= 0);
    // Confirms the settings file is in the private test home and not the real user's
    // configuration.
    QVERIFY(clipUtils::settings()->fileName().endsWith(QLatin1String("/orvelan/nubo-desk.conf")));
}

void TestZeroManager::init()
{
    // Each case starts with no history, empty settings written to disk, and user 42 signed in.
    History::deleteAllHistory();
    clipUtils::settings()->clear();
    clipUtils::settings()->sync();
    signIn();
}

void TestZeroManager::referenceHelpersMatchFixedVectors()
{
    // Vectors from Python's hashlib.blake2b(digest_size=32): pins the references themselves.
    QCOMPARE(ref::keyHash(ref::fixedKey(), 1700000000),
        QByteArray("106ef112798f2d11695ba65d508d422f1c454c663aede3b2e9f336b98c1af5e5"));
    QCOMPARE(
        ref::pinDigest(QStringLiteral("1234")).toBase64(), QByteArray("vxADzVwTNjh/fk7r9yo9nNT6irW+GYJbwOPs2M4c0UA="));
}

void TestZeroManager::pinHashText_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("expected");
    // Base64 of BLAKE2b-256 of the UTF-8 bytes, from Python's hashlib.
    QTest::newRow("digits") << "1234"
                            << "vxADzVwTNjh/fk7r9yo9nNT6irW+GYJbwOPs2M4c0UA=";
    QTest::newRow("empty") << ""
                           << "DldRwCblQ7Loqy6wYJnaodHl30d3j3eH+qtFzfEv46g=";
    QTest::newRow("non-ascii") << QString::fromUtf8("密码1") << "PUmM/fILsVT1ZsyOehi8G/OoFwmzQo4NyMv7sLU0Hec=";
    QTest::newRow("phrase") << "correct horse battery staple"
                            << "HNGsHyEe+1YXMI100Uz13oe6n7999kYRMiPB4Pom1+k=";
}

void TestZeroManager::pinHashText()
{
    QFETCH(QString, pin);
    QFETCH(QString, expected);
    // A manager with no key still computes the PIN hash. The empty row shows pinHash accepts an
    // empty PIN, which newKey refuses.
    ZeroManager zm;
    QCOMPARE(zm.pinHash(pin), expected);
}

void TestZeroManager::newKeyBuildsRecordsByteForByte()
{
    ZeroManager zm;
    // The clock readings around newKey bound both stored timestamps to this window.
    const std::int64_t before = QDateTime::currentSecsSinceEpoch();
    const QVariantMap dict = zm.newKey(QStringLiteral("1234"));
    const std::int64_t after = QDateTime::currentSecsSinceEpoch();

    // Exactly these seven fields, no more and no fewer.
    QStringList keys = dict.keys();
    keys.sort();
    QCOMPARE(keys,
        QStringList({"cipher", "cipher_hash", "cipher_timestamp", "key_hash", "key_timestamp", "platform", "version"}));
    QCOMPARE(dict.value("version").toString(), QStringLiteral("1.0"));
    QCOMPARE(dict.value("platform").toString(), clipUtils::platformName());
    // Timestamps must be 64-bit integers, not ints or strings, in the record sent to the service.
    QCOMPARE(dict.value("key_timestamp").typeId(), QMetaType::LongLong);
    QCOMPARE(dict.value("cipher_timestamp").typeId(), QMetaType::LongLong);
    QCOMPARE(dict.value("key_hash").typeId(), QMetaType::QString);

    QVERIFY(!zm.isActive()); // pending only
    zm.commitPending();
    QVERIFY(zm.isActive());

    const QByteArray k = storedKeyRecord();
    const QByteArray c = storedCipherRecord();
    // Key record layout: 32 key bytes, 8-byte timestamp, 64-character hash, 8 zero bytes, 112 in
    // all. Cipher record layout: 48 cipher bytes, 8-byte timestamp, 64-character hash, 8 zero
    // bytes, 128 in all.
    QCOMPARE(k.size(), 112);
    QCOMPARE(c.size(), 128);
    const QByteArray key = k.left(32);
    const std::int64_t keyTs = le64At(k, 32);
    QVERIFY(keyTs >= before && keyTs <= after);
    QCOMPARE(keyTs, dict.value("key_timestamp").toLongLong());
    const QByteArray keyHash = ref::keyHash(key, keyTs);
    // The stored key hash must equal the reference derivation from the key and its timestamp, not
    // just the dict's text.
    QCOMPARE(k.mid(40, 64), keyHash);
    QCOMPARE(k.mid(104), QByteArray(8, '\0')); // NUL and the 7 reserved bytes
    QCOMPARE(zm.keyHash(), QString::fromLatin1(keyHash));
    QCOMPARE(dict.value("key_hash").toString(), QString::fromLatin1(keyHash));

    const QByteArray cipher = ref::cipherOf(key, QStringLiteral("1234"));
    QCOMPARE(c.left(48), cipher);
    QCOMPARE(QByteArray::fromBase64(dict.value("cipher").toString().toLatin1()), cipher);
    const std::int64_t cipherTs = le64At(c, 48);
    QVERIFY(cipherTs >= before && cipherTs <= after);
    QCOMPARE(cipherTs, dict.value("cipher_timestamp").toLongLong());
    // The cipher hash covers the cipher bytes, their timestamp and the key, so changing any of
    // them changes it.
    const QByteArray cipherHash = ref::cipherHash(cipher, cipherTs, key);
    QCOMPARE(c.mid(56, 64), cipherHash);
    QCOMPARE(c.mid(120), QByteArray(8, '\0'));
    QCOMPARE(zm.cipherHash(), QString::fromLatin1(cipherHash));
    QCOMPARE(dict.value("cipher_hash").toString(), QString::fromLatin1(cipherHash));
}

void TestZeroManager::newKeyWithEmptyPinGivesNothing()
{
    ZeroManager zm;
    // An empty PIN gives no record and leaves nothing pending to commit.
    QVERIFY(zm.newKey(QString()).isEmpty());
    zm.commitPending();
    QVERIFY(!zm.isActive());
    QVERIFY(!clipUtils::settings()->contains(kEntry));
}

void TestZeroManager::twoNewKeysDiffer()
{
    ZeroManager zm;
    const QVariantMap a = zm.newKey(QStringLiteral("1234"));
    const QVariantMap b = zm.newKey(QStringLiteral("1234"));
    QVERIFY(a.value("key_hash") != b.value("key_hash"));
    QVERIFY(a.value("cipher") != b.value("cipher"));
    // The second call replaced the first pending pair.
    zm.commitPending();
    QCOMPARE(zm.keyHash(), b.value("key_hash").toString());
}

void TestZeroManager::samePinAndKeyGiveTheSameCipher()
{
    ZeroManager zm;
    const QVariantMap first = zm.newKey(QStringLiteral("2468"));
    zm.commitPending();
    const QVariantMap again = zm.changePin(QStringLiteral("2468"));
    // Wrapping the same key under the same PIN gives the same cipher each time.
    QCOMPARE(again.value("cipher"), first.value("cipher"));
    // 48 bytes, the length the stored cipher record begins with.
    QCOMPARE(QByteArray::fromBase64(again.value("cipher").toString().toLatin1()).size(), 48);
    QCOMPARE(QByteArray::fromBase64(again.value("cipher").toString().toLatin1()),
        ref::cipherOf(storedKeyRecord().left(32), QStringLiteral("2468")));
}

void TestZeroManager::changePinKeepsTheKeyAndRenewsTheCipher()
{
    ZeroManager zm;
    const QVariantMap first = zm.newKey(QStringLiteral("1111"));
    zm.commitPending();
    const QByteArray keyRecord = storedKeyRecord();
    // Waits for the next second so the renewed cipher's timestamp is strictly later than the first
    // one.
    waitForNextSecond(first.value("cipher_timestamp").toLongLong());

    const QVariantMap changed = zm.changePin(QStringLiteral("2222"));
    QCOMPARE(changed.value("key_hash"), first.value("key_hash"));
    QCOMPARE(changed.value("key_timestamp"), first.value("key_timestamp"));
    QVERIFY(changed.value("cipher_hash") != first.value("cipher_hash"));
    // Only the cipher half is renewed. The key hash and key timestamp stay the same.
    QVERIFY(changed.value("cipher_timestamp").toLongLong() > first.value("cipher_timestamp").toLongLong());
    // Not active until the service accepts it.
    QCOMPARE(zm.cipherHash(), first.value("cipher_hash").toString());

    zm.commitPending();
    QCOMPARE(storedKeyRecord(), keyRecord); // byte copy of the active key record
    QCOMPARE(zm.cipherHash(), changed.value("cipher_hash").toString());
    const QByteArray c = storedCipherRecord();
    QCOMPARE(c.left(48), ref::cipherOf(keyRecord.left(32), QStringLiteral("2222")));
    QCOMPARE(c.mid(56, 64), ref::cipherHash(c.left(48), le64At(c, 48), keyRecord.left(32)));

    // The new PIN opens the new cipher on another device, the old one no longer does.
    ZeroManager other;
    QVariantMap record = changed;
    // The returned dict serves as a service record. Another manager must reject the old PIN and
    // accept the new one.
    QVERIFY(!other.activate(QStringLiteral("1111"), record));
    QVERIFY(other.activate(QStringLiteral("2222"), record));
    QCOMPARE(other.keyHash(), first.value("key_hash").toString());
}

void TestZeroManager::changePinWithoutKeyOrPinGivesNothing()
{
    ZeroManager zm;
    // changePin needs an active key, not just a stored PIN.
    QVERIFY(zm.changePin(QStringLiteral("1234")).isEmpty()); // no active key
    (void)zm.newKey(QStringLiteral("1234"));
    zm.commitPending();
    // An empty PIN is refused even with an active key.
    QVERIFY(zm.changePin(QString()).isEmpty());
}

void TestZeroManager::commitPendingOnlyWithAPendingPair()
{
    ZeroManager zm;
    QSignalSpy changed(&zm, &ZeroManager::keyStateChanged);
    // With nothing pending, commit is a no-op and emits no change signal.
    zm.commitPending();
    QVERIFY(!zm.isActive());
    QCOMPARE(changed.count(), 0);

    const QVariantMap dict = zm.newKey(QStringLiteral("1234"));
    zm.commitPending();
    QCOMPARE(changed.count(), 1);
    zm.commitPending(); // the pending slots are empty now
    QCOMPARE(changed.count(), 1);
    QCOMPARE(zm.keyHash(), dict.value("key_hash").toString());
}

void TestZeroManager::activateWithTheRightPinKeepsTheServiceTexts()
{
    ZeroManager zm;
    QSignalSpy changed(&zm, &ZeroManager::keyStateChanged);
    QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
    // Texts that this algorithm would never produce are stored exactly as given.
    const QString keyHash = QStringLiteral("not-a-derived-key-hash");
    const QString cipherHash = QStringLiteral("ABC def");
    // One item under the service's key, and two under an old key: one with its file here, one
    // without.
    addSyncedItem(QStringLiteral("same-key"), keyHash);
    addSyncedItem(QStringLiteral("old-key"), QStringLiteral("old"));
    addSyncedItem(QStringLiteral("old-key-no-file"), QStringLiteral("old"), false);
    // Activation needs no local key: the PIN opens the record's cipher. It emits one state change
    // and one menu update request.
    QVERIFY(zm.activate(
        QStringLiteral("1234"), serverRecord(ref::fixedKey(), QStringLiteral("1234"), keyHash, cipherHash)));
    QVERIFY(zm.isActive());
    QCOMPARE(zm.keyHash(), keyHash);
    QCOMPARE(zm.cipherHash(), cipherHash);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(menu.count(), 1);
    // Items of another key lose their service identity; those whose file is not here go.
    QVERIFY(stillSynced(QStringLiteral("same-key")));
    QVERIFY(!stillSynced(QStringLiteral("old-key")));
    QVERIFY(History::exist(QStringLiteral("old-key")));
    QVERIFY(!History::exist(QStringLiteral("old-key-no-file")));

    const QByteArray k = storedKeyRecord();
    QCOMPARE(k.left(32), ref::fixedKey());
    QCOMPARE(le64At(k, 32), 1700000000);
    // The hash text is written at offset 40 and followed by a NUL.
    QCOMPARE(k.mid(40, keyHash.size() + 1), keyHash.toLatin1() + '\0');
    // Everything after the text, terminator included, is zero up to the end of the 112-byte
    // record.
    QCOMPARE(k.mid(40 + keyHash.size()), QByteArray(112 - 40 - keyHash.size(), '\0'));
    const QByteArray c = storedCipherRecord();
    QCOMPARE(c.left(48), ref::cipherOf(ref::fixedKey(), QStringLiteral("1234")));
    QCOMPARE(le64At(c, 48), 1700000100);
    QCOMPARE(c.mid(56, cipherHash.size() + 1), cipherHash.toLatin1() + '\0');

    // A hash text longer than the field keeps its first 64 characters.
    ZeroManager other;
    // 80 characters is longer than the 64-character field, so only the first 64 are kept.
    const QString longHash(80, QLatin1Char('a'));
    QVERIFY(other.activate(
        QStringLiteral("1234"), serverRecord(ref::fixedKey(), QStringLiteral("1234"), longHash, longHash)));
    QCOMPARE(other.keyHash(), longHash.left(64));
    QCOMPARE(other.cipherHash(), longHash.left(64));
}

void TestZeroManager::activateRefusesWrongPinAndMalformedRecords_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QVariantMap>("record");
    const QVariantMap good = serverRecord(ref::fixedKey(), QStringLiteral("1234"));
    // An invalid QVariant removes the field; any other value replaces it.
    auto with = [&good](const QString& key, const QVariant& value) {
        QVariantMap r = good;
        if (value.isValid())
            r.insert(key, value);
        else
            r.remove(key);
        return r;
    };
    QTest::newRow("wrong pin") << "4321" << good;
    // The record is sound, but an empty PIN is still refused.
    QTest::newRow("empty pin") << "" << good;
    QTest::newRow("empty record") << "1234" << QVariantMap();
    QTest::newRow("no cipher") << "1234" << with("cipher", QVariant());
    QTest::newRow("cipher not base64") << "1234" << with("cipher", "@@not base64@@");
    // One byte short of, or one byte over, the 48-byte cipher, each as valid Base64.
    QTest::newRow("cipher 47 bytes")
        << "1234" << with("cipher", QString::fromLatin1(ref::cipherOf(ref::fixedKey(), "1234").left(47).toBase64()));
    QTest::newRow("cipher 49 bytes")
        << "1234" << with("cipher", QString::fromLatin1((ref::cipherOf(ref::fixedKey(), "1234") + 'x').toBase64()));
    // One bit changed inside the cipher, so it keeps its length but cannot be opened.
    QByteArray flipped = ref::cipherOf(ref::fixedKey(), "1234");
    flipped[5] = char(flipped[5] ^ 1);
    QTest::newRow("cipher damaged") << "1234" << with("cipher", QString::fromLatin1(flipped.toBase64()));
}

void TestZeroManager::activateRefusesWrongPinAndMalformedRecords()
{
    QFETCH(QString, pin);
    QFETCH(QVariantMap, record);
    ZeroManager zm;
    // An active key is set up first so the refusal can be shown to leave it untouched.
    const QVariantMap current = zm.newKey(QStringLiteral("9999"));
    zm.commitPending();
    // The whole stored entry is captured, so any rewrite of the settings would be noticed.
    const QVariant entry = clipUtils::value(kEntry);
    QSignalSpy changed(&zm, &ZeroManager::keyStateChanged);

    QVERIFY(!zm.activate(pin, record));
    QCOMPARE(zm.keyHash(), current.value("key_hash").toString());
    QCOMPARE(zm.cipherHash(), current.value("cipher_hash").toString());
    // A refused activation leaves the stored entry identical and emits no signal.
    QCOMPARE(clipUtils::value(kEntry), entry);
    QCOMPARE(changed.count(), 0);
}

void TestZeroManager::checkServerKey_data()
{
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QString>("serverKeyHash"); // "=" stands for the local hash
    QTest::addColumn<QString>("serverCipherHash");
    QTest::addColumn<bool>("staysActive");
    QTest::addColumn<bool>("othersLocalOnly"); // items of other keys than the service's lose their ids
    QTest::addColumn<int>("notifications");

    // clang-format off
    QTest::newRow("empty key hash")        << true  << ""        << "other"      << true  << false << 0;
    // If either service hash is empty, nothing changes at all: the key stays and no notification
    // is sent.
    QTest::newRow("empty cipher hash")     << true  << "other"   << ""           << true  << false << 0;
    QTest::newRow("both empty, no key")    << false << ""        << ""           << false << false << 0;
    QTest::newRow("same hashes")           << true  << "="       << "="          << true  << false << 0;
    QTest::newRow("pin changed elsewhere") << true  << "="       << "new-cipher" << false << false << 1;
    QTest::newRow("key reset elsewhere")   << true  << "new-key" << "new-cipher" << false << true  << 1;
    QTest::newRow("no local key")          << false << "new-key" << "new-cipher" << false << true  << 1;
    // clang-format on
}

void TestZeroManager::checkServerKey()
{
    QFETCH(bool, withKey);
    QFETCH(QString, serverKeyHash);
    QFETCH(QString, serverCipherHash);
    QFETCH(bool, staysActive);
    QFETCH(bool, othersLocalOnly);
    QFETCH(int, notifications);

    ZeroManager zm;
    if (withKey) {
        (void)zm.newKey(QStringLiteral("1234"));
        zm.commitPending();
    }
    // "=" in the table becomes the local hash, which exists only after the key was made in this
    // row.
    if (serverKeyHash == QLatin1String("="))
        serverKeyHash = zm.keyHash();
    if (serverCipherHash == QLatin1String("="))
        serverCipherHash = zm.cipherHash();
    const QString keyBefore = zm.keyHash();
    // An item under a key that is neither local nor the service's. It loses its ids only when the
    // service reports a key different from the local one, or when there is no local key.
    addSyncedItem(QStringLiteral("other-key"), QStringLiteral("other"));
    // An item under the service's own key, which must stay synced in every row.
    if (!serverKeyHash.isEmpty())
        addSyncedItem(QStringLiteral("service-key"), serverKeyHash);

    QSignalSpy changed(&zm, &ZeroManager::keyStateChanged);
    QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
    // Only the two hash texts are given, as the service reports them.
    zm.checkServerKey({{QStringLiteral("key_hash"), serverKeyHash}, {QStringLiteral("cipher_hash"), serverCipherHash}});

    QCOMPARE(zm.isActive(), staysActive); // isActive reloads: a dropped key is gone from the settings too
    QCOMPARE(clipUtils::settings()->contains(kEntry), staysActive);
    if (staysActive)
        QCOMPARE(zm.keyHash(), keyBefore);
    // When the service has a new key, items of other keys lose their ids. A PIN changed elsewhere
    // keeps the key hash and leaves them synced.
    QCOMPARE(stillSynced(QStringLiteral("other-key")), !othersLocalOnly);
    if (!serverKeyHash.isEmpty())
        QVERIFY(stillSynced(QStringLiteral("service-key")));
    QCOMPARE(changed.count(), notifications);
    QCOMPARE(menu.count(), notifications);
}

void TestZeroManager::entryIsPerUserAndRemovedAtSignOut()
{
    QString firstHash;
    {
        ZeroManager zm;
        // The entry name follows the signed-in user's id.
        QCOMPARE(zm.settingsKey(), kEntry);
        firstHash = zm.newKey(QStringLiteral("1234")).value("key_hash").toString();
        zm.commitPending();
        QVERIFY(clipUtils::settings()->contains(kEntry));
    }
    {
        ZeroManager restored; // a new process finds the key of the signed-in user
        QVERIFY(restored.isActive());
        QCOMPARE(restored.keyHash(), firstHash);
    }
    // User 7 has no stored entry, so a manager for that user starts without a key.
    signIn(QStringLiteral("7"));
    {
        ZeroManager otherUser;
        QCOMPARE(otherUser.settingsKey(), QStringLiteral("user_7_key"));
        QVERIFY(!otherUser.isActive());
    }
    signIn();
    ZeroManager zm;
    QVERIFY(zm.isActive());
    (void)zm.newKey(QStringLiteral("5555")); // a pending pair too
    zm.resetAll(); // sign-out
    QVERIFY(!zm.isActive());
    QVERIFY(!clipUtils::settings()->contains(kEntry));
    // resetAll dropped the pending pair as well, so committing afterwards restores nothing.
    zm.commitPending(); // the pending pair went as well
    QVERIFY(!zm.isActive());
    signOut();
    signIn();
    ZeroManager again;
    QVERIFY(!again.isActive());
}

void TestZeroManager::signOutRemovesTheEntryInEitherOrder_data()
{
    QTest::addColumn<bool>("tokenFirst");
    QTest::newRow("key reset, then token dropped") << false;
    QTest::newRow("token dropped, then key reset") << true;
}

void TestZeroManager::signOutRemovesTheEntryInEitherOrder()
{
    QFETCH(bool, tokenFirst);
    // User 8 gets an entry first, so the sign-out of user 42 can be shown to leave other users'
    // entries alone.
    signIn(QStringLiteral("8"));
    ZeroManager other;
    (void)other.newKey(QStringLiteral("8888"));
    other.commitPending();
    signIn();
    ZeroManager zm;
    (void)zm.newKey(QStringLiteral("1234"));
    zm.commitPending();
    QVERIFY(clipUtils::settings()->contains(kEntry));
    // In the token-first row the sign-in is already gone when resetAll runs. It must still remove
    // user 42's entry.
    if (tokenFirst)
        signOut();
    zm.resetAll();
    if (!tokenFirst)
        signOut();
    QVERIFY(!zm.isActive());
    QVERIFY(!clipUtils::settings()->contains(kEntry));
    QVERIFY(clipUtils::settings()->contains(QStringLiteral("user_8_key"))); // other users keep theirs
    signIn();
    ZeroManager again;
    QVERIFY(!again.isActive());
}

void TestZeroManager::signedOutHasNoEntryAndSaveDoesNothing()
{
    signOut();
    ZeroManager zm;
    // Without a sign-in there is no entry name, so nothing can be stored.
    QCOMPARE(zm.settingsKey(), QString());
    QSignalSpy changed(&zm, &ZeroManager::keyStateChanged);
    // Activation still works without a user, but the key lives only in memory.
    QVERIFY(zm.activate(QStringLiteral("1234"), serverRecord(ref::fixedKey(), QStringLiteral("1234"))));
    QVERIFY(zm.isActive()); // held in memory for this session only
    zm.save();
    QCOMPARE(changed.count(), 0);
    QVERIFY(!clipUtils::settings()->contains(kEntry));
    const QStringList keys = clipUtils::settings()->allKeys();
    // No entry ending in "_key" may exist for any user after save while signed out.
    QVERIFY2(std::none_of(keys.begin(), keys.end(), [](const QString& k) { return k.endsWith(QLatin1String("_key")); }),
        qPrintable(keys.join(',')));
    // A user id without a token is not signed in either.
    clipUtils::setValue(QStringLiteral("user_id"), kUser);
    QCOMPARE(zm.settingsKey(), QString());
}

void TestZeroManager::isActiveLoadsAfterSignIn()
{
    QString hash;
    {
        ZeroManager writer;
        hash = writer.newKey(QStringLiteral("1234")).value("key_hash").toString();
        writer.commitPending();
    }
    signOut();
    // Constructed while signed out, so it loads nothing. It finds the stored key only when
    // isActive is asked after signing in.
    ZeroManager zm; // constructed while signed out: nothing to load
    QVERIFY(zm.keyHash().isEmpty());
    signIn();
    QVERIFY(zm.isActive());
    QCOMPARE(zm.keyHash(), hash);
}

void TestZeroManager::storedRecordsOfWrongLengthAreAbsent_data()
{
    QTest::addColumn<int>("keySize");
    QTest::addColumn<int>("cipherSize");
    // One byte below or above the valid lengths, and empty records: any mismatch makes the stored
    // key count as absent.
    QTest::newRow("key 111") << 111 << 128;
    QTest::newRow("key 113") << 113 << 128;
    QTest::newRow("cipher 127") << 112 << 127;
    QTest::newRow("cipher empty") << 112 << 0;
    QTest::newRow("both empty") << 0 << 0;
}

void TestZeroManager::storedRecordsOfWrongLengthAreAbsent()
{
    QFETCH(int, keySize);
    QFETCH(int, cipherSize);
    // Writes a fake entry of the given sizes directly into the settings before the manager reads
    // it.
    clipUtils::setValue(kEntry,
        QVariantMap{{QStringLiteral("keyData"), QByteArray(keySize, 'k')},
            {QStringLiteral("cipherData"), QByteArray(cipherSize, 'c')}});
    ZeroManager zm;
    QVERIFY(!zm.isActive());
    QVERIFY(zm.keyHash().isEmpty());
    // An absent key also means no encryption.
    QVERIFY(zm.encryptBytes("x").isEmpty());
}

void TestZeroManager::settingsFileIsOwnerOnly()
{
    const QString file = clipUtils::settings()->fileName();
    const QString folder = QFileInfo(file).absolutePath();
    // Owner read/write for the file, plus owner execute for the folder, with nothing for group or
    // others.
    const auto ownerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto ownerDir = ownerFile | QFileDevice::ExeOwner;
    // Owner rwx plus read and execute for group and others, the open folder mode that writing a
    // key must tighten.
    const auto open
        = ownerDir | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

    // A settings file written before any key existed, readable by everyone.
    clipUtils::setValue(QStringLiteral("check_secert"), QStringLiteral("1"));
    // Forces the file to disk so its permissions can be loosened before any key exists.
    clipUtils::settings()->sync();
    QVERIFY(QFile::setPermissions(file, ownerFile | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QVERIFY(QFile::setPermissions(folder, open));

    ZeroManager zm;
    (void)zm.newKey(QStringLiteral("1234"));
    zm.commitPending();
    // Committing the key tightens both the existing file and its folder.
    QCOMPARE(permsOf(file), ownerFile);
    QCOMPARE(permsOf(folder), ownerDir);

    // Later rewrites of the store (other keys, other components) keep the file owner-only.
    for (int i = 0; i < 3; ++i) {
        // Rewrites the store with unrelated settings, which must not widen the file's permissions
        // again.
        clipUtils::setValue(QStringLiteral("menu_cleanup"), QString::number(i % 2));
        clipUtils::settings()->sync();
        QCOMPARE(permsOf(file), ownerFile);
    }
    QVERIFY(clipUtils::settings()->contains(kEntry));

    // The file did not exist yet when the key entry is first written (the store re-reads the
    // vanished file as empty, so the sign-in is written again with the key).
    QVERIFY(QFile::remove(file));
    // The folder is opened again and the file deleted, so the next key write creates both anew.
    QVERIFY(QFile::setPermissions(folder, open));
    // The deleted file is re-read as empty, so the sign-in must be written again for the key entry
    // to have a user.
    signIn();
    (void)zm.changePin(QStringLiteral("4321"));
    zm.commitPending();
    QVERIFY(QFile::exists(file));
    QCOMPARE(permsOf(file), ownerFile);
    QCOMPARE(permsOf(folder), ownerDir);

    // A file that lost its permissions is tightened again when the key is loaded.
    QVERIFY(QFile::setPermissions(file, ownerFile | QFileDevice::ReadOther));
    // Loading the key on construction tightens a file whose permissions were loosened in between.
    ZeroManager loader;
    QVERIFY(loader.isActive());
    QCOMPARE(permsOf(file), ownerFile);
}

void TestZeroManager::seal_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("publicKeySize");
    QTest::addColumn<bool>("sealed");
    // Any data, empty data included, can be sealed. A public key must be exactly 32 bytes.
    QTest::newRow("md5 hex") << QByteArray("5f4dcc3b5aa765d61d8327deb882cf99") << 32 << true;
    QTest::newRow("empty data") << QByteArray() << 32 << true;
    QTest::newRow("short key") << QByteArray("x") << 31 << false;
    QTest::newRow("long key") << QByteArray("x") << 33 << false;
    QTest::newRow("no key") << QByteArray("x") << 0 << false;
}

void TestZeroManager::seal()
{
    QFETCH(QByteArray, data);
    QFETCH(int, publicKeySize);
    QFETCH(bool, sealed);
    // A real recipient key pair, so the sealed output can be opened with libsodium directly.
    QByteArray pk(crypto_box_PUBLICKEYBYTES, '\0');
    QByteArray sk(crypto_box_SECRETKEYBYTES, '\0');
    crypto_box_keypair(ref::u8(pk), ref::u8(sk));
    // Cuts the public key to the row's size, or pads it with 'x' bytes beyond 32.
    const QByteArray given = publicKeySize <= 32 ? pk.left(publicKeySize) : pk + QByteArray(publicKeySize - 32, 'x');

    ZeroManager zm;
    const QByteArray out = zm.seal(data, given);
    if (!sealed) {
        QVERIFY(out.isEmpty());
        return;
    }
    // 48 bytes of overhead: the 32-byte ephemeral public key and the 16-byte authentication tag of
    // crypto_box_seal.
    QCOMPARE(out.size(), data.size() + 48);
    QByteArray opened(data.size(), '\0');
    QCOMPARE(crypto_box_seal_open(ref::u8(opened), ref::u8(out), out.size(), ref::u8(pk), ref::u8(sk)), 0);
    QCOMPARE(opened, data);
    QVERIFY(zm.seal(data, given) != out); // anonymous: a fresh ephemeral key each time
}

void TestZeroManager::sodiumStartsOnceFromManyThreads()
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&failures] {
            if (!crypto::ensureSodium())
                ++failures;
        });
    for (std::thread& t : threads)
        t.join();
    QCOMPARE(failures.load(), 0);
}

void TestZeroManager::noSecretReachesTheLog()
{
    capturedLog().clear();
    // Every message from here until the handler is restored goes into capturedLog instead of the
    // normal output.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    const QString pin = QStringLiteral("pin-7731");
    const QString newPin = QStringLiteral("pin-8842");
    {
        ZeroManager zm;
        (void)zm.newKey(pin);
        zm.commitPending();
        (void)zm.changePin(newPin);
        zm.commitPending();
        (void)zm.pinHash(pin);
        ZeroManager other;
        (void)other.activate(QStringLiteral("wrong"), serverRecord(ref::fixedKey(), pin));
        (void)other.activate(pin, serverRecord(ref::fixedKey(), pin));
        (void)other.activate(pin, {{QStringLiteral("cipher"), QStringLiteral("%%%")}});
        // Hash texts that match nothing, so the check takes its mismatch path.
        other.checkServerKey(
            {{QStringLiteral("key_hash"), QStringLiteral("a")}, {QStringLiteral("cipher_hash"), QStringLiteral("b")}});
        // A 32-byte keyData is the wrong length for a key record, so `bad` fails to load and
        // reports it.
        clipUtils::setValue(kEntry,
            QVariantMap{
                {QStringLiteral("keyData"), ref::fixedKey()}, {QStringLiteral("cipherData"), QByteArray(128, 'c')}});
        ZeroManager bad;
        QVERIFY(!bad.isActive());
    }
    qInstallMessageHandler(previous);

    const QByteArray key = ref::fixedKey();
    // The PINs, the PIN digests in Base64 and hex, and the key in hex and Base64. No logged line
    // may contain any of them.
    const QStringList secrets = {pin, newPin, QString::fromLatin1(ref::pinDigest(pin).toBase64()),
        QString::fromLatin1(ref::pinDigest(pin).toHex()), QString::fromLatin1(key.toHex()),
        QString::fromLatin1(key.toBase64()), QString::fromLatin1(ref::pinDigest(newPin).toBase64())};
    QVERIFY(!capturedLog().isEmpty()); // the failures above were reported
    for (const QString& line : capturedLog())
        for (const QString& secret : secrets)
            QVERIFY2(!line.contains(secret), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestZeroManager)
#include "tst_zeromanager.moc"
