// The rules that turn service replies into local history, without a network: pull actions and
// clears, new and known items, hostile values, the favourite merges, the download restore.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "net/pullrequest.h"
#include "net/syncapply.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "store/syncqueries.h"
#include "tests/support/testhome.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTest>

namespace {

// Lower-case hex MD5 of the bytes. It is used as the file_hash that names content files and
// selects rows.
QString md5(const QByteArray& b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
}

// Shorthand for the shared ZeroManager that holds the active key.
ZeroManager* keys() { return Singleton<ZeroManager>::shared(); }

// A service item of a text under the active key.
QVariantMap element(const QString& text, qint64 id, qint64 favourite = 0)
{
    // The content is encrypted under the active key and marked with its key_hash and the "+enc"
    // type tag. The timestamp is 1000 + id (id 9 gives 1009), file_id equals history_id, and
    // file_hash is the MD5 of the plain text.
    return {{QStringLiteral("content"), keys()->encryptText(text)}, {QStringLiteral("timestamp"), 1000 + id},
        {QStringLiteral("device_name"), QStringLiteral("other")},
        {QStringLiteral("type"), QStringLiteral("text_txt+enc")}, {QStringLiteral("history_id"), id},
        {QStringLiteral("file_id"), id}, {QStringLiteral("file_ready"), true},
        {QStringLiteral("file_size"), text.size()}, {QStringLiteral("file_hash"), md5(text.toUtf8())},
        {QStringLiteral("file_name"), QString()}, {QStringLiteral("favourite"), favourite},
        {QStringLiteral("key_hash"), keys()->keyHash()}};
}

// Looks up the local row by the MD5 of the text and the category; the caller reads whatever
// fetch() loaded into the returned History.
History row(const QString& text, const QString& category = QStringLiteral("history"))
{
    History h;
    h.file_hash = md5(text.toUtf8());
    h.category = category;
    h.fetch();
    return h;
}

} // namespace

