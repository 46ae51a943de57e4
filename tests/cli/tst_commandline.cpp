// nubo-desk's own arguments: which words start the client, which ask the running one, and which
// are usage errors; and the exit codes of the real program when no client runs.
#include "cli/commandline.h"
#include "cli/protocol.h"
#include "tests/support/testhome.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTest>

using cli::Invocation;

// Registers the enum with Qt's meta-type system so that QTest::addColumn and QFETCH can carry an
// Invocation::Kind as a data column.
Q_DECLARE_METATYPE(Invocation::Kind)

class TestCommandLine : public QObject {
    Q_OBJECT

private:
    // Runs the built nubo-desk with `arguments`; its exit code, standard output and error.
    struct Run {
        // Stays -1 when the program did not finish in time or did not exit normally, so a hang or
        // a crash never matches an expected code of 0, 2 or 3.
        int exit = -1;
        QByteArray out;
        QByteArray err;
    };
    Run run(const QStringList& arguments)
    {
        QProcess process;
        // testsupport::builtProgram supplies the path of the built binary, so the test runs the
        // real program and not the parser alone.
        process.start(testsupport::builtProgram(QStringLiteral("nubo-desk")), arguments);
        // With standard input closed, a command that reads from it gets end of file at once
        // instead of blocking until the 30-second wait runs out.
        process.closeWriteChannel();
        // On a timeout the process is killed and reaped, and the default Run is returned: exit -1
        // with empty output.
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return {};
        }
        // A crashed process reports -1 here rather than whatever exit code Qt holds for it.
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
    }

