// The account flows against the real nubo-server over HTTPS on loopback: registration, sign-in,
// wrong password, unknown account, the reset mail, sign-out, token expiry, the start-up values,
// the update check, odd e-mails and passwords, and that no secret reaches the log.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "net/accountclient.h"
#include "net/accountrequests.h"
#include "tests/net/netsupport.h"
#include "tests/support/testhome.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using net::Outcome;
using nettest::run;

namespace {

int g_serial = 0;
QString freshEmail(const QString& local = QStringLiteral("user"))
{
    return QStringLiteral("%1.%2@example.com").arg(local).arg(++g_serial);
}

// Puts the client back to signed out with no key. It resets the key manager and removes the stored
// token, id, e-mail, service key and e2ee page, so no test sees values left by the one before.
void clearAccount()
{
    Singleton<ZeroManager>::shared()->resetAll();
    for (const char* key : {"user_token", "user_id", "user_email", "server_public_key", "e2eePage"})
        clipUtils::remove(QLatin1String(key));
}

// Returns the text of every .eml file in dir, read as UTF-8. Files that cannot be opened are
// skipped, and a missing directory gives an empty list, so a count taken before the first mail can
// be zero.
QStringList outboxMails(const QString& dir)
{
    QStringList texts;
    for (const QFileInfo& f : QDir(dir).entryInfoList({QStringLiteral("*.eml")}, QDir::Files)) {
        QFile file(f.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly))
            texts << QString::fromUtf8(file.readAll());
    }
    return texts;
}

} // namespace

class TestAccountClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void registerSignsIn();
    void signInAndOut();
    void refusedSignIn_data();
    void refusedSignIn();
    void addressTaken();
    void passwordResetMail();
    void initStoresServiceValues();
    void checkVersion_data();
    void checkVersion();
    void tokenExpirySignsOut();
    void oddCredentialsRoundTrip_data();
    void oddCredentialsRoundTrip();
    void clearHistoryNeedsKey();
    void normalizeEmail_data();
    void normalizeEmail();
    void noSecretInLog();

private:
    // Owned here: created in initTestCase and deleted in cleanupTestCase.
    servertest::ServerFixture* m_server = nullptr;
    // One client serves every test. init resets the stored account state around it instead of
    // making a new client.
    net::AccountClient* m_client = nullptr;
    QStringList m_secrets;
};

void TestAccountClient::initTestCase()
{
    testsupport::wipeHome();
    nettest::keepLog();
    m_server = new servertest::ServerFixture(QStringLiteral("sqlite"));
    QString error;
    // If start fails, its error text becomes the failure message, and the whole case stops.
    QVERIFY2(m_server->start(&error), qPrintable(error));
    // A second process on the same database: short sign-in lifetime and a newer published client.
    QVERIFY2(
        m_server->startSecondServer(
            QStringLiteral("[server]\ntoken_lifetime=2\n[version]\nlatest=9.9.9\nupdate_info=new things\n"), &error),
        qPrintable(error));
    // The first server is the default. Some tests switch to the second one.
    nettest::useServer(*m_server, m_server->baseUrl());
    m_client = new net::AccountClient;
}

void TestAccountClient::init()
{
    clearAccount();
    // The server is reselected on every test because checkVersion and tokenExpirySignsOut point
    // the client at the second server and do not switch back.
    nettest::useServer(*m_server, m_server->baseUrl());
}

void TestAccountClient::cleanupTestCase()
{
    delete m_client;
    delete m_server;
}

void TestAccountClient::registerSignsIn()
{
    const QString email = freshEmail();
    const QString password = QStringLiteral("first password");
    // Both the plain password and its MD5 are recorded, so the log check catches either form.
    m_secrets << password << net::passwordMd5(password);
    QSignalSpy signedIn(m_client, &net::AccountClient::signedIn);
    const Outcome out = run([&](auto done) { m_client->registerAccount(email, password, done); });
    QVERIFY2(out.ok(), qPrintable(out.message));
    QCOMPARE(out.code, 0);
    QVERIFY(out.message.isEmpty());
    // Registering counts as signing in: the signedIn signal is emitted exactly once.
    QCOMPARE(signedIn.count(), 1);
    QVERIFY(clipUtils::isLogin());
    // The token exists only after sign-in, so it is recorded here rather than earlier.
    m_secrets << clipUtils::userToken();
    QCOMPARE(clipUtils::userEmail(), email);
    QVERIFY(clipUtils::userId().toLongLong() > 0);
    // Registering also stores the service public key, byte for byte the one the fixture serves.
    QCOMPARE(clipUtils::value(QStringLiteral("server_public_key")).toByteArray(), m_server->serverPublicKey());
}

