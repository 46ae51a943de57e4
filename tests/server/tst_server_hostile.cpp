// nubo-server contract, hostile callers: account isolation on every id-taking endpoint, malformed and oversized input,
// and the page set. The real server process over HTTPS on loopback, the real mosquitto with our ACL plug-in, replies
// checked field by field as the client reads them. NUBO_TEST_DB selects SQLite or PostgreSQL.
#include "tests/server/brokerlogin.h"
#include "tests/server/contractbase.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>
#include <sodium.h>
#include <vector>

using namespace servertest;

// Runs hostile callers against the live server and broker. ContractBase is inherited privately,
// and QObject lets QtTest find the private slots. The fixture fx and helpers such as newAccount,
// post, pull and json are used unqualified, so they come from ContractBase or the servertest
// namespace.
class ServerHostileTest : public QObject, ContractBase {
    Q_OBJECT

private slots:
    // QtTest skips every remaining slot when initTestCase fails. Every test here needs the running
    // server and broker, so a failed start stops the whole run at this point.
    void initTestCase()
    {
        QString error;
        // startFixture reports its reason through error, and QVERIFY2 prints that reason as the
        // failure message.
        QVERIFY2(startFixture(&error), qPrintable(error));
    }
    // Resetting fx releases the fixture after the last slot has run.
    void cleanupTestCase() { fx.reset(); }

