// The command socket as a hostile or careless peer meets it: malformed, oversized, slow and
// foreign requests are answered with an error and change nothing; the peer's user id is checked
// at its seam and, when the test runs as root, against a real process of another user.
#include "app/singleton.h"
#include "cli/commandserver.h"
#include "cli/protocol.h"
#include "platform/peeruid.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/support/testhome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the hooks were asked to do.
struct Calls {
    // Each counter is bumped by one of the hooks set up in initTestCase, and total lets a test
    // prove that a refused request reached no hook at all.
    int menu = 0;
    int settings = 0;
    int quit = 0;
    int deleted = 0;
    int favourite = 0;
    int total() const { return menu + settings + quit + deleted + favourite; }
};

// A service client that records what it was asked and answers when the test says so.
class FakeService : public cli::ServiceCommands {
public:
    // Cleared near the end of withAServiceClient to reach the "not signed in" answer to sync.
    bool signedInState = true;
    // Records each call in order, so the test can check which service calls happened and which a
    // rejected request never reached.
    QStringList asked; // command and non-secret operands
    QStringList secrets; // what reached it through the secret fields
    // When false, pull reports failure with the text "network down".
    bool pullOk = true;

    bool signedIn() override { return signedInState; }
    QString user() override { return QStringLiteral("me@example.org"); }
    bool keyActive() override { return true; }
    bool channelConnected() override { return true; }
    // Each fake answers through done before returning. login succeeds only for the password "right
    // horse", and any other password gets "wrong password".
    void login(const QString& email, const QString& password, Done done) override
    {
        asked << QStringLiteral("login ") + email;
        secrets << password;
        done(password == QStringLiteral("right horse"), QStringLiteral("wrong password"));
    }
    void registerAccount(const QString& email, const QString& password, Done done) override
    {
        asked << QStringLiteral("register ") + email;
        secrets << password;
        done(true, {});
    }
    void logout(Done done) override
    {
        asked << QStringLiteral("logout");
        done(true, {});
    }
    void activateEncryption(const QString& pin, Done done) override
    {
        asked << QStringLiteral("activate");
        secrets << pin;
        done(true, {});
    }
    // changePin always fails, so the test can check that the service's error text comes back to
    // the peer unchanged.
    void changePin(const QString& current, const QString& next, Done done) override
    {
        asked << QStringLiteral("change-pin");
        secrets << current << next;
        done(false, QStringLiteral("the current PIN is wrong"));
    }
    void resetEncryption(const QString& password, const QString& pin, Done done) override
    {
        asked << QStringLiteral("reset");
        secrets << password << pin;
        done(true, {});
    }
    bool canPull() override { return true; }
    void pull(Done done) override
    {
        asked << QStringLiteral("pull");
        done(pullOk, QStringLiteral("network down"));
    }
};

} // namespace

// One server, listening in m_dir, serves every test function, and the test functions share its
// stored item and the counters. For that reason the tests compare values before and after a
// request rather than absolute counts.
class TestCommandServer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<cli::CommandServer> m_server;
    Calls m_calls;

    // cli::socketPath derives the socket file from the temporary directory, the same way the
    // server's own callers do.
    QString socketFile() const { return cli::socketPath(m_dir.path()); }

    // Sends raw bytes and returns the parsed answer (an empty object when none came).
    QJsonObject exchange(const QByteArray& bytes, bool* closed = nullptr)
    {
        QLocalSocket socket;
        socket.connectToServer(socketFile());
        if (!socket.waitForConnected(5000))
            return {};
        socket.write(bytes);
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        // The server lives in this thread: let the event loop run while waiting.
        while (!answer.contains('\n') && timer.elapsed() < 20000) {
            (void)QTest::qWaitFor(
                [&] { return socket.bytesAvailable() > 0 || socket.state() != QLocalSocket::ConnectedState; }, 1000);
            answer += socket.readAll();
            // Stops once the server has closed and nothing is left to read, for example after a
            // refusal that ends the connection.
            if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
        }
        // When asked, waits up to 5 seconds for the server to drop the connection and reports
        // whether it did.
        if (closed) {
            (void)QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000);
            *closed = socket.state() == QLocalSocket::UnconnectedState;
        }
        // Only the first line is parsed. When no newline came, indexOf gives -1 and left returns
        // the whole buffer.
        return QJsonDocument::fromJson(answer.left(answer.indexOf('\n'))).object();
    }

    // Sends a well-formed request built with the protocol's own encoder.
    QJsonObject request(const QJsonObject& object) { return exchange(cli::encodeMessage(object)); }

    // The number of history rows plus favourite rows, used to show that a request stored or
    // removed nothing.
    int historyRows() { return int(History::getAllHistory().size() + History::getAllFavourite().size()); }

    // Saves one text item with a fixed timestamp under the given hash.
    void storeItem(const QString& hash, const QString& text)
    {
        History item;
        item.file_hash = hash;
        item.content = text;
        item.type = QStringLiteral("text_txt+enc");
        item.timeStamp = 1700000000;
        item.save();
    }