void TestAccountClient::signInAndOut()
{
    const QString email = freshEmail();
    const QString password = QStringLiteral("pa55word");
    m_secrets << password << net::passwordMd5(password);
    QVERIFY(run([&](auto done) { m_client->registerAccount(email, password, done); }).ok());
    const QString id = clipUtils::userId();
    const QString firstToken = clipUtils::userToken();
    // Sign-out happens between the two requests so the sign-in below starts from a signed-out
    // state.
    m_client->signOut();
    QVERIFY(!clipUtils::isLogin());

    const Outcome out = run([&](auto done) { m_client->signIn(email, password, done); });
    QVERIFY2(out.ok(), qPrintable(out.message + out.detail));
    QVERIFY(clipUtils::isLogin());
    // Each sign-in yields a new token while the user id stays the same. Both tokens join the
    // secrets.
    QVERIFY(clipUtils::userToken() != firstToken);
    m_secrets << clipUtils::userToken() << firstToken;
    QCOMPARE(clipUtils::userId(), id);
    QCOMPARE(clipUtils::userEmail(), email);

    QSignalSpy signedOut(m_client, &net::AccountClient::signedOut);
    m_client->signOut();
    QCOMPARE(signedOut.count(), 1);
    QVERIFY(!clipUtils::isLogin());
    // Sign-out also leaves the key manager inactive.
    QVERIFY(!Singleton<ZeroManager>::shared()->isActive());
}

void TestAccountClient::refusedSignIn_data()
{
    QTest::addColumn<bool>("knownAccount");
    QTest::newRow("wrong password") << true;
    QTest::newRow("unknown account") << false;
}

// Both rows expect the same refusal kind, message and detail, so a wrong password and an unknown
// account look identical to the caller.
void TestAccountClient::refusedSignIn()
{
    QFETCH(bool, knownAccount);
    const QString email = freshEmail();
    if (knownAccount) {
        QVERIFY(run([&](auto done) { m_client->registerAccount(email, QStringLiteral("right one"), done); }).ok());
        // The test signs out so that the refused sign-in below is not masked by the session that
        // registering opened.
        m_client->signOut();
    }
    const Outcome out = run([&](auto done) { m_client->signIn(email, QStringLiteral("wrong one"), done); });
    QCOMPARE(out.kind, Outcome::Kind::Refused);
    QCOMPARE(out.message, QStringLiteral("登录失败"));
    QCOMPARE(out.detail, QStringLiteral("密码或用户名错误"));
    QVERIFY(!clipUtils::isLogin());
}

void TestAccountClient::addressTaken()
{
    const QString email = freshEmail();
    QVERIFY(run([&](auto done) { m_client->registerAccount(email, QStringLiteral("one"), done); }).ok());
    m_client->signOut();
    const Outcome out = run([&](auto done) { m_client->registerAccount(email, QStringLiteral("two"), done); });
    QCOMPARE(out.kind, Outcome::Kind::Refused);
    // A second registration of a taken address is refused with code 1001, and the client stays
    // signed out.
    QCOMPARE(out.code, 1001);
    QCOMPARE(out.message, QStringLiteral("邮箱已被注册,尝试找回密码"));
    QVERIFY(!clipUtils::isLogin());
}

void TestAccountClient::passwordResetMail()
{
    const QString email = freshEmail(QStringLiteral("reset+tag"));
    QVERIFY(run([&](auto done) { m_client->registerAccount(email, QStringLiteral("forgotten"), done); }).ok());
    m_client->signOut();
    const QString outbox = m_server->dataDir() + QStringLiteral("/outbox");
    // The count is taken before the request because the outbox keeps mails from earlier tests in
    // the same data directory. The check below expects exactly one more.
    const int before = outboxMails(outbox).size();

    Outcome out = run([&](auto done) { m_client->requestPasswordReset(email, done); });
    QVERIFY2(out.ok(), qPrintable(out.message));
    QCOMPARE(out.message, QStringLiteral("请求成功"));
    QCOMPARE(
        out.detail, QStringLiteral("请访问你的邮箱并且重置密码。\n注意：某些邮件服务器会把Nubo的邮件认作\"垃圾邮件\""));
    const QStringList mails = outboxMails(outbox);
    QCOMPARE(mails.size(), before + 1);
    bool addressed = false;
    // Every mail is searched because the order of the directory listing is not relied on.
    for (const QString& m : mails)
        addressed = addressed || m.contains(email); // the "+" arrived as "+", not as a blank
    QVERIFY(addressed);

    out = run([&](auto done) { m_client->requestPasswordReset(QStringLiteral("nobody@example.com"), done); });
    QCOMPARE(out.kind, Outcome::Kind::Refused);
    // A reset for an address with no account is refused with code 1002.
    QCOMPARE(out.code, 1002);
    QCOMPARE(out.message, QStringLiteral("无此邮箱"));
}

