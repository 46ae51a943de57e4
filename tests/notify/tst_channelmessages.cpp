// The channel's messages as this device applies them: which payloads fit (and why the others do
// not), and what each kind changes in the store and on disk — with no broker in between.
#include "app/singleton.h"
#include "app/updatehub.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "crypto/zeromanager.h"
#include "notify/channelmessage.h"
#include "notify/channelmessagehandler.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/notify/notifytestsupport.h"
#include "tests/support/testhome.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QtTest>

using notifytest::FakeServices;
using notifytest::LogCapture;

namespace {

// Serves as the sender's device token in most messages, so the handler treats them as another
// device's changes; ownChangesAreIgnored uses clipUtils::deviceToken() for the opposite case.
const QString kOther = QStringLiteral("0123456789abcdef0123456789abcdef"); // another device

// Yields 32 lower-case hex digits. The refusal rows show an upper-cased or 31-digit hash is
// rejected, so every stored hash in these tests is built here.
QString md5(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Builds the compact {"protocol": ..., "data": {...}} object that ChannelMessage::parse expects;
// the refusal rows hand-write payloads that break this shape.
QByteArray message(const QString& protocol, const QJsonObject& data)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("protocol"), protocol}, {QStringLiteral("data"), data}})
        .toJson(QJsonDocument::Compact);
}

// Writes one byte just so the file exists. A failing QVERIFY returns from this helper only, not
// from the calling test.
void writeFile(const QString& path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// Saves a row under md5(text) and writes the content file under the same hash, so each item has
// both a row and a file in filesDir. Category defaults to "history", and a non-zero favourite is
// also applied to every row of that hash after the save.
History storeItem(const QString& text, double ts, const QString& category = QStringLiteral("history"),
    qint64 favourite = 0, const QString& keyHash = {})
{
    History h;
    h.content = text;
    h.file_hash = md5(text);
    h.timeStamp = ts;
    h.type = QStringLiteral("text_txt+enc");
    h.category = category;
    h.favourite = favourite;
    h.key_hash = keyHash;
    h.local_file_ok = true;
    h.save();
    if (favourite)
        History::setAllFavourite(favourite, h.file_hash);
    CFileManager::saveContent(text.toUtf8(), h.file_hash);
    return h;
}

// The count is read after sync returns, so it relies on sync having run the lambda by then. If the
// query fails, the result stays 0.
int rowCount()
{
    int n = 0;
    Singleton<DBFetcher>::shared()->sync([&] {
        QSqlQuery q(Singleton<DBFetcher>::shared()->database());
        if (q.exec(QStringLiteral("select count(*) from History")) && q.next())
            n = q.value(0).toInt();
    });
    return n;
}

} // namespace

// Drives ChannelMessageHandler and ChannelMessage::parse directly with built payloads and checks
// the rows, files, signals and fake-service counters each message changes.
class TestChannelMessages : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parsesWhatFits_data();
    void parsesWhatFits();
    void refusesWhatDoesNotFit_data();
    void refusesWhatDoesNotFit();
    void messagesThatDoNotFitChangeNothing();

    void deleteRemovesEveryRowAndFileOfTheHash();
    void ownChangesAreIgnored();
    void clearKeepsFavouritesNewerItemsAndSharedFiles();
    void uploadNoticeForAKnownItemFillsOnlyMissingIds();
    void uploadNoticeForANewItemFetchesAndStoresIt();
    void fetchedItemUnderAnotherKeyIsNotStored();
    void fetchedItemWithAnotherHashIsDropped();
    void fetchedEncryptedTextIsDecryptedAndPlaced();

private:
    // Installed once by address in initTestCase; init assigns a fresh FakeServices into this same
    // object, so the installed pointer sees counters reset to zero for each test.
    FakeServices services;
    // Created once with the test object as parent and shared by every test, so its state carries
    // across tests.
    ChannelMessageHandler* handler = nullptr;
};

