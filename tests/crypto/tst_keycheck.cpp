// ZeroManager's check of a service key record before it is trusted: the PIN opens it and its
// hashes are the ones the opened key derives; every tampered field is caught and nothing changes.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "tests/support/testhome.h"

#include <QTest>

using Check = ZeroManager::RecordCheck;
// Registers the enum with Qt's meta-type system so it can be a data column and fetched with
// QFETCH.
Q_DECLARE_METATYPE(ZeroManager::RecordCheck)

class TestKeyCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void checkRecord_data();
    void checkRecord();
    void pinOpensActive();

private:
    QVariantMap m_record; // a sound record under "4711 pin"
};

void TestKeyCheck::initTestCase()
{
    // Starts from an empty home and signs in as user 3, so newKey below has a user to build the
    // record for.
    testsupport::wipeHome();
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("t"));
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("3"));
    // newKey only makes a pending pair and returns its record. Nothing is active until
    // pinOpensActive commits it.
    m_record = Singleton<ZeroManager>::shared()->newKey(QStringLiteral("4711 pin"));
    QVERIFY(!m_record.isEmpty());
}

void TestKeyCheck::checkRecord_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<Check>("expected");
    QTest::newRow("sound") << "4711 pin" << QString() << QVariant() << Check::Sound;
    QTest::newRow("wrong pin") << "4712 pin" << QString() << QVariant() << Check::WrongPin;
    // An empty PIN is rejected as malformed, not as a wrong PIN.
    QTest::newRow("empty pin") << "" << QString() << QVariant() << Check::Malformed;
    QTest::newRow("key_hash of another key") << "4711 pin"
                                             << "key_hash" << QVariant(QString(64, u'a')) << Check::HashMismatch;
    QTest::newRow("cipher_hash changed") << "4711 pin"
                                         << "cipher_hash" << QVariant(QString(64, u'b')) << Check::HashMismatch;
    // Changing a timestamp alone is caught as a hash mismatch, because the stored hashes must
    // match what the opened key derives from these fields.
    QTest::newRow("key_timestamp changed") << "4711 pin"
                                           << "key_timestamp" << QVariant(qint64(12345)) << Check::HashMismatch;
    QTest::newRow("cipher_timestamp changed") << "4711 pin"
                                              << "cipher_timestamp" << QVariant(qint64(12345)) << Check::HashMismatch;
    // Text that is not Base64, or decodes to the wrong length, is malformed before any decryption
    // is tried.
    QTest::newRow("cipher not base64") << "4711 pin"
                                       << "cipher" << QVariant(QStringLiteral("***")) << Check::Malformed;
    QTest::newRow("cipher short") << "4711 pin"
                                  << "cipher" << QVariant(QStringLiteral("AAAA")) << Check::Malformed;
    // 48 bytes of the right length that are not a real cipher fail to open, so the result is
    // WrongPin rather than Malformed.
    QTest::newRow("cipher flipped") << "4711 pin"
                                    << "cipher" << QVariant(QString::fromLatin1(QByteArray(48, '\x01').toBase64()))
                                    << Check::WrongPin;
}

void TestKeyCheck::checkRecord()
{
    QFETCH(QString, pin);
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(Check, expected);
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // Each row works on a copy, so the shared record stays sound for the other rows and for
    // pinOpensActive.
    QVariantMap record = m_record;
    if (!field.isEmpty())
        record.insert(field, value);
    // At this point no key is active, so this is the empty hash. The check must not install the
    // record it just verified.
    const QString keyBefore = keys->keyHash();
    QCOMPARE(keys->checkServerRecord(pin, record), expected);
    QCOMPARE(keys->keyHash(), keyBefore); // a check never changes the state
}

void TestKeyCheck::pinOpensActive()
{
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    QVERIFY(!keys->pinOpensActive(QStringLiteral("4711 pin"))); // nothing active yet
    // The pending pair from initTestCase is still present after every checkRecord row, because
    // checks do not touch it. Committing it here makes it the active key.
    keys->commitPending();
    QVERIFY(keys->isActive());
    QVERIFY(keys->pinOpensActive(QStringLiteral("4711 pin")));
    // A PIN that differs in one character does not open the active key.
    QVERIFY(!keys->pinOpensActive(QStringLiteral("4711 pim")));
    QVERIFY(!keys->pinOpensActive(QString()));
}

QTEST_GUILESS_MAIN(TestKeyCheck)
#include "tst_keycheck.moc"
