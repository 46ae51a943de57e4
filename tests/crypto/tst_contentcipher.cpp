// The encrypted content forms: one-shot bytes, Base64 text and the chunked file form, checked
// against streams built and opened with libsodium directly, with their failure rules (short
// input, wrong tag, cut or padded files) and the guarantee that a failed call leaves nothing at
// the destination.
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "tests/crypto/cryptoreference.h"
#include "tests/support/testhome.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The secretstream tag values the expected-tag lists and the hand-built streams use; the content
// forms end in one FINAL chunk, and whole blocks before it carry MESSAGE.
constexpr unsigned char kMessage = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
constexpr unsigned char kFinal = crypto_secretstream_xchacha20poly1305_TAG_FINAL;

// Fills n bytes from libsodium's generator. Each row and each run gets different content, so no
// case can depend on particular plaintext bytes.
QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    randombytes_buf(b.data(), size_t(b.size()));
    return b;
}

// A copy of the fixed key with its first byte set to 0xff. Rows that need data from some other key
// use it, and they must be refused.
QByteArray otherKey()
{
    QByteArray k = ref::fixedKey();
    k[0] = char(0xff);
    return k;
}

// A manager holding `key` as its active content key (activated as from the service).
void holdKey(ZeroManager& zm, const QByteArray& key)
{
    // A record shaped like the service's: the cipher of `key` under PIN "1234", with placeholder
    // hash texts and timestamps. activate keeps hash texts exactly as given, so the manager's key
    // hash becomes "k".
    const QVariantMap record{
        {QStringLiteral("cipher"), QString::fromLatin1(ref::cipherOf(key, QStringLiteral("1234")).toBase64())},
        {QStringLiteral("cipher_hash"), QStringLiteral("c")}, {QStringLiteral("cipher_timestamp"), 1},
        {QStringLiteral("key_hash"), QStringLiteral("k")}, {QStringLiteral("key_timestamp"), 1}};
    // A failed QVERIFY here returns only from this helper. init() checks isActive before every
    // test, so a failed activation still fails each case.
    QVERIFY(zm.activate(QStringLiteral("1234"), record));
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // True only if the file opened for writing and every byte was written. An empty array counts
    // as written.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // An unreadable file and an empty file both come back as an empty array. Callers that need to
    // tell them apart check existence separately.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Scratch folders live in the test's private home, not the shared /tmp.
QString scratchTemplate() { return testsupport::home() + QStringLiteral("/scratch-XXXXXX"); }

// Entries of a folder other than the given names: leftovers of a failed call.
QStringList strayFiles(const QString& dir, const QStringList& expected)
{
    // Hidden is included so that dot-named leftovers, such as partial outputs, are listed as well.
    QStringList stray = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    for (const QString& e : expected)
        stray.removeAll(e);
    return stray;
}

} // namespace

class TestContentCipher : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void bytesRoundTrip_data();
    void bytesRoundTrip();
    void twoEncryptionsDifferAndBothOpen();
    void decryptBytesRules_data();
    void decryptBytesRules();
    void textForm_data();
    void textForm();
    void decryptTextOfBadInputIsEmpty_data();
    void decryptTextOfBadInputIsEmpty();
    void nothingWithoutAKey();

    void fileFormSizesAndChunks_data();
    void fileFormSizesAndChunks();
    void decryptsAHandBuiltFileForm();
    void damagedFileFormsFail_data();
    void damagedFileFormsFail();
    void failedDecryptionKeepsTheOldDestination();
    void fileArgumentsAndIoFailures();
    void encryptedFileName();

private:
    // One folder for the whole run, shared by the tests that use fixed names. The size and damage
    // tests make their own folder per row so stray-file checks see only their files.
    QTemporaryDir m_dir{scratchTemplate()};
    ZeroManager* m_zm = nullptr;
};