// The test home is checked and wiped before any setting is written. The database singleton exists
// before any row is saved, and the fake services are installed before the handler is built.
void TestChannelMessages::initTestCase()
{
    notifytest::requireTestHome();
    testsupport::wipeHome();
    clipUtils::setValue(QStringLiteral("user_token"), QStringLiteral("token-1"));
    clipUtils::setValue(QStringLiteral("user_id"), QStringLiteral("42"));
    Singleton<DBFetcher>::shared();
    ChannelServices::install(&services);
    handler = new ChannelMessageHandler(this);
}

// Placing items on the clipboard is off unless a test turns it on, and the ignore hash is emptied
// so uploadNoticeForAKnownItemFillsOnlyMissingIds can see which hash was set.
void TestChannelMessages::init()
{
    services = FakeServices();
    clipUtils::setAutoSetClipboard(false);
    Singleton<ConfigureManager>::shared()->setIgnoreHash(QString());
}

// Removes every row and the files of all three directories, so rowCount and file checks in the
// next test start from empty.
void TestChannelMessages::cleanup()
{
    History::deleteAllHistory();
    clipUtils::removeFilesIn(CFileManager::filesDir());
    clipUtils::removeFilesIn(CFileManager::zipDir());
    clipUtils::removeFilesIn(CFileManager::encryptDir());
}

// Each row is a payload that must parse, the kind it must yield and, for upload and clear, the
// number it must carry.
void TestChannelMessages::parsesWhatFits_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("kind");
    // Holds the history id for upload rows and the timestamp for clear rows; other rows pass 0,
    // which is not checked.
    QTest::addColumn<qint64>("number"); // history id or time stamp

    const QString h = md5(QStringLiteral("a"));
    QTest::newRow("delete") << message(
        QStringLiteral("history_delete"), {{"device_token", kOther}, {"file_hash", h}, {"key_hash", "k"}})
                            << int(ChannelMessage::Kind::HistoryDelete) << qint64(0);
    // A protocol that only starts with "history_delete" still yields a delete.
    QTest::newRow("delete, prefix with more")
        << message(QStringLiteral("history_delete_v2"), {{"device_token", kOther}, {"file_hash", h}})
        << int(ChannelMessage::Kind::HistoryDelete) << qint64(0);
    QTest::newRow("upload, numbers") << message(QStringLiteral("history_upload_file"),
        {{"device_token", kOther}, {"file_hash", h}, {"history_id", 7}, {"file_id", 7}})
                                     << int(ChannelMessage::Kind::HistoryUploadFile) << qint64(7);
    // Numbers sent as strings are accepted. 2147483647 is 2^31−1, the largest id here; 2^31 is
    // refused in the next data set.
    QTest::newRow("upload, numeric strings") << message(QStringLiteral("history_upload_file"),
        {{"device_token", kOther}, {"file_hash", h}, {"history_id", "2147483647"}, {"file_id", "9"}})
                                             << int(ChannelMessage::Kind::HistoryUploadFile) << qint64(2147483647);
    QTest::newRow("clear") << message(
        QStringLiteral("history_clear"), {{"device_token", kOther}, {"timestamp", 1800000000}})
                           << int(ChannelMessage::Kind::HistoryClear) << qint64(1800000000);
    // An empty device token and a timestamp sent as the string "5" still parse, giving 5.
    QTest::newRow("clear, string") << message(
        QStringLiteral("history_clear"), {{"device_token", ""}, {"timestamp", "5"}})
                                   << int(ChannelMessage::Kind::HistoryClear) << qint64(5);
    QTest::newRow("favourite update") << message(QStringLiteral("favourite_update"), {{"device_token", kOther}})
                                      << int(ChannelMessage::Kind::FavouriteUpdate) << qint64(0);
}

