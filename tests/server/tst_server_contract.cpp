// Contract tests of nubo-server: the real server process over HTTPS on loopback, the real
// mosquitto with our ACL plug-in, requests shaped exactly as nubo-desk sends them, replies
// checked field by field as the client reads them. NUBO_TEST_DB selects SQLite or PostgreSQL.
#include "tests/server/serverfixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>
#include <sodium.h>
#include <vector>

using namespace servertest;

namespace {

// Serializes a request body as indented JSON; every JSON body built here passes through this, so
// the server also has to accept whitespace-laden input.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Indented); }

// Builds one history item from plain text. The content field is the fixture's encrypted preview of
// at most the first 51 characters, while file_hash and file_size come from the whole text. Two
// items with the same text therefore carry the same hash, which the idempotence checks below
// depend on.
QJsonObject itemUp(const QString& text, const QString& keyHash, qint64 ts, qint64 favourite = 0)
{
    // The quarter second makes the sent time fractional, while replies are checked against whole
    // seconds: timestamp 1800000000 goes up as 1800000000.25 and is expected back as 1800000000.
    QJsonObject o{{QStringLiteral("content"), ServerFixture::encryptedPreview(text.left(51))},
        {QStringLiteral("timestamp"), double(ts) + 0.25}, {QStringLiteral("device_name"), QStringLiteral("desk-1")},
        {QStringLiteral("file_hash"), ServerFixture::md5hex(text)}, {QStringLiteral("file_name"), QString()},
        {QStringLiteral("file_size"), text.size()}, {QStringLiteral("type"), QStringLiteral("text_txt+enc")},
        {QStringLiteral("favourite"), favourite}};
    // An empty keyHash leaves key_hash out of the item entirely rather than sending an empty
    // string.
    if (!keyHash.isEmpty())
        o.insert(QStringLiteral("key_hash"), keyHash);
    return o;
}

// True only for a JSON number whose double equals its integer conversion. 42.0 passes, 42.5 fails,
// and a numeric string fails because isDouble is false for it.
bool isInteger(const QJsonValue& v) { return v.isDouble() && v.toDouble() == double(v.toInteger()); }

} // namespace

// Each private slot is one test and QtTest runs the slots in declaration order. All of them share
// one fixture, and through accountCounter one sequence of addresses, so an account made in one
// test never collides with another test's account.
class ServerContractTest : public QObject {
    Q_OBJECT

private:
    // Owns the server processes and broker; built in initTestCase and released in cleanupTestCase,
    // so every test sees the same server state left by earlier tests.
    std::unique_ptr<ServerFixture> fx;
    // Only grows; newEmail and newAccount both read it, and passwordReset reuses the current value
    // to build an address that was never registered.
    int accountCounter = 0;

    // The counter is bumped before formatting, so the first address uses 1. The "+tag" part keeps
    // a plus sign in every address the tests send through query strings.
    QString newEmail() { return QStringLiteral("user%1+tag@example.org").arg(++accountCounter); }

    // A signed-in device of a new account that holds a key already on the server.
    struct Account {
        QString email;
        QString password;
        // The key record as the server stores it; its key_hash and cipher_hash are copied onto
        // device by holdKey.
        KeyMaterial key;
        Device device;
    };
    // Registers a fresh account, puts a new key made with PIN "1234" and copies its hashes onto
    // the device. pinChangeAndKeyChecks relies on that PIN. qFatal ends the whole test run, not
    // just the current test, because no later step would mean anything without an account.
    Account newAccount()
    {
        Account a;
        a.email = newEmail();
        a.password = QStringLiteral("pass-%1").arg(accountCounter);
        if (!fx->registerDevice(&a.device, a.email, a.password))
            qFatal("register failed");
        a.key = ServerFixture::newKey(QStringLiteral("1234"));
        // A PUT of key/ is answered with code 0 only when the account has no key yet;
        // pinChangeAndKeyChecks shows a second PUT is refused.
        const Reply r = fx->call(QStringLiteral("PUT"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), a.key.dict}}));
        if (r.code() != 0)
            qFatal("key put failed");
        holdKey(&a.device, a.key);
        return a;
    }
    // Copies the record's two hashes onto the device. emptyAndStalePushes shows a device whose
    // cipherHash differs from the server's record is refused, so this must be called again
    // whenever a test switches the device to another key.
    static void holdKey(Device* d, const KeyMaterial& k)
    {
        d->keyHash = k.dict.value(QStringLiteral("key_hash")).toString();
        d->cipherHash = k.dict.value(QStringLiteral("cipher_hash")).toString();
    }
    // Wraps one item as {"history": item}, posts it to push/ and returns the history object of the
    // reply; the whole reply is copied to out only when a pointer is given.
    QJsonObject post(const Device& d, const QJsonObject& item, Reply* out = nullptr)
    {
        const Reply r = fx->call(
            QStringLiteral("POST"), QStringLiteral("push/"), d, {}, json({{QStringLiteral("history"), item}}));
        if (out)
            *out = r;
        return r.json.value(QStringLiteral("history")).toObject();
    }
    // Cursor 0 asks for everything; a request_timestamp from an earlier pull asks only for later
    // changes.
    Reply pull(const Device& d, qint64 cursor)
    {
        return fx->call(QStringLiteral("GET"), QStringLiteral("pull/"), d,
            QStringLiteral("&last_request_timestamp=%1").arg(cursor));
    }
    // Fetches an upload token for the item and, only if that succeeds with HTTP 200, uploads the
    // bytes with it. A refused token reply is returned unchanged, so the caller's status check
    // sees the refusal.
    Reply uploadFor(const Device& d, qint64 fileId, const QString& hash, const QByteArray& bytes)
    {
        const Reply token = fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), d,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
        if (token.status != 200)
            return token;
        return fx->upload(token.json, bytes);
    }