private slots:
    // Starts from an empty test home so that no data or settings left by an earlier run can be
    // found by the program.
    void initTestCase() { testsupport::wipeHome(); }

    void classifiesArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Invocation::Kind>("kind");
        QTest::addColumn<QString>("request"); // compact JSON of the request, for commands

        using K = Invocation::Kind;
        // Prepends the program name as the first argument, because parseArguments takes the whole
        // argument list. The request defaults to an empty string and is only compared for Command
        // rows.
        auto row = [](const char* name, const QStringList& args, K kind, const char* request = "") {
            QTest::newRow(name) << (QStringList{QStringLiteral("nubo-desk")} + args) << kind
                                << QString::fromUtf8(request);
        };
        row("no arguments starts", {}, K::Start);
        // Toolkit options such as -platform still start the client rather than counting as unknown
        // options.
        row("toolkit option starts", {"-platform", "offscreen"}, K::Start);
        row("help", {"--help"}, K::Help);
        row("short help", {"-h"}, K::Help);
        // A help option wins even after a command word.
        row("help after a command", {"list", "--help"}, K::Help);
        row("version", {"--version"}, K::Version);
        row("status", {"status"}, K::Command, R"({"command":"status"})");
        // Without options, list asks for 30 items and for all items rather than only favourites.
        row("list defaults", {"list"}, K::Command, R"({"command":"list","favourites":false,"limit":30})");
        row("list options", {"list", "--limit", "5", "--favourites"}, K::Command,
            R"({"command":"list","favourites":true,"limit":5})");
        row("list limit with =", {"list", "--limit=7"}, K::Command,
            R"({"command":"list","favourites":false,"limit":7})");
        // Ids are lower-cased before they are sent, so "ABCDEF12" becomes "abcdef12".
        row("read id lower-cased", {"read", "ABCDEF12"}, K::Command, R"({"command":"read","id":"abcdef12"})");
        // Together with the short and long rows below, this fixes the accepted id length: 4 and 32
        // hex digits pass, while 3 and 33 are refused.
        row("copy", {"copy", "0123"}, K::Command, R"({"command":"copy","id":"0123"})");
        row("delete", {"delete", "0123456789abcdef0123456789abcdef"}, K::Command,
            R"({"command":"delete","id":"0123456789abcdef0123456789abcdef"})");
        row("favourite on", {"favourite", "beef", "on"}, K::Command,
            R"({"command":"favourite","id":"beef","on":true})");
        row("favourite off", {"favourite", "beef", "off"}, K::Command,
            R"({"command":"favourite","id":"beef","on":false})");
        row("add", {"add"}, K::Command, R"({"command":"add"})");
        row("menu", {"menu"}, K::Command, R"({"command":"menu"})");
        row("settings", {"settings"}, K::Command, R"({"command":"settings"})");
        row("sync default", {"sync"}, K::Command, R"({"command":"sync","timeout":60})");
        row("sync timeout", {"sync", "--timeout", "5"}, K::Command, R"({"command":"sync","timeout":5})");
        // Only the email goes into the request, and the password is not an operand at all.
        row("login keeps the password off the command line", {"login", "me@example.org"}, K::Command,
            R"({"command":"login","email":"me@example.org"})");
        row("register", {"register", "me@example.org"}, K::Command,
            R"({"command":"register","email":"me@example.org"})");
        row("logout", {"logout"}, K::Command, R"({"command":"logout"})");
        // QJsonObject keeps its keys sorted, so in compact JSON "action" comes before "command".
        row("encryption activate", {"encryption", "activate"}, K::Command,
            R"({"action":"activate","command":"encryption"})");
        row("encryption change-pin", {"encryption", "change-pin"}, K::Command,
            R"({"action":"change-pin","command":"encryption"})");
        row("quit", {"quit"}, K::Command, R"({"command":"quit"})");

        row("unknown command", {"frobnicate"}, K::UsageError);
        row("unknown option", {"--frobnicate"}, K::UsageError);
        // A command that takes no operand refuses an extra one.
        row("operand too many", {"status", "now"}, K::UsageError);
        row("read without id", {"read"}, K::UsageError);
        row("id too short", {"read", "abc"}, K::UsageError);
        // Ids are checked as hex at parse time, so a path or a LIKE wildcard never reaches the
        // client.
        row("id not hex", {"read", "../../etc/passwd"}, K::UsageError);
        row("id with a LIKE wildcard", {"copy", "ab%d"}, K::UsageError);
        row("id too long", {"read", "0123456789abcdef0123456789abcdef0"}, K::UsageError);
        row("limit not a number", {"list", "--limit", "ten"}, K::UsageError);
        // The limit must be a positive number: zero, a word and a missing value are all usage
        // errors.
        row("limit zero", {"list", "--limit", "0"}, K::UsageError);
        row("limit without value", {"list", "--limit"}, K::UsageError);
        row("favourite without state", {"favourite", "beef"}, K::UsageError);
        row("favourite bad state", {"favourite", "beef", "yes"}, K::UsageError);
        row("sync timeout negative", {"sync", "--timeout", "-1"}, K::UsageError);
        row("login without email", {"login"}, K::UsageError);
        // A password given as an operand is refused outright rather than ignored.
        row("login with a password operand", {"login", "me@example.org", "hunter2"}, K::UsageError);
        row("login not an address", {"login", "nobody"}, K::UsageError);
        row("encryption unknown action", {"encryption", "open"}, K::UsageError);
        // Options belong to their command, so --limit is an error after status.
        row("option of another command", {"status", "--limit", "3"}, K::UsageError);
    }

    void classifiesArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(Invocation::Kind, kind);
        QFETCH(QString, request);
        const Invocation call = cli::parseArguments(arguments);
        QCOMPARE(call.kind, kind);
        // The request is compared as a compact JSON string, so key names and value types must
        // match exactly, for example a limit of 5 as a number and not "5".
        if (kind == Invocation::Kind::Command)
            QCOMPARE(QString::fromUtf8(QJsonDocument(call.request).toJson(QJsonDocument::Compact)), request);
        // Every usage error must carry a message for the user.
        if (kind == Invocation::Kind::UsageError)
            QVERIFY(!call.message.isEmpty());
    }

    void secretsComeFromStandardInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("login") << QStringList{"login", "a@b.org"} << QStringList{"password"};
        QTest::newRow("register") << QStringList{"register", "a@b.org"} << QStringList{"password"};
        QTest::newRow("activate") << QStringList{"encryption", "activate"} << QStringList{"pin"};
        QTest::newRow("change-pin") << QStringList{"encryption", "change-pin"} << QStringList{"current_pin", "new_pin"};
        // The reset action appears only here and is classified as a Command, which needs a
        // password and a new PIN.
        QTest::newRow("reset") << QStringList{"encryption", "reset"} << QStringList{"password", "new_pin"};
        // add reads its text from standard input but has no secret field, so the expected list is
        // empty.
        QTest::newRow("add reads text, no secret") << QStringList{"add"} << QStringList{};
    }

    void secretsComeFromStandardInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, fields);
        const Invocation call = cli::parseArguments(QStringList{QStringLiteral("nubo-desk")} + arguments);
        QCOMPARE(call.kind, Invocation::Kind::Command);
        // The field names must match in order, for example current_pin before new_pin.
        QCOMPARE(call.secretFields, fields);
        // There must be exactly one prompt for each secret field.
        QCOMPARE(call.secretPrompts.size(), fields.size());
        // At parse time the request holds none of the secret keys.
        for (const QString& field : fields)
            QVERIFY(!call.request.contains(field));
    }

    void programExitCodes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("stdoutHas");
        QTest::addColumn<QString>("stderrHas");
        // Expected exit codes: 0 for help and version, 2 for usage errors, and 3 when no client
        // answers. Empty text for an output stream always matches, since every string contains "".
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Exit codes: 0 done"
                              << "";
        QTest::newRow("version") << QStringList{"--version"} << 0 << "nubo-desk 2.2.1"
                                 << "";
        QTest::newRow("usage") << QStringList{"frobnicate"} << 2 << ""
                               << "unknown command";
        QTest::newRow("usage of list") << QStringList{"list", "--limit", "x"} << 2 << ""
                                       << "--limit";
        QTest::newRow("no client: status") << QStringList{"status"} << 3 << ""
                                           << "not running";
        QTest::newRow("no client: list") << QStringList{"list"} << 3 << ""
                                         << "not running";
        // Even with standard input closed, login ends with exit 3 and the "not running" reason.
        QTest::newRow("no client: login asks for no password") << QStringList{"login", "a@b.org"} << 3 << ""
                                                               << "not running";
    }

    void programExitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exit);
        QFETCH(QString, stdoutHas);
        QFETCH(QString, stderrHas);
        // The home was wiped in initTestCase, so no client listens and the command rows end with
        // the "not running" exit.
        const Run r = run(arguments);
        QCOMPARE(r.exit, exit);
        // On failure, QVERIFY2 prints the raw output so the mismatch can be seen.
        QVERIFY2(QString::fromUtf8(r.out).contains(stdoutHas), r.out.constData());
        QVERIFY2(QString::fromUtf8(r.err).contains(stderrHas), r.err.constData());
        if (exit != 0)
            QCOMPARE(r.err.count('\n'), exit == 2 ? 2 : 1); // the reason, and for usage the hint
    }

    void runScriptNeedsADesktop_data()
    {
        QTest::addColumn<QString>("display"); // empty: unset
        QTest::addColumn<QString>("reason");
        // An empty QString stands for an unset DISPLAY.
        QTest::newRow("no DISPLAY") << QString() << "DISPLAY is not set";
        QTest::newRow("a display that does not exist") << ":9876"
                                                       << "does not exist";
    }

    void runScriptNeedsADesktop()
    {
        // Said before anything is installed, built or started, so nothing is left running.
        QFETCH(QString, display);
        QFETCH(QString, reason);
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // DISPLAY is always removed first and set again only when the row gives a value, so the
        // system's own DISPLAY never leaks into the "unset" row.
        env.remove(QStringLiteral("DISPLAY"));
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        script.setProcessEnvironment(env);
        // The script path is built from the NUBO_SOURCE_DIR environment variable.
        script.start(
            QStringLiteral("bash"), {qEnvironmentVariable("NUBO_SOURCE_DIR") + QStringLiteral("/scripts/run.sh")});
        QVERIFY(script.waitForFinished(30000));
        // The script must stop with exit 1 and explain itself, both the reason for the row and the
        // ways to get a display.
        QCOMPARE(script.exitCode(), 1);
        const QString err = QString::fromUtf8(script.readAllStandardError());
        QVERIFY2(err.contains(reason), qPrintable(err));
        QVERIFY(err.contains(QStringLiteral("desktop session")));
        QVERIFY(err.contains(QStringLiteral("Xvfb")) && err.contains(QStringLiteral("VNC")));
        // Nothing is written to standard output; the whole explanation goes to standard error.
        QCOMPARE(script.readAllStandardOutput(), QByteArray());
    }

    void commandsLeaveNoDataBehind()
    {
        // Asking for a client that does not run creates no data folder and no settings.
        testsupport::wipeHome();
        // kExitNoClient from the protocol header is the exit code expected when no client runs.
        QCOMPARE(run({QStringLiteral("status")}).exit, int(cli::kExitNoClient));
        // Neither the data folder nor the settings folder may appear under the test home
        // afterwards.
        QVERIFY(!QFile::exists(testsupport::home() + QStringLiteral("/Documents")));
        QVERIFY(!QFile::exists(testsupport::home() + QStringLiteral("/.config/orvelan")));
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