// On failure the parser's reason is printed with the assertion.
void TestChannelMessages::parsesWhatFits()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, kind);
    QFETCH(qint64, number);
    QString reason;
    const auto m = ChannelMessage::parse(payload, &reason);
    QVERIFY2(m.has_value(), qPrintable(reason));
    QCOMPARE(int(m->kind), kind);
    // Only upload and clear carry a number, so the number column is checked just for those two
    // kinds.
    if (m->kind == ChannelMessage::Kind::HistoryUploadFile)
        QCOMPARE(qint64(m->historyId), number);
    if (m->kind == ChannelMessage::Kind::HistoryClear)
        QCOMPARE(qint64(m->timestamp), number);
}

void TestChannelMessages::refusesWhatDoesNotFit_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");

    const QString h = md5(QStringLiteral("a"));
    // Passing QJsonValue::Undefined leaves the key out entirely, which is how the "missing" rows
    // are built.
    auto upload = [&](const QJsonValue& historyId, const QJsonValue& fileId) {
        QJsonObject d{{"device_token", kOther}, {"file_hash", h}};
        if (!historyId.isUndefined())
            d.insert(QStringLiteral("history_id"), historyId);
        if (!fileId.isUndefined())
            d.insert(QStringLiteral("file_id"), fileId);
        return message(QStringLiteral("history_upload_file"), d);
    };
    auto del = [&](const QJsonValue& hash) {
        return message(QStringLiteral("history_delete"), {{"device_token", kOther}, {"file_hash", hash}});
    };
    auto clear = [&](const QJsonValue& ts) {
        return message(QStringLiteral("history_clear"), {{"device_token", kOther}, {"timestamp", ts}});
    };
    // The payload is cut off mid-object, so it is not valid JSON at all; the next row is valid
    // JSON but an array.
    QTest::newRow("not JSON") << QByteArray("{\"protocol\":") << "not a JSON object";
    QTest::newRow("an array") << QByteArray("[1,2]") << "not a JSON object";
    QTest::newRow("no protocol") << QByteArray(R"({"data":{"device_token":"x"}})") << "\"protocol\" is missing";
    // A protocol that is not a string is reported the same as an absent one.
    QTest::newRow("protocol a number") << QByteArray(R"({"protocol":3,"data":{}})") << "\"protocol\" is missing";
    QTest::newRow("no data") << QByteArray(R"({"protocol":"history_clear"})") << "\"data\" is not an object";
    QTest::newRow("data an array") << QByteArray(R"({"protocol":"history_clear","data":[]})")
                                   << "\"data\" is not an object";
    QTest::newRow("no device token") << message(QStringLiteral("history_clear"), {{"timestamp", 5}})
                                     << "\"device_token\" is missing";
    QTest::newRow("unknown protocol") << message(QStringLiteral("history_move"), {{"device_token", kOther}})
                                      << "unknown protocol";
    // Protocol matching is case-sensitive: "History_delete" is unknown.
    QTest::newRow("capitalised protocol")
        << message(QStringLiteral("History_delete"), {{"device_token", kOther}, {"file_hash", h}})
        << "unknown protocol";
    QTest::newRow("delete, no hash") << del(QJsonValue::Undefined) << "\"file_hash\" is missing";
    // A relative path is refused as a hash. Together with the upper-case and 31-digit rows, this
    // shows only the exact md5 form gets through.
    QTest::newRow("delete, a path") << del(QStringLiteral("../../../.config/orvelan/nubo-desk.conf"))
                                    << "not a file hash";
    QTest::newRow("delete, upper case") << del(h.toUpper()) << "not a file hash";
    QTest::newRow("delete, 31 digits") << del(h.left(31)) << "not a file hash";
    QTest::newRow("delete, key hash a number")
        << message(QStringLiteral("history_delete"), {{"device_token", kOther}, {"file_hash", h}, {"key_hash", 5}})
        << "\"key_hash\" is not text";
    // Zero is refused as an id, unlike the value 7 accepted above.
    QTest::newRow("upload, id 0") << upload(0, 1) << "\"history_id\" is out of range";
    QTest::newRow("upload, id negative") << upload(-4, 1) << "\"history_id\" is out of range";
    // 2147483648 is 2^31, one past the 2147483647 accepted above.
    QTest::newRow("upload, id 2^31") << upload(2147483648.0, 1) << "\"history_id\" is out of range";
    // Text that is not all digits is refused, where "2147483647" was accepted.
    QTest::newRow("upload, id text") << upload(QStringLiteral("12a"), 1) << "\"history_id\" is not a number";
    // 1.5 passes the range check but is refused as not whole.
    QTest::newRow("upload, id fraction") << upload(1.5, 1) << "\"history_id\" is not a whole number";
    QTest::newRow("upload, no file id") << upload(3, QJsonValue::Undefined) << "\"file_id\" is missing";
    // 1099511627776 is 2^40. file_id is refused as out of range even when it arrives as text.
    QTest::newRow("upload, file id 2^40 as text")
        << upload(3, QStringLiteral("1099511627776")) << "\"file_id\" is out of range";
    QTest::newRow("clear, no time") << clear(QJsonValue::Undefined) << "\"timestamp\" is missing";
    // With -1 and 2^31 refused while 5 and 1800000000 parse, the accepted timestamps lie inside
    // the signed 32-bit range.
    QTest::newRow("clear, negative") << clear(-1) << "\"timestamp\" is out of range";
    QTest::newRow("clear, 2^31") << clear(2147483648.0) << "\"timestamp\" is out of range";
    // A JSON null counts as missing, not as zero.
    QTest::newRow("clear, null") << clear(QJsonValue::Null) << "\"timestamp\" is missing";
}

