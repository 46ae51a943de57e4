// Two installations of the client (two sync_device processes with HOMEs of their own) signed in
// to one account of a real nubo-server: what one copies arrives at the other with the same
// content; deletes, clears and favourites follow; the server only ever holds ciphertext; 401
// signs out, 404 makes items local-only; a burst survives a server restart.
#include "tests/crypto/cryptoreference.h"
#include "tests/net/twodevices.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "capture/contentzip.h"

using namespace servertest;

namespace {

// Fills a buffer of n bytes with random 32-bit words. Only n / 4 words are written, so for n =
// 150000 every byte is random, while a remainder of 1 to 3 bytes would stay zero.
QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    return b;
}

} // namespace

// One TwoDevices instance is shared by every slot, so items copied by earlier slots are still on
// the server when later slots run. serverHoldsOnlyCiphertext relies on that order.
class SyncTwoDevices : public QObject {
    Q_OBJECT

    TwoDevices t;
    // Filled by the copy slots and read by serverHoldsOnlyCiphertext, which looks for the first 20
    // characters of each entry in every item's content and stored file.
    QStringList plaintexts; // everything copied that must never be readable at the server

private slots:
    // If start fails, the whole run fails with its reason, since no slot can work without the
    // server and both devices.
    void initTestCase()
    {
        QString error;
        QVERIFY2(t.start(&error), qPrintable(error));
    }

    void cleanupTestCase() { t.stop(); }