void TestContentCipher::initTestCase()
{
    testsupport::home();
    QVERIFY(sodium_init() >= 0);
    QVERIFY(m_dir.isValid());
    // Clears the settings and signs in as user 5 before the manager is created, so the activated
    // key is kept for that user.
    clipUtils::settings()->clear();
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("t"));
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("5"));
    // Parented to the test object, so Qt deletes it at the end of the run.
    m_zm = new ZeroManager(this);
    holdKey(*m_zm, ref::fixedKey());
}

void TestContentCipher::init() { QVERIFY(m_zm->isActive()); }

void TestContentCipher::bytesRoundTrip_data()
{
    QTest::addColumn<int>("size");
    // Sizes around the 41-byte overhead and the 4096-byte block. The one-shot form stays a single
    // chunk at every size, so 100000 bytes still gives size + 41.
    for (int n : {1, 2, 40, 41, 4096, 4097, 100000})
        QTest::newRow(qPrintable(QString::number(n))) << n;
}

void TestContentCipher::bytesRoundTrip()
{
    QFETCH(int, size);
    const QByteArray plain = randomBytes(size);
    const QByteArray c = m_zm->encryptBytes(plain);
    // 41 is the 24-byte secretstream header plus 17 bytes per chunk (16-byte tag and one tag
    // byte). For 4097 bytes that gives 4138.
    QCOMPARE(c.size(), size + 41);
    // One FINAL chunk after the 24-byte header, under the content key.
    bool ok = false;
    // Starts at 0xff, a value no tag has, so the check below proves openOneShot really reported
    // the FINAL tag.
    unsigned char tag = 0xff;
    QCOMPARE(ref::openOneShot(ref::fixedKey(), c, &ok, &tag), plain);
    QVERIFY(ok);
    QCOMPARE(int(tag), int(kFinal));
    QCOMPARE(m_zm->decryptBytes(c), plain);
}

void TestContentCipher::twoEncryptionsDifferAndBothOpen()
{
    const QByteArray plain("same content");
    const QByteArray a = m_zm->encryptBytes(plain);
    const QByteArray b = m_zm->encryptBytes(plain);
    QVERIFY(a != b);
    // The first 24 bytes are the stream header, which carries the random nonce. Two encryptions of
    // the same text must differ there and not just later in the chunk.
    QVERIFY(a.left(24) != b.left(24));
    QCOMPARE(m_zm->decryptBytes(a), plain);
    QCOMPARE(m_zm->decryptBytes(b), plain);
    const QString ta = m_zm->encryptText(QStringLiteral("same"));
    const QString tb = m_zm->encryptText(QStringLiteral("same"));
    QVERIFY(ta != tb);
    QCOMPARE(m_zm->decryptText(ta), QStringLiteral("same"));
    QCOMPARE(m_zm->decryptText(tb), QStringLiteral("same"));
}

void TestContentCipher::decryptBytesRules_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QByteArray>("plain");
    const QByteArray key = ref::fixedKey();
    // 46 bytes: 24 header bytes plus 5 + 17 for the single chunk. Byte 30 below lies inside the
    // chunk's ciphertext; byte 3 lies in the header.
    const QByteArray good = ref::oneShot(key, "hello", kFinal);
    QByteArray flipped = good;
    flipped[30] = char(flipped[30] ^ 0x01);
    QByteArray flippedHeader = good;
    flippedHeader[3] = char(flippedHeader[3] ^ 0x01);

    QTest::newRow("empty") << QByteArray() << false << QByteArray();
    QTest::newRow("1 byte") << QByteArray("x") << false << QByteArray();
    // One byte short of the smallest possible form, so the input is refused before any decryption.
    QTest::newRow("40 bytes") << good.left(40) << false << QByteArray();
    // Exactly 41 bytes with an empty FINAL chunk is valid and must give an empty but non-null
    // result.
    QTest::newRow("41 bytes, empty final chunk") << ref::oneShot(key, {}, kFinal) << true << QByteArray("");
    QTest::newRow("41 bytes of noise") << randomBytes(41) << false << QByteArray();
    QTest::newRow("valid") << good << true << QByteArray("hello");
    // Correctly authenticated, but the one-shot form accepts only a FINAL tag.
    QTest::newRow("tag MESSAGE") << ref::oneShot(key, "hello", kMessage) << false << QByteArray();
    QTest::newRow("other key") << ref::oneShot(otherKey(), "hello", kFinal) << false << QByteArray();
    QTest::newRow("changed chunk") << flipped << false << QByteArray();
    QTest::newRow("changed header") << flippedHeader << false << QByteArray();
    QTest::newRow("cut by one") << good.chopped(1) << false << QByteArray();
    QTest::newRow("one extra byte") << good + 'x' << false << QByteArray();
    // A valid two-chunk stream is still refused: the byte form is exactly one chunk.
    QTest::newRow("two chunks") << ref::streamOf(key, {{"he", kMessage}, {"llo", kFinal}}) << false << QByteArray();
}

