// The account and encryption commands of the real client against a real nubo-server: register,
// activate a key, change the PIN, sign out, sign in again and unlock the key with the PIN, each
// typed as a user types it (secrets on standard input) and each visible in `status`. No
// password or PIN reaches the command line, an answer or the client's log.
#include "config/cliputils.h"
#include "tests/support/serverfixture.h"
#include "tests/support/testhome.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

struct Run {
    int exit = -1;
    QByteArray out;
    QByteArray err;
};

QString deskProgram() { return testsupport::builtProgram(QStringLiteral("nubo-desk")); }

Run cli(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(deskProgram(), arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(90000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
        process.readAllStandardError()};
}

QJsonObject status() { return QJsonDocument::fromJson(cli({QStringLiteral("status")}).out).object(); }

bool flag(const char* key) { return status().value(QLatin1String(key)).toBool(); }

const QString kEmail = QStringLiteral("cli-user@example.org");
const QByteArray kPassword = "correct horse battery";
const QByteArray kWrongPassword = "wrong staple";

} // namespace

class TestCliAccount : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<servertest::ServerFixture> m_server;
    QProcess m_desk;
    QByteArrayList m_secrets{kPassword, kWrongPassword, "2468", "1357", "9999"};

    void expect(const QStringList& arguments, const QByteArray& input, int exit)
    {
        const Run r = cli(arguments, input);
        QVERIFY2(r.exit == exit,
            qPrintable(QStringLiteral("%1: exit %2, %3").arg(arguments.join(' ')).arg(r.exit).arg(r.err)));
        for (const QByteArray& secret : m_secrets)
            QVERIFY2(!r.out.contains(secret) && !r.err.contains(secret), secret.constData());
        if (exit != 0)
            QCOMPARE(r.err.count('\n'), 1); // one line says why
    }

private slots:
    void initTestCase()
    {
        testsupport::wipeHome();
        m_server = std::make_unique<servertest::ServerFixture>(QStringLiteral("sqlite"));
        QString error;
        QVERIFY2(m_server->start(&error), qPrintable(error));
        // The client of this home talks to the fixture's server and trusts its CA.
        clipUtils::setValue(QStringLiteral("service_url"), m_server->baseUrl());
        clipUtils::setValue(QStringLiteral("extra_ca_file"), m_server->dataDir() + QStringLiteral("/tls/ca.crt"));
        clipUtils::settings()->sync();

        m_desk.setProcessChannelMode(QProcess::ForwardedChannels);
        m_desk.start(deskProgram(), {});
        QVERIFY(m_desk.waitForStarted(10000));
        QVERIFY2(QTest::qWaitFor([] { return cli({QStringLiteral("status")}).exit == 0; }, 60000),
            "the client's command socket did not answer");
        QCOMPARE(flag("account_available"), true);
        QCOMPARE(flag("signed_in"), false);
    }

    void cleanupTestCase()
    {
        if (m_desk.state() != QProcess::NotRunning) {
            cli({QStringLiteral("quit")});
            if (!m_desk.waitForFinished(20000)) {
                m_desk.kill();
                m_desk.waitForFinished(5000);
            }
        }
        m_server.reset();
    }

    void registerSignsIn()
    {
        expect({QStringLiteral("register"), kEmail}, kPassword + '\n', 0);
        const QJsonObject s = status();
        QCOMPARE(s.value(QStringLiteral("signed_in")).toBool(), true);
        QCOMPARE(s.value(QStringLiteral("user")).toString(), kEmail);
        QCOMPARE(s.value(QStringLiteral("key_active")).toBool(), false);
        // The same address again is refused by the service.
        expect({QStringLiteral("register"), kEmail}, kPassword + '\n', 1);
    }

    void activateAndChangeThePin()
    {
        expect({QStringLiteral("encryption"), QStringLiteral("activate")}, "2468\n", 0);
        QCOMPARE(flag("key_active"), true);
        // A wrong current PIN changes nothing; the right one moves the key to the new PIN.
        expect({QStringLiteral("encryption"), QStringLiteral("change-pin")}, "9999\n1357\n", 1);
        expect({QStringLiteral("encryption"), QStringLiteral("change-pin")}, "2468\n", 1); // no new PIN
        expect({QStringLiteral("encryption"), QStringLiteral("change-pin")}, "2468\n1357\n", 0);
        QCOMPARE(flag("key_active"), true);
    }

    void signOutAndInAgain()
    {
        expect({QStringLiteral("logout")}, {}, 0);
        QCOMPARE(flag("signed_in"), false);
        QCOMPARE(flag("key_active"), false);
        expect({QStringLiteral("logout")}, {}, 1);
        expect({QStringLiteral("encryption"), QStringLiteral("activate")}, "1357\n", 1); // signed out

        expect({QStringLiteral("login"), kEmail}, kWrongPassword + '\n', 1);
        QCOMPARE(flag("signed_in"), false);
        expect({QStringLiteral("login"), kEmail}, kPassword + '\n', 0);
        QCOMPARE(flag("signed_in"), true);

        // The service holds the key: the old PIN does not open it, the changed one does.
        expect({QStringLiteral("encryption"), QStringLiteral("activate")}, "2468\n", 1);
        QCOMPARE(flag("key_active"), false);
        expect({QStringLiteral("encryption"), QStringLiteral("activate")}, "1357\n", 0);
        QCOMPARE(flag("key_active"), true);
    }

    void resetNeedsTheAccountPassword()
    {
        expect({QStringLiteral("encryption"), QStringLiteral("reset")}, kWrongPassword + "\n2468\n", 1);
        expect({QStringLiteral("encryption"), QStringLiteral("reset")}, kPassword + "\n2468\n", 0);
        QCOMPARE(flag("key_active"), true);
    }

    void noSecretInTheLog()
    {
        QFile log(testsupport::home() + QStringLiteral("/Documents/ZEvadarovu/log.txt"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(text.contains("started"));
        for (const QByteArray& secret : m_secrets)
            QVERIFY2(!text.contains(secret), secret.constData());
    }
};

QTEST_GUILESS_MAIN(TestCliAccount)
#include "tst_cliaccount.moc"