void TestAccountClient::initStoresServiceValues()
{
    // A stale key is stored first so the comparison below shows that fetchInit overwrites it.
    clipUtils::setValue(QStringLiteral("server_public_key"), QByteArray("stale"));
    std::optional<QVariantMap> reply;
    // A failed call stores a map with a "failed" entry, so the wait ends either way and the
    // failure is caught by the next check.
    m_client->fetchInit([&](bool ok, const QVariantMap& r) { reply = ok ? r : QVariantMap{{"failed", true}}; });
    QVERIFY(QTest::qWaitFor([&] { return reply.has_value(); }, 30000));
    QVERIFY(!reply->contains(QStringLiteral("failed")));
    QCOMPARE(clipUtils::value(QStringLiteral("server_public_key")).toByteArray(), m_server->serverPublicKey());
    QVERIFY(clipUtils::text(QStringLiteral("e2eePage")).endsWith(QStringLiteral("/help/e2ee.html")));
    const QVariantMap data = reply->value(QStringLiteral("data")).toMap();
    QVERIFY(data.value(QStringLiteral("homepage")).toString().startsWith(QStringLiteral("https://")));
    QVERIFY(data.contains(QStringLiteral("developer")));
    // token_expire is 0 here because init left the client signed out.
    QCOMPARE(reply->value(QStringLiteral("token_expire")).toInt(), 0);
}

void TestAccountClient::checkVersion_data()
{
    QTest::addColumn<bool>("second");
    QTest::addColumn<bool>("newer");
    QTest::newRow("same version") << false << false;
    // The second server publishes 9.9.9 (see initTestCase); the first one is expected to publish
    // the client's own version.
    QTest::newRow("newer version") << true << true;
}

void TestAccountClient::checkVersion()
{
    QFETCH(bool, second);
    QFETCH(bool, newer);
    nettest::useServer(*m_server, second ? m_server->secondBaseUrl() : m_server->baseUrl());
    std::optional<QVariantMap> reply;
    // A failed call leaves an empty map, and the non-empty version check below then fails.
    m_client->checkUpdate([&](bool ok, const QVariantMap& r) { reply = ok ? r : QVariantMap{}; });
    QVERIFY(QTest::qWaitFor([&] { return reply.has_value(); }, 30000));
    const QVariantMap data = reply->value(QStringLiteral("data")).toMap();
    const QString version = data.value(QStringLiteral("version")).toString();
    QVERIFY(!version.isEmpty());
    QVERIFY(data.value(QStringLiteral("download_url")).toString().startsWith(QStringLiteral("https://")));
    // newerVersion is expected to return version only when it is newer than the running app;
    // otherwise the result is empty.
    const QString newest = clipUtils::newerVersion(version, clipUtils::appVersion());
    QCOMPARE(!newest.isEmpty() && newest == version, newer);
    if (newer)
        QCOMPARE(data.value(QStringLiteral("update_info")).toString(), QStringLiteral("new things"));
}

void TestAccountClient::tokenExpirySignsOut()
{
    // Signed in through the server whose tokens live two seconds.
    nettest::useServer(*m_server, m_server->secondBaseUrl());
    QVERIFY(run([&](auto done) { m_client->registerAccount(freshEmail(), QStringLiteral("short"), done); }).ok());
    // The id is saved now because sign-out clears it, and the per-user key setting below is named
    // after it.
    const QString id = clipUtils::userId();
    ZeroManager* keys = Singleton<ZeroManager>::shared();
    // newKey returns a non-empty value on success. commitPending then makes the key active.
    QVERIFY(!keys->newKey(QStringLiteral("2468")).isEmpty());
    keys->commitPending();
    QVERIFY(keys->isActive());

    QSignalSpy signedOut(m_client, &net::AccountClient::signedOut);
    // Each pass of the outer wait calls fetchInit once and waits up to 20 s for its reply. The
    // polling stops when the service reports token_expire == 1.
    bool expired = false;
    // Ask at start-up as the client does, until the lifetime has run out.
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::optional<QVariantMap> reply;
            m_client->fetchInit([&](bool ok, const QVariantMap& r) { reply = ok ? r : QVariantMap{}; });
            if (!QTest::qWaitFor([&] { return reply.has_value(); }, 20000))
                return false;
            expired = reply->value(QStringLiteral("token_expire")).toInt() == 1;
            return expired;
        },
        20000));
    // The client reacts to the expired token by signing out once, deactivating the key and
    // removing the stored per-user key setting.
    QCOMPARE(signedOut.count(), 1);
    QVERIFY(!clipUtils::isLogin());
    QVERIFY(!keys->isActive());
    QVERIFY(!clipUtils::settings()->contains(QStringLiteral("user_%1_key").arg(id)));
}

