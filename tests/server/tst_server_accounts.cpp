// nubo-server contract, accounts: registration, sign-in and its limits, token expiry, password reset (outbox and mail
// command) and the administration commands. The real server process over HTTPS on loopback, the real mosquitto with our
// ACL plug-in, replies checked field by field as the client reads them. NUBO_TEST_DB selects SQLite or PostgreSQL.
#include "tests/server/contractbase.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>
#include <QtTest>
#include <sodium.h>
#include <utility>
#include <vector>

using namespace servertest;

// One fixture serves every slot: accounts differ through the counter, but server settings and
// per-address sign-in counts carry over from slot to slot.
class ServerAccountsTest : public QObject, ContractBase {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        // The default extra configuration sets login_limit_account=5, which loginRateLimit relies
        // on.
        QVERIFY2(startFixture(&error), qPrintable(error));
    }
    void cleanupTestCase() { fx.reset(); }

    // init/ answers without a user token and reports token_expire 0 at both levels; its 32-byte
    // public key must equal the one from public_key/.
    void accountEndpoints()
    {
        Device d;
        d.deviceToken = ServerFixture::newDeviceToken();
        const Reply init = fx->call(
            QStringLiteral("GET"), QStringLiteral("init/"), d, QStringLiteral("&device_name=desk"), {}, false);
        QCOMPARE(init.status, 200);
        QCOMPARE(init.code(), 0);
        QCOMPARE(
            QByteArray::fromBase64(init.json.value(QStringLiteral("public_key")).toString().toLatin1()).size(), 32);
        QVERIFY(init.json.value(QStringLiteral("e2ee")).toString().endsWith(QStringLiteral("/help/e2ee.html")));
        const QJsonObject data = init.json.value(QStringLiteral("data")).toObject();
        QVERIFY(!data.value(QStringLiteral("homepage")).toString().isEmpty());
        QVERIFY(data.value(QStringLiteral("developer")).toString().endsWith(QStringLiteral("/nubohub/developer.html")));
        QCOMPARE(data.value(QStringLiteral("token_expire")).toInt(-1), 0);
        QCOMPARE(init.json.value(QStringLiteral("token_expire")).toInt(-1), 0);

        const Reply pk = fx->call(QStringLiteral("GET"), QStringLiteral("public_key/"), d, {}, {}, false);
        QCOMPARE(pk.status, 200);
        QCOMPARE(pk.code(), 0);
        QCOMPARE(pk.json.value(QStringLiteral("public_key")), init.json.value(QStringLiteral("public_key")));

        // Registration: "+" in the address survives (it is not a space in the query).
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("secret-1")));
        // 43 characters of this alphabet is exactly 32 bytes in unpadded URL-safe base64.
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(d.userToken).hasMatch());
        QVERIFY(d.userId > 0);
        Device again;
        again.deviceToken = ServerFixture::newDeviceToken();
        const Reply taken = fx->call(QStringLiteral("GET"), QStringLiteral("register/"), again,
            QStringLiteral("&username=%1&pwd_hash=%2&device_name=x")
                .arg(email, ServerFixture::md5hex(QStringLiteral("other"))),
            {}, false);
        QCOMPARE(taken.status, 200);
        // A taken address still answers HTTP 200; the refusal is carried only by code 1001.
        QCOMPARE(taken.code(), 1001);

        // Login with the sealed proof: the same account, a different token.
        Device second;
        // A second device signing in gets a new token for the same user id. The wrong password and
        // the unknown address both fail through login's false, whatever the code.
        QVERIFY(fx->login(&second, email, QStringLiteral("secret-1")));
        QCOMPARE(second.userId, d.userId);
        QVERIFY(second.userToken != d.userToken);
        QVERIFY(!fx->login(&second, email, QStringLiteral("wrong")));
        QVERIFY(!fx->login(&second, QStringLiteral("nobody@example.org"), QStringLiteral("secret-1")));

        // A login without the proof is refused, whatever the password.
        const Reply noProof = fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), second,
            QStringLiteral("&device_name=x"), json({{QStringLiteral("username"), email}}), false);
        QCOMPARE(noProof.status, 200);
        QVERIFY(noProof.code() != 0);
        QVERIFY(!noProof.json.contains(QStringLiteral("token")));

        const Reply version = fx->call(QStringLiteral("GET"), QStringLiteral("check_version/"), d, {}, {}, false);
        QCOMPARE(version.status, 200);
        // The version reported matches the version=2.2.1 that callAt puts in every query.
        QCOMPARE(version.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("version")).toString(),
            QStringLiteral("2.2.1"));
        QVERIFY(version.json.value(QStringLiteral("data")).toObject().contains(QStringLiteral("download_url")));
    }

    void passwordReset()
    {
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("before-reset")));
        const Reply unknown = fx->call(QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d,
            QStringLiteral("&user_email=nobody%1@example.org").arg(accountCounter), {}, false);
        QCOMPARE(unknown.status, 200);
        // An unknown address gets code 1002.
        QCOMPARE(unknown.code(), 1002);
        const Reply ok = fx->call(
            QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d, QStringLiteral("&user_email=") + email, {}, false);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.code(), 0);

        // The mail lands in the owner-only outbox with a one-time link.
        QDir outbox(fx->dataDir() + QStringLiteral("/outbox"));
        QString mail;
        // Earlier tests can leave mail in the outbox, so every .eml file is checked for group and
        // other read bits, and the text addressed to this account is the one kept.
        for (const QString& f : outbox.entryList({QStringLiteral("*.eml")})) {
            QFile file(outbox.filePath(f));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(int(file.permissions() & (QFile::ReadOther | QFile::ReadGroup)), 0);
            const QString text = QString::fromUtf8(file.readAll());
            if (text.contains(QStringLiteral("To: ") + email))
                mail = text;
        }
        const auto m = QRegularExpression(QStringLiteral("token=([A-Za-z0-9_-]{43})")).match(mail);
        QVERIFY2(m.hasMatch(), qPrintable(mail));
        const Reply page = fx->raw(
            QStringLiteral("GET"), fx->baseUrl() + QStringLiteral("reset_password/?token=") + m.captured(1), {}, {});
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("<form"));
        // Form encoding turns "new+pass%2B1" into "new pass+1": "+" is a space and %2B is a plus
        // sign.
        const QByteArray form = "token=" + m.captured(1).toLatin1() + "&password=new+pass%2B1&password2=new+pass%2B1";
        const Reply done = fx->raw(QStringLiteral("POST"), fx->baseUrl() + QStringLiteral("reset_password/"), form,
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(done.status, 200);
        // The old token is revoked, the new password ("new pass+1") works, the link is spent.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), d).status, 401);
        Device after;
        QVERIFY(fx->login(&after, email, QStringLiteral("new pass+1")));
        QVERIFY(!fx->login(&after, email, QStringLiteral("before-reset")));
        const Reply spent = fx->raw(QStringLiteral("POST"), fx->baseUrl() + QStringLiteral("reset_password/"), form,
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        // Replaying the same form gets 400.
        QCOMPARE(spent.status, 400);
    }

    void loginRateLimit()
    {
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("right-one")));
        // The first five failures reach login_limit_account=5 for this account; each call also
        // comes from the same loopback address.
        for (int i = 0; i < 5; ++i)
            QVERIFY(!fx->login(&d, email, QStringLiteral("wrong")));
        // Guessing from this address is stopped for the window, even with the right password.
        QVERIFY(!fx->login(&d, email, QStringLiteral("right-one")));
        // The sixth attempt carries the right password, yet the raw call shows the refusal is HTTP
        // 429 rather than a wrong-password code.
        const QJsonObject body{{QStringLiteral("username"), email},
            {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(QStringLiteral("right-one")).toUtf8())}};
        QCOMPARE(fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), d, QStringLiteral("&device_name=x"),
                       json(body), false)
                     .status,
            429);
    }

    // Behind a trusted proxy the client's address comes from X-Real-IP: someone guessing from
    // one address slows only that address down; the owner elsewhere still signs in.
    void loginLimitIsPerAddress()
    {
        QString error;
        // Its trusted_proxy line is appended after the fixture's configuration; the server shares
        // the database, so the account made on the main server is known here too.
        QVERIFY2(
            fx->startSecondServer(QStringLiteral("[server]\ntrusted_proxy=127.0.0.1\n"), &error), qPrintable(error));
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("owner-pw")));
        // Sent with raw, not callAt: the query holds only the device token and device name, and
        // X-Real-IP supplies the address.
        auto loginFrom = [&](const QByteArray& address, const QString& password) {
            const QJsonObject body{{QStringLiteral("username"), email},
                {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(password).toUtf8())}};
            return fx->raw(QStringLiteral("POST"),
                fx->secondBaseUrl() + QStringLiteral("login_v2/?device_token=%1&device_name=x").arg(d.deviceToken),
                json(body), {{"Content-Type", "application/json"}, {"X-Real-IP", address}});
        };
        // Each wrong guess answers code 1004; after five, the right password from the same address
        // gets 429, while a second address gets HTTP 200 and code 0.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(loginFrom("203.0.113.7", QStringLiteral("guess-%1").arg(i)).code(), 1004);
        QCOMPARE(loginFrom("203.0.113.7", QStringLiteral("owner-pw")).status, 429);
        const Reply owner = loginFrom("198.51.100.20", QStringLiteral("owner-pw"));
        QCOMPARE(owner.status, 200);
        QCOMPARE(owner.code(), 0);
        // An unknown e-mail answers exactly as a wrong password does.
        const QJsonObject unknown{
            {QStringLiteral("username"), QStringLiteral("nobody-%1@example.org").arg(accountCounter)},
            {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(QStringLiteral("x")).toUtf8())}};
        const Reply u = fx->raw(QStringLiteral("POST"),
            fx->secondBaseUrl() + QStringLiteral("login_v2/?device_token=%1&device_name=x").arg(d.deviceToken),
            json(unknown), {{"Content-Type", "application/json"}, {"X-Real-IP", "198.51.100.21"}});
        QCOMPARE(u.status, 200);
        // The whole body is compared, so any field beyond code 1004 would set an unknown address
        // apart from a wrong password. It comes from a fresh address so no earlier count applies.
        QCOMPARE(u.json, QJsonObject({{QStringLiteral("code"), 1004}}));
        // Without the trusted proxy the header is ignored: the peer's own address counts.
        fx->stopSecondServer();
    }

    void tokenExpiry()
    {
        Account a = newAccount();
        QCOMPARE(pull(a.device, 0).status, 200);
        // Forces this account's tokens to expire at 1000; pull/, push/ and key/ then all answer
        // 401.
        QVERIFY(fx->sql(QStringLiteral("UPDATE tokens SET expires_at = 1000 WHERE account_id = ?"), {a.device.userId}));
        QCOMPARE(pull(a.device, 0).status, 401);
        QCOMPARE(
            fx->call(QStringLiteral("POST"), QStringLiteral("push/"), a.device, {},
                  json({{QStringLiteral("history"), itemUp(QStringLiteral("late"), a.device.keyHash, 1800000000)}}))
                .status,
            401);
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), a.device).status, 401);
        // init/ reports the expiry of a token this server issued, not of a token it never saw.
        Reply r = fx->call(QStringLiteral("GET"), QStringLiteral("init/"), a.device, QStringLiteral("&device_name=x"));
        // For its own expired token init/ gives token_expire 1 at both levels; for a token it
        // never issued it gives 0.
        QCOMPARE(r.json.value(QStringLiteral("token_expire")).toInt(), 1);
        QCOMPARE(r.json.value(QStringLiteral("data")).toObject().value(QStringLiteral("token_expire")).toInt(), 1);
        Device stranger = a.device;
        stranger.userToken = QStringLiteral("never-issued-token");
        r = fx->call(QStringLiteral("GET"), QStringLiteral("init/"), stranger, QStringLiteral("&device_name=x"));
        QCOMPARE(r.json.value(QStringLiteral("token_expire")).toInt(), 0);
        // Signing in again works and the broker follows the new session only.
        QVERIFY(fx->login(&a.device, a.email, a.password));
        QCOMPARE(pull(a.device, 0).status, 200);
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
        // The script refuses with exit 3 unless its second argument is "-t", so a wrong argument
        // split leaves no file. Each message is written to a .part file, named by nanosecond time
        // and process id, then renamed; the *.eml filter therefore never sees a half-written
        // message.
        f.write("#!/bin/sh\n"
                "# Keeps each message read on standard input as a file of its own; the arguments\n"
                "# must arrive as given, so they are checked too.\n"
                "[ \"$2\" = \"-t\" ] || exit 3\n"
                "out=\"$1/$(date +%s%N)-$$.eml\"\n"
                "cat > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
        f.close();
        QString error;
        // Only the second server has the mail command; the reset is requested there.
        QVERIFY2(
            fx->startSecondServer(QStringLiteral("[mail]\ncommand=/bin/sh %1 %2 -t\n").arg(script, mailed), &error),
            qPrintable(error));
        const QString b = fx->secondBaseUrl();

        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("before-mail-reset")));
        QDir outbox(fx->dataDir() + QStringLiteral("/outbox"));
        const QStringList outboxBefore = outbox.entryList({QStringLiteral("*.eml")});
        const Reply ok = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d,
            QStringLiteral("&user_email=") + email, {}, false);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.code(), 0);

        QDir out(mailed);
        QVERIFY(waitUntil([&] { return !out.entryList({QStringLiteral("*.eml")}).isEmpty(); }, 30000));
        const QStringList messages = out.entryList({QStringLiteral("*.eml")});
        // Exactly one run for one message.
        QCOMPARE(messages.size(), 1);
        QFile m(out.filePath(messages.first()));
        QVERIFY(m.open(QIODevice::ReadOnly));
        const QString mail = QString::fromUtf8(m.readAll());
        // Header lines end in CRLF.
        QVERIFY2(mail.contains(QStringLiteral("\r\nTo: ") + email + QStringLiteral("\r\n")), qPrintable(mail));
        const auto link
            = QRegularExpression(QStringLiteral("/reset_password/\\?token=([A-Za-z0-9_-]{43})")).match(mail);
        QVERIFY2(link.hasMatch(), qPrintable(mail));
        // The shared outbox holds the same files as before the request.
        QCOMPARE(outbox.entryList({QStringLiteral("*.eml")}), outboxBefore);

        // The link works (on the other process too): the password changes.
        const QByteArray form = "token=" + link.captured(1).toLatin1() + "&password=mailed-pw-2&password2=mailed-pw-2";
        // The link is spent on the main server, which shares the database with the second one.
        const Reply done = fx->raw(QStringLiteral("POST"), fx->baseUrl() + QStringLiteral("reset_password/"), form,
            {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(done.status, 200);
        Device after;
        QVERIFY(fx->login(&after, email, QStringLiteral("mailed-pw-2")));
        fx->stopSecondServer();
    }

    void adminCommands()
    {
        QString out;
        const QString email = newEmail();
        // user add reads the password from standard input; the output must not echo it, and a
        // second add of the same address exits 1.
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("add"), email}, "admin-made-1\n", &out), 0);
        QVERIFY(!out.contains(QStringLiteral("admin-made-1")));
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("add"), email}, "again-1\n", &out), 1);
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("list")}, {}, &out), 0);
        QVERIFY(out.contains(email));
        Device d;
        QVERIFY(fx->login(&d, email, QStringLiteral("admin-made-1")));
        QCOMPARE(
            fx->runCommand({QStringLiteral("user"), QStringLiteral("reset-password"), email}, "admin-reset-2\n", &out),
            0);
        // reset-password also ends existing sessions, so the old token gets 401.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), d).status, 401); // sessions revoked
        QVERIFY(!fx->login(&d, email, QStringLiteral("admin-made-1")));
        QVERIFY(fx->login(&d, email, QStringLiteral("admin-reset-2")));
        // After remove, sign-in fails and a second remove exits 1.
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("remove"), email}, {}, &out), 0);
        QVERIFY(!fx->login(&d, email, QStringLiteral("admin-reset-2")));
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("remove"), email}, {}, &out), 1);
        QCOMPARE(fx->runCommand({QStringLiteral("check")}, {}, &out), 0);
        QVERIFY2(!out.contains(QStringLiteral("FAIL")), qPrintable(out));
        // runCommand always puts --config first, so this checks that --version is still answered
        // after it.
        QCOMPARE(fx->runCommand({QStringLiteral("--version")}, {}, &out), 0); // after --config too
        QVERIFY2(out.startsWith(QStringLiteral("nubo-server ")), qPrintable(out));
        // An unknown command exits 2, not 1.
        QCOMPARE(fx->runCommand({QStringLiteral("no-such-command")}, {}, &out), 2);
    }

    // `check` tells our broker from another one on the same port (say the distribution's own
    // mosquitto): only ours keeps the accounts apart.
    void checkFindsAForeignBroker()
    {
        // A plain mosquitto on a fresh port, without the ACL plug-in.
        const int port = testsupport::freePort();
        QProcess foreign;
        foreign.start(QStringLiteral("mosquitto"), {QStringLiteral("-p"), QString::number(port)});
        QVERIFY(testsupport::waitFor([&] { return testsupport::portOpen(port); }, 20000));
        QFile in(fx->tempDir() + QStringLiteral("/server.ini"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QString ini = QString::fromUtf8(in.readAll());
        // The pattern matches the exact [broker] lines writeConfig emits and rewrites only the
        // port.
        ini.replace(QRegularExpression(QStringLiteral("\\[broker\\]\\nhost=127.0.0.1\\nport=\\d+")),
            QStringLiteral("[broker]\nhost=127.0.0.1\nport=%1").arg(port));
        const QString path = fx->tempDir() + QStringLiteral("/foreign-broker.ini");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(ini.toUtf8());
        out.close();
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/server/nubo-server"),
            {QStringLiteral("--config"), path, QStringLiteral("check")});
        QVERIFY(check.waitForFinished(60000));
        const QString text = QString::fromUtf8(check.readAll());
        // check must exit 1 and name the missing plug-in.
        QCOMPARE(check.exitCode(), 1);
        QVERIFY2(text.contains(QStringLiteral("does not run the nubo_mqtt_acl plug-in")), qPrintable(text));
        foreign.terminate();
        QVERIFY(foreign.waitForFinished(10000));
    }

    // One account per e-mail whatever its case, enforced by the database (several processes).
    void emailUniqueInTheDatabase()
    {
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("unique-pw")));
        // A direct INSERT of the upper-case address must fail in the database; the warning sql
        // logs here is expected.
        QVERIFY(!fx->sql(QStringLiteral("INSERT INTO accounts (email, pwd_hash, created_at) VALUES (?, 'x', 0)"),
            {email.toUpper()}));
        Device twin;
        twin.deviceToken = ServerFixture::newDeviceToken();
        // The same address in upper case is refused through register/ with code 1001.
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("register/"), twin,
                       QStringLiteral("&username=%1&pwd_hash=%2&device_name=x")
                           .arg(email.toUpper(), ServerFixture::md5hex(QStringLiteral("p"))),
                       {}, false)
                     .code(),
            1001);
    }

    // `scripts/server.sh broker-config` as the README gives it: the data folder's settings by
    // default, a clear message (not a shell error) when the password is not there yet.
    void serverScriptBrokerConfig()
    {
        const QString data = fx->tempDir() + QStringLiteral("/script-data");
        QVERIFY(QDir().mkpath(data + QStringLiteral("/broker")));
        // A separate data folder is given through NUBO_SERVER_DATA, so the fixture's own broker
        // files stay untouched.
        auto run = [&](QString* output) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("NUBO_SERVER_DATA"), data);
            env.insert(QStringLiteral("NUBO_BUILD"), qEnvironmentVariable("NUBO_BUILD_DIR"));
            p.setProcessEnvironment(env);
            p.start(QStringLiteral("bash"),
                {qEnvironmentVariable("NUBO_SOURCE_DIR") + QStringLiteral("/scripts/server.sh"),
                    QStringLiteral("broker-config")});
            p.waitForFinished(60000);
            *output = QString::fromUtf8(p.readAll());
            return p.exitCode();
        };
        QString out;
        // Before server.password exists the script exits 1 and names the file; the absence of
        // "unbound" shows it is not bash's unset-variable error.
        QCOMPARE(run(&out), 1);
        QVERIFY2(out.contains(QStringLiteral("server.password")) && !out.contains(QStringLiteral("unbound")),
            qPrintable(out));
        QFile pw(data + QStringLiteral("/broker/server.password"));
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.write("broker-secret\n");
        pw.close();
        QCOMPARE(run(&out), 0);
        // Once the password is there, the configuration names the plug-in and this folder's
        // nubo.db.
        const QString conf = testsupport::readFile(data + QStringLiteral("/broker/mosquitto.conf"));
        QVERIFY2(conf.contains(QStringLiteral("nubo_mqtt_acl.so")), qPrintable(conf));
        QVERIFY2(
            conf.contains(QStringLiteral("plugin_opt_sqlite ") + data + QStringLiteral("/nubo.db")), qPrintable(conf));
    }

    // The local CA made by scripts/server.sh: its key is not in the served folder, and even
    // with the key it cannot vouch for a name other than this machine's loopback.
    void localCaSignsOnlyLoopbackNames()
    {
        const QString tls = fx->dataDir() + QStringLiteral("/tls");
        const QString caKey = fx->dataDir() + QStringLiteral("/tls-ca/ca.key");
        // The CA key lives in tls-ca, outside the tls folder.
        QVERIFY(!QFile::exists(tls + QStringLiteral("/ca.key")));
        QVERIFY(QFile::exists(caKey));
        const QString dir = fx->tempDir() + QStringLiteral("/rogue");
        QVERIFY(QDir().mkpath(dir));
        auto openssl = [](const QStringList& args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(QStringLiteral("openssl"), args);
            p.waitForFinished(30000);
            return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAll()));
        };
        // A P-256 key and a request for a name that is not loopback, signed with the real CA key;
        // verify must still reject the result while accepting the server's own certificate.
        QCOMPARE(
            openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                        QStringLiteral("-keyout"), dir + QStringLiteral("/k.pem"), QStringLiteral("-out"),
                        dir + QStringLiteral("/r.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=bank.example")})
                .first,
            0);
        QFile ext(dir + QStringLiteral("/ext"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=DNS:bank.example\n");
        ext.close();
        // -CAserial keeps the serial file in the scratch folder.
        QCOMPARE(openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                             dir + QStringLiteral("/r.csr"), QStringLiteral("-CA"), tls + QStringLiteral("/ca.crt"),
                             QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"),
                             QStringLiteral("-CAserial"), dir + QStringLiteral("/srl"), QStringLiteral("-out"),
                             dir + QStringLiteral("/c.pem"), QStringLiteral("-extfile"), dir + QStringLiteral("/ext")})
                     .first,
            0);
        const auto rogue = openssl({QStringLiteral("verify"), QStringLiteral("-CAfile"),
            tls + QStringLiteral("/ca.crt"), dir + QStringLiteral("/c.pem")});
        QVERIFY2(rogue.first != 0, qPrintable(rogue.second));
        const auto own = openssl({QStringLiteral("verify"), QStringLiteral("-CAfile"), tls + QStringLiteral("/ca.crt"),
            tls + QStringLiteral("/server.crt")});
        QVERIFY2(own.first == 0, qPrintable(own.second));
    }

    // The standard options answer and exit 0 without a configuration.
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << QStringList{QStringLiteral("--version")} << QStringLiteral("nubo-server 2.2.1");
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << QStringLiteral("--config");
        // The configuration path does not exist, yet the call must still exit 0 and print the
        // help.
        QTest::newRow("help after config")
            << QStringList{QStringLiteral("--config"), QStringLiteral("/nonexistent.ini"), QStringLiteral("--help")}
            << QStringLiteral("user add");
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QProcess p;
        p.start(qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/server/nubo-server"), args);
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        // Only standard output is searched.
        QVERIFY2(QString::fromUtf8(p.readAllStandardOutput()).contains(expected), qPrintable(expected));
    }

    // registration=closed leaves account creation to the administrator; account_quota refuses
    // uploads past the account's share with a code of its own.
    void registrationClosedAndQuota()
    {
        QString error;
        // Closed registration answers HTTP 403 with code -24.
        QVERIFY2(
            fx->startSecondServer(QStringLiteral("[security]\nregistration=closed\naccount_quota=100000\n"), &error),
            qPrintable(error));
        const QString b = fx->secondBaseUrl();
        Device d;
        d.deviceToken = ServerFixture::newDeviceToken();
        const Reply r = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("register/"), d,
            QStringLiteral("&username=%1&pwd_hash=%2&device_name=x")
                .arg(newEmail(), ServerFixture::md5hex(QStringLiteral("p"))),
            {}, false);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.code(), -24);

        // The account is made and its items pushed through the main server; the upload tokens come
        // from the second, whose quota applies because the upload goes to the token's host.
        Account a = newAccount();
        QList<int> statuses;
        for (int i = 0; i < 2; ++i) {
            const QString text = QStringLiteral("quota item %1").arg(i);
            const qint64 id = post(a.device, itemUp(text, a.device.keyHash, 1800000000 + i))
                                  .value(QStringLiteral("history_id"))
                                  .toInteger();
            const Reply token = fx->callAt(b, QStringLiteral("GET"), QStringLiteral("get_upload_token/"), a.device,
                QStringLiteral("&file_id=%1&file_hash=%2").arg(id).arg(ServerFixture::md5hex(text)));
            QCOMPARE(token.status, 200);
            // Each upload is 60000 bytes: the first fits within the 100000 quota, while the second
            // would bring the total to 120000 and gets HTTP 413 with code -23.
            const Reply up = fx->upload(token.json, QByteArray(60000, 'q'));
            statuses << up.status;
            if (i == 1)
                QCOMPARE(up.code(), -23);
        }
        QCOMPARE(statuses, QList<int>({200, 413}));
        fx->stopSecondServer();
    }
};

// A core application without a GUI; the network calls and waitUntil still need its event loop.
QTEST_GUILESS_MAIN(ServerAccountsTest)
#include "tst_server_accounts.moc"