class SyncApply : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // wipeHome below deletes the home directory, so the test refuses to run unless HOME is a
        // test home.
        QVERIFY(qEnvironmentVariable("HOME").contains(QLatin1String("testhome")));
        testsupport::wipeHome();
        // A stored user id and token make the sync code treat the account as signed in; no server
        // is contacted in this file.
        clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("7"));
        clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("token"));
        // Creates the shared database before any History call.
        Singleton<DBFetcher>::shared();
        // The key made from the PIN becomes active only after commitPending; element() needs an
        // active key to encrypt and report its hash.
        QVERIFY(!keys()->newKey(QStringLiteral("1234")).isEmpty());
        keys()->commitPending();
        QVERIFY(keys()->isActive());
    }

    // Runs before every test: all history is deleted and the files it used are removed, so each
    // test starts empty.
    void init() { History::removeUnusedFiles(History::deleteAllHistory()); }

    void newItemsActionsAndClear()
    {
        const QVariantMap reply{{QStringLiteral("code"), 0}, {QStringLiteral("request_timestamp"), 42},
            {QStringLiteral("histories"),
                QVariantList{element(QStringLiteral("first"), 1), element(QStringLiteral("second"), 2)}}};
        // Two items and request_timestamp 42: both rows are stored, histories is reported, and the
        // cursor is saved as the string "42".
        const syncapply::PullResult r = syncapply::applyPull(reply);
        QCOMPARE(r.stored, 2);
        QVERIFY(r.histories);
        QCOMPARE(clipUtils::text(QStringLiteral("request_timestamp")), QStringLiteral("42"));
        QCOMPARE(row(QStringLiteral("first")).content, QStringLiteral("first"));
        // The whole text travelled in the preview: its content file is here at once.
        QVERIFY(row(QStringLiteral("first")).local_file_ok);
        QCOMPARE(CFileManager::loadContent(md5("first")), QByteArray("first"));

        // "DEL" in capitals deletes like "del"; no "histories": no trim, no push.
        const syncapply::PullResult d = syncapply::applyPull({{QStringLiteral("code"), 0},
            {QStringLiteral("action"),
                QVariantList{QVariantMap{
                    {QStringLiteral("action"), QStringLiteral("DEL")}, {QStringLiteral("history_id"), "1"}}}}});
        // The reply has no "histories" key, so histories is false.
        QVERIFY(!d.histories);
        // history_id arrives as the string "1" yet matches item 1: its row and its content file
        // are gone, while item 2 stays.
        QVERIFY(!History::exist(md5("first"), QStringLiteral("history")));
        QVERIFY(!QFile::exists(CFileManager::filesDir() + md5("first")));
        QVERIFY(History::exist(md5("second"), QStringLiteral("history")));

        // A clear removes what is older than its time.
        syncapply::applyPull({{QStringLiteral("code"), 0}, {QStringLiteral("clear_all_ts"), 1000 + 3}});
        // clear_all_ts 1003 is later than item 2's timestamp 1002 (1000 + 2), so item 2 is
        // removed.
        QVERIFY(!History::exist(md5("second"), QStringLiteral("history")));
    }

    // Each row is a reply that must store nothing: a path as file hash, content the active key
    // cannot open, a key hash on a plain type, and a non-zero code that also carries a cursor and
    // a valid item.
    void refusedReplies_data()
    {
        QTest::addColumn<QVariantMap>("reply");
        QVariantMap badHash = element(QStringLiteral("x"), 5);
        badHash.insert(QStringLiteral("file_hash"), QStringLiteral("../../../etc/passwd"));
        QTest::newRow("file hash that is a path")
            << QVariantMap{{QStringLiteral("code"), 0}, {QStringLiteral("histories"), QVariantList{badHash}}};
        QVariantMap otherKey = element(QStringLiteral("x"), 6);
        // Content that is valid base64 but was not produced by encryptText under the active key.
        otherKey.insert(QStringLiteral("content"), QString::fromLatin1(QByteArray(60, 'a').toBase64()));
        QTest::newRow("content that does not open")
            << QVariantMap{{QStringLiteral("code"), 0}, {QStringLiteral("histories"), QVariantList{otherKey}}};
        QVariantMap plainWithKey = element(QStringLiteral("x"), 7);
        plainWithKey.insert(QStringLiteral("type"), QStringLiteral("text_txt"));
        QTest::newRow("key hash on a plain type")
            << QVariantMap{{QStringLiteral("code"), 0}, {QStringLiteral("histories"), QVariantList{plainWithKey}}};
        QTest::newRow("non-zero code") << QVariantMap{{QStringLiteral("code"), 3},
            {QStringLiteral("request_timestamp"), 99},
            {QStringLiteral("histories"), QVariantList{element(QStringLiteral("x"), 8)}}};
    }

    void refusedReplies()
    {
        QFETCH(QVariantMap, reply);
        // The cursor is set to "10" before each row so a refused reply can be seen not to move it.
        clipUtils::setValue(QStringLiteral("request_timestamp"), QStringLiteral("10"));
        syncapply::applyPull(reply);
        QVERIFY(History::getAllHistory().isEmpty());
        QCOMPARE(QDir(CFileManager::filesDir()).entryList(QDir::Files), QStringList());
        // The cursor is checked only for the non-zero code row; for the code-0 rows this test does
        // not require it to stay at 10.
        if (reply.value(QStringLiteral("code")).toInt() != 0)
            QCOMPARE(clipUtils::text(QStringLiteral("request_timestamp")), QStringLiteral("10"));
    }

    // The first pull stores "known" with id 9 and timestamp 1009. The second brings id 19 with
    // timestamp 500, and the row keeps its content, takes id 19, and keeps 1009 because an older
    // time does not move it back.
    void knownItemKeepsContentAndMovesForwardOnly()
    {
        syncapply::applyPull({{QStringLiteral("code"), 0},
            {QStringLiteral("histories"), QVariantList{element(QStringLiteral("known"), 9)}}});
        QVariantMap again = element(QStringLiteral("known"), 19);
        again.insert(QStringLiteral("timestamp"), 500); // older than ours
        syncapply::applyPull({{QStringLiteral("code"), 0}, {QStringLiteral("histories"), QVariantList{again}}});
        const History h = row(QStringLiteral("known"));
        QCOMPARE(h.content, QStringLiteral("known"));
        QCOMPARE(h.history_id, 19);
        QCOMPARE(h.timeStamp, 1009.0);
    }

    void cursorOutside32BitsIsSentAsZero()
    {
        // 4294967296 is 2^32, one past the unsigned 32-bit range, and CPullRequest sends 0 for it;
        // 77 passes through unchanged.
        clipUtils::setValue(QStringLiteral("request_timestamp"), QStringLiteral("4294967296"));
        QCOMPARE(CPullRequest().lastRequestTimestamp, 0);
        clipUtils::setValue(QStringLiteral("request_timestamp"), QStringLiteral("77"));
        QCOMPARE(CPullRequest().lastRequestTimestamp, 77);
    }

    // The local favourite mark is 100, and a remote un-favourite carries its time negated. -150
    // means un-favourited at 150, later than 100, so the favourite copy goes and the mark becomes
    // 0. -50 means 50, earlier, so the copy and the mark 100 stay.
    void unfavouriteMerge_data()
    {
        QTest::addColumn<qint64>("remote");
        QTest::addColumn<bool>("kept");
        QTest::newRow("later un-favourite wins") << qint64(-150) << false;
        QTest::newRow("earlier un-favourite loses") << qint64(-50) << true;
    }

    void unfavouriteMerge()
    {
        QFETCH(qint64, remote);
        QFETCH(bool, kept);
        syncapply::applyPull({{QStringLiteral("code"), 0},
            {QStringLiteral("histories"), QVariantList{element(QStringLiteral("fav"), 30)}}});
        // The fetched row is saved again as a favourite-category row with mark 100, and
        // setAllFavourite gives every row of that hash the mark 100.
        History fav = row(QStringLiteral("fav"));
        fav.category = QStringLiteral("favourite");
        fav.favourite = 100;
        fav.save();
        History::setAllFavourite(100, fav.file_hash);
        syncapply::applyFavourites({{QStringLiteral("code"), 0},
            {QStringLiteral("unfavourites"),
                QVariantList{QVariantMap{{QStringLiteral("history_id"), 30}, {QStringLiteral("favourite"), remote}}}}});
        QCOMPARE(History::exist(fav.file_hash, QStringLiteral("favourite")), kept);
        QCOMPARE(row(QStringLiteral("fav")).favourite, kept ? 100 : 0);
    }

    // An encrypted body must restore, one flipped bit must make the restore fail, and a body with
    // an unrecognised "+raw" tag is plain text that must restore as it is.
    void restoreDownload_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("damage");
        QTest::newRow("encrypted") << "text_txt+enc" << false;
        QTest::newRow("encrypted, damaged") << "text_txt+enc" << true;
        QTest::newRow("unknown tag only") << "text_txt+raw" << false;
    }

    void restoreDownload()
    {
        QFETCH(QString, type);
        QFETCH(bool, damage);
        // 26 bytes repeated 400 times, 10400 bytes of plain content.
        const QByteArray plain = QByteArray("the content of a download ").repeated(400);
        History item;
        item.file_hash = md5(plain);
        item.type = type;
        QByteArray body = plain;
        // The encrypted body is made through temporary files in tmpDir, and both are removed so
        // the final check can expect an empty tmpDir.
        if (type.contains(QLatin1String("enc"))) {
            const QString src = CFileManager::tmpDir() + QStringLiteral("src");
            const QString dst = CFileManager::tmpDir() + QStringLiteral("dst");
            QFile f(src);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(plain);
            f.close();
            QVERIFY(keys()->encryptFile(src, dst));
            QFile e(dst);
            QVERIFY(e.open(QIODevice::ReadOnly));
            body = e.readAll();
            QFile::remove(src);
            QFile::remove(dst);
        }
        // Flips the lowest bit of byte 100 of the body.
        if (damage)
            body[100] = char(body[100] ^ 1);
        // restoreDownload returns true only for an undamaged body, and only then does a file named
        // by the hash appear in filesDir. In every case nothing is left in tmpDir.
        QCOMPARE(syncapply::restoreDownload(body, item), !damage);
        QCOMPARE(QFile::exists(CFileManager::filesDir() + item.file_hash), !damage);
        QCOMPARE(QDir(CFileManager::tmpDir()).entryList(QDir::Files), QStringList());
        QFile::remove(CFileManager::filesDir() + item.file_hash);
    }

    void uploadReusesAWholeEncryptedCopyOnly_data()
    {
        // The number of bytes chopped off the end of a kept encrypted copy: 0 keeps it whole, and
        // 4113 cuts it short.
        QTest::addColumn<int>("keptBytesCut"); // -1: no copy kept
        QTest::newRow("no copy yet") << -1;
        QTest::newRow("whole copy kept") << 0;
        QTest::newRow("copy cut short") << 4113;
    }

    void uploadReusesAWholeEncryptedCopyOnly()
    {
        QFETCH(int, keptBytesCut);
        const QByteArray plain = QByteArray("an upload's content ").repeated(1000);
        History item;
        item.file_hash = md5(plain);
        item.type = QStringLiteral("text_txt+enc");
        QFile content(CFileManager::filesDir() + item.file_hash);
        QVERIFY(content.open(QIODevice::WriteOnly) && content.write(plain) == plain.size());
        content.close();
        // The path where the encrypted copy for this hash is kept; it is removed first so the
        // no-copy case starts without one.
        const QString copy = keys()->encryptedFilePath(item.file_hash);
        QFile::remove(copy);
        QByteArray kept;
        if (keptBytesCut >= 0) {
            QVERIFY(keys()->encryptFile(content.fileName(), copy));
            QFile f(copy);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // chopped(0) returns all the bytes, so in the whole-copy case the file is rewritten
            // unchanged and kept holds the full copy.
            kept = f.readAll().chopped(keptBytesCut);
            f.close();
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(kept) == kept.size());
        }

        // uploadSource returns the kept-copy path in every case. The file there must have
        // encryptedFileSize(plain size) bytes and decrypt to the plain content.
        QCOMPARE(syncapply::uploadSource(item), copy);
        QFile f(copy);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray sent = f.readAll();
        QCOMPARE(sent.size(), ZeroManager::encryptedFileSize(plain.size()));
        // A whole kept copy goes out as it is (a fresh encryption differs: a new stream header);
        // anything else is sealed anew and opens to the content.
        QCOMPARE(sent == kept, keptBytesCut == 0);
        const QString back = CFileManager::tmpDir() + QStringLiteral("back");
        QVERIFY(keys()->decryptFile(copy, back));
        QFile b(back);
        QVERIFY(b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), plain);
        QFile::remove(back);
        QFile::remove(copy);
        QFile::remove(content.fileName());
    }

    void secretRowsAreNoTransferCandidates()
    {
        // The item's text is only a preview, while its file_hash is that of the longer TwoLong
        // text. The row is therefore file_ready without a local file, and one file transfer is
        // pending.
        QVariantMap e = element(QStringLiteral("a preview"), 40);
        e.insert(QStringLiteral("file_hash"), md5(TwoLong().toUtf8())); // the whole text is longer
        syncapply::applyPull({{QStringLiteral("code"), 0}, {QStringLiteral("histories"), QVariantList{e}}});
        const History h = row(TwoLong());
        QVERIFY(h.file_ready && !h.local_file_ok);
        QCOMPARE(syncstore::pendingFileCount(), 1);
        DBFetcher* db = Singleton<DBFetcher>::shared();
        // The update runs through db->sync on the shared database and sets the secert flag on
        // every row. Flagged rows are no longer counted as pending or offered by nextFileTransfer.
        db->sync([&] {
            QSqlQuery q(db->database());
            q.exec(QStringLiteral("update History set secert = 1"));
        });
        QCOMPARE(syncstore::pendingFileCount(), 0);
        QVERIFY(!syncstore::nextFileTransfer());
    }

private:
    // A 111-character text (31 + 80), longer than the preview carried in the item.
    static QString TwoLong()
    {
        return QStringLiteral("a text longer than any preview ") + QString(80, QLatin1Char('z'));
    }
};

QTEST_GUILESS_MAIN(SyncApply)
#include "tst_sync_apply.moc"