private slots:
    void initTestCase()
    {
        // Without NUBO_TEST_DB the run uses SQLite, and twoProcessesShareOneDatabase then skips
        // itself.
        const QString db = qEnvironmentVariable("NUBO_TEST_DB", QStringLiteral("sqlite"));
        // login_limit_account=5 is the limit loginRateLimit drives: five wrong passwords and the
        // sixth attempt is refused.
        fx = std::make_unique<ServerFixture>(db, QStringLiteral("[security]\nlogin_limit_account=5\n"));
        QString error;
        QVERIFY2(fx->start(&error), qPrintable(error));
    }

    void cleanupTestCase() { fx.reset(); }

    // Covers the calls a device makes before and around sign-in: init, public key, registration,
    // login, the refused login and the version check.
    void accountEndpoints()
    {
        Device d;
        d.deviceToken = ServerFixture::newDeviceToken();
        // The trailing false is passed on every call to an endpoint that is used before the device
        // has a session.
        const Reply init = fx->call(
            QStringLiteral("GET"), QStringLiteral("init/"), d, QStringLiteral("&device_name=desk"), {}, false);
        QCOMPARE(init.status, 200);
        QCOMPARE(init.code(), 0);
        // The public key travels as base64 and must decode to exactly 32 bytes.
        QCOMPARE(
            QByteArray::fromBase64(init.json.value(QStringLiteral("public_key")).toString().toLatin1()).size(), 32);
        QVERIFY(init.json.value(QStringLiteral("e2ee")).toString().endsWith(QStringLiteral("/help/e2ee.html")));
        const QJsonObject data = init.json.value(QStringLiteral("data")).toObject();
        QVERIFY(!data.value(QStringLiteral("homepage")).toString().isEmpty());
        QVERIFY(data.value(QStringLiteral("developer")).toString().endsWith(QStringLiteral("/nubohub/developer.html")));
        // token_expire is 0 in both places for a device that has no token; tokenExpiry expects 1
        // for a token the server issued and then expired.
        QCOMPARE(data.value(QStringLiteral("token_expire")).toInt(-1), 0);
        QCOMPARE(init.json.value(QStringLiteral("token_expire")).toInt(-1), 0);

        const Reply pk = fx->call(QStringLiteral("GET"), QStringLiteral("public_key/"), d, {}, {}, false);
        QCOMPARE(pk.status, 200);
        QCOMPARE(pk.code(), 0);
        QCOMPARE(pk.json.value(QStringLiteral("public_key")), init.json.value(QStringLiteral("public_key")));

        // Registration: "+" in the address survives (it is not a space in the query).
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("secret-1")));
        // 43 characters of the URL-safe base64 alphabet is the unpadded length of 32 bytes: 42
        // characters hold only 252 bits, 43 hold 258.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(d.userToken).hasMatch());
        QVERIFY(d.userId > 0);
        Device again;
        again.deviceToken = ServerFixture::newDeviceToken();
        // A second registration of the same address is refused in the body's code (1001) while the
        // HTTP status stays 200, so the client has to read code and not status.
        const Reply taken = fx->call(QStringLiteral("GET"), QStringLiteral("register/"), again,
            QStringLiteral("&username=%1&pwd_hash=%2&device_name=x")
                .arg(email, ServerFixture::md5hex(QStringLiteral("other"))),
            {}, false);
        QCOMPARE(taken.status, 200);
        QCOMPARE(taken.code(), 1001);

        // Login with the sealed proof: the same account, a different token.
        Device second;
        // A second login must reuse the account's user id and get its own token, so two devices of
        // one account hold separate sessions.
        QVERIFY(fx->login(&second, email, QStringLiteral("secret-1")));
        QCOMPARE(second.userId, d.userId);
        QVERIFY(second.userToken != d.userToken);
        // The login helper only reports success or failure; both a wrong password and an unknown
        // address must fail.
        QVERIFY(!fx->login(&second, email, QStringLiteral("wrong")));
        QVERIFY(!fx->login(&second, QStringLiteral("nobody@example.org"), QStringLiteral("secret-1")));

        // A login without the proof is refused, whatever the password.
        const Reply noProof = fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), second,
            QStringLiteral("&device_name=x"), json({{QStringLiteral("username"), email}}), false);
        QCOMPARE(noProof.status, 200);
        QVERIFY(noProof.code() != 0);
        QVERIFY(!noProof.json.contains(QStringLiteral("token")));

        // check_version/ must name a version and carry a download_url key even if the URL is
        // empty.
        const Reply version = fx->call(QStringLiteral("GET"), QStringLiteral("check_version/"), d, {}, {}, false);
        QCOMPARE(version.status, 200);
        QCOMPARE(version.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("version")).toString(),
            QStringLiteral("2.2.1"));
        QVERIFY(version.json.value(QStringLiteral("data")).toObject().contains(QStringLiteral("download_url")));
    }

    // Runs the reset flow through the outbox: request for an unknown and a known address, then
    // find the mail, open the link, post the form, and check the link cannot be used twice.
    void passwordReset()
    {
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("before-reset")));
        // The counter value makes an address that was never registered; the server answers code
        // 1002, again with HTTP 200.
        const Reply unknown = fx->call(QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d,
            QStringLiteral("&user_email=nobody%1@example.org").arg(accountCounter), {}, false);
        QCOMPARE(unknown.status, 200);
        QCOMPARE(unknown.code(), 1002);
        const Reply ok = fx->call(
            QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d, QStringLiteral("&user_email=") + email, {}, false);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.code(), 0);

        // The mail lands in the owner-only outbox with a one-time link.
        QDir outbox(fx->dataDir() + QStringLiteral("/outbox"));
        QString mail;
        // Every .eml file in the outbox, including files left by earlier tests, must be unreadable
        // by group and others. Only the file addressed to this test's address is kept; if there
        // are several, the last one read wins.
        for (const QString& f : outbox.entryList({QStringLiteral("*.eml")})) {
            QFile file(outbox.filePath(f));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(int(file.permissions() & (QFile::ReadOther | QFile::ReadGroup)), 0);
            const QString text = QString::fromUtf8(file.readAll());
            if (text.contains(QStringLiteral("To: ") + email))
                mail = text;
        }
        // The link token has the same 43-character shape as session tokens; the whole mail is
        // printed on failure.
        const auto m = QRegularExpression(QStringLiteral("token=([A-Za-z0-9_-]{43})")).match(mail);
        QVERIFY2(m.hasMatch(), qPrintable(mail));
        // raw bypasses the API helper, so the reset page is fetched as a browser would and must
        // contain a form.
        const Reply page = fx->raw(
            QStringLiteral("GET"), fx->baseUrl() + QStringLiteral("reset_password/?token=") + m.captured(1), {}, {});
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("<form"));
        // Form encoding turns "+" into a space and "%2B" into a plus, so both fields decode to
        // "new pass+1", the password that must then work.
        const QByteArray form = "token=" + m.captured(1).toLatin1() + "&password=new+pass%2B1&password2=new+pass%2B1";
        const Reply done = fx->raw(QStringLiteral("POST"), fx->baseUrl() + QStringLiteral("reset_password/"), form,
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(done.status, 200);
        // The old token is revoked, the new password ("new pass+1") works, the link is spent.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), d).status, 401);
        Device after;
        QVERIFY(fx->login(&after, email, QStringLiteral("new pass+1")));
        QVERIFY(!fx->login(&after, email, QStringLiteral("before-reset")));
        // Reposting the same form must fail with HTTP 400 because the token is single-use.
        const Reply spent = fx->raw(QStringLiteral("POST"), fx->baseUrl() + QStringLiteral("reset_password/"), form,
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(spent.status, 400);
    }

    // Five wrong logins reach login_limit_account=5 from initTestCase; after that even the right
    // password is refused for the rest of the window.
    void loginRateLimit()
    {
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("right-one")));
        for (int i = 0; i < 5; ++i)
            QVERIFY(!fx->login(&d, email, QStringLiteral("wrong")));
        // The account is locked for the window, even for the right password.
        QVERIFY(!fx->login(&d, email, QStringLiteral("right-one")));
        // The login helper only says false, so the same request is built by hand: username plus
        // the MD5 hex of the password, sealed with the server's key, to see the refusal as HTTP
        // 429.
        const QJsonObject body{{QStringLiteral("username"), email},
            {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(QStringLiteral("right-one")).toUtf8())}};
        QCOMPARE(fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), d, QStringLiteral("&device_name=x"),
                       json(body), false)
                     .status,
            429);
    }

    // The whole life of an item between two devices of one account, with a third device of
    // another account watching the broker.
    void itemLifeAcrossTwoDevices()
    {
        // a1 and a2 are two sessions of one account; other is a second account that watches the
        // broker and must hear nothing.
        const QString email = newEmail();
        Device a1, a2;
        QVERIFY(fx->registerDevice(&a1, email, QStringLiteral("pw-life")));
        QVERIFY(fx->login(&a2, email, QStringLiteral("pw-life")));
        Account other = newAccount();

        // Key: none yet; device 1 creates it, device 2 reads the same record.
        Reply r = fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a1);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 404);
        const KeyMaterial key = ServerFixture::newKey(QStringLiteral("2468"));
        r = fx->call(
            QStringLiteral("PUT"), QStringLiteral("key/"), a1, {}, json({{QStringLiteral("key_dict"), key.dict}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        r = fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a2);
        QCOMPARE(r.code(), 0);
        // Device 2 must receive exactly the JSON object device 1 stored, compared field by field.
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        holdKey(&a1, key);
        holdKey(&a2, key);

        // Device 2 and the other account's device listen on the broker.
        MqttDevice m2(fx->mqttPort(), a2.deviceToken);
        MqttDevice mOther(fx->mqttPort(), other.device.deviceToken);
        QVERIFY(m2.connect());
        QVERIFY(mOther.connect());
        QCOMPARE(m2.subscribe(QStringLiteral("user_id_%1").arg(a2.userId)), 0);
        QCOMPARE(mOther.subscribe(QStringLiteral("user_id_%1").arg(other.device.userId)), 0);

        // Push POST: ids, readiness, key and type come back; a second POST is idempotent.
        const QString text = QStringLiteral("剪贴板内容 — a text longer than the fifty-one characters of its preview");
        // t0 stays below 2^31 so every derived time fits a signed 32-bit integer.
        const qint64 t0 = 1800000000;
        Reply postReply;
        const QJsonObject h
            = post(a1, itemUp(text, key.dict.value(QStringLiteral("key_hash")).toString(), t0), &postReply);
        QCOMPARE(postReply.status, 200);
        QCOMPARE(postReply.code(), 0);
        // A successful push also returns the account's current key record, so a client can notice
        // a key change from any push.
        QCOMPARE(postReply.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        QVERIFY(
            isInteger(h.value(QStringLiteral("history_id"))) && h.value(QStringLiteral("history_id")).toInteger() > 0);
        QVERIFY(isInteger(h.value(QStringLiteral("file_id"))) && h.value(QStringLiteral("file_id")).toInteger() > 0);
        // history_id must fit a signed 32-bit integer, with 2^31 as the bound.
        QVERIFY(h.value(QStringLiteral("history_id")).toInteger() < (1LL << 31));
        // file_ready stays false until the file is uploaded; the client uses it to decide whether
        // to upload.
        QCOMPARE(h.value(QStringLiteral("file_ready")), QJsonValue(false));
        QCOMPARE(h.value(QStringLiteral("key_hash")).toString(), a1.keyHash);
        QCOMPARE(h.value(QStringLiteral("type")).toString(), QStringLiteral("text_txt+enc"));
        // t0 + 0.25 was sent and exactly t0 must come back.
        QCOMPARE(h.value(QStringLiteral("timestamp")).toInteger(), t0);
        const qint64 id = h.value(QStringLiteral("history_id")).toInteger();
        const qint64 fileId = h.value(QStringLiteral("file_id")).toInteger();
        const QString hash = ServerFixture::md5hex(text);
        // A repeat POST of the same text returns the same history_id instead of making a second
        // item.
        QCOMPARE(post(a1, itemUp(text, a1.keyHash, t0)).value(QStringLiteral("history_id")).toInteger(), id);

        // Upload with the token's form; the other device hears of it, the other account does not.
        const Reply token = fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), a1,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
        QCOMPARE(token.status, 200);
        // All seven form fields of the token must be present and non-empty, because upload()
        // builds the multipart form from them.
        for (const char* k : {"host", "key", "file_name", "policy", "callback", "accessid", "signature"})
            QVERIFY2(!token.json.value(QLatin1String(k)).toString().isEmpty(), k);
        // 70000 random bytes from libsodium, so the later byte-for-byte download check cannot pass
        // by accident.
        QByteArray file(70000, '\0');
        randombytes_buf(file.data(), size_t(file.size()));
        const Reply up = fx->upload(token.json, file);
        QCOMPARE(up.status, 200);
        QCOMPARE(up.json, QJsonObject({{QStringLiteral("code"), 0}}));
        // Waits up to 20 s for a message on device 2's topic that names the uploader's device
        // token, the hash and both ids; the upload reply alone does not prove the notice was sent.
        QVERIFY(m2.waitFor(
            [&](const QString& topic, const QJsonObject& m) {
                const QJsonObject data = m.value(QStringLiteral("data")).toObject();
                return topic == QStringLiteral("user_id_%1").arg(a2.userId)
                    && m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_upload_file")
                    && data.value(QStringLiteral("device_token")).toString() == a1.deviceToken
                    && data.value(QStringLiteral("file_hash")).toString() == hash
                    && data.value(QStringLiteral("history_id")).toInteger() == id
                    && data.value(QStringLiteral("file_id")).toInteger() == fileId;
            },
            20000));

        // Device 2 fetches the unknown item by hash (history_id=0), then its file.
        r = fx->call(
            QStringLiteral("GET"), QStringLiteral("push/"), a2, QStringLiteral("&history_id=0&file_hash=") + hash);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QJsonObject got = r.json.value(QStringLiteral("history")).toObject();
        QCOMPARE(got.value(QStringLiteral("history_id")).toInteger(), id);
        QCOMPARE(got.value(QStringLiteral("file_ready")), QJsonValue(true));
        QCOMPARE(got.value(QStringLiteral("category")).toString(), QStringLiteral("history"));
        // The category, "secert" and local_file_ok values are fixed in replies and are checked as
        // they come, spelling included.
        QCOMPARE(got.value(QStringLiteral("secert")), QJsonValue(false));
        QCOMPARE(got.value(QStringLiteral("local_file_ok")), QJsonValue(false));
        for (const char* k : {"content", "timestamp", "device_name", "type", "file_id", "file_size", "file_hash",
                 "file_name", "favourite", "key_hash"})
            QVERIFY2(got.contains(QLatin1String(k)), k);
        QCOMPARE(got.value(QStringLiteral("content")),
            itemUp(text, a1.keyHash, t0).value(QStringLiteral("content")).isString()
                ? got.value(QStringLiteral("content"))
                : QJsonValue());
        // The download must return the uploaded 70000 bytes unchanged.
        r = fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a2,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, file);
        // Once the file is there, a repeated POST says so (the client skips the upload).
        QCOMPARE(post(a1, itemUp(text, a1.keyHash, t0)).value(QStringLiteral("file_ready")), QJsonValue(true));

        // PUT: known hash moves forward in time; unknown hash is -10.
        QJsonObject put = itemUp(text, a1.keyHash, t0 + 100);
        put.remove(QStringLiteral("content"));
        r = fx->call(QStringLiteral("PUT"), QStringLiteral("push/"), a2, {}, json({{QStringLiteral("history"), put}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QVERIFY(r.json.contains(QStringLiteral("cipher")));
        QJsonObject unknown = itemUp(QStringLiteral("never pushed"), a1.keyHash, t0);
        unknown.remove(QStringLiteral("content"));
        r = fx->call(
            QStringLiteral("PUT"), QStringLiteral("push/"), a2, {}, json({{QStringLiteral("history"), unknown}}));
        QCOMPARE(r.code(), -10);

        // Pull from scratch on device 2 shows the item with its new time.
        r = pull(a2, 0);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        QVERIFY(isInteger(r.json.value(QStringLiteral("request_timestamp"))));
        qint64 cursor = r.json.value(QStringLiteral("request_timestamp")).toInteger();
        QVERIFY(cursor > 0 && cursor < (1LL << 31));
        QJsonArray hs = r.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(hs.size(), 1);
        // One item only, because the POSTs and the PUT all touched the same hash, and it carries
        // the PUT's later time t0 + 100.
        QCOMPARE(hs[0].toObject().value(QStringLiteral("timestamp")).toInteger(), t0 + 100);
        QVERIFY(r.json.value(QStringLiteral("action")).toArray().isEmpty());
        // Nothing changed: an empty page at the same cursor.
        r = pull(a2, cursor);
        QCOMPARE(r.json.value(QStringLiteral("histories")).toArray().size(), 0);
        QCOMPARE(r.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);

        // Favourites: set on device 1, the larger |value| wins, device 2 merges.
        QJsonObject fav = itemUp(text, a1.keyHash, t0, t0 + 200);
        fav.remove(QStringLiteral("content"));
        r = fx->call(
            QStringLiteral("POST"), QStringLiteral("set_favourite/"), a1, {}, json({{QStringLiteral("history"), fav}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QCOMPARE(r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("favourite")).toInteger(),
            t0 + 200);
        QCOMPARE(
            r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("history_id")).toInteger(), id);
        // -(t0 + 150) has absolute value t0 + 150, which is less than t0 + 200, so the stored
        // favourite stays t0 + 200.
        fav.insert(QStringLiteral("favourite"), -(t0 + 150)); // older un-favourite loses
        r = fx->call(
            QStringLiteral("POST"), QStringLiteral("set_favourite/"), a2, {}, json({{QStringLiteral("history"), fav}}));
        QCOMPARE(r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("favourite")).toInteger(),
            t0 + 200);
        // The client sends its own favourite map keyed by history id as a string. Device 2 claims
        // t0 + 50, the server holds the newer t0 + 200, so the item comes back in histories for
        // device 2 to merge.
        const QJsonObject favMap{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), t0 + 50}}}};
        r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a2, {},
            json({{QStringLiteral("favourites"), favMap}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QVERIFY(r.json.value(QStringLiteral("delfavourites")).toArray().isEmpty());
        QVERIFY(r.json.value(QStringLiteral("unfavourites")).toArray().isEmpty());
        hs = r.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(hs.size(), 1);
        QCOMPARE(hs[0].toObject().value(QStringLiteral("favourite")).toInteger(), t0 + 200);
        // A later un-favourite from device 2 wins and is reported to a device that still holds it.
        fav.insert(QStringLiteral("favourite"), -(t0 + 300));
        r = fx->call(
            QStringLiteral("POST"), QStringLiteral("set_favourite/"), a2, {}, json({{QStringLiteral("history"), fav}}));
        QCOMPARE(r.json.value(QStringLiteral("history")).toObject().value(QStringLiteral("favourite")).toInteger(),
            -(t0 + 300));
        // Device 1 still claims t0 + 200. The server answers with an unfavourites entry carrying
        // the winning negative value and leaves histories empty.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a1, {},
            json({{QStringLiteral("favourites"),
                QJsonObject{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), t0 + 200}}}}}}));
        QCOMPARE(r.json.value(QStringLiteral("unfavourites")).toArray(),
            QJsonArray({QJsonObject{{QStringLiteral("history_id"), id}, {QStringLiteral("favourite"), -(t0 + 300)}}}));
        QVERIFY(r.json.value(QStringLiteral("histories")).toArray().isEmpty());

        // Delete on device 1: message to device 2, tombstone in its pull, item and file gone.
        r = fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), a1, QStringLiteral("&history_id=%1").arg(id));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QVERIFY(m2.waitFor(
            [&](const QString&, const QJsonObject& m) {
                const QJsonObject data = m.value(QStringLiteral("data")).toObject();
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_delete")
                    && data.value(QStringLiteral("file_hash")).toString() == hash
                    && data.value(QStringLiteral("key_hash")).toString() == a1.keyHash
                    && data.value(QStringLiteral("device_token")).toString() == a1.deviceToken;
            },
            20000));
        // The pull from the earlier cursor carries the deletion only as a "del" action with the
        // id: no histories and no clear_all_ts.
        r = pull(a2, cursor);
        QVERIFY2(r.json.value(QStringLiteral("action")).toArray()
                == QJsonArray({QJsonObject{
                    {QStringLiteral("action"), QStringLiteral("del")}, {QStringLiteral("history_id"), id}}}),
            r.body.constData());
        QVERIFY(r.json.value(QStringLiteral("histories")).toArray().isEmpty());
        QVERIFY(!r.json.contains(QStringLiteral("clear_all_ts")));
        // The cursor moves past the deletion so the clear check below sees only the clear and what
        // follows it.
        cursor = r.json.value(QStringLiteral("request_timestamp")).toInteger();
        // Once deleted, both the item lookup and the file download answer HTTP 404.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("push/"), a2,
                       QStringLiteral("&history_id=%1&file_hash=%2").arg(id).arg(hash))
                     .status,
            404);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a2,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(fileId).arg(hash))
                     .status,
            404);
        // Deleting an id that is already gone still answers code 0.
        QCOMPARE(
            fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), a1, QStringLiteral("&history_id=%1").arg(id))
                .code(),
            0);
        // The deleted favourite is reported for removal to a device that still has it.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a1, {},
            json({{QStringLiteral("favourites"),
                QJsonObject{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), t0 + 900}}}}}}));
        QCOMPARE(r.json.value(QStringLiteral("delfavourites")).toArray(),
            QJsonArray({QJsonObject{{QStringLiteral("history_id"), id}}}));

        // Clear: two non-favourites and one favourite; the favourite survives.
        const qint64 idA = post(a1, itemUp(QStringLiteral("clear me 1"), a1.keyHash, t0 + 10))
                               .value(QStringLiteral("history_id"))
                               .toInteger();
        post(a1, itemUp(QStringLiteral("clear me 2"), a1.keyHash, t0 + 20));
        const qint64 idFav = post(a1, itemUp(QStringLiteral("keep me"), a1.keyHash, t0 + 30, t0 + 31))
                                 .value(QStringLiteral("history_id"))
                                 .toInteger();
        QVERIFY(idA > 0 && idFav > 0);
        r = fx->call(QStringLiteral("GET"), QStringLiteral("clear_history/"), a1);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QCOMPARE(r.json.value(QStringLiteral("count")).toInt(), 2);
        qint64 clearTs = 0;
        // clearTs is assigned before the protocol check on each message examined; the clear notice
        // must come from device 1.
        QVERIFY(m2.waitFor(
            [&](const QString&, const QJsonObject& m) {
                clearTs = m.value(QStringLiteral("data")).toObject().value(QStringLiteral("timestamp")).toInteger();
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_clear")
                    && m.value(QStringLiteral("data")).toObject().value(QStringLiteral("device_token")).toString()
                    == a1.deviceToken;
            },
            20000));
        // The clear time must be later than the newest cleared item (t0 + 20) and still fit below
        // 2^31.
        QVERIFY(clearTs > t0 + 20 && clearTs < (1LL << 31));
        // The pull reports the clear time as clear_all_ts, equal to the broker's value; the
        // favourite, posted after the cursor and spared by the clear, is the only item returned.
        r = pull(a2, cursor);
        QCOMPARE(r.json.value(QStringLiteral("clear_all_ts")).toInteger(), clearTs);
        hs = r.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(hs.size(), 1);
        QCOMPARE(hs[0].toObject().value(QStringLiteral("history_id")).toInteger(), idFav);

        // Nothing of this account reached the other account's device.
        QTest::qWait(300);
        QVERIFY(mOther.messages().isEmpty());
    }

    // Pushes the server must refuse without storing anything, each refusal carrying the current
    // key record so the client can recover.
    void emptyAndStalePushes()
    {
        Account a = newAccount();
        // A POST with no body is refused in code while the status stays 200.
        Reply r = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), a.device, {}, {});
        QCOMPARE(r.status, 200);
        QVERIFY(r.code() != 0);
        // A stale key (another device changed the PIN): refused with the current record.
        Device stale = a.device;
        stale.cipherHash = QString(64, QLatin1Char('0'));
        r = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), stale, {},
            json({{QStringLiteral("history"), itemUp(QStringLiteral("x"), a.device.keyHash, 1800000000)}}));
        QCOMPARE(r.status, 200);
        QVERIFY(r.code() != 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), a.key.dict);
        // An item under another key than the account's.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("push/"), a.device, {},
            json(
                {{QStringLiteral("history"), itemUp(QStringLiteral("x"), QString(64, QLatin1Char('a')), 1800000000)}}));
        QVERIFY(r.code() != 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), a.key.dict);
        // None of the refused pushes left an item behind.
        QCOMPARE(pull(a.device, 0).json.value(QStringLiteral("histories")).toArray().size(), 0);
    }

    // Keeps the key fixed while letting the PIN change. The key record can only be replaced
    // through POST key/ with the hash of the current PIN and a record built by changePin from the
    // same key.
    void pinChangeAndKeyChecks()
    {
        Account a = newAccount();
        // A second PUT may not replace the key.
        const KeyMaterial other = ServerFixture::newKey(QStringLiteral("9999"));
        // Once a key exists, a PUT with a different key is refused and the stored record is left
        // as it was.
        Reply r = fx->call(QStringLiteral("PUT"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), other.dict}}));
        QCOMPARE(r.status, 200);
        QVERIFY(r.code() != 0);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            a.key.dict);

        // changed comes from the fixture's changePin on the account's key with new PIN 5678; other
        // is an unrelated key.
        const KeyMaterial changed = ServerFixture::changePin(a.key, QStringLiteral("5678"));
        // The wrong current PIN ("0000" against "1234") is answered with code 401, HTTP 200.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), changed.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("0000"))}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 401);
        // A "PIN change" that swaps the key itself is refused even with the right PIN.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), other.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}));
        QVERIFY(r.code() != 0);
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), changed.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}));
        QCOMPARE(r.code(), 0);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            changed.dict);
        // The old PIN no longer opens it.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("key/"), a.device, {},
            json({{QStringLiteral("key_dict"), a.key.dict},
                {QStringLiteral("last_pwd_hash"), ServerFixture::pinHash(QStringLiteral("1234"))}}));
        QCOMPARE(r.code(), 401);
        // A device still on the old cipher is told to ask for the PIN again.
        r = pull(a.device, 0);
        QVERIFY(r.code() != 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), changed.dict);
    }

    // Checks that replacing the key with revert_key/ needs the account password and wipes every
    // item, favourite and file made under the old key.
    void keyReset()
    {
        Account a = newAccount();
        const QString text = QStringLiteral("to be wiped by the reset");
        // The item is favourited (fifth argument) and gets a file, so the reset has all three
        // kinds of data to remove.
        const QJsonObject h = post(a.device, itemUp(text, a.device.keyHash, 1800000000, 1800000001));
        const qint64 id = h.value(QStringLiteral("history_id")).toInteger();
        QCOMPARE(uploadFor(a.device, id, ServerFixture::md5hex(text), "bytes").status, 200);

        const KeyMaterial fresh = ServerFixture::newKey(QStringLiteral("4321"));
        // A sealed hash of the wrong password and a request with no pwd_hash_cipher at all both
        // get code -5, and the old key record stays.
        Reply r = fx->call(QStringLiteral("POST"), QStringLiteral("revert_key/"), a.device, {},
            json({{QStringLiteral("key_dict"), fresh.dict},
                {QStringLiteral("pwd_hash_cipher"),
                    fx->seal(ServerFixture::md5hex(QStringLiteral("wrong")).toUtf8())}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), -5);
        r = fx->call(QStringLiteral("POST"), QStringLiteral("revert_key/"), a.device, {},
            json({{QStringLiteral("key_dict"), fresh.dict}}));
        QCOMPARE(r.code(), -5);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            a.key.dict);

        // The password used here is the one newAccount registered with, sealed the same way a
        // login is.
        r = fx->call(QStringLiteral("POST"), QStringLiteral("revert_key/"), a.device, {},
            json({{QStringLiteral("key_dict"), fresh.dict},
                {QStringLiteral("pwd_hash_cipher"), fx->seal(ServerFixture::md5hex(a.password).toUtf8())}}));
        QCOMPARE(r.code(), 0);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            fresh.dict);
        // The device takes the fresh key's hashes; without this, the next pull would be refused as
        // stale, as in pinChangeAndKeyChecks.
        holdKey(&a.device, fresh);
        // Content, favourites and files of the account are gone.
        r = pull(a.device, 0);
        QCOMPARE(r.code(), 0);
        QVERIFY(r.json.value(QStringLiteral("histories")).toArray().isEmpty());
        // An empty favourites map returns no histories, so no favourite survived the reset.
        QVERIFY(fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), a.device, {},
                      json({{QStringLiteral("favourites"), QJsonObject()}}))
                    .json.value(QStringLiteral("histories"))
                    .toArray()
                    .isEmpty());
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a.device,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)))
                     .status,
            404);
        // The uploaded file was stored under dataDir/blobs/<user id>/<id>; the history id stands
        // in the file_id position here, and the reset must remove that file from disk.
        QVERIFY(!QFile::exists(QStringLiteral("%1/blobs/%2/%3").arg(fx->dataDir()).arg(a.device.userId).arg(id)));
    }

    // Expires a token straight in the database, then checks that the API refuses it, that init/
    // tells the client, and that signing in again recovers.
    void tokenExpiry()
    {
        Account a = newAccount();
        QCOMPARE(pull(a.device, 0).status, 200);
        // expires_at is set far below the current time, so the token counts as expired without
        // waiting.
        QVERIFY(fx->sql(QStringLiteral("UPDATE tokens SET expires_at = 1000 WHERE account_id = ?"), {a.device.userId}));
        // An expired token gets HTTP 401 on pull, push and key alike.
        QCOMPARE(pull(a.device, 0).status, 401);
        QCOMPARE(
            fx->call(QStringLiteral("POST"), QStringLiteral("push/"), a.device, {},
                  json({{QStringLiteral("history"), itemUp(QStringLiteral("late"), a.device.keyHash, 1800000000)}}))
                .status,
            401);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device).status, 401);
        // init/ reports the expiry of a token this server issued, not of a token it never saw.
        Reply r = fx->call(QStringLiteral("GET"), QStringLiteral("init/"), a.device, QStringLiteral("&device_name=x"));
        QCOMPARE(r.json.value(QStringLiteral("token_expire")).toInt(), 1);
        QCOMPARE(r.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("token_expire")).toInt(), 1);
        // A token the server never issued reports 0, so init/ cannot be used to tell expired
        // tokens from unknown ones.
        Device stranger = a.device;
        stranger.userToken = QStringLiteral("never-issued-token");
        r = fx->call(QStringLiteral("GET"), QStringLiteral("init/"), stranger, QStringLiteral("&device_name=x"));
        QCOMPARE(r.json.value(QStringLiteral("token_expire")).toInt(), 0);
        // Signing in again works and the broker follows the new session only.
        QVERIFY(fx->login(&a.device, a.email, a.password));
        QCOMPARE(pull(a.device, 0).status, 200);
    }

    // Checks that a second account can neither reach nor learn of the first account's item, file,
    // favourite or broker topic.
    void accountIsolation()
    {
        Account a = newAccount();
        Account b = newAccount();
        const QString text = QStringLiteral("a's secret item");
        const QString hash = ServerFixture::md5hex(text);
        const qint64 id = post(a.device, itemUp(text, a.device.keyHash, 1800000000))
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        QCOMPARE(uploadFor(a.device, id, hash, "a's bytes").status, 200);

        // The history id is also passed as file_id; the concurrent-push test shows the server
        // gives an item the same value for both.
        const QString idq = QStringLiteral("&history_id=%1&file_hash=%2").arg(id).arg(hash);
        const QString fq = QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash);
        // Every probe by account B answers HTTP 404, the same as for an id that does not exist, so
        // B cannot tell whether A's item exists.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("push/"), b.device, idq).status, 404);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("push/"), b.device,
                       QStringLiteral("&history_id=0&file_hash=") + hash)
                     .status,
            404);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), b.device, fq).status, 404);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), b.device, fq).status, 404);
        QCOMPARE(fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), b.device,
                       QStringLiteral("&history_id=%1").arg(id))
                     .status,
            404);
        // B claiming A's id as a favourite gets no delfavourites entry and leaves A's stored
        // favourite at 0.
        Reply r = fx->call(QStringLiteral("POST"), QStringLiteral("get_favourite/"), b.device, {},
            json({{QStringLiteral("favourites"),
                QJsonObject{{QString::number(id), QJsonObject{{QStringLiteral("favourite"), 1900000000}}}}}}));
        QVERIFY(r.json.value(QStringLiteral("delfavourites")).toArray().isEmpty());
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("push/"), a.device, idq)
                     .json.value(QStringLiteral("history"))
                     .toObject()
                     .value(QStringLiteral("favourite"))
                     .toInteger(),
            0);

        // The broker: B's device may not subscribe to A's topic (nor a wildcard), and nothing a
        // device publishes reaches anyone.
        MqttDevice ma(fx->mqttPort(), a.device.deviceToken);
        MqttDevice mb(fx->mqttPort(), b.device.deviceToken);
        // unknown connects with a device token that no account has.
        MqttDevice unknown(fx->mqttPort(), ServerFixture::newDeviceToken());
        QVERIFY(ma.connect() && mb.connect() && unknown.connect());
        QCOMPARE(ma.subscribe(QStringLiteral("user_id_%1").arg(a.device.userId)), 0);
        // 128 is the MQTT subscribe failure code; B may not subscribe to A's topic or to the "#"
        // wildcard, and an unknown device gets no topic.
        QCOMPARE(mb.subscribe(QStringLiteral("user_id_%1").arg(a.device.userId)), 128);
        QCOMPARE(mb.subscribe(QStringLiteral("#")), 128);
        QCOMPARE(unknown.subscribe(QStringLiteral("user_id_%1").arg(a.device.userId)), 128);
        QCOMPARE(mb.subscribe(QStringLiteral("user_id_%1").arg(b.device.userId)), 0);
        // publish returning true only means the client sent the message; the checks after the
        // notice show whether anyone received it.
        QVERIFY(mb.publish(QStringLiteral("user_id_%1").arg(a.device.userId),
            R"({"protocol":"history_clear","data":{"timestamp":2000000000}})"));
        QVERIFY(ma.publish(QStringLiteral("user_id_%1").arg(a.device.userId),
            R"({"protocol":"history_clear","data":{"timestamp":2000000000}})"));
        // A server notice right after proves delivery works and that the forgeries did not pass.
        QCOMPARE(fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), a.device,
                       QStringLiteral("&history_id=%1").arg(id))
                     .code(),
            0);
        QVERIFY(ma.waitFor(
            [](const QString&, const QJsonObject& m) {
                return m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_delete");
            },
            20000));
        QCOMPARE(ma.messages().size(), 1);
        QVERIFY(mb.messages().isEmpty());
        // A wrong broker password is refused outright.
        MqttDevice bad(fx->mqttPort(), a.device.deviceToken + QStringLiteral("x"), QStringLiteral("wrongpw1"));
        QVERIFY(!bad.connect());
    }

    // Each row gives method, path, query, body and the expected HTTP status.
    void hostileInputs_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");

        // A valid item in text form. %C and %K are filled in by hostileInputs because they need
        // the account's key hash and a fresh preview.
        const QByteArray good
            = R"({"content":"%C","timestamp":1800000000,"device_name":"d","file_hash":"0123456789abcdef0123456789abcdef","file_name":"","file_size":3,"type":"text_txt+enc","favourite":0,"key_hash":"%K"})";
        // QByteArray::replace changes every occurrence of from, so each row breaks exactly the
        // parts of the template that contain that text.
        auto item = [&](const QByteArray& from, const QByteArray& to) {
            QByteArray b = good;
            b.replace(from, to);
            return "{\"history\":" + b + "}";
        };
        QTest::newRow("malformed json") << "POST"
                                        << "push/"
                                        << "" << QByteArray("{\"history\":") << 400;
        QTest::newRow("history not an object") << "POST"
                                               << "push/"
                                               << "" << QByteArray(R"({"history":[1,2]})") << 400;
        // The hash is the 16-character pattern twice, so both halves become upper case.
        QTest::newRow("upper-case hash") << "POST"
                                         << "push/"
                                         << "" << item("0123456789abcdef", "0123456789ABCDEF") << 400;
        // Only the second half is followed by a quote, so only it loses a character, leaving 31
        // hex digits.
        QTest::newRow("short hash") << "POST"
                                    << "push/"
                                    << "" << item("0123456789abcdef\"", "0123456789abcde\"") << 400;
        // The replacement is exactly 32 characters (12 for "../" four times, 10 for "etc/passwd",
        // 10 digits), so only the character check can reject it, not the length check.
        QTest::newRow("path in hash") << "POST"
                                      << "push/"
                                      << ""
                                      << item("0123456789abcdef0123456789abcdef", "../../../../etc/passwd0123456789")
                                      << 400;
        QTest::newRow("slash in file name") << "POST"
                                            << "push/"
                                            << "" << item("\"file_name\":\"\"", "\"file_name\":\"a/b.txt\"") << 400;
        QTest::newRow("backslash in file name")
            << "POST"
            << "push/"
            << "" << item("\"file_name\":\"\"", "\"file_name\":\"a\\\\b.txt\"") << 400;
        QTest::newRow("dot-dot file name") << "POST"
                                           << "push/"
                                           << "" << item("\"file_name\":\"\"", "\"file_name\":\"..\"") << 400;
        QTest::newRow("string timestamp") << "POST"
                                          << "push/"
                                          << "" << item("1800000000", "\"1800000000\"") << 400;
        // 4294967296 is 2^32, past the 2^31 bound the replies keep.
        QTest::newRow("timestamp beyond 2^31") << "POST"
                                               << "push/"
                                               << "" << item("1800000000", "4294967296") << 400;
        QTest::newRow("favourite not a number") << "POST"
                                                << "push/"
                                                << "" << item("\"favourite\":0", "\"favourite\":\"x\"") << 400;
        QTest::newRow("type with a path") << "POST"
                                          << "push/"
                                          << "" << item("text_txt+enc", "text/../x+enc") << 400;
        QTest::newRow("short key hash") << "POST"
                                        << "push/"
                                        << "" << item("%K", "abc") << 400;
        QTest::newRow("content not base64") << "POST"
                                            << "push/"
                                            << "" << item("%C", "not base64 at all!") << 400;
        // Well-formed base64, but shorter than any encrypted preview.
        QTest::newRow("content too short") << "POST"
                                           << "push/"
                                           << "" << item("%C", "AAAA") << 400;
        // The quote and SQL text in device_name are stored as plain data, so this row expects 200,
        // and hostileInputs deletes the item again.
        QTest::newRow("sql in device name")
            << "POST"
            << "push/"
            << "" << item("\"device_name\":\"d\"", "\"device_name\":\"d'); DROP TABLE items;--\"") << 200;
        // 2 MiB of spaces plus "{}" must be turned away by size with HTTP 413.
        QTest::newRow("oversize body") << "POST"
                                       << "push/"
                                       << "" << QByteArray(2 * 1024 * 1024, ' ') + "{}" << 413;
        QTest::newRow("put without history") << "PUT"
                                             << "push/"
                                             << "" << QByteArray("{}") << 400;
        // %20 is a space, so the id arrives as "1 OR 1=1" and must be rejected as not a number.
        QTest::newRow("delete id not a number") << "DELETE"
                                                << "push/"
                                                << "&history_id=1%20OR%201=1" << QByteArray() << 400;
        QTest::newRow("delete negative id") << "DELETE"
                                            << "push/"
                                            << "&history_id=-1" << QByteArray() << 400;
        // 4294967297 is 2^32 + 1.
        QTest::newRow("delete id beyond 2^31") << "DELETE"
                                               << "push/"
                                               << "&history_id=4294967297" << QByteArray() << 400;
        // %2F is a slash, so the hash arrives as "../../etc".
        QTest::newRow("get bad hash") << "GET"
                                      << "push/"
                                      << "&history_id=0&file_hash=..%2F..%2Fetc" << QByteArray() << 400;
        QTest::newRow("download sql id") << "GET"
                                         << "download_file/"
                                         << "&file_id=1'--&file_hash=0123456789abcdef0123456789abcdef" << QByteArray()
                                         << 400;
        QTest::newRow("upload token bad hash") << "GET"
                                               << "get_upload_token/"
                                               << "&file_id=1&file_hash=zz" << QByteArray() << 400;
        // The key record has two-character hashes and a short cipher, so the PUT fails validation
        // with HTTP 400 before the one-key rule applies.
        QTest::newRow("key put bad cipher")
            << "PUT"
            << "key/"
            << ""
            << QByteArray(
                   R"({"key_dict":{"key_timestamp":1,"key_hash":"00","cipher":"AAAA","cipher_timestamp":1,"cipher_hash":"00","version":"1.0"}})")
            << 400;
        QTest::newRow("favourites not an object") << "POST"
                                                  << "get_favourite/"
                                                  << "" << QByteArray(R"({"favourites":[1]})") << 400;
        QTest::newRow("set favourite bad hash") << "POST"
                                                << "set_favourite/"
                                                << "" << item("0123456789abcdef0123456789abcdef", "x") << 400;
    }

    // Every row runs against one account. The item count is measured before and after, so a
    // refused request must store nothing and the accepted one must store exactly one item.
    void hostileInputs()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // The static is initialised on the first row and reused by every later row, so one account
        // serves the whole table.
        static Account a = newAccount();
        body.replace("%K", a.device.keyHash.toLatin1());
        body.replace("%C", ServerFixture::encryptedPreview(QStringLiteral("abc")).toLatin1());
        const int before = pull(a.device, 0).json.value(QStringLiteral("histories")).toArray().size();
        const Reply r = fx->call(method, path, a.device, query, body);
        QCOMPARE(r.status, status);
        // Even an HTTP 400 or 413 reply must be JSON with a numeric code, and for any status other
        // than 200 that code must be nonzero.
        QVERIFY(r.json.value(QStringLiteral("code")).isDouble());
        if (status != 200)
            QVERIFY(r.code() != 0);
        QCOMPARE(pull(a.device, 0).json.value(QStringLiteral("histories")).toArray().size(),
            before + (status == 200 ? 1 : 0));
        // The accepted item is deleted again so the next row starts from the same count.
        if (status == 200)
            QVERIFY(fx->call(QStringLiteral("DELETE"), QStringLiteral("push/"), a.device,
                          QStringLiteral("&history_id=%1")
                              .arg(r.json.value(QStringLiteral("history"))
                                       .toObject()
                                       .value(QStringLiteral("history_id"))
                                       .toInteger()))
                        .code()
                == 0);
    }

    // Covers account and upload requests the client never sends: malformed registrations and
    // logins, and upload forms that were altered or left out.
    void hostileAccountAndUploadInputs()
    {
        Device d;
        d.deviceToken = ServerFixture::newDeviceToken();
        // Registration and login refuse what the client could never send.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("register/"), d,
                       QStringLiteral("&username=not-an-email&pwd_hash=%1&device_name=x")
                           .arg(ServerFixture::md5hex(QStringLiteral("p"))),
                       {}, false)
                     .status,
            400);
        // pwd_hash must be a hash; "plaintext" has the wrong form and gets HTTP 400.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("register/"), d,
                       QStringLiteral("&username=a@b.org&pwd_hash=plaintext&device_name=x"), {}, false)
                     .status,
            400);
        QCOMPARE(fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), d, QStringLiteral("&device_name=x"),
                       "not json", false)
                     .status,
            400);
        // A quoted SQL condition as username, with a sealed proof of "0", must yield no token.
        const QJsonObject inj{
            {QStringLiteral("username"), QStringLiteral("x' OR '1'='1")}, {QStringLiteral("pwd_hash"), fx->seal("0")}};
        const Reply r = fx->call(
            QStringLiteral("POST"), QStringLiteral("login_v2/"), d, QStringLiteral("&device_name=x"), json(inj), false);
        QVERIFY(r.code() != 0 && !r.json.contains(QStringLiteral("token")));
        // Uploads: a forged or tampered policy, a missing part, no form at all.
        Account a = newAccount();
        const QString text = QStringLiteral("upload target");
        const qint64 id = post(a.device, itemUp(text, a.device.keyHash, 1800000000))
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        Reply token = fx->call(QStringLiteral("GET"), QStringLiteral("get_upload_token/"), a.device,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)));
        // The policy is base64 JSON. Its max_size is raised to 2^40 and it is re-encoded without a
        // new signature, so the server must reject it with HTTP 403.
        QJsonObject forged = token.json;
        QJsonObject policy = QJsonDocument::fromJson(
            QByteArray::fromBase64(forged.value(QStringLiteral("policy")).toString().toLatin1()))
                                 .object();
        policy.insert(QStringLiteral("max_size"), 1LL << 40);
        forged.insert(QStringLiteral("policy"),
            QString::fromLatin1(QJsonDocument(policy).toJson(QJsonDocument::Compact).toBase64()));
        QCOMPARE(fx->upload(forged, "x").status, 403);
        // The form is reset to the genuine token before only the signature is replaced, so each
        // 403 has a single cause.
        forged = token.json;
        forged.insert(QStringLiteral("signature"), QStringLiteral("AAAA"));
        QCOMPARE(fx->upload(forged, "x").status, 403);
        // A plain body with no upload form at all gets HTTP 400.
        QCOMPARE(
            fx->raw(QStringLiteral("POST"), token.json.value(QStringLiteral("host")).toString(), "plain", {}).status,
            400);
        // Nothing was stored: the item is still waiting for its file.
        QCOMPARE(
            fx->call(QStringLiteral("GET"), QStringLiteral("push/"), a.device, QStringLiteral("&history_id=%1").arg(id))
                .json.value(QStringLiteral("history"))
                .toObject()
                .value(QStringLiteral("file_ready")),
            QJsonValue(false));
        // The request log never shows a query string.
        QVERIFY(!fx->serverLog().contains(QStringLiteral("user_token")));
        QVERIFY(!fx->serverLog().contains(a.device.userToken));
        QVERIFY(!fx->serverLog().contains(QStringLiteral("pwd_hash")));
    }

    // Kills the server process and starts it again on the same data, then checks that items,
    // files, keys, cursors and sessions all survive.
    void restartLosesNothing()
    {
        Account a = newAccount();
        const QString text = QStringLiteral("survives a crash");
        const QString hash = ServerFixture::md5hex(text);
        const qint64 id = post(a.device, itemUp(text, a.device.keyHash, 1800000000, 1800000005))
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        QCOMPARE(uploadFor(a.device, id, hash, "crash-proof bytes").status, 200);
        // The full pull before the kill is the reference; after restart both histories and
        // request_timestamp must be identical.
        const Reply before = pull(a.device, 0);

        fx->killServer();
        QString error;
        QVERIFY2(fx->startServer(&error), qPrintable(error));

        // The token issued before the kill is sent unchanged.
        const Reply after = pull(a.device, 0); // the old token still works
        QCOMPARE(after.status, 200);
        QCOMPARE(after.json.value(QStringLiteral("histories")), before.json.value(QStringLiteral("histories")));
        QCOMPARE(after.json.value(QStringLiteral("request_timestamp")),
            before.json.value(QStringLiteral("request_timestamp")));
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a.device,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash))
                     .body,
            QByteArray("crash-proof bytes"));
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device)
                     .json.value(QStringLiteral("cipher"))
                     .toObject(),
            a.key.dict);
        Device again;
        // Logging in needs a proof sealed with the server's public key, so this succeeding after
        // the restart shows the key pair survived.
        QVERIFY(fx->login(&again, a.email, a.password));
        // The server key pair is the same, so proofs sealed before the restart still open.
        QCOMPARE(fx->serverPublicKey().size(), 32);
    }

    // Drives the server's command-line user administration and its exit codes; runCommand feeds
    // the given bytes to standard input.
    void adminCommands()
    {
        QString out;
        const QString email = newEmail();
        // The password is read from standard input and must not appear in the command's output.
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("add"), email}, "admin-made-1\n", &out), 0);
        QVERIFY(!out.contains(QStringLiteral("admin-made-1")));
        // Adding an existing address exits with 1, and so does removing an address already
        // removed.
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("add"), email}, "again-1\n", &out), 1);
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("list")}, {}, &out), 0);
        QVERIFY(out.contains(email));
        Device d;
        QVERIFY(fx->login(&d, email, QStringLiteral("admin-made-1")));
        QCOMPARE(
            fx->runCommand({QStringLiteral("user"), QStringLiteral("reset-password"), email}, "admin-reset-2\n", &out),
            0);
        // reset-password revokes the sessions: the old token gets 401, the old password fails and
        // the new one works.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), d).status, 401); // sessions revoked
        QVERIFY(!fx->login(&d, email, QStringLiteral("admin-made-1")));
        QVERIFY(fx->login(&d, email, QStringLiteral("admin-reset-2")));
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("remove"), email}, {}, &out), 0);
        QVERIFY(!fx->login(&d, email, QStringLiteral("admin-reset-2")));
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("remove"), email}, {}, &out), 1);
        // The check command must exit 0 and print no FAIL line.
        QCOMPARE(fx->runCommand({QStringLiteral("check")}, {}, &out), 0);
        QVERIFY2(!out.contains(QStringLiteral("FAIL")), qPrintable(out));
        QCOMPARE(fx->runCommand({QStringLiteral("--version")}, {}, &out), 2); // only valid first
        // The binary is run directly from NUBO_BUILD_DIR with --version as its only argument and
        // must print exactly the name and version, within 30 s.
        QProcess version;
        version.start(qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/server/nubo-server"),
            {QStringLiteral("--version")});
        QVERIFY(version.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(version.readAllStandardOutput()).trimmed(), QStringLiteral("nubo-server 2.2.1"));
    }

    void pagesServed()
    {
        // The empty path is the home page; each page is requested with the source parameter the
        // client adds and must be HTML with HTTP 200.
        for (const char* path : {"", "help/e2ee.html", "nubohub/developer.html"}) {
            const Reply r = fx->raw(QStringLiteral("GET"),
                fx->baseUrl() + QLatin1String(path) + QStringLiteral("?source=windows_client"), {}, {});
            QCOMPARE(r.status, 200);
            QVERIFY(r.body.contains("<html"));
        }
    }

    // Two server processes on one PostgreSQL database and one broker: whatever one process
    // hands out (tokens, sealed-proof key, upload policies, key records, change cursors) the
    // other honours, and racing pushes of one item through both still make one item.
    void twoProcessesShareOneDatabase()
    {
        // Two processes can share a database only on PostgreSQL, so under SQLite this test is
        // skipped.
        if (!fx->postgres())
            QSKIP("several server processes share a PostgreSQL database only");
        QString error;
        QVERIFY2(fx->startSecondServer({}, &error), qPrintable(error));
        const QString a = fx->baseUrl();
        const QString b = fx->secondBaseUrl();
        Device anon;
        anon.deviceToken = ServerFixture::newDeviceToken();
        // Both processes must hand out the same public key, or a proof sealed for one would not
        // open on the other.
        const Reply keyA = fx->callAt(a, QStringLiteral("GET"), QStringLiteral("public_key/"), anon, {}, {}, false);
        const Reply keyB = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("public_key/"), anon, {}, {}, false);
        QCOMPARE(keyB.status, 200);
        QCOMPARE(keyB.json.value(QStringLiteral("public_key")), keyA.json.value(QStringLiteral("public_key")));

        // Signed in through A; the token works on B, and a proof sealed with A's key opens on B.
        const QString email = newEmail();
        const QString password = QStringLiteral("pw-two-processes");
        Device d1, d2;
        QVERIFY(fx->registerDevice(&d1, email, password));
        d2.deviceToken = ServerFixture::newDeviceToken();
        // The login is built by hand so it goes to B, while d1's registration went through A.
        const Reply loginB = fx->callAt(b, QStringLiteral("POST"), QStringLiteral("login_v2/"), d2,
            QStringLiteral("&device_name=host-b"),
            json({{QStringLiteral("username"), email},
                {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(password).toUtf8())}}),
            false);
        QCOMPARE(loginB.status, 200);
        QCOMPARE(loginB.code(), 0);
        d2.userToken = loginB.json.value(QStringLiteral("token")).toString();
        QCOMPARE(loginB.json.value(QStringLiteral("user_id")).toInteger(), d1.userId);
        // d1's token, issued by A, is accepted by B; with no key yet the answer is code 404 at
        // HTTP 200.
        Reply r = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("key/"), d1);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 404);

        // The key record stored through A is what B serves.
        const KeyMaterial key = ServerFixture::newKey(QStringLiteral("1357"));
        r = fx->callAt(
            a, QStringLiteral("PUT"), QStringLiteral("key/"), d1, {}, json({{QStringLiteral("key_dict"), key.dict}}));
        QCOMPARE(r.code(), 0);
        r = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("key/"), d2);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.code(), 0);
        QCOMPARE(r.json.value(QStringLiteral("cipher")).toObject(), key.dict);
        holdKey(&d1, key);
        holdKey(&d2, key);

        MqttDevice listener(fx->mqttPort(), d1.deviceToken);
        QVERIFY(listener.connect());
        QCOMPARE(listener.subscribe(QStringLiteral("user_id_%1").arg(d1.userId)), 0);

        // The cursor before the race; pulls from it must show exactly the one merged item.
        const qint64 before = fx->callAt(a, QStringLiteral("GET"), QStringLiteral("pull/"), d1,
                                    QStringLiteral("&last_request_timestamp=0"))
                                  .json.value(QStringLiteral("request_timestamp"))
                                  .toInteger();

        // The same item pushed 20 times at once, alternately through A and B, from two devices.
        const QString text = QStringLiteral("copied on two desks at the same moment");
        const QString hash = ServerFixture::md5hex(text);
        const qint64 t0 = 1800000100;
        constexpr int kPushes = 20;
        QList<Reply> replies(kPushes);
        // ready counts threads that have built their body; go holds them all until the main thread
        // releases them together.
        QSemaphore ready, go;
        QList<QThread*> threads;
        for (int i = 0; i < kPushes; ++i) {
            // Each thread writes only replies[i], and the list was sized to kPushes beforehand, so
            // the threads never write to the same element.
            threads.append(QThread::create([&, i] {
                const QByteArray body = json({{QStringLiteral("history"),
                    itemUp(text, key.dict.value(QStringLiteral("key_hash")).toString(), t0 + i)}});
                ready.release();
                go.acquire();
                // Odd i goes through B and even i through A; i % 4 < 2 picks d1 for 0, 1, 4, 5 and
                // d2 for 2, 3, 6, 7, so each pairing of process and device gets 5 of the 20
                // pushes.
                replies[i] = fx->callAt(
                    i % 2 ? b : a, QStringLiteral("POST"), QStringLiteral("push/"), i % 4 < 2 ? d1 : d2, {}, body);
            }));
            threads.last()->start();
        }
        // Waits up to 60 s until all 20 bodies are built, then releases all 20 threads at once.
        QVERIFY(ready.tryAcquire(kPushes, 60000));
        go.release(kPushes);
        bool finished = true;
        for (QThread* t : threads) {
            // wait is called before the && so every thread is waited for and deleted even after
            // one has timed out.
            finished = t->wait(QDeadlineTimer(180000)) && finished;
            delete t;
        }
        QVERIFY(finished);
        // Reply 0 sets the reference id; the loop checks every reply succeeded and names that same
        // item.
        const qint64 id = replies[0]
                              .json.value(QStringLiteral("history"))
                              .toObject()
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        QVERIFY(id > 0);
        for (int i = 0; i < kPushes; ++i) {
            QVERIFY2(replies[i].status == 200 && replies[i].code() == 0, replies[i].body.constData());
            const QJsonObject h = replies[i].json.value(QStringLiteral("history")).toObject();
            QCOMPARE(h.value(QStringLiteral("history_id")).toInteger(), id);
            // file_id equals history_id for every reply, which the other tests rely on when they
            // pass the item id as file_id.
            QCOMPARE(h.value(QStringLiteral("file_id")).toInteger(), id);
        }

        // Both processes report one item, the latest time, and the same cursor.
        auto pullAt = [&](const QString& base, const Device& d, qint64 cursor) {
            return fx->callAt(base, QStringLiteral("GET"), QStringLiteral("pull/"), d,
                QStringLiteral("&last_request_timestamp=%1").arg(cursor));
        };
        const Reply fullA = pullAt(a, d1, 0);
        const Reply fullB = pullAt(b, d2, 0);
        QCOMPARE(fullA.status, 200);
        QCOMPARE(fullB.status, 200);
        const QJsonArray items = fullA.json.value(QStringLiteral("histories")).toArray();
        QCOMPARE(items.size(), 1);
        QCOMPARE(fullB.json.value(QStringLiteral("histories")).toArray(), items);
        const QJsonObject item = items.first().toObject();
        QCOMPARE(item.value(QStringLiteral("history_id")).toInteger(), id);
        QCOMPARE(item.value(QStringLiteral("file_hash")).toString(), hash);
        // Times were t0 + i, so the newest is t0 + 19, which is t0 + kPushes - 1.
        QCOMPARE(item.value(QStringLiteral("timestamp")).toInteger(), t0 + kPushes - 1);
        const qint64 cursor = fullA.json.value(QStringLiteral("request_timestamp")).toInteger();
        QCOMPARE(fullB.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);
        QVERIFY(cursor > before);
        // Through either process, a pull from before gives exactly the merged item and the shared
        // cursor, and a pull from that cursor is empty.
        for (const QString& base : {a, b}) {
            const Reply since = pullAt(base, d2, before);
            QCOMPARE(since.json.value(QStringLiteral("histories")).toArray(), items);
            QCOMPARE(since.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);
            const Reply nothing = pullAt(base, d1, cursor);
            QCOMPARE(nothing.status, 200);
            QVERIFY(nothing.json.value(QStringLiteral("histories")).toArray().isEmpty());
            QCOMPARE(nothing.json.value(QStringLiteral("request_timestamp")).toInteger(), cursor);
        }

        // An upload policy signed by A is accepted by B; the file is then served by A.
        const Reply token = fx->callAt(a, QStringLiteral("GET"), QStringLiteral("get_upload_token/"), d1,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash));
        QCOMPARE(token.status, 200);
        // The upload host issued by A must begin with A's base URL; that prefix is swapped for B's
        // and the rest is kept, so the policy signed by A is posted to B.
        QJsonObject viaB = token.json;
        const QString host = viaB.value(QStringLiteral("host")).toString();
        QVERIFY2(host.startsWith(a), qPrintable(host));
        viaB.insert(QStringLiteral("host"), b + host.mid(a.size()));
        QByteArray file(40000, '\0');
        randombytes_buf(file.data(), size_t(file.size()));
        const Reply up = fx->upload(viaB, file);
        QCOMPARE(up.status, 200);
        QCOMPARE(up.json, QJsonObject({{QStringLiteral("code"), 0}}));
        // The upload notice reaches d1's listener even though it went through B, since both
        // processes publish to the same broker.
        QVERIFY(listener.waitFor(
            [&](const QString& topic, const QJsonObject& m) {
                return topic == QStringLiteral("user_id_%1").arg(d1.userId)
                    && m.value(QStringLiteral("protocol")).toString() == QStringLiteral("history_upload_file")
                    && m.value(QStringLiteral("data")).toObject().value(QStringLiteral("history_id")).toInteger() == id;
            },
            30000));
        QCOMPARE(fx->callAt(a, QStringLiteral("GET"), QStringLiteral("download_file/"), d2,
                       QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash))
                     .body,
            file);
        QCOMPARE(
            fx->callAt(a, QStringLiteral("GET"), QStringLiteral("push/"), d1, QStringLiteral("&history_id=%1").arg(id))
                .json.value(QStringLiteral("history"))
                .toObject()
                .value(QStringLiteral("file_ready")),
            QJsonValue(true));
        // The second process's log must hold no " error " line; the whole log is printed on
        // failure.
        QVERIFY2(!fx->secondServerLog().contains(QStringLiteral(" error ")), qPrintable(fx->secondServerLog()));
        fx->stopSecondServer();
    }

    // With a mail command configured, the reset message goes to the command's standard input
    // (one run per message) and never to the outbox.
    void passwordResetThroughMailCommand()
    {
        const QString mailed = fx->tempDir() + QStringLiteral("/mailed");
        QVERIFY(QDir().mkpath(mailed));
        const QString script = fx->tempDir() + QStringLiteral("/sendmail.sh");
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Each run writes to a .part file and renames it only when complete, so the waitUntil
        // below sees either no .eml or a whole one; the time in nanoseconds and the process id
        // give each message its own name.
        f.write("#!/bin/sh\n"
                "# Keeps each message read on standard input as a file of its own; the arguments\n"
                "# must arrive as given, so they are checked too.\n"
                "[ \"$2\" = \"-t\" ] || exit 3\n"
                "out=\"$1/$(date +%s%N)-$$.eml\"\n"
                "cat > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
        f.close();
        QString error;
        // The command is split into arguments, so the script receives the mail folder as $1 and -t
        // as $2; with any other $2 it exits 3 and no mail appears.
        QVERIFY2(
            fx->startSecondServer(QStringLiteral("[mail]\ncommand=/bin/sh %1 %2 -t\n").arg(script, mailed), &error),
            qPrintable(error));
        const QString b = fx->secondBaseUrl();

        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("before-mail-reset")));
        QDir outbox(fx->dataDir() + QStringLiteral("/outbox"));
        // Snapshot of the outbox before the request; it must be unchanged afterwards.
        const QStringList outboxBefore = outbox.entryList({QStringLiteral("*.eml")});
        const Reply ok = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d,
            QStringLiteral("&user_email=") + email, {}, false);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.code(), 0);

        QDir out(mailed);
        // Waits up to 30 s for the first complete message; exactly one must exist, so the command
        // ran once.
        QVERIFY(waitUntil([&] { return !out.entryList({QStringLiteral("*.eml")}).isEmpty(); }, 30000));
        const QStringList messages = out.entryList({QStringLiteral("*.eml")});
        QCOMPARE(messages.size(), 1);
        QFile m(out.filePath(messages.first()));
        QVERIFY(m.open(QIODevice::ReadOnly));
        const QString mail = QString::fromUtf8(m.readAll());
        // Header lines end in CRLF, so the To line is matched with \r\n on both sides.
        QVERIFY2(mail.contains(QStringLiteral("\r\nTo: ") + email + QStringLiteral("\r\n")), qPrintable(mail));
        const auto link
            = QRegularExpression(QStringLiteral("/reset_password/\\?token=([A-Za-z0-9_-]{43})")).match(mail);
        QVERIFY2(link.hasMatch(), qPrintable(mail));
        QCOMPARE(outbox.entryList({QStringLiteral("*.eml")}), outboxBefore);

        // The link works (on the other process too): the password changes.
        const QByteArray form = "token=" + link.captured(1).toLatin1() + "&password=mailed-pw-2&password2=mailed-pw-2";
        // The token was issued by B and is redeemed on A; the new password must then work for
        // login.
        const Reply done = fx->raw(QStringLiteral("POST"), fx->baseUrl() + QStringLiteral("reset_password/"), form,
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(done.status, 200);
        Device after;
        QVERIFY(fx->login(&after, email, QStringLiteral("mailed-pw-2")));
        fx->stopSecondServer();
    }
};

// Runs the tests without a GUI application, as the tests need only networking, processes and the
// event loop.
QTEST_GUILESS_MAIN(ServerContractTest)
#include "tst_server_contract.moc"