void TestChannelMessages::refusesWhatDoesNotFit()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    QString why;
    QVERIFY(!ChannelMessage::parse(payload, &why).has_value());
    // The expected text only has to appear in the reason, so the parser may add detail around it.
    QVERIFY2(why.contains(reason), qPrintable(why));
}

// Each payload breaks a different rule: upper-case hash, timestamp 2^31, capitalised protocol,
// relative path as hash, zero ids, and not JSON. Were any applied, the row, the files or
// file_ready would change.
void TestChannelMessages::messagesThatDoNotFitChangeNothing()
{
    const History kept = storeItem(QStringLiteral("keep me"), 1000);
    // A zip copy exists so that a wrongly applied delete would show up as a missing file.
    writeFile(CFileManager::zipDir() + kept.file_hash);
    LogCapture log;
    QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
    const QList<QByteArray> payloads = {
        message(QStringLiteral("history_delete"), {{"device_token", kOther}, {"file_hash", kept.file_hash.toUpper()}}),
        message(QStringLiteral("history_clear"), {{"device_token", kOther}, {"timestamp", 2147483648.0}}),
        message(QStringLiteral("History_clear"), {{"device_token", kOther}, {"timestamp", 2000000000}}),
        message(QStringLiteral("history_delete"),
            {{"device_token", kOther}, {"file_hash", QStringLiteral("../files/") + kept.file_hash.left(23)}}),
        message(QStringLiteral("history_upload_file"),
            {{"device_token", kOther}, {"file_hash", kept.file_hash}, {"history_id", 0}, {"file_id", 0}}),
        QByteArray("not json at all")};
    for (const QByteArray& p : payloads)
        handler->handle_message(p);
    QCOMPARE(rowCount(), 1);
    QVERIFY(QFile::exists(CFileManager::filesDir() + kept.file_hash));
    QVERIFY(QFile::exists(CFileManager::zipDir() + kept.file_hash));
    History row = kept;
    row.fetch();
    // storeItem leaves file_ready unset, and only an applied upload notice would set it, so it
    // must still be false.
    QVERIFY(!row.file_ready);
    // No menu update is requested for a rejected message.
    QCOMPARE(menu.count(), 0);
    QCOMPARE(services.fetched.size(), 0);
    int dropped = 0;
    for (const QString& line : log.lines())
        dropped += line.startsWith(QLatin1String("mqtt: message dropped: "));
    // Exactly one "message dropped" log line per payload: none is silently ignored and none is
    // logged twice.
    QCOMPARE(dropped, payloads.size());
}