private slots:
    void initTestCase()
    {
        testsupport::wipeHome();
        QVERIFY(m_dir.isValid());
        // The shared fetcher is created before the first save in storeItem.
        Singleton<DBFetcher>::shared();
        // The only history row. answersStatus relies on it to expect a history_count of 1.
        storeItem(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("kept"));

        cli::ClientHooks hooks;
        // The hooks only count calls and change no data, so the row counts show what the server
        // itself did.
        hooks.popUpMenu = [this] { ++m_calls.menu; };
        hooks.showSettings = [this] { ++m_calls.settings; };
        hooks.quit = [this] { ++m_calls.quit; };
        hooks.deleteItem = [this](const History&) { ++m_calls.deleted; };
        hooks.setFavourite = [this](const History&, bool) { ++m_calls.favourite; };
        // No service client is set, which is why status reports false for the service fields and
        // why login and encryption answer "not available".
        m_server = std::make_unique<cli::CommandServer>(std::move(hooks));
        QString error;
        QVERIFY2(m_server->listen(socketFile(), &error), qPrintable(error));
    }

    void cleanupTestCase() { m_server.reset(); }

    void socketIsOwnerOnly()
    {
        // Only the owner may write to the socket file, and group and others get neither read nor
        // write, so other users are kept out by file permissions as well as by the peer check.
        const QFile::Permissions permissions = QFile::permissions(socketFile());
        QVERIFY(permissions & QFile::WriteOwner);
        QVERIFY(!(permissions & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadGroup | QFile::ReadOther)));
    }

    void answersStatus()
    {
        // Test functions run in declaration order, so at this point the store holds just the item
        // from initTestCase.
        const QJsonObject answer = request({{QStringLiteral("command"), QStringLiteral("status")}});
        QVERIFY(answer.value(QStringLiteral("ok")).toBool());
        const QJsonObject status = answer.value(QStringLiteral("result")).toObject();
        const QStringList booleans
            = {"signed_in", "key_active", "channel_connected", "sync_available", "tray_available"};
        const QStringList numbers = {"pending_push", "pending_files", "history_count", "favourite_count"};
        for (const QString& key : booleans) {
            QVERIFY2(status.value(key).isBool(), qPrintable(key));
            QCOMPARE(status.value(key).toBool(), false); // no service client, no tray in this test
        }
        for (const QString& key : numbers)
            QVERIFY2(status.value(key).isDouble(), qPrintable(key));
        QCOMPARE(status.value(QStringLiteral("version")).toString(), QStringLiteral("2.2.1"));
        QCOMPARE(status.value(QStringLiteral("user")).toString(), QString());
        QCOMPARE(status.value(QStringLiteral("history_count")).toInt(), 1);
        // No item is marked as waiting to be pushed yet.
        QCOMPARE(status.value(QStringLiteral("pending_push")).toInt(), 0);
    }

    void refusesMalformedRequests_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The exit code carried in the answer: 2 for requests the server rejects as malformed, and
        // 1 for well-formed requests it cannot carry out, such as an unknown id or a missing
        // service.
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("error");
        // 5000 opening brackets followed by 5000 closing ones form valid but very deep JSON, which
        // must still be answered as malformed.
        const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']') + '\n';
        QTest::newRow("not JSON") << QByteArray("hello\n") << 2 << "malformed";
        // The length is given explicitly because the bytes contain a NUL, which would otherwise
        // end the string early.
        QTest::newRow("binary") << QByteArray("\xff\xfe\x00\x01{\n", 6) << 2 << "malformed";
        QTest::newRow("array") << QByteArray("[1,2]\n") << 2 << "malformed";
        QTest::newRow("deeply nested") << deep << 2 << "malformed";
        QTest::newRow("empty line") << QByteArray("\n") << 2 << "malformed";
        QTest::newRow("no command") << QByteArray("{}\n") << 2 << "unknown command";
        QTest::newRow("command not a string") << QByteArray("{\"command\":5}\n") << 2 << "unknown command";
        QTest::newRow("unknown command") << QByteArray("{\"command\":\"rm -rf\"}\n") << 2 << "unknown command";
        QTest::newRow("limit a string") << QByteArray("{\"command\":\"list\",\"limit\":\"9\"}\n") << 2 << "limit";
        QTest::newRow("limit fraction") << QByteArray("{\"command\":\"list\",\"limit\":2.5}\n") << 2 << "limit";
        // The limit must be an integer of sensible size, so a string, a fraction and 1e18 are all
        // refused.
        QTest::newRow("limit huge") << QByteArray("{\"command\":\"list\",\"limit\":1e18}\n") << 2 << "limit";
        QTest::newRow("favourites not bool")
            << QByteArray("{\"command\":\"list\",\"favourites\":1}\n") << 2 << "favourites";
        QTest::newRow("id missing") << QByteArray("{\"command\":\"delete\"}\n") << 2 << "id";
        QTest::newRow("id a path") << QByteArray("{\"command\":\"read\",\"id\":\"../../etc/passwd\"}\n") << 2 << "id";
        // SQL quoting and LIKE wildcards fail the id check, so they never reach a query.
        QTest::newRow("id with SQL") << QByteArray("{\"command\":\"delete\",\"id\":\"0123' or '1'='1\"}\n") << 2
                                     << "id";
        QTest::newRow("id a LIKE pattern") << QByteArray("{\"command\":\"delete\",\"id\":\"%%%%\"}\n") << 2 << "id";
        // The server demands lower-case hex, while the command-line parser lower-cases ids before
        // sending them.
        QTest::newRow("id upper case") << QByteArray("{\"command\":\"delete\",\"id\":\"0123456789ABCDEF\"}\n") << 2
                                       << "id";
        // A valid id that matches no item is refused with exit 1 rather than 2.
        QTest::newRow("id unknown") << QByteArray("{\"command\":\"delete\",\"id\":\"ffff\"}\n") << 1 << "no item";
        QTest::newRow("favourite without state")
            << QByteArray("{\"command\":\"favourite\",\"id\":\"0123\"}\n") << 2 << "on";
        QTest::newRow("favourite state a string")
            << QByteArray("{\"command\":\"favourite\",\"id\":\"0123\",\"on\":\"yes\"}\n") << 2 << "on";
        QTest::newRow("add without text") << QByteArray("{\"command\":\"add\"}\n") << 2 << "text";
        QTest::newRow("add text a number") << QByteArray("{\"command\":\"add\",\"text\":5}\n") << 2 << "text";
        QTest::newRow("add empty text") << QByteArray("{\"command\":\"add\",\"text\":\"\"}\n") << 2 << "text";
        QTest::newRow("sync timeout negative")
            << QByteArray("{\"command\":\"sync\",\"timeout\":-5}\n") << 2 << "timeout";
        // Without a service client, secret-bearing commands are refused as not available, and
        // their password or PIN must not appear in the answer.
        QTest::newRow("login without service") << QByteArray(
            "{\"command\":\"login\",\"email\":\"a@b.org\",\"password\":"
            "\"pw\"}\n") << 1 << "not available";
        QTest::newRow("encryption without service")
            << QByteArray("{\"command\":\"encryption\",\"action\":\"activate\",\"pin\":\"1234\"}\n") << 1
            << "not available";
    }

    void refusesMalformedRequests()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, exit);
        QFETCH(QString, error);
        const int rows = historyRows();
        const int calls = m_calls.total();
        const QJsonObject answer = exchange(bytes);
        // toBool(true) treats a missing "ok" as true, so an answer without that key fails the
        // comparison.
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QCOMPARE(answer.value(QStringLiteral("exit")).toInt(), exit);
        QVERIFY2(answer.value(QStringLiteral("error")).toString().contains(error),
            qPrintable(answer.value(QStringLiteral("error")).toString()));
        // Nothing changed, and the secrets of a refused request are not echoed back.
        QCOMPARE(historyRows(), rows);
        QCOMPARE(m_calls.total(), calls);
        // "1234" is the PIN in the encryption row, and it must not be echoed in the error text.
        QVERIFY(!answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("1234")));
        // The server still answers after each refusal, so a bad request does not stop it from
        // serving.
        QVERIFY(request({{QStringLiteral("command"), QStringLiteral("status")}}).value(QStringLiteral("ok")).toBool());
    }

    void refusesOversizedRequests()
    {
        const int rows = historyRows();
        // A valid request, only too long: the limit holds before any parsing.
        QByteArray huge = "{\"command\":\"add\",\"text\":\"";
        // kMaxRequestBytes characters of text plus the JSON around them go past the limit by only
        // a few bytes.
        huge += QByteArray(cli::kMaxRequestBytes, 'a');
        huge += "\"}\n";
        bool closed = false;
        const QJsonObject answer = exchange(huge, &closed);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY2(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("too large")),
            qPrintable(answer.value(QStringLiteral("error")).toString()));
        // After refusing an oversized request, the server also closes the connection.
        QVERIFY(closed);
        QCOMPARE(historyRows(), rows);
        QVERIFY(request({{QStringLiteral("command"), QStringLiteral("status")}}).value(QStringLiteral("ok")).toBool());
    }

    void closesSlowRequests()
    {
        // A 300 ms limit, and the partial request has no newline, so it can never complete.
        m_server->setRequestTimeout(300);
        bool closed = false;
        const QJsonObject answer = exchange("{\"command\":\"sta", &closed);
        // The normal limit is restored before any check, because a failing QCOMPARE returns early
        // and would otherwise leave the short timeout for later tests.
        m_server->setRequestTimeout(10000);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("in time")));
        QVERIFY(closed);
    }

    void servesOneRequestPerConnection()
    {
        const int calls = m_calls.menu;
        // Two requests are sent in one write, and only the first may be served.
        const QJsonObject answer = exchange("{\"command\":\"menu\"}\n{\"command\":\"menu\"}\n");
        QVERIFY(answer.value(QStringLiteral("ok")).toBool());
        // Another exchange runs the event loop past anything the first connection still held.
        QVERIFY(request({{QStringLiteral("command"), QStringLiteral("status")}}).value(QStringLiteral("ok")).toBool());
        // The second exchange has let the event loop run, so a menu call served late from the
        // first connection would show up here.
        QCOMPARE(m_calls.menu, calls + 1);
    }

    void refusesAnotherUserAtTheSeam_data()
    {
        QTest::addColumn<int>("uidOffset"); // -1: the system could not tell
        // Offsets 1 and 1000 give a uid other than the current one, and -1 makes the source report
        // that the uid is unknown. All three must be refused.
        QTest::newRow("another user") << 1;
        QTest::newRow("root or anyone else") << 1000;
        QTest::newRow("unknown peer") << -1;
    }

    void refusesAnotherUserAtTheSeam()
    {
        QFETCH(int, uidOffset);
        // Replaces the function through which the server learns the peer's uid for each
        // connection, given its socket descriptor.
        m_server->setPeerUidSource([uidOffset](qintptr) -> std::optional<unsigned> {
            if (uidOffset < 0)
                return std::nullopt;
            return platform::currentUid() + unsigned(uidOffset);
        });
        const int rows = historyRows();
        const int calls = m_calls.total();
        const int deleted = m_calls.deleted;
        const QJsonObject answer = request(
            {{QStringLiteral("command"), QStringLiteral("delete")}, {QStringLiteral("id"), QStringLiteral("0123")}});
        // The real source is put back before any check, so that a failing check cannot leave the
        // fake in place for later tests.
        m_server->setPeerUidSource([](qintptr fd) { return platform::peerUid(fd); });
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("another user")));
        QCOMPARE(m_calls.total(), calls);
        QCOMPARE(historyRows(), rows);
        // The owner is served (the fake hooks change nothing, so a status shows it).
        QVERIFY(request({{QStringLiteral("command"), QStringLiteral("status")}}).value(QStringLiteral("ok")).toBool());
        // The refused delete never reached the hook, even after the owner's status request has
        // been served.
        QCOMPARE(m_calls.deleted, deleted);
    }

    void kernelReportsThePeer()
    {
        int pair[2] = {-1, -1};
        // Both ends of the pair belong to this process, so the kernel must report the current uid
        // for the peer.
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const std::optional<unsigned> uid = platform::peerUid(pair[0]);
        ::close(pair[0]);
        ::close(pair[1]);
        QVERIFY(uid.has_value());
        QCOMPARE(*uid, unsigned(::getuid()));
        // An invalid descriptor yields no uid rather than a wrong one.
        QVERIFY(!platform::peerUid(-1).has_value());
    }

    void refusesAProcessOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run a process as another user");
        // A listener that anybody can reach, so that only the peer check stands in the way.
        QTemporaryDir open(QStringLiteral("/tmp/nubo-cli-peer-XXXXXX"));
        QVERIFY(open.isValid());
        // Opens the directory to other users so that a process of another user can reach the
        // socket inside it.
        QFile::setPermissions(open.path(), QFile::Permissions(0x7755));
        // A server with empty hooks, separate from the shared one.
        cli::CommandServer server({});
        const QString path = open.path() + QStringLiteral("/s");
        QString error;
        QVERIFY2(server.listen(path, &error), qPrintable(error));
        // Opens the socket itself to everyone, so the peer check is all that can refuse the child.
        QVERIFY(QFile::setPermissions(path, QFile::Permissions(0x7777)));

        // QFile::encodeName gives the path in the local 8-bit encoding that connect expects.
        const QByteArray address = QFile::encodeName(path);
        // Exit codes 10 to 13 tell the parent which step of the child failed.
        const pid_t child = ::fork();
        if (child == 0) {
            // The child only makes system calls: become nobody, ask, and report by exit code.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un target = {};
            target.sun_family = AF_UNIX;
            ::memcpy(target.sun_path, address.constData(), size_t(address.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0)
                ::_exit(11);
            const char ask[] = "{\"command\":\"status\"}\n";
            if (::write(fd, ask, sizeof(ask) - 1) < 0)
                ::_exit(12);
            char answer[512] = {};
            ssize_t got = 0;
            ssize_t n = 0;
            // Reads until the server closes, always leaving the last byte zero so that strstr sees
            // a terminated string.
            while ((n = ::read(fd, answer + got, sizeof(answer) - 1 - size_t(got))) > 0)
                got += n;
            // The child passes only if the answer holds the refusal and no status field.
            const bool refused = ::strstr(answer, "another user") != nullptr;
            const bool leaked = ::strstr(answer, "history_count") != nullptr;
            ::_exit(refused && !leaked ? 0 : 13);
        }
        QVERIFY(child > 0);
        int status = -1;
        // Polls with WNOHANG while qWaitFor runs the event loop. A blocking waitpid would stall
        // the server in this thread, and the child would then wait forever for its answer.
        QVERIFY(QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000));
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void withAServiceClient()
    {
        // A server of its own with the fake service and its own socket directory, so the shared
        // server without a service is left untouched.
        FakeService service;
        cli::ClientHooks hooks;
        hooks.service = &service;
        cli::CommandServer server(std::move(hooks));
        QTemporaryDir dir;
        const QString path = cli::socketPath(dir.path());
        QString error;
        QVERIFY2(server.listen(path, &error), qPrintable(error));
        auto ask = [&](const QJsonObject& object) {
            QLocalSocket socket;
            socket.connectToServer(path);
            if (!socket.waitForConnected(5000))
                return QJsonObject();
            socket.write(cli::encodeMessage(object));
            QByteArray answer;
            (void)QTest::qWaitFor(
                [&] {
                    answer += socket.readAll();
                    return answer.contains('\n');
                },
                20000);
            return QJsonDocument::fromJson(answer.left(answer.indexOf('\n'))).object();
        };
        // Adds the command name to any other fields of the request.
        auto cmd = [](const char* name, QJsonObject rest = {}) {
            rest.insert(QStringLiteral("command"), QLatin1String(name));
            return rest;
        };

        const QJsonObject status = ask(cmd("status")).value(QStringLiteral("result")).toObject();
        QCOMPARE(status.value(QStringLiteral("signed_in")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("user")).toString(), QStringLiteral("me@example.org"));
        QCOMPARE(status.value(QStringLiteral("key_active")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("channel_connected")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("sync_available")).toBool(), true);
        // With a service client present, the account commands are reported as available.
        QCOMPARE(status.value(QStringLiteral("account_available")).toBool(), true);

        // Secrets go to the service client and nowhere else: not into answers, not into the log.
        const QJsonObject refused = ask(cmd("login", {{"email", "me@example.org"}, {"password", "wrong staple"}}));
        QCOMPARE(refused.value(QStringLiteral("ok")).toBool(true), false);
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), QStringLiteral("wrong password"));
        QVERIFY(ask(cmd("login", {{"email", "me@example.org"}, {"password", "right horse"}}))
                    .value(QStringLiteral("ok"))
                    .toBool());
        QVERIFY(ask(cmd("encryption", {{"action", "activate"}, {"pin", "2468"}})).value(QStringLiteral("ok")).toBool());
        const QJsonObject wrongPin
            = ask(cmd("encryption", {{"action", "change-pin"}, {"current_pin", "1111"}, {"new_pin", "2222"}}));
        QCOMPARE(wrongPin.value(QStringLiteral("error")).toString(), QStringLiteral("the current PIN is wrong"));
        QVERIFY(ask(cmd("encryption", {{"action", "reset"}, {"password", "right horse"}, {"new_pin", "3333"}}))
                    .value(QStringLiteral("ok"))
                    .toBool());
        // A reset without a new PIN is refused with exit 2, which is why "reset" appears only once
        // in service.asked below.
        QCOMPARE(ask(cmd("encryption", {{"action", "reset"}, {"password", "right horse"}}))
                     .value(QStringLiteral("exit"))
                     .toInt(),
            2); // the new PIN is missing: nothing is asked of the service
        QVERIFY(ask(cmd("logout")).value(QStringLiteral("ok")).toBool());
        // Each call is recorded in order, including the failed first login and the failed PIN
        // change.
        QCOMPARE(service.asked,
            QStringList({"login me@example.org", "login me@example.org", "activate", "change-pin", "reset", "logout"}));
        // The secrets arrive in the order the requests sent them, and those of failed calls arrive
        // too.
        QCOMPARE(service.secrets,
            QStringList({"wrong staple", "right horse", "2468", "1111", "2222", "right horse", "3333"}));
        // The log is checked only when it exists.
        QFile log(QDir(testsupport::home()).filePath(QStringLiteral("Documents/ZEvadarovu/log.txt")));
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray text = log.readAll();
            for (const char* secret : {"staple", "horse", "2468", "3333"})
                QVERIFY2(!text.contains(secret), secret);
        }

        // Sync: done once nothing waits to be pushed; a mark that stays makes it time out.
        History pending;
        pending.file_hash = QStringLiteral("fedcba9876543210fedcba9876543210");
        pending.content = QStringLiteral("waits");
        pending.type = QStringLiteral("text_txt+enc");
        pending.timeStamp = 1700000100;
        pending.save();
        // Marks the item as waiting to be pushed.
        pending.increase_change_count();
        // With a timeout of 1, pull succeeds but one item still waits, so sync gives up with "1
        // items to send".
        const QJsonObject timedOut = ask(cmd("sync", {{"timeout", 1}}));
        QCOMPARE(timedOut.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY(timedOut.value(QStringLiteral("error")).toString().contains(QStringLiteral("1 items to send")));
        // Once the mark is cleared, the next sync finds nothing waiting and succeeds.
        pending.return_to_zero_change_count();
        QVERIFY(ask(cmd("sync", {{"timeout", 5}})).value(QStringLiteral("ok")).toBool());
        service.pullOk = false;
        QVERIFY(ask(cmd("sync")).value(QStringLiteral("error")).toString().contains(QStringLiteral("network down")));
        service.signedInState = false;
        QVERIFY(ask(cmd("sync")).value(QStringLiteral("error")).toString().contains(QStringLiteral("not signed in")));
        // Three pulls: the timed-out sync, the successful one and the "network down" one. The sync
        // made while signed out never pulls.
        QCOMPARE(service.asked.count(QStringLiteral("pull")), 3);
    }

    void refusesConnectionsBeyondTheLimit()
    {
        std::vector<std::unique_ptr<QLocalSocket>> idle;
        // Fills every connection slot of the shared server with an idle socket, so that one more
        // connection must be refused with "too many".
        for (int i = 0; i < cli::CommandServer::kMaxConnections; ++i) {
            idle.push_back(std::make_unique<QLocalSocket>());
            idle.back()->connectToServer(socketFile());
            QVERIFY(idle.back()->waitForConnected(5000));
        }
        const QJsonObject answer = request({{QStringLiteral("command"), QStringLiteral("status")}});
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(true), false);
        QVERIFY(answer.value(QStringLiteral("error")).toString().contains(QStringLiteral("too many")));
        idle.clear();
        // Retries for up to 10 seconds, since slots come free only after the server notices that
        // the idle sockets have closed.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return request({{QStringLiteral("command"), QStringLiteral("status")}})
                    .value(QStringLiteral("ok"))
                    .toBool();
            },
            10000));
    }
};

// QTEST_MAIN provides the application object whose event loop the server and the sockets need.
QTEST_MAIN(TestCommandServer)
#include "tst_commandserver.moc"
