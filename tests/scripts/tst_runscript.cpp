// scripts/run.sh as a user runs it: a second run while the client runs says so, brings the
// running client's settings window up on the X server and starts, installs and builds nothing;
// a run without a desktop session says what is needed and leaves no process behind.
#include "tests/support/testhome.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

namespace {

struct Run {
    int exit = -1;
    QString out;
    QString err;
};

Run runProgram(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

QString deskProgram() { return testsupport::builtProgram(QStringLiteral("nubo-desk")); }

QString runScript() { return qEnvironmentVariable("NUBO_SOURCE_DIR") + QStringLiteral("/scripts/run.sh"); }

// The script's environment: this test's home, the tree's build folder.
QProcessEnvironment scriptEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NUBO_BUILD"), qEnvironmentVariable("NUBO_BUILD_DIR"));
    return environment;
}

bool clientAnswers() { return runProgram(deskProgram(), {QStringLiteral("status")}).exit == 0; }

// The mapped windows of nubo-desk on the X server (the desktop has no tray).
int visibleWindows()
{
    const QString out = runProgram(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
            QStringLiteral("^nubo-desk$")})
                            .out.trimmed();
    return out.isEmpty() ? 0 : int(out.split(QLatin1Char('\n')).size());
}

} // namespace

class TestRunScript : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server");
        for (const char* tool : {"bash", "xdotool"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
        QVERIFY2(QFile::exists(runScript()), qPrintable(runScript()));
        QVERIFY2(QFile::exists(deskProgram()), qPrintable(deskProgram()));
        testsupport::wipeHome();
    }

    void secondRunFindsTheClient()
    {
        // The client of a first run (started as run.sh starts it, without the build and server).
        QProcess desk;
        desk.setProcessChannelMode(QProcess::ForwardedChannels);
        desk.start(deskProgram(), {});
        QVERIFY(desk.waitForStarted(10000));
        QVERIFY2(QTest::qWaitFor(clientAnswers, 60000), "the client did not start");
        QCOMPARE(visibleWindows(), 0);

        const Run second = runProgram(QStringLiteral("bash"), {runScript()}, scriptEnvironment());
        QVERIFY2(second.exit == 0, qPrintable(second.out + second.err));
        QVERIFY2(second.out.contains(QStringLiteral("nubo-desk is already running; its settings window is shown.")),
            qPrintable(second.out));
        // The summary of what runs where, and how to stop it.
        QVERIFY2(
            second.out.contains(QStringLiteral("nubo-desk is running on display ") + qEnvironmentVariable("DISPLAY")),
            qPrintable(second.out));
        QVERIFY2(second.out.contains(QStringLiteral("Stop it:")), qPrintable(second.out));
        // Nothing installed, built or started.
        QVERIFY2(!second.out.contains(QStringLiteral("==>")), qPrintable(second.out));
        QVERIFY2(QTest::qWaitFor([] { return visibleWindows() == 1; }, 20000), "no settings window came up");
        QCOMPARE(desk.state(), QProcess::Running);

        QCOMPARE(runProgram(deskProgram(), {QStringLiteral("quit")}).exit, 0);
        QVERIFY(desk.waitForFinished(30000));
        QCOMPARE(desk.exitCode(), 0);
    }

    void withoutADesktopNothingStarts_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("says");
        QTest::newRow("DISPLAY not set") << QString() << "no desktop session (DISPLAY is not set)";
        // A display number no X server serves (the script looks for its socket).
        QTest::newRow("no such display") << ":4093"
                                         << "the display :4093 does not exist";
    }
    void withoutADesktopNothingStarts()
    {
        QFETCH(QString, display);
        QFETCH(QString, says);
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X11-unix/X4093")));
        QProcessEnvironment environment = scriptEnvironment();
        if (display.isEmpty())
            environment.remove(QStringLiteral("DISPLAY"));
        else
            environment.insert(QStringLiteral("DISPLAY"), display);
        const Run run = runProgram(QStringLiteral("bash"), {runScript()}, environment);
        QCOMPARE(run.exit, 1);
        QVERIFY2(run.err.contains(says), qPrintable(run.err));
        QVERIFY2(run.err.contains(QStringLiteral("Xvfb")), qPrintable(run.err)); // how to view a virtual one
        QVERIFY2(!run.out.contains(QStringLiteral("==>")), qPrintable(run.out));
        QVERIFY(!clientAnswers());
    }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "tst_runscript.moc"