// Two rows share the hash under different categories, one of them a favourite, and a zip and an
// encrypted copy exist too. One delete must remove all of these while the unrelated item stays.
void TestChannelMessages::deleteRemovesEveryRowAndFileOfTheHash()
{
    const QString key = QStringLiteral("feedbeef");
    const History gone = storeItem(QStringLiteral("delete me"), 1000, QStringLiteral("history"), 0, key);
    storeItem(QStringLiteral("delete me"), 1000, QStringLiteral("favourite"), 500, key);
    const History other = storeItem(QStringLiteral("stay"), 1001);
    writeFile(CFileManager::zipDir() + gone.file_hash);
    // The encrypted copy's name comes from both the hash and the key hash the message carries.
    writeFile(CFileManager::encryptDir() + History::encryptedFileName(gone.file_hash, key));
    QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);
    QSignalSpy applied(handler, &ChannelMessageHandler::messageApplied);

    handler->handle_message(message(QStringLiteral("history_delete"),
        {{"device_token", kOther}, {"file_hash", gone.file_hash}, {"key_hash", key}}));

    // The whole delete counts as one applied message, and the next checks show it reached every
    // row and file of the hash.
    QCOMPARE(applied.count(), 1);
    QVERIFY(!History::exist(gone.file_hash));
    QVERIFY(History::exist(other.file_hash));
    QVERIFY(!QFile::exists(CFileManager::filesDir() + gone.file_hash));
    QVERIFY(!QFile::exists(CFileManager::zipDir() + gone.file_hash));
    QVERIFY(!QFile::exists(CFileManager::encryptDir() + History::encryptedFileName(gone.file_hash, key)));
    QVERIFY(QFile::exists(CFileManager::filesDir() + other.file_hash));
    // One menu update follows, not one per removed row.
    QCOMPARE(menu.count(), 1);
}

// Messages carrying this device's own token change nothing, while the same favourite_update from
// kOther triggers a sync.
void TestChannelMessages::ownChangesAreIgnored()
{
    const History mine = storeItem(QStringLiteral("mine"), 1000);
    const QString me = clipUtils::deviceToken();
    handler->handle_message(
        message(QStringLiteral("history_delete"), {{"device_token", me}, {"file_hash", mine.file_hash}}));
    handler->handle_message(
        message(QStringLiteral("history_clear"), {{"device_token", me}, {"timestamp", 2000000000}}));
    handler->handle_message(message(QStringLiteral("favourite_update"), {{"device_token", me}}));
    QVERIFY(History::exist(mine.file_hash));
    QVERIFY(QFile::exists(CFileManager::filesDir() + mine.file_hash));
    // The own favourite_update did not ask for the account's favourites.
    QCOMPARE(services.favouriteSyncs, 0);
    // Another device's favourite change fetches the account's favourites.
    handler->handle_message(message(QStringLiteral("favourite_update"), {{"device_token", kOther}}));
    QCOMPARE(services.favouriteSyncs, 1);
}