void TestContentCipher::decryptBytesRules()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, opens);
    QFETCH(QByteArray, plain);
    const QByteArray out = m_zm->decryptBytes(input);
    // QByteArray equality treats null and empty as equal. This line alone cannot tell "opened to
    // nothing" from "failed", which is why the null check follows.
    QCOMPARE(out, plain);
    // A valid empty plaintext is an empty array; a failure is a null one.
    QCOMPARE(!out.isNull(), opens);
}

void TestContentCipher::textForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("back");
    QTest::newRow("ascii") << "hello"
                           << "hello";
    QTest::newRow("chinese") << QString::fromUtf8("剪贴板历史 ✓") << QString::fromUtf8("剪贴板历史 ✓");
    QTest::newRow("multi-line") << "a\r\nb\n"
                                << "a\r\nb\n";
    // The string holds all five characters, NUL included, and the encrypted form carries every
    // UTF-8 byte. Only decryptText stops at the first NUL, giving "ab".
    QTest::newRow("cut at NUL") << QString::fromUtf8("ab\0cd", 5) << "ab";
    // With a NUL first, decryption yields an empty string even though three bytes were encrypted.
    QTest::newRow("leading NUL") << QString::fromUtf8("\0cd", 3) << "";
    QTest::newRow("long") << QString(20000, QLatin1Char('z')) << QString(20000, QLatin1Char('z'));
}