void TestAccountClient::oddCredentialsRoundTrip_data()
{
    // Each row puts characters that have meaning in URLs or forms into the e-mail or the password.
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("password");
    QTest::newRow("plus address") << QStringLiteral("first+second") << QStringLiteral("plain");
    QTest::newRow("separators") << QStringLiteral("a_b-c") << QStringLiteral("a&b=c%d#e");
    QTest::newRow("blanks") << QStringLiteral("x.y") << QStringLiteral("  two  blanks ");
    QTest::newRow("cjk") << QStringLiteral("cjk+1") << QStringLiteral("密码 テスト");
    QTest::newRow("encoded-looking") << QStringLiteral("pct") << QStringLiteral("%2B%20+");
}

void TestAccountClient::oddCredentialsRoundTrip()
{
    QFETCH(QString, local);
    QFETCH(QString, password);
    const QString email = freshEmail(local);
    // The secrets are recorded before registering, so they are listed even if a later step fails.
    m_secrets << password << net::passwordMd5(password);
    QVERIFY(run([&](auto done) { m_client->registerAccount(email, password, done); }).ok());
    QCOMPARE(clipUtils::userEmail(), email);
    m_client->signOut();
    const Outcome out = run([&](auto done) { m_client->signIn(email, password, done); });
    QVERIFY2(out.ok(), qPrintable(out.message + QLatin1Char(' ') + out.detail));
    QCOMPARE(clipUtils::userEmail(), email);
    m_client->signOut();
    // A near miss is refused: the server compared exactly what was typed.
    const Outcome wrong = run([&](auto done) { m_client->signIn(email, password + QLatin1Char('x'), done); });
    QCOMPARE(wrong.kind, Outcome::Kind::Refused);
}

void TestAccountClient::clearHistoryNeedsKey()
{
    QVERIFY(run([&](auto done) { m_client->registerAccount(freshEmail(), QStringLiteral("clear"), done); }).ok());
    // Without a key: refused before sending, at once.
    bool called = false, okWithout = true;
    m_client->clearHistory([&](bool ok, qint64) {
        called = true;
        okWithout = ok;
    });
    // The callback has already run when clearHistory returns, so no waiting is needed.
    QVERIFY(called);
    QVERIFY(!okWithout);
}

void TestAccountClient::normalizeEmail_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("invalid");
    // The rows expect blanks to be removed anywhere, and an ending of one or six letters to be
    // flagged invalid with an empty result. Input that is only blanks gives an empty result
    // without the invalid flag.
    QTest::newRow("blanks") << QStringLiteral(" a b@ex ample.com ") << QStringLiteral("ab@example.com") << false;
    QTest::newRow("plus") << QStringLiteral("a+b@example.com") << QStringLiteral("a+b@example.com") << false;
    QTest::newRow("one-letter ending") << QStringLiteral("a@example.c") << QString() << true;
    QTest::newRow("six-letter ending") << QStringLiteral("a@example.abcdef") << QString() << true;
    QTest::newRow("two dots") << QStringLiteral("a@mail.ex.c") << QStringLiteral("a@mail.ex.c") << false;
    QTest::newRow("empty") << QStringLiteral("  ") << QString() << false;
}

void TestAccountClient::normalizeEmail()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    QFETCH(bool, invalid);
    // bad starts false so that rows expecting no flag prove normalizeEmail leaves it unset.
    bool bad = false;
    QCOMPARE(net::AccountClient::normalizeEmail(typed, &bad), expected);
    QCOMPARE(bad, invalid);
}

void TestAccountClient::noSecretInLog()
{
    // A non-empty list shows the earlier tests ran. A check against an empty list would pass
    // without testing anything.
    QVERIFY(!m_secrets.isEmpty());
    QVERIFY(nettest::logLines().size() > 0);
    for (const QString& secret : std::as_const(m_secrets))
        QVERIFY2(nettest::linesWith(secret).isEmpty(), qPrintable(nettest::linesWith(secret).join(QLatin1Char('\n'))));
    // The query parameter names of the token and the password hash must not appear in any line,
    // whatever values they carry.
    for (const QString& line : std::as_const(nettest::logLines()))
        QVERIFY2(!line.contains(QStringLiteral("user_token=")) && !line.contains(QStringLiteral("pwd_hash=")),
            qPrintable(line));
}

QTEST_GUILESS_MAIN(TestAccountClient)
#include "tst_accountclient.moc"