// Clears with timestamp 2000. "old" at 1000 goes with its file; the favourite at 1000 stays; the
// item at exactly 2000 stays, so only items strictly older than the timestamp are cleared.
void TestChannelMessages::clearKeepsFavouritesNewerItemsAndSharedFiles()
{
    const History old = storeItem(QStringLiteral("old"), 1000);
    const History favourite = storeItem(QStringLiteral("loved"), 1000, QStringLiteral("history"), 900);
    const History atLimit = storeItem(QStringLiteral("at the limit"), 2000);
    // The same content as a favourite row: the history row goes, the file stays for the other.
    const History shared = storeItem(QStringLiteral("shared"), 1000);
    // A second row with the same hash and file but category "favourite", newer than the clear, so
    // it survives while the history row of that hash is removed.
    History sharedFav = shared;
    sharedFav.category = QStringLiteral("favourite");
    sharedFav.favourite = 0;
    // Being newer than 2000, this row outlives the clear, so the shared file must too.
    sharedFav.timeStamp = 3000;
    sharedFav.save();

    handler->handle_message(message(QStringLiteral("history_clear"), {{"device_token", kOther}, {"timestamp", 2000}}));

    QVERIFY(!History::exist(old.file_hash));
    QVERIFY(!QFile::exists(CFileManager::filesDir() + old.file_hash));
    QVERIFY(History::exist(favourite.file_hash, QStringLiteral("history")));
    QVERIFY(History::exist(atLimit.file_hash));
    QVERIFY(!History::exist(shared.file_hash, QStringLiteral("history")));
    QVERIFY(History::exist(shared.file_hash, QStringLiteral("favourite")));
    QVERIFY(QFile::exists(CFileManager::filesDir() + shared.file_hash));
}

// Both items exist locally, so neither notice fetches anything. The fresh item takes the ids from
// the notice; the known one keeps 11 and 12. Both become file_ready.
void TestChannelMessages::uploadNoticeForAKnownItemFillsOnlyMissingIds()
{
    History fresh = storeItem(QStringLiteral("fresh"), 1000);
    History known = storeItem(QStringLiteral("known"), 1000);
    known.history_id = 11;
    known.file_id = 12;
    known.save();
    // With placing on the clipboard on, the handled items set the ignore hash; known is handled
    // last, so its hash is the one left.
    clipUtils::setAutoSetClipboard(true);

    // history_id arrives as the string "77" and file_id as the number 78, and both forms are
    // stored.
    for (const History& h : {fresh, known})
        handler->handle_message(message(QStringLiteral("history_upload_file"),
            {{"device_token", kOther}, {"file_hash", h.file_hash}, {"history_id", "77"}, {"file_id", 78}}));

    fresh.fetch();
    known.fetch();
    QVERIFY(fresh.file_ready && known.file_ready);
    QCOMPARE(fresh.history_id, qint64(77));
    QCOMPARE(fresh.file_id, 78);
    QCOMPARE(known.history_id, qint64(11));
    QCOMPARE(known.file_id, 12);
    // One push for each of the two notices.
    QCOMPARE(services.pushes, 2);
    QVERIFY(services.fetched.isEmpty());
    QCOMPARE(Singleton<ConfigureManager>::shared()->ignoreHash(), known.file_hash);
}