void TestContentCipher::textForm()
{
    QFETCH(QString, text);
    QFETCH(QString, back);
    const QString enc = m_zm->encryptText(text);
    // Standard Base64 with padding, no line breaks, of the one-shot form of the UTF-8 bytes.
    QVERIFY(!enc.contains(QLatin1Char('\n')));
    // AbortOnBase64DecodingErrors rejects any stray character. Re-encoding the decoded bytes and
    // getting the same text proves the form is canonical standard Base64 with padding.
    const auto decoded = QByteArray::fromBase64Encoding(enc.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    QCOMPARE(decoded.decoded.toBase64(), enc.toLatin1());
    const QByteArray utf8 = text.toUtf8();
    // The size counts the UTF-8 bytes, not the QString length. For the Chinese row each CJK
    // character adds three bytes.
    QCOMPARE(decoded.decoded.size(), utf8.size() + 41);
    bool ok = false;
    unsigned char tag = 0;
    QCOMPARE(ref::openOneShot(ref::fixedKey(), decoded.decoded, &ok, &tag), utf8);
    QVERIFY(ok);
    QCOMPARE(m_zm->decryptText(enc), back);
    // A text form made elsewhere opens the same way.
    QCOMPARE(m_zm->decryptText(QString::fromLatin1(ref::oneShot(ref::fixedKey(), utf8, kFinal).toBase64())), back);
}

void TestContentCipher::decryptTextOfBadInputIsEmpty_data()
{
    QTest::addColumn<QString>("text");
    const QByteArray key = ref::fixedKey();
    QTest::newRow("empty") << "";
    QTest::newRow("not base64") << "this is not base64!";
    QTest::newRow("base64 junk") << QString::fromLatin1(randomBytes(60).toBase64());
    // Base64 of 40 bytes decodes cleanly but is one byte below the one-shot minimum.
    QTest::newRow("base64 of 40 bytes") << QString::fromLatin1(ref::oneShot(key, "", kFinal).left(40).toBase64());
    QTest::newRow("other key") << QString::fromLatin1(ref::oneShot(otherKey(), "hi", kFinal).toBase64());
    QTest::newRow("tag MESSAGE") << QString::fromLatin1(ref::oneShot(key, "hi", kMessage).toBase64());
    // A '*' at position 8 makes the text invalid Base64 while leaving the rest of it intact.
    QTest::newRow("base64 with junk inside")
        << QString::fromLatin1(ref::oneShot(key, "hi", kFinal).toBase64()).insert(8, QLatin1Char('*'));
    // An empty plaintext decrypts to an empty string. The comparison with QString() holds because
    // QString equality treats empty and null alike.
    QTest::newRow("empty plaintext") << QString::fromLatin1(ref::oneShot(key, "", kFinal).toBase64());
}

void TestContentCipher::decryptTextOfBadInputIsEmpty()
{
    QFETCH(QString, text);
    QCOMPARE(m_zm->decryptText(text), QString());
}

void TestContentCipher::nothingWithoutAKey()
{
    // The manager is constructed while user 6 is signed in. That user has no stored entry, so
    // `none` starts without a key; user 5 is restored straight after for m_zm.
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("6")); // a user without a key
    ZeroManager none;
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("5"));
    const QString src = m_dir.filePath(QStringLiteral("nokey.src"));
    const QString dst = m_dir.filePath(QStringLiteral("nokey.dst"));
    QVERIFY(writeFile(src, "plain"));
    QVERIFY(none.encryptBytes("x").isEmpty());
    QVERIFY(none.decryptBytes(m_zm->encryptBytes("x")).isEmpty());
    QVERIFY(none.encryptText(QStringLiteral("x")).isEmpty());
    QVERIFY(none.decryptText(m_zm->encryptText(QStringLiteral("x"))).isEmpty());
    QVERIFY(!none.encryptFile(src, dst));
    // The destination is made into a real file form with the keyed manager. The source is then
    // removed, so the keyless decryptFile below must neither succeed nor recreate it.
    QVERIFY(m_zm->encryptFile(src, dst));
    QVERIFY(QFile::remove(src));
    QVERIFY(!none.decryptFile(dst, src));
    QVERIFY(!QFile::exists(src));
    QVERIFY(none.encryptedFilePath(QStringLiteral("abc")).isEmpty());
    // Empty input gives empty output with a key too. Encryption never produces the 41-byte empty
    // form that decryptBytes would accept.
    QVERIFY(m_zm->encryptText(QString()).isEmpty()); // empty text stays empty even with a key
    QVERIFY(m_zm->encryptBytes(QByteArray()).isEmpty());
}

void TestContentCipher::fileFormSizesAndChunks_data()
{
    QTest::addColumn<int>("size");
    // Around the 4096-byte blocks and the 128-block buffers the implementation reads and writes
    // (two write buffers take turns, so several buffers' worth of data are covered too).
    constexpr int io = 128 * 4096;
    // 16 * 4096 + 4096 is 17 whole blocks. 5767168 equals eleven whole buffers of 128 blocks.
    for (int n : {0, 1, 4095, 4096, 4097, 8192, 65535, 65536, 65537, 16 * 4096 + 4096, 300001, io - 1, io, io + 1,
             io + 4096, 2 * io, 3 * io + 5, 5767168})
        QTest::newRow(qPrintable(QString::number(n))) << n;
}

