// nubo-server contract, accounts: registration, sign-in and its limits, token expiry, password reset (outbox and mail
// command) and the administration commands. The real server process over HTTPS on loopback, the real mosquitto with our
// ACL plug-in, replies checked field by field as the client reads them. NUBO_TEST_DB selects SQLite or PostgreSQL.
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

class ServerAccountsTest : public QObject, ContractBase {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startFixture(&error), qPrintable(error));
    }
    void cleanupTestCase() { fx.reset(); }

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
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(d.userToken).hasMatch());
        QVERIFY(d.userId > 0);
        Device again;
        again.deviceToken = ServerFixture::newDeviceToken();
        const Reply taken = fx->call(QStringLiteral("GET"), QStringLiteral("register/"), again,
            QStringLiteral("&username=%1&pwd_hash=%2&device_name=x")
                .arg(email, ServerFixture::md5hex(QStringLiteral("other"))),
            {}, false);
        QCOMPARE(taken.status, 200);
        QCOMPARE(taken.code(), 1001);

        // Login with the sealed proof: the same account, a different token.
        Device second;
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
        QCOMPARE(unknown.code(), 1002);
        const Reply ok = fx->call(
            QStringLiteral("GET"), QStringLiteral("forget_pwd/"), d, QStringLiteral("&user_email=") + email, {}, false);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.code(), 0);

        // The mail lands in the owner-only outbox with a one-time link.
        QDir outbox(fx->dataDir() + QStringLiteral("/outbox"));
        QString mail;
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
        QCOMPARE(spent.status, 400);
    }

    void loginRateLimit()
    {
        Device d;
        const QString email = newEmail();
        QVERIFY(fx->registerDevice(&d, email, QStringLiteral("right-one")));
        for (int i = 0; i < 5; ++i)
            QVERIFY(!fx->login(&d, email, QStringLiteral("wrong")));
        // The account is locked for the window, even for the right password.
        QVERIFY(!fx->login(&d, email, QStringLiteral("right-one")));
        const QJsonObject body{{QStringLiteral("username"), email},
            {QStringLiteral("pwd_hash"), fx->seal(ServerFixture::md5hex(QStringLiteral("right-one")).toUtf8())}};
        QCOMPARE(fx->call(QStringLiteral("POST"), QStringLiteral("login_v2/"), d, QStringLiteral("&device_name=x"),
                       json(body), false)
                     .status,
            429);
    }

    void tokenExpiry()
    {
        Account a = newAccount();
        QCOMPARE(pull(a.device, 0).status, 200);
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
        f.write("#!/bin/sh\n"
                "# Keeps each message read on standard input as a file of its own; the arguments\n"
                "# must arrive as given, so they are checked too.\n"
                "[ \"$2\" = \"-t\" ] || exit 3\n"
                "out=\"$1/$(date +%s%N)-$$.eml\"\n"
                "cat > \"$out.part\" && mv \"$out.part\" \"$out\"\n");
        f.close();
        QString error;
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
        QCOMPARE(messages.size(), 1);
        QFile m(out.filePath(messages.first()));
        QVERIFY(m.open(QIODevice::ReadOnly));
        const QString mail = QString::fromUtf8(m.readAll());
        QVERIFY2(mail.contains(QStringLiteral("\r\nTo: ") + email + QStringLiteral("\r\n")), qPrintable(mail));
        const auto link
            = QRegularExpression(QStringLiteral("/reset_password/\\?token=([A-Za-z0-9_-]{43})")).match(mail);
        QVERIFY2(link.hasMatch(), qPrintable(mail));
        QCOMPARE(outbox.entryList({QStringLiteral("*.eml")}), outboxBefore);

        // The link works (on the other process too): the password changes.
        const QByteArray form = "token=" + link.captured(1).toLatin1() + "&password=mailed-pw-2&password2=mailed-pw-2";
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
        QCOMPARE(fx->call(QStringLiteral("GET"), QStringLiteral("key/"), d).status, 401); // sessions revoked
        QVERIFY(!fx->login(&d, email, QStringLiteral("admin-made-1")));
        QVERIFY(fx->login(&d, email, QStringLiteral("admin-reset-2")));
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("remove"), email}, {}, &out), 0);
        QVERIFY(!fx->login(&d, email, QStringLiteral("admin-reset-2")));
        QCOMPARE(fx->runCommand({QStringLiteral("user"), QStringLiteral("remove"), email}, {}, &out), 1);
        QCOMPARE(fx->runCommand({QStringLiteral("check")}, {}, &out), 0);
        QVERIFY2(!out.contains(QStringLiteral("FAIL")), qPrintable(out));
        QCOMPARE(fx->runCommand({QStringLiteral("--version")}, {}, &out), 2); // only valid first
        QProcess version;
        version.start(qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/server/nubo-server"),
            {QStringLiteral("--version")});
        QVERIFY(version.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(version.readAllStandardOutput()).trimmed(), QStringLiteral("nubo-server 2.2.1"));
    }
};

QTEST_GUILESS_MAIN(ServerAccountsTest)
#include "tst_server_accounts.moc"
