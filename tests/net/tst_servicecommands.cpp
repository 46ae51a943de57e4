// The command line's account and encryption commands (frame's ServiceCommandsAdapter) against
// the real nubo-server: they run the same flows as the windows and leave the same state.
#include "app/singleton.h"
#include "config/cliputils.h"
#include "crypto/zeromanager.h"
#include "frame/servicecommands.h"
#include "frame/syncadapter.h"
#include "tests/net/netsupport.h"
#include "tests/ui/uitestsupport.h"
#include "ui/mainwindow.h"

#include <QTest>

namespace {

// Outcome of one asynchronous command: done is set only when the command's callback runs, and ok
// and error copy that callback's arguments.
struct Answer {
    bool done = false;
    bool ok = false;
    QString error;
};

// Hands the command a callback that fills a local Answer, then spins the event loop through
// QTest::qWaitFor for up to 30000 ms until done turns true. On timeout done stays false and error
// becomes "timeout", so a check on ok fails instead of hanging the test.
Answer call(const std::function<void(cli::ServiceCommands::Done)>& command)
{
    Answer a;
    command([&a](bool ok, const QString& error) {
        a.done = true;
        a.ok = ok;
        a.error = error;
    });
    if (!QTest::qWaitFor([&] { return a.done; }, 30000))
        a.error = QStringLiteral("timeout");
    return a;
}

} // namespace

class TestServiceCommands : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void accountAndKeyCommands();

private:
    servertest::ServerFixture* m_server = nullptr;
};

// The dummy platform comes first so windows can be created. Next the sqlite-backed server is
// started and the client is pointed at its base URL. The sync entry points are then installed on
// the shared SyncAdapter, and the MainWindow singleton is created before any command runs.
void TestServiceCommands::initTestCase()
{
    uitest::startOnDummyPlatform();
    m_server = new servertest::ServerFixture(QStringLiteral("sqlite"));
    QString error;
    // A failed start stops the whole test case and reports the server's own error text.
    QVERIFY2(m_server->start(&error), qPrintable(error));
    nettest::useServer(*m_server, m_server->baseUrl());
    SyncEntryPoints::install(Singleton<SyncAdapter>::shared());
    Singleton<MainWindow>::shared();
}

void TestServiceCommands::cleanupTestCase() { delete m_server; }

void TestServiceCommands::accountAndKeyCommands()
{
    ServiceCommandsAdapter* service = Singleton<ServiceCommandsAdapter>::shared();
    const QString email = QStringLiteral("cli+user@example.com");
    // Starts signed out, so activating encryption without an account must be refused.
    QVERIFY(!service->signedIn());
    Answer a = call([&](auto done) { service->activateEncryption(QStringLiteral("1"), done); });
    QVERIFY(!a.ok);

    // "nobody" is not an email address; the command must still answer (done) and carry the
    // expected mail-format error text.
    a = call([&](auto done) { service->login(QStringLiteral("nobody"), QStringLiteral("pw"), done); });
    QVERIFY(a.done && !a.ok);
    QCOMPARE(a.error, QStringLiteral("邮箱格式存在问题"));
    a = call([&](auto done) { service->registerAccount(email, QStringLiteral("cli pw"), done); });
    QVERIFY2(a.ok, qPrintable(a.error));
    QVERIFY(service->signedIn());
    QCOMPARE(service->user(), email);
    // The logout result is ignored; the check right after it expects the signed-out state to hold
    // as soon as logout returns.
    service->logout([](bool, const QString&) {});
    QVERIFY(!service->signedIn());

    a = call([&](auto done) { service->login(email, QStringLiteral("wrong"), done); });
    QVERIFY(!a.ok);
    QCOMPARE(a.error, QStringLiteral("登录失败 密码或用户名错误"));
    a = call([&](auto done) { service->login(email, QStringLiteral("cli pw"), done); });
    QVERIFY2(a.ok, qPrintable(a.error));

    a = call([&](auto done) { service->activateEncryption(QStringLiteral("first pin"), done); });
    QVERIFY2(a.ok, qPrintable(a.error));
    QVERIFY(service->keyActive());
    // The key hash is taken right after activation. A PIN change must keep it, while a reset with
    // the account password must replace it.
    const QString keyHash = Singleton<ZeroManager>::shared()->keyHash();
    // Reusing the current PIN as the new one is refused with the expected error text.
    a = call([&](auto done) { service->changePin(QStringLiteral("first pin"), QStringLiteral("first pin"), done); });
    QCOMPARE(a.error, QStringLiteral("不能和上一个PIN相同"));
    a = call([&](auto done) { service->changePin(QStringLiteral("first pin"), QStringLiteral("second pin"), done); });
    QVERIFY2(a.ok, qPrintable(a.error));
    QCOMPARE(Singleton<ZeroManager>::shared()->keyHash(), keyHash);
    // The reset is checked against the account password: "wrong" fails with an error beginning
    // with the expected text, and "cli pw" succeeds with a different key hash.
    a = call([&](auto done) { service->resetEncryption(QStringLiteral("wrong"), QStringLiteral("third"), done); });
    QVERIFY(!a.ok);
    QVERIFY(a.error.startsWith(QStringLiteral("您输入的帐号登录密码有误")));
    a = call([&](auto done) { service->resetEncryption(QStringLiteral("cli pw"), QStringLiteral("third"), done); });
    QVERIFY2(a.ok, qPrintable(a.error));
    QVERIFY(Singleton<ZeroManager>::shared()->keyHash() != keyHash);

    // Here the pull must answer, not time out, and report failure.
    a = call([&](auto done) { service->pull(done); });
    QVERIFY(a.done && !a.ok);
    // Signing out also leaves the key inactive.
    service->logout([](bool, const QString&) {});
    QVERIFY(!service->signedIn());
    QVERIFY(!service->keyActive());
}

QTEST_MAIN(TestServiceCommands)
#include "tst_servicecommands.moc"