void TestContentCipher::fileFormSizesAndChunks()
{
    QFETCH(int, size);
    QTemporaryDir dir(scratchTemplate());
    const QByteArray plain = randomBytes(size);
    const QString src = dir.filePath(QStringLiteral("plain"));
    const QString enc = dir.filePath(QStringLiteral("enc"));
    const QString back = dir.filePath(QStringLiteral("back"));
    QVERIFY(writeFile(src, plain));
    QVERIFY(m_zm->encryptFile(src, enc));

    const QByteArray c = readFile(enc);
    // Each started or completed block is a chunk, and one more chunk is added after a full last
    // block. For example, 4095 bytes gives 24 + 4095 + 17 = 4136, while 4096 bytes gives 24 + 4096
    // + 34 = 4154 (a full MESSAGE chunk and an empty FINAL).
    QCOMPARE(c.size(), 24 + size + 17 * (size / 4096 + 1));
    QCOMPARE(ZeroManager::encryptedFileSize(size), c.size()); // what an upload checks a kept copy by
    QList<int> tags;
    bool ok = false;
    QCOMPARE(ref::openFileForm(ref::fixedKey(), c, &tags, &ok), plain);
    QVERIFY(ok);
    // size / 4096 MESSAGE tags, then exactly one FINAL. At 0 bytes that is only the empty FINAL
    // chunk.
    QList<int> expected(size / 4096, kMessage);
    expected.append(kFinal);
    QCOMPARE(tags, expected);

    QVERIFY(m_zm->decryptFile(enc, back));
    QCOMPARE(readFile(back), plain);
    // Only the three named files may be left, so any temporary output used during encryption or
    // decryption must be gone.
    QCOMPARE(strayFiles(dir.path(), {"plain", "enc", "back"}), QStringList());
}

void TestContentCipher::decryptsAHandBuiltFileForm()
{
    // Fixed plaintext, stream built block by block with libsodium: 2 MESSAGE chunks, FINAL of 5.
    QByteArray plain;
    // A fixed byte pattern instead of random data, so the hand-built form is the same on every
    // run.
    for (int i = 0; i < 2 * 4096 + 5; ++i)
        plain.append(char(i * 7 + 3));
    const QByteArray form = ref::fileFormOf(ref::fixedKey(), plain);
    // 4113 is a 4096-byte block plus 17 bytes, and 22 is the last 5 bytes plus 17. The total is
    // 8272.
    QCOMPARE(form.size(), 24 + 4113 + 4113 + 22);
    const QString enc = m_dir.filePath(QStringLiteral("handbuilt.enc"));
    const QString out = m_dir.filePath(QStringLiteral("handbuilt.out"));
    QVERIFY(writeFile(enc, form));
    QVERIFY(m_zm->decryptFile(enc, out));
    QCOMPARE(readFile(out), plain);

    // The smallest form: a 0-byte file is the header and an empty FINAL chunk, 41 bytes.
    QVERIFY(writeFile(enc, ref::fileFormOf(ref::fixedKey(), {})));
    QCOMPARE(QFileInfo(enc).size(), 41);
    QVERIFY(m_zm->decryptFile(enc, out));
    // Decrypting the empty form must still create the destination, as an empty file.
    QVERIFY(QFile::exists(out));
    QCOMPARE(QFileInfo(out).size(), 0);
}

