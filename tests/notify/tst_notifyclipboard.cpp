// An item copied on another device of the account reaches this device's real X clipboard by
// itself: the other device posts it and uploads its file through the real nubo-server, the
// server's notice travels through the real broker to the channel, which fetches the item from
// the server, decrypts it and — with "auto_set_clipboard" on — places it, where another X client
// (xclip) reads it.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "crypto/zeromanager.h"
#include "frame/channelwiring.h"
#include "notify/channelmessagehandler.h"
#include "notify/channelservices.h"
#include "notify/mqtt.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/notify/brokercontrol.h"
#include "tests/notify/notifytestsupport.h"
#include "tests/support/serverfixture.h"
#include "tests/support/testhome.h"
#include "tests/support/waits.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using servertest::Device;
using servertest::Reply;
using servertest::ServerFixture;

namespace {

// Compact JSON keeps each request body on one line; every server call in this file sends its body
// through here.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// What another X client sees on the clipboard ("" while nobody offers text).
QString xclipText()
{
    // Starts a separate xclip process that prints the CLIPBOARD selection, so the read comes from
    // outside this process. If xclip has not exited within 10 s, it returns an empty string.
    // Otherwise it returns whatever xclip wrote to stdout, decoded as UTF-8.
    QProcess xclip;
    xclip.start(
        QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    // This process owns the selection: keep serving X requests while xclip asks for it.
    if (!testsupport::waitFor([&] { return xclip.state() == QProcess::NotRunning; }, 10000))
        return {};
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

} // namespace

// Sets up one server, one broker and one connected channel in initTestCase, shares them with the
// single test, and tears them down in cleanupTestCase.
class TestNotifyClipboard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void anItemFromAnotherDeviceLandsOnTheClipboard();

private:
    std::unique_ptr<ServerFixture> fx;
    std::unique_ptr<BrokerControl> broker;
    std::unique_ptr<clip::mqtt> channel;
    // me is the registered device whose token and credentials the channel uses; other is a second
    // login to the same account that posts and uploads the item.
    Device me, other;
};

void TestNotifyClipboard::initTestCase()
{
    notifytest::requireTestHome();
    testsupport::wipeHome();
    // The server fixture runs on an SQLite database. Its start() reports failure through error,
    // which QVERIFY2 then prints.
    fx = std::make_unique<ServerFixture>(QStringLiteral("sqlite"));
    QString error;
    QVERIFY2(fx->start(&error), qPrintable(error));
    broker = std::make_unique<BrokerControl>(fx.get());

    // me takes the same device token the client reads through clipUtils, so the device registered
    // here is this installation.
    me.deviceToken = clipUtils::deviceToken();
    QVERIFY(fx->registerDevice(&me, QStringLiteral("clip@example.org"), QStringLiteral("pw-clip")));
    QVERIFY(fx->login(&other, QStringLiteral("clip@example.org"), QStringLiteral("pw-clip")));
    const servertest::KeyMaterial key = ServerFixture::newKey(QStringLiteral("1357"));
    // Only me uploads the key. other copies key_hash and cipher_hash from the same dict, so its
    // post names the key that the channel will activate below.
    QCOMPARE(fx->call(QStringLiteral("PUT"), QStringLiteral("key/"), me, {}, json({{"key_dict", key.dict}})).code(), 0);
    other.keyHash = key.dict.value(QStringLiteral("key_hash")).toString();
    other.cipherHash = key.dict.value(QStringLiteral("cipher_hash")).toString();

    // These settings must all be in place before the channel is created and connected at the end
    // of initTestCase: the server URL, the broker's CA file for TLS, me's credentials, and the
    // broker's address and TLS port.
    clipUtils::setValue(QStringLiteral("service_url"), fx->baseUrl());
    clipUtils::setValue(QStringLiteral("extra_ca_file"), broker->caFile());
    clipUtils::setValue(QStringLiteral("user_token"), me.userToken);
    clipUtils::setValue(QStringLiteral("user_id"), QString::number(me.userId));
    clipUtils::setValue(QStringLiteral("mqtt_host"), QStringLiteral("localhost"));
    clipUtils::setValue(QStringLiteral("mqtt_port"), broker->tlsPort());
    clipUtils::setAutoSetClipboard(true);
    Singleton<DBFetcher>::shared();
    // The passphrase is the same "1357" the key was made with. The comparison after it proves the
    // locally activated key is the one other refers to.
    QVERIFY(Singleton<ZeroManager>::shared()->activate(QStringLiteral("1357"), key.dict.toVariantMap()));
    QCOMPARE(Singleton<ZeroManager>::shared()->keyHash(), other.keyHash);

    // The services are installed before the channel exists, so the channel can use them from its
    // first message.
    ChannelServices::install(app::channelServices());
    channel = std::make_unique<clip::mqtt>();
    channel->connect();
    // Polls with the event loop running for up to 10 s; the MQTT connection completes
    // asynchronously after connect().
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_connected(), 10000);
}