// The hash is unknown locally, so the handler asks the fake services for it and stores the faked
// reply, content file included.
void TestChannelMessages::uploadNoticeForANewItemFetchesAndStoresIt()
{
    const QString text = QStringLiteral("from the other device");
    const QString hash = md5(text);
    services.itemReply = {{"code", 0},
        {"history",
            QVariantMap{{"content", text}, {"timestamp", 1700000000}, {"device_name", "other"}, {"type", "text_txt"},
                {"history_id", 5}, {"file_id", 5}, {"file_ready", true}, {"file_size", 21}, {"file_hash", hash},
                {"file_name", ""}, {"favourite", 0}}}};
    QSignalSpy menu(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested);

    handler->handle_message(message(QStringLiteral("history_upload_file"),
        {{"device_token", kOther}, {"file_hash", hash}, {"history_id", 5}, {"file_id", 5}}));

    // The fetch request is recorded at once, but storing happens later, hence the waits below.
    QCOMPARE(services.fetched, QStringList{hash});
    QTRY_VERIFY_WITH_TIMEOUT(History::exist(hash), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(services.pushes, 1, 5000);
    History row;
    row.file_hash = hash;
    row.fetch();
    QCOMPARE(row.content, text);
    QCOMPARE(row.history_id, qint64(5));
    QVERIFY(row.local_file_ok);
    QCOMPARE(CFileManager::loadContent(hash), text.toUtf8());
    // At least one menu update, since storing may request more than one.
    QVERIFY(menu.count() >= 1);
}

// The reply carries a key hash other than this device's, so nothing is stored, although the push
// is still counted.
void TestChannelMessages::fetchedItemUnderAnotherKeyIsNotStored()
{
    const QString hash = md5(QStringLiteral("secret"));
    services.itemReply = {{"code", 0},
        {"history",
            QVariantMap{{"content", "AAAA"}, {"timestamp", 1700000000}, {"type", "text_txt+enc"}, {"history_id", 6},
                {"file_id", 6}, {"file_ready", true}, {"file_hash", hash}, {"key_hash", "not-our-key"}}}};
    handler->handle_message(message(QStringLiteral("history_upload_file"),
        {{"device_token", kOther}, {"file_hash", hash}, {"history_id", 6}, {"file_id", 6}}));
    // The push count shows the reply was handled before the absence is checked.
    QTRY_COMPARE_WITH_TIMEOUT(services.pushes, 1, 5000);
    QVERIFY(!History::exist(hash));
    QVERIFY(!QFile::exists(CFileManager::filesDir() + hash));
}

// The reply's hash is md5("something else") rather than the hash asked for, so the item is dropped
// with a log line that starts "asked for item ".
void TestChannelMessages::fetchedItemWithAnotherHashIsDropped()
{
    LogCapture log;
    const QString asked = md5(QStringLiteral("asked"));
    const QString text = QStringLiteral("something else");
    services.itemReply = {{"code", 0},
        {"history",
            QVariantMap{{"content", text}, {"timestamp", 1700000000}, {"type", "text_txt"}, {"history_id", 8},
                {"file_hash", md5(text)}}}};
    handler->handle_message(message(QStringLiteral("history_upload_file"),
        {{"device_token", kOther}, {"file_hash", asked}, {"history_id", 8}, {"file_id", 8}}));
    // The log line marks that the reply was handled, so an empty table after it is meaningful.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("asked for item ")), 5000);
    QCOMPARE(rowCount(), 0);
}

// Creates and commits a key, then fakes a reply encrypted with it. The handler must decrypt it,
// store the plain text under that key hash, and place it on the clipboard.
void TestChannelMessages::fetchedEncryptedTextIsDecryptedAndPlaced()
{
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // newKey returns something non-empty on success; the key is active only after commitPending.
    QVERIFY(!keys->newKey(QStringLiteral("2468")).isEmpty());
    keys->commitPending();
    QVERIFY(keys->isActive());
    const QString text = QStringLiteral("加密的文字");
    const QString hash = md5(text);
    services.itemReply = {{"code", 0},
        {"history",
            QVariantMap{{"content", keys->encryptText(text)}, {"timestamp", 1700000000}, {"type", "text_txt+enc"},
                {"history_id", 9}, {"file_id", 9}, {"file_ready", true}, {"file_hash", hash},
                {"key_hash", keys->keyHash()}}}};
    clipUtils::setAutoSetClipboard(true);
    // Placing on the clipboard is on, so the decrypted text should be put there and announced with
    // clipboardItemPlaced.
    QSignalSpy placed(handler, &ChannelMessageHandler::clipboardItemPlaced);

    handler->handle_message(message(QStringLiteral("history_upload_file"),
        {{"device_token", kOther}, {"file_hash", hash}, {"history_id", 9}, {"file_id", 9}}));

    QVERIFY(placed.wait(5000));
    // The signal carries the decrypted text, not the encrypted content of the reply.
    QCOMPARE(placed.first().at(0).toString(), text);
    History row;
    row.file_hash = hash;
    row.fetch();
    QCOMPARE(row.content, text);
    QCOMPARE(row.key_hash, keys->keyHash());
    // The system clipboard holds the decrypted text too.
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
}

QTEST_MAIN(TestChannelMessages)
#include "tst_channelmessages.moc"