void TestContentCipher::damagedFileFormsFail_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<bool>("opens");
    const QByteArray key = ref::fixedKey();
    // Three full blocks and 100 more bytes give three 4113-byte MESSAGE chunks and a 117-byte
    // FINAL chunk.
    const QByteArray plain = randomBytes(3 * 4096 + 100);
    const QByteArray good = ref::fileFormOf(key, plain);
    const QByteArray big = ref::fileFormOf(key, randomBytes(16 * 4096)); // 16 MESSAGE + empty FINAL
    // 128 MESSAGE + empty FINAL: the FINAL chunk alone in the second read buffer.
    const QByteArray wholeBuffer = ref::fileFormOf(key, randomBytes(128 * 4096));
    QByteArray flipped = good;
    // The byte 50 bytes into the second chunk, flipped at its top bit.
    flipped[24 + 4113 + 50] = char(flipped[24 + 4113 + 50] ^ 0x80);
    QByteArray flippedHeader = good;
    flippedHeader[0] = char(flippedHeader[0] ^ 0x01);

    QTest::newRow("intact") << good << true;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("23 bytes") << good.left(23) << false;
    // A header with no chunk at all is refused, like a shorter file.
    QTest::newRow("header only") << good.left(24) << false;
    QTest::newRow("cut after a MESSAGE chunk") << good.left(24 + 4113) << false;
    // All three MESSAGE chunks are intact, but the FINAL chunk is gone. Each chunk authenticates
    // alone, so only the missing end tag shows the cut.
    QTest::newRow("cut after three MESSAGE chunks") << good.left(24 + 3 * 4113) << false;
    QTest::newRow("cut inside a chunk") << good.left(24 + 4113 + 2000) << false;
    QTest::newRow("cut inside FINAL") << good.chopped(1) << false;
    QTest::newRow("one byte after FINAL") << good + 'x' << false;
    // A copy of the first MESSAGE chunk after the FINAL one. Anything after FINAL must fail, even
    // correctly sized chunk data.
    QTest::newRow("a chunk after FINAL") << good + good.mid(24, 4113) << false;
    QTest::newRow("changed chunk") << flipped << false;
    QTest::newRow("changed header") << flippedHeader << false;
    QTest::newRow("other key") << ref::fileFormOf(otherKey(), plain) << false;
    // Swaps the first two MESSAGE chunks. Each chunk is valid ciphertext, but the stream state
    // makes them fail out of order.
    QTest::newRow("chunks swapped") << good.left(24) + good.mid(24 + 4113, 4113) + good.mid(24, 4113)
            + good.mid(24 + 2 * 4113)
                                    << false;
    // Both chunks are tagged MESSAGE, so the file ends without a FINAL chunk.
    QTest::newRow("no FINAL at all") << ref::streamOf(
        key, {{QByteArray(4096, 'a'), kMessage}, {QByteArray(10, 'b'), kMessage}})
                                     << false;
    // The first chunk is already FINAL and another follows it.
    QTest::newRow("FINAL in the middle") << ref::streamOf(
        key, {{QByteArray(4096, 'a'), kFinal}, {QByteArray(10, 'b'), kFinal}})
                                         << false;
    QTest::newRow("16 chunks then empty FINAL") << big << true;
    // Removes the 17-byte empty FINAL chunk, leaving a file that ends cleanly on a MESSAGE chunk.
    QTest::newRow("16 chunks, FINAL missing") << big.chopped(17) << false;
    // A full chunk's worth of zero bytes after the FINAL chunk.
    QTest::newRow("16 chunks, FINAL padded") << big + QByteArray(4113, '\0') << false;
    QTest::newRow("128 chunks then empty FINAL") << wholeBuffer << true;
    QTest::newRow("128 chunks, FINAL missing") << wholeBuffer.chopped(17) << false;
    // Cuts 5 bytes from the 17-byte FINAL chunk, so the damage is seen only once the second read
    // buffer is processed.
    QTest::newRow("128 chunks, cut in the second buffer") << wholeBuffer.chopped(5) << false;
    // A FINAL chunk over a whole block that ends the file is still the last chunk in the file.
    QTest::newRow("full-size FINAL at the end")
        << ref::streamOf(key, {{QByteArray(4096, 'a'), kMessage}, {QByteArray(4096, 'b'), kFinal}}) << true;
}