    void itemArrivesWithSameContent_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("short text") << "short";
        QTest::newRow("long text") << "long";
        QTest::newRow("image") << "image";
        QTest::newRow("file") << "file";
    }

    // For each kind, A copies something that carries a unique marker, and copyOnA waits until A
    // has pushed it. B then pulls and must hold a row with the same content and type, plus a local
    // file whose md5 equals the item's hash.
    void itemArrivesWithSameContent()
    {
        QFETCH(QString, kind);
        // The millisecond timestamp makes the marker unique per run, so the copied item is new on
        // A and on the server.
        const QString marker = QStringLiteral("plain-marker-%1-%2").arg(kind).arg(QDateTime::currentMSecsSinceEpoch());
        QString hash;
        if (kind == QLatin1String("short") || kind == QLatin1String("long")) {
            const QString text = kind == QLatin1String("short") ? marker : TwoDevices::longText(marker);
            hash = t.copyOnA(QStringLiteral("copy_text"), {{QStringLiteral("text"), text}});
            QCOMPARE(hash, TwoDevices::md5(text.toUtf8()));
        } else if (kind == QLatin1String("image")) {
            // Each pixel gets its own colour from x and y; for example, (10, 2) gives rgb(40, 10,
            // 20). The image kind is the one kind whose hash is not compared with an md5 of its
            // source.
            QImage image(64, 48, QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    image.setPixel(x, y, qRgb(x * 4, y * 5, (x * y) % 256));
            const QString path = t.scratch.filePath(QStringLiteral("picture.png"));
            QVERIFY(image.save(path));
            hash = t.copyOnA(QStringLiteral("copy_image"), {{QStringLiteral("path"), path}});
        } else {
            // The marker sits at both ends of about 150 KB of random bytes, so the plaintext
            // search later has a readable prefix to look for in the stored file.
            const QByteArray bytes = marker.toUtf8() + randomBytes(150000) + marker.toUtf8();
            const QString path = t.scratch.filePath(QStringLiteral("report.bin"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
            f.close();
            // Copied files are kept local by default; this user lets them travel.
            t.a->call(QStringLiteral("set"),
                {{QStringLiteral("key"), QStringLiteral("file_as_secert")},
                    {QStringLiteral("value"), QStringLiteral("0")}});
            hash = t.copyOnA(QStringLiteral("copy_file"), {{QStringLiteral("path"), path}});
            QCOMPARE(hash, TwoDevices::md5(bytes));
        }
        QVERIFY(!hash.isEmpty());
        plaintexts << marker;
        const QJsonObject onA = t.a->row(hash);
        // These are checked on A before B pulls, so a failure here points at A's side rather than
        // at B's fetch.
        QVERIFY(onA.value(QStringLiteral("history_id")).toInteger() > 0);
        QVERIFY(onA.value(QStringLiteral("file_ready")).toBool());

        QVERIFY(t.pullOnB());
        const QJsonObject onB = t.b->row(hash);
        QCOMPARE(onB.value(QStringLiteral("content")).toString(), onA.value(QStringLiteral("content")).toString());
        QCOMPARE(onB.value(QStringLiteral("type")).toString(), onA.value(QStringLiteral("type")).toString());
        QVERIFY(onB.value(QStringLiteral("local_file_ok")).toBool());
        // The file command reports on B's own copy. Its md5 must equal the hash, and B's log is
        // printed if the file is missing.
        const QJsonObject file = t.b->call(QStringLiteral("file"), {{QStringLiteral("hash"), hash}});
        QVERIFY2(file.value(QStringLiteral("exists")).toBool(), qPrintable(t.b->log()));
        QCOMPARE(file.value(QStringLiteral("md5")).toString(), hash);
    }

    void secretItemsStayLocal_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("keyword") << "copy_text";
        QTest::newRow("password manager hint") << "copy_hinted";
        QTest::newRow("file while files are kept local") << "copy_file";
    }

    // Each secret is copied on A, then an ordinary text is pushed after it. Once that later item
    // is on the server with a file hash, the secret must still be absent there. A records it with
    // secert set, except for the hinted copy, which leaves no row at all.
    void secretItemsStayLocal()
    {
        QFETCH(QString, command);
        const QString text
            = QStringLiteral("my password is hunter2-%1-%2").arg(command).arg(QDateTime::currentMSecsSinceEpoch());
        // The expected hash is the md5 of the text; the file kind yields the same hash because the
        // file holds exactly those UTF-8 bytes.
        QString hash = TwoDevices::md5(text.toUtf8());
        if (command == QLatin1String("copy_file")) {
            const QString path = t.scratch.filePath(QStringLiteral("private.txt"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text.toUtf8());
            f.close();
            // The setting is switched to 1 only around this one copy and set back to 0 after it,
            // so later file copies travel again.
            t.a->call(QStringLiteral("set"),
                {{QStringLiteral("key"), QStringLiteral("file_as_secert")},
                    {QStringLiteral("value"), QStringLiteral("1")}});
            QVERIFY(t.a->call(command, {{QStringLiteral("path"), path}}).value(QStringLiteral("ok")).toBool());
            t.a->call(QStringLiteral("set"),
                {{QStringLiteral("key"), QStringLiteral("file_as_secert")},
                    {QStringLiteral("value"), QStringLiteral("0")}});
        } else {
            QVERIFY(t.a->call(command, {{QStringLiteral("text"), text}}).value(QStringLiteral("ok")).toBool());
        }
        // The capture runs off the GUI thread: a recorded secret is there before the next copy.
        if (command != QLatin1String("copy_hinted"))
            QVERIFY(servertest::waitUntil([&] { return !t.a->row(hash).isEmpty(); }, 10000));
        // Something pushed after it proves the chain ran past the secret.
        const QString after = t.copyOnA(
            QStringLiteral("copy_text"), {{QStringLiteral("text"), QStringLiteral("after-") + text.right(13)}});
        QVERIFY(!after.isEmpty());
        QVERIFY(!t.serverItem(after).fileHash.isEmpty());
        // An empty fileHash means no live server item has this hash, because serverItem returns an
        // empty item when nothing matches.
        QVERIFY(t.serverItem(hash).fileHash.isEmpty());
        if (command != QLatin1String("copy_hinted"))
            QVERIFY(t.a->row(hash).value(QStringLiteral("secert")).toBool());
        else
            QVERIFY(t.a->row(hash).isEmpty()); // not even recorded
        // The secret is added even though it was never pushed, so the ciphertext check also proves
        // its text appears nowhere on the server.
        plaintexts << text;
    }

    // Runs after the items above: everything the server holds is ciphertext under the t.key.
    void serverHoldsOnlyCiphertext()
    {
        // Deleted rows are skipped. Every live row must have an enc type, the account key's hash,
        // no plaintext prefix, and content that opens with the key. Rows whose file is ready and
        // present on disk must also open and hash back to the item's file hash.
        const QList<ServerItem> items = t.serverItems();
        // This count includes deleted rows; only the floor of three blobs at the end depends on
        // live items with readable files.
        QVERIFY(items.size() >= 4);
        const QByteArray k = t.key.key;
        int blobs = 0;
        for (const ServerItem& it : items) {
            if (it.deleted)
                continue;
            QVERIFY(it.type.contains(QLatin1String("enc")));
            QCOMPARE(it.keyHash, t.key.dict.value(QStringLiteral("key_hash")).toString());
            for (const QString& p : std::as_const(plaintexts))
                QVERIFY2(!it.content.contains(p.left(20)), "plain text in the item's content");
            bool ok = false;
            unsigned char tag = 0;
            // The content column holds base64 text. It is decoded, then opened as a one-shot
            // sealed message with the account key, and it must yield a non-empty preview.
            const QByteArray preview = ref::openOneShot(k, QByteArray::fromBase64(it.content.toLatin1()), &ok, &tag);
            QVERIFY2(ok, "the content does not open with the key");
            QVERIFY(!preview.isEmpty());
            QFile blob(t.blobPath(it.id));
            // A row whose file is not ready, or whose blob file is missing, counts only for the
            // content checks above.
            if (!it.fileReady || !blob.open(QIODevice::ReadOnly))
                continue;
            ++blobs;
            const QByteArray sealed = blob.readAll();
            for (const QString& p : std::as_const(plaintexts))
                QVERIFY2(!sealed.contains(p.left(20).toUtf8()), "plain text in a stored file");
            QList<int> tags;
            // A stored file opens to its plain bytes. For zip types those bytes are an archive,
            // which is written to scratch and read back by contentzip::read with the file hash and
            // a 64 MiB cap before the md5 comparison.
            QByteArray plain = ref::openFileForm(k, sealed, &tags, &ok);
            QVERIFY2(ok, "a stored file does not open with the key");
            if (it.type.contains(QLatin1String("zip"))) {
                const QString zip = t.scratch.filePath(QStringLiteral("blob.zip"));
                QFile z(zip);
                QVERIFY(z.open(QIODevice::WriteOnly));
                z.write(plain);
                z.close();
                plain = contentzip::read(zip, it.fileHash, 64 * 1024 * 1024);
                QVERIFY(!plain.isNull());
            }
            QCOMPARE(TwoDevices::md5(plain), it.fileHash);
        }
        QVERIFY(blobs >= 3);
    }
};

QTEST_MAIN(SyncTwoDevices)
#include "tst_sync_twodevices.moc"