    // Account B knows A's item id and hash, and still every id-taking endpoint must treat the item
    // as absent. Each refusal is the same 404 that an unknown id gets, and the broker may carry
    // nothing across accounts.
    void accountIsolation()
    {
        Account a = newAccount();
        Account b = newAccount();
        const QString text = QStringLiteral("a's secret item");
        const QString hash = ServerFixture::md5hex(text);
        const qint64 id = post(a.device, itemUp(text, a.device.keyHash, 1800000000))
                              .value(QStringLiteral("history_id"))
                              .toInteger();
        // The file is uploaded so that download_file below has real bytes to refuse. A 404 there
        // then comes from the owner check and not from a missing file.
        QCOMPARE(uploadFor(a.device, id, hash, "a's bytes").status, 200);

        // The same numeric id is sent as history_id to push/ and as file_id to the file endpoints,
        // so one id covers both query shapes.
        const QString idq = QStringLiteral("&history_id=%1&file_hash=%2").arg(id).arg(hash);
        const QString fq = QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(hash);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("push/"), b.device, idq).status, 404);
        // history_id=0 with A's real hash checks that a lookup by hash alone still does not cross
        // accounts.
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
        // Three broker clients are used: A with its own token, B with its own token, and a token
        // that never signed in through the server.
        MqttDevice mb(fx->mqttPort(), b.device.deviceToken);
        MqttDevice unknown(fx->mqttPort(), ServerFixture::newDeviceToken());
        QVERIFY(ma.connect() && mb.connect() && unknown.connect());
        // The subscribe result is the SUBACK return code: 0 is granted and 128 is the MQTT failure
        // code.
        QCOMPARE(ma.subscribe(QStringLiteral("user_id_%1").arg(a.device.userId)), 0);
        QCOMPARE(mb.subscribe(QStringLiteral("user_id_%1").arg(a.device.userId)), 128);
        QCOMPARE(mb.subscribe(QStringLiteral("#")), 128);
        QCOMPARE(unknown.subscribe(QStringLiteral("user_id_%1").arg(a.device.userId)), 128);
        // B may still subscribe to its own topic. This shows that the 128 answers above are per
        // account and not a blanket refusal.
        QCOMPARE(mb.subscribe(QStringLiteral("user_id_%1").arg(b.device.userId)), 0);
        // B forges a history_clear notice on A's topic, and A publishes one on its own topic. The
        // test expects neither to be delivered to anyone.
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
        // Exactly one message means the two forged history_clear payloads never arrived, because
        // either would have raised the count.
        QCOMPARE(ma.messages().size(), 1);
        // B is subscribed to its own topic, so an empty list shows that nothing leaked to it.
        QVERIFY(mb.messages().isEmpty());
        // A wrong broker password is refused outright.
        MqttDevice bad(fx->mqttPort(), a.device.deviceToken + QStringLiteral("x"), QStringLiteral("wrongpw1"));
        QVERIFY(!bad.connect());
    }

    void hostileInputs_data()
    {
        // Each row gives the method, endpoint, extra query, raw body and expected HTTP status.
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");

        // This is a valid item body. %C and %K are placeholders that hostileInputs fills with a
        // real encrypted preview and the account's key hash, so each row differs from a good
        // request in one field only.
        const QByteArray good
            = R"({"content":"%C","timestamp":1800000000,"device_name":"d","file_hash":"0123456789abcdef0123456789abcdef","file_name":"","file_size":3,"type":"text_txt+enc","favourite":0,"key_hash":"%K"})";
        // QByteArray::replace changes every match. For example, the upper-case row rewrites both
        // halves of the 32-character hash, because "0123456789abcdef" occurs twice.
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
        QTest::newRow("upper-case hash") << "POST"
                                         << "push/"
                                         << "" << item("0123456789abcdef", "0123456789ABCDEF") << 400;
        // Including the closing quote matches only the tail of the hash, so the value becomes 31
        // hex characters.
        QTest::newRow("short hash") << "POST"
                                    << "push/"
                                    << "" << item("0123456789abcdef\"", "0123456789abcde\"") << 400;
        // The replacement is also 32 characters, so length alone cannot reject it and only the
        // character set is tested.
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
        // 4294967296 is 2^32, outside any signed 32-bit timestamp.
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
        QTest::newRow("content too short") << "POST"
                                           << "push/"
                                           << "" << item("%C", "AAAA") << 400;
        // This is the only row expected to succeed. The quote and SQL text are stored as plain
        // device name data, and the history count still rising by one shows the table is intact.
        QTest::newRow("sql in device name")
            << "POST"
            << "push/"
            << "" << item("\"device_name\":\"d\"", "\"device_name\":\"d'); DROP TABLE items;--\"") << 200;
        // The body is 2 MiB of spaces plus "{}", which is 2,097,154 bytes of valid JSON. Only the
        // size can cause the 413.
        QTest::newRow("oversize body") << "POST"
                                       << "push/"
                                       << "" << QByteArray(2 * 1024 * 1024, ' ') + "{}" << 413;
        QTest::newRow("put without history") << "PUT"
                                             << "push/"
                                             << "" << QByteArray("{}") << 400;
        // The query decodes to "1 OR 1=1", so the id must be rejected as non-numeric rather than
        // passed through.
        QTest::newRow("delete id not a number") << "DELETE"
                                                << "push/"
                                                << "&history_id=1%20OR%201=1" << QByteArray() << 400;
        QTest::newRow("delete negative id") << "DELETE"
                                            << "push/"
                                            << "&history_id=-1" << QByteArray() << 400;
        // 4294967297 is 2^32 + 1, which would wrap to 1 if it were cut to 32 bits. A 400 shows the
        // id is range-checked and does not wrap.
        QTest::newRow("delete id beyond 2^31") << "DELETE"
                                               << "push/"
                                               << "&history_id=4294967297" << QByteArray() << 400;
        // %2F decodes to '/', so the hash carries a relative path.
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
        // The key body has the right shape but holds short, invalid values, and the server must
        // still answer 400.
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
        // The body is a whole item with its hash cut to "x". It is sent to set_favourite to show
        // that this endpoint checks the hash too.
        QTest::newRow("set favourite bad hash") << "POST"
                                                << "set_favourite/"
                                                << "" << item("0123456789abcdef0123456789abcdef", "x") << 400;
    }

    // Each row posts to one account and compares that account's history count before and after. A
    // rejected request must leave the count unchanged, and an accepted one must add exactly one
    // item.
    void hostileInputs()
    {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // The account is static, so it is created once for all rows. This keeps the row count from
        // multiplying accounts. Because rows share it, the count is read fresh before each
        // request.
        static Account a = newAccount();
        body.replace("%K", a.device.keyHash.toLatin1());
        // The placeholders are filled in here and not in the data function, because the key hash
        // exists only after the account is created.
        body.replace("%C", ServerFixture::encryptedPreview(QStringLiteral("abc")).toLatin1());
        const int before = pull(a.device, 0).json.value(QStringLiteral("histories")).toArray().size();
        const Reply r = fx->call(method, path, a.device, query, body);
        QCOMPARE(r.status, status);
        // Every reply, error or not, must carry a numeric code. QJsonValue stores all JSON numbers
        // as doubles.
        QVERIFY(r.json.value(QStringLiteral("code")).isDouble());
        if (status != 200)
            QVERIFY(r.code() != 0);
        QCOMPARE(pull(a.device, 0).json.value(QStringLiteral("histories")).toArray().size(),
            before + (status == 200 ? 1 : 0));
        // The item stored by the accepted row is deleted again, so the shared account does not
        // keep the row's data.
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

    // Registration and login must reject values the client never sends. A forged or tampered
    // upload policy must store nothing, a used policy may not overwrite its file, and secrets must
    // stay out of the request log.
    void hostileAccountAndUploadInputs()
    {
        // The device has only a token, because these calls come before any sign-in.
        Device d;
        d.deviceToken = ServerFixture::newDeviceToken();
        // Registration and login refuse what the client could never send.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("register/"), d,
                       QStringLiteral("&username=not-an-email&pwd_hash=%1&device_name=x")
                           .arg(ServerFixture::md5hex(QStringLiteral("p"))),
                       {}, false)
                     .status,
            400);
        // pwd_hash must look like a hash, and the literal "plaintext" is refused with 400.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("register/"), d,
                       QStringLiteral("&username=a@b.org&pwd_hash=plaintext&device_name=x"), {}, false)
                     .status,
            400);
        QCOMPARE(fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), d, QStringLiteral("&device_name=x"),
                       "not json", false)
                     .status,
            400);
        // The username is SQL-shaped text. The reply may use any non-zero code, but it must not
        // contain a token.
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
        QJsonObject forged = token.json;
        // The policy is base64-encoded JSON. Raising max_size to 1 << 40 (1,099,511,627,776) and
        // re-encoding it leaves the old signature in place, so the signature check must answer
        // 403.
        QJsonObject policy = QJsonDocument::fromJson(
            QByteArray::fromBase64(forged.value(QStringLiteral("policy")).toString().toLatin1()))
                                 .object();
        policy.insert(QStringLiteral("max_size"), 1LL << 40);
        forged.insert(QStringLiteral("policy"),
            QString::fromLatin1(QJsonDocument(policy).toJson(QJsonDocument::Compact).toBase64()));
        QCOMPARE(fx->upload(forged, "x").status, 403);
        // Starting from an unchanged copy, only the signature is replaced, so the 403 isolates the
        // signature check.
        forged = token.json;
        forged.insert(QStringLiteral("signature"), QStringLiteral("AAAA"));
        QCOMPARE(fx->upload(forged, "x").status, 403);
        // A POST with a plain body and no multipart form at all is rejected with 400 before any
        // policy check can apply.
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
        // A policy serves one finished upload: used again, it cannot replace the file.
        QCOMPARE(fx->upload(token.json, "first").status, 200);
        // The same valid policy is used a second time. It must fail with 409, and the test pins
        // the exact reply code.
        const Reply again = fx->upload(token.json, "replacement");
        QCOMPARE(again.status, 409);
        QCOMPARE(again.code(), -22);
        const Reply file = fx->call(QStringLiteral("GET"), QStringLiteral("download_file/"), a.device,
            QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)));
        // The download must still return the first upload's bytes, so the refused attempt changed
        // nothing.
        QCOMPARE(file.body, QByteArray("first"));
        // The request log never shows a query string.
        QVERIFY(!fx->serverLog().contains(QStringLiteral("user_token")));
        QVERIFY(!fx->serverLog().contains(a.device.userToken));
        QVERIFY(!fx->serverLog().contains(QStringLiteral("pwd_hash")));
    }

    // An e-mail with a line break (%0A) is not an address: no twin account, no header injection.
    void emailWithLineBreakRefused_data()
    {
        QTest::addColumn<QString>("email");
        // In these rows %40 is '@', %0A is LF and %0D is CR, all percent-encoded so they reach the
        // server as raw control characters.
        QTest::newRow("trailing newline") << QStringLiteral("victim%40x.org%0A");
        QTest::newRow("trailing CR LF") << QStringLiteral("victim%40x.org%0D%0A");
        QTest::newRow("header after newline") << QStringLiteral("victim%40x.org%0ABcc:%20a%40b.org");
    }
    // Each encoded address must be refused both by register/ and by forget_pwd/.
    void emailWithLineBreakRefused()
    {
        QFETCH(QString, email);
        Device d;
        d.deviceToken = ServerFixture::newDeviceToken();
        const Reply r = fx->call(QStringLiteral("GET"), QStringLiteral("register/"), d,
            QStringLiteral("&username=%1&pwd_hash=%2&device_name=x")
                .arg(email, ServerFixture::md5hex(QStringLiteral("p"))),
            {}, false);
        // A 400 here means no account exists for the address with the line break.
        QCOMPARE(r.status, 400);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d,
                       QStringLiteral("&user_email=") + email, {}, false)
                     .status,
            400);
    }

    // Control characters in a path cannot forge or split log lines.
    void logLinesCannotBeForged()
    {
        // The path smuggles an encoded newline followed by text that mimics a log line's timestamp
        // and level. The unknown route gets a 404, but the server still logs the path.
        const Reply r = fx->raw(QStringLiteral("GET"),
            fx->baseUrl() + QStringLiteral("init/%0A2030-01-01T00:00:00Z%20warning%20forged/"), {}, {});
        QCOMPARE(r.status, 404);
        // The log must show the newline escaped as \x0a. The wait lasts up to 10 s because the log
        // may be written after the reply arrives.
        QVERIFY(
            testsupport::waitFor([&] { return fx->serverLog().contains(QStringLiteral("\\x0a2030-01-01")); }, 10000));
        // No log line may begin with the forged timestamp, which would mean the newline split the
        // entry.
        for (const QString& line : fx->serverLog().split(QLatin1Char('\n')))
            QVERIFY2(!line.startsWith(QStringLiteral("2030-01-01")), qPrintable(line));
    }

    // A device proves its sign-in on the broker with the password issued with it: only that
    // account's topic, a wrong password is refused, and another account signing in with the
    // same device token does not take the first account's notices away or get them.
    void deviceBrokerCredentials()
    {
        // signIn logs in with the sealed MD5 of the password, passes the given device token,
        // writes user_id through uid and returns the broker password issued with that sign-in.
        auto signIn = [&](const QString& email, const QString& password, const QString& deviceToken, qint64* uid) {
            Device d;
            d.deviceToken = deviceToken;
            const QJsonObject body{{QStringLiteral("username"), email},
                {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(password).toUtf8())}};
            const Reply r = fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), d,
                QStringLiteral("&device_name=broker-test"), json(body), false);
            *uid = r.json.value(QStringLiteral("user_id")).toInteger();
            return r.json.value(QStringLiteral("mqtt_password")).toString();
        };
        Account a = newAccount();
        Account b = newAccount();
        const QString token = a.device.deviceToken;
        qint64 uidA = 0, uidB = 0;
        const QString pwA = signIn(a.email, a.password, token, &uidA);
        // The issued broker password must be at least 32 characters.
        QVERIFY(pwA.size() >= 32);
        auto topic = [](qint64 uid) { return QStringLiteral("user_id_%1").arg(uid); };
        {
            // BrokerLogin's connect returns 0 on success and non-zero on refusal. A wrong password
            // fails, and so does a first token argument that differs from the signed-in token.
            BrokerLogin wrong(fx->mqttPort(), token, token, QStringLiteral("not-the-password"));
            QVERIFY(wrong.connect() != 0);
            BrokerLogin other(fx->mqttPort(), ServerFixture::newDeviceToken(), token, pwA); // id is not the user
            QVERIFY(other.connect() != 0);
        }
        {
            BrokerLogin conn(fx->mqttPort(), token, token, pwA);
            QCOMPARE(conn.connect(), 0);
            QCOMPARE(conn.subscribe(topic(uidA)), 0);
            QCOMPARE(conn.subscribe(topic(b.device.userId)), 128);
            // clear_history as A must produce a history_clear notice that reaches this connection
            // on A's topic.
            QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("clear_history/"), a.device).code(), 0);
            QVERIFY(conn.waitForMessage("history_clear", 20000));
        }
        // Account B signs in presenting A's device token.
        const QString pwB = signIn(b.email, b.password, token, &uidB);
        QCOMPARE(uidB, b.device.userId);
        {
            // A's password must still connect and still grant only A's topic after B's sign-in.
            BrokerLogin conn(fx->mqttPort(), token, token, pwA);
            QCOMPARE(conn.connect(), 0);
            QCOMPARE(conn.subscribe(topic(uidA)), 0); // still A's, not moved by B's sign-in
            QCOMPARE(conn.subscribe(topic(uidB)), 128);
        }
        {
            // B's password on the same token reaches only B's topic, so each password carries its
            // own account.
            BrokerLogin conn(fx->mqttPort(), token, token, pwB);
            QCOMPARE(conn.connect(), 0);
            QCOMPARE(conn.subscribe(topic(uidB)), 0);
            QCOMPARE(conn.subscribe(topic(uidA)), 128);
        }
    }

    // Each page is requested outside the API paths with the source query a client adds. The root
    // and both help pages must come back with status 200 and HTML.
    void pagesServed()
    {
        for (const char* path : {"", "help/e2ee.html", "nubohub/developer.html"}) {
            const Reply r = fx->raw(QStringLiteral("GET"),
                fx->baseUrl() + QLatin1String(path) + QStringLiteral("?source=windows_client"), {}, {});
            QCOMPARE(r.status, 200);
            QVERIFY(r.body.contains("<html"));
        }
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, so the tests need no display but still have an
// event loop.
QTEST_GUILESS_MAIN(ServerHostileTest)
#include "tst_server_hostile.moc"