void TestNotifyClipboard::cleanupTestCase()
{
    // Teardown runs in the reverse order of creation: the channel goes first, while its broker and
    // server still exist.
    channel.reset();
    broker.reset();
    fx.reset();
}

void TestNotifyClipboard::anItemFromAnotherDeviceLandsOnTheClipboard()
{
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // The millisecond suffix makes the text, and so its hash, differ on every run. The non-ASCII
    // part checks UTF-8 handling end to end.
    const QString text = QStringLiteral("来自另一台设备 %1").arg(QDateTime::currentMSecsSinceEpoch());
    // This MD5 is the item's file_hash. Later the test uses it to find the stored History row and
    // to check the ignore hash.
    const QString hash = ServerFixture::md5hex(text);
    // file_size counts UTF-8 bytes, not characters: each of the seven CJK characters takes 3
    // bytes, so the size exceeds text.length().
    const QJsonObject item{{"content", keys->encryptText(text)},
        {"timestamp", double(QDateTime::currentSecsSinceEpoch())}, {"device_name", "other"}, {"file_hash", hash},
        {"file_name", ""}, {"file_size", text.toUtf8().size()}, {"type", "text_txt+enc"}, {"favourite", 0},
        {"key_hash", keys->keyHash()}};
    const Reply posted
        = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), other, {}, json({{"history", item}}));
    QCOMPARE(posted.code(), 0);
    // The server assigns file_id and returns it inside the posted history object; the upload token
    // request needs it.
    const qint64 fileId
        = posted.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("file_id")).toInteger();
    QVERIFY(fileId > 0);

    // The spy is attached before the upload, because the upload sets off the notice. Attached
    // later, it could miss a fast placement.
    QSignalSpy placed(channel->handler(), &ChannelMessageHandler::clipboardItemPlaced);
    const Reply token = fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), other,
        QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
    QCOMPARE(token.status, 200);
    // The uploaded file is the encrypted UTF-8 bytes of the same text, which the channel must
    // fetch and decrypt to match.
    QCOMPARE(fx->upload(token.json, keys->encryptBytes(text.toUtf8())).status, 200);

    // Exactly one placement must arrive within 20 s, covering the path from server to broker to
    // channel to fetch to decrypt.
    QTRY_COMPARE_WITH_TIMEOUT(placed.count(), 1, 20000);
    QCOMPARE(placed.first().at(0).toString(), text);
    // The row is looked up by file_hash alone; exist() must succeed before fetch() fills content
    // and local_file_ok.
    History row;
    row.file_hash = hash;
    QVERIFY(row.exist());
    row.fetch();
    QCOMPARE(row.content, text);
    QVERIFY(row.local_file_ok);
    QCOMPARE(Singleton<ConfigureManager>::shared()->ignoreHash(), hash);
    // Each retry runs xclip again, because the clipboard owner may need event-loop turns before
    // another client sees the text.
    QTRY_COMPARE_WITH_TIMEOUT(xclipText(), text, 10000);
}

// QTEST_MAIN creates the application object, then runs initTestCase, the test and cleanupTestCase
// in that order.
QTEST_MAIN(TestNotifyClipboard)
#include "tst_notifyclipboard.moc"