void TestContentCipher::damagedFileFormsFail()
{
    QFETCH(QByteArray, form);
    QFETCH(bool, opens);
    QTemporaryDir dir(scratchTemplate());
    const QString enc = dir.filePath(QStringLiteral("in.enc"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(writeFile(enc, form));
    QCOMPARE(m_zm->decryptFile(enc, out), opens);
    // The destination exists only after a successful decryption. A failure must not leave an empty
    // or partial file at `out`.
    QCOMPARE(QFile::exists(out), opens);
    // No partial plaintext anywhere in the destination's folder.
    QCOMPARE(strayFiles(dir.path(), opens ? QStringList{"in.enc", "out"} : QStringList{"in.enc"}), QStringList());
    if (opens) {
        QList<int> tags;
        bool ok = false;
        // The written plaintext must equal what the libsodium reference opens from the same bytes.
        QCOMPARE(readFile(out), ref::openFileForm(ref::fixedKey(), form, &tags, &ok));
        QVERIFY(ok);
    }
}

void TestContentCipher::failedDecryptionKeepsTheOldDestination()
{
    const QString enc = m_dir.filePath(QStringLiteral("keep.enc"));
    const QString out = m_dir.filePath(QStringLiteral("keep.out"));
    // 10000 bytes make two full MESSAGE chunks and a FINAL chunk. Keeping only the header and the
    // first chunk leaves a form that starts correctly but never ends.
    QVERIFY(writeFile(enc, ref::fileFormOf(ref::fixedKey(), QByteArray(10000, 'n')).left(24 + 4113)));
    QVERIFY(writeFile(out, "previous"));
    QVERIFY(!m_zm->decryptFile(enc, out));
    // The earlier file at the destination survives the failed decryption unchanged.
    QCOMPARE(readFile(out), QByteArray("previous"));
    // The filter keeps only names from this case, because m_dir is shared with the other tests'
    // files.
    QCOMPARE(strayFiles(m_dir.path(), {"keep.enc", "keep.out"}).filter(QStringLiteral("keep")), QStringList());
}

void TestContentCipher::fileArgumentsAndIoFailures()
{
    const QString src = m_dir.filePath(QStringLiteral("io.src"));
    const QString dst = m_dir.filePath(QStringLiteral("io.dst"));
    const QString missing = m_dir.filePath(QStringLiteral("missing"));
    const QString noFolder = m_dir.filePath(QStringLiteral("no/such/folder/out"));
    QVERIFY(writeFile(src, "data"));
    // Empty paths on either side are refused before anything is read or written.
    QVERIFY(!m_zm->encryptFile(QString(), dst));
    QVERIFY(!m_zm->encryptFile(src, QString()));
    QVERIFY(!m_zm->encryptFile(missing, dst));
    // A missing source must not create the destination.
    QVERIFY(!QFile::exists(dst));
    QVERIFY(!m_zm->encryptFile(src, noFolder));
    QVERIFY(!m_zm->encryptFile(m_dir.path(), dst)); // a folder is not a readable file
    QVERIFY(!QFile::exists(dst));
    QVERIFY(m_zm->encryptFile(src, dst));
    QVERIFY(!m_zm->decryptFile(QString(), src));
    QVERIFY(!m_zm->decryptFile(dst, QString()));
    QVERIFY(!m_zm->decryptFile(missing, src));
    // A destination in a folder that does not exist fails instead of creating the folders.
    QVERIFY(!m_zm->decryptFile(dst, noFolder));
    // Encrypting a file onto itself replaces it only once the whole form is written.
    QVERIFY(m_zm->encryptFile(src, src));
    // Decrypting the form back onto the same path works the same way and restores the original
    // four bytes.
    QVERIFY(m_zm->decryptFile(src, src));
    QCOMPARE(readFile(src), QByteArray("data"));
}

void TestContentCipher::encryptedFileName()
{
    const QString fileHash = QStringLiteral("0cc175b9c0f1b6a831c399e269772661");
    const QString keyHash = QStringLiteral("106ef112798f2d11695ba65d508d422f1c454c663aede3b2e9f336b98c1af5e5");
    const QString expected = QStringLiteral("6568bfaa6b39bea4f5a5a0c5d16f93f1"); // md5 of "<file>+<key>", from Python
    // The name comes only from the two hash texts given, so it can be checked against a value
    // computed independently.
    QCOMPARE(ZeroManager::encryptedFileName(fileHash, keyHash), expected);
    QCOMPARE(expected.size(), 32);
    // The path joins the encrypt folder and the name derived from the manager's active key hash. A
    // different key therefore gives a different path for the same file hash.
    QCOMPARE(m_zm->encryptedFilePath(fileHash),
        CFileManager::encryptDir() + ZeroManager::encryptedFileName(fileHash, m_zm->keyHash()));
    QVERIFY(m_zm->encryptedFilePath(fileHash).contains(QLatin1String("/encrypt/")));
}

QTEST_GUILESS_MAIN(TestContentCipher)
#include "tst_contentcipher.moc"
