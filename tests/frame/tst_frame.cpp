// The process frame: the log file's lines, the temporary directory at start-up, and the real
// nubo-desk executable's single instance and clean exit.
#include "config/filemanager.h"
#include "frame/application.h"
#include "frame/logging.h"
#include "tests/support/testhome.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <thread>

namespace {

// The client's log file, read directly by the checks; it lives under CFileManager::rootDir().
QString logPath() { return CFileManager::rootDir() + QStringLiteral("/log.txt"); }

QByteArray readLog()
{
    QFile f(logPath());
    // Gives an empty array when the file cannot be opened, for example before any line is written,
    // so a first `before` of size 0 works as a starting point.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The prefix every written line must carry: a date, a time, one field without spaces, then a
// space. capturedLength() is where the message text begins.
const QRegularExpression kStamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\S+ "));

} // namespace

class TestFrame : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void logLineFormat_data();
    void logLineFormat();
    void twoThreadsWriteWholeLines();
    void repeatedLinesAreHeldBack();
    void largeLogIsRotated();
    void temporaryDirectoryIsEmptiedOfFiles();
    void secondInstanceSaysSoAndFirstQuitsCleanly();
};

// Each test starts from a wiped test home and sends qDebug/qInfo/qWarning/qCritical through the
// client's handler, so the log file holds only this test's lines.
void TestFrame::init()
{
    testsupport::wipeHome();
    qInstallMessageHandler(logMessageHandler);
}

// nullptr puts back Qt's default handler, so output after the test no longer goes to the log file.
void TestFrame::cleanup() { qInstallMessageHandler(nullptr); }

void TestFrame::logLineFormat_data()
{
    // One row per message type; `written` is false only for debug, which the handler drops.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("written");
    QTest::newRow("debug dropped") << int(QtDebugMsg) << QStringLiteral("a debug line") << false;
    QTest::newRow("info") << int(QtInfoMsg) << QStringLiteral("info text") << true;
    QTest::newRow("warning") << int(QtWarningMsg) << QStringLiteral("warning text") << true;
    QTest::newRow("critical") << int(QtCriticalMsg) << QStringLiteral("db open error") << true;
    QTest::newRow("multi-line kept") << int(QtWarningMsg) << QStringLiteral("first\nsecond\n") << true;
    QTest::newRow("utf-8") << int(QtInfoMsg) << QStringLiteral("剪贴板 ✓") << true;
}

void TestFrame::logLineFormat()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(bool, written);
    // Only the bytes appended after this snapshot are checked, so earlier rows' lines do not
    // matter.
    const QByteArray before = readLog();
    switch (type) {
    case QtDebugMsg: qDebug().noquote() << text; break;
    case QtInfoMsg: qInfo().noquote() << text; break;
    case QtWarningMsg: qWarning().noquote() << text; break;
    default: qCritical().noquote() << text; break;
    }
    const QByteArray added = readLog().mid(before.size());
    if (!written) {
        QVERIFY(added.isEmpty());
        return;
    }
    // With "first\nsecond\n" the appended bytes are "…first\nsecond\n\r\n". The inner "\n" have no
    // "\r", so "\r\n" occurs exactly once.
    QVERIFY(added.endsWith("\r\n"));
    const QString line = QString::fromUtf8(added.chopped(2));
    const QRegularExpressionMatch m = kStamp.match(line);
    QVERIFY2(m.hasMatch(), qPrintable(line));
    // Only the final line end is added: the text stays exactly as it was, line breaks included.
    QCOMPARE(line.mid(m.capturedLength()), text);
    QCOMPARE(added.count("\r\n"), 1);
}

void TestFrame::twoThreadsWriteWholeLines()
{
    // Each line is 500 letters, then i % 10, then i / 10 dots (i = 37 gives "7..."). All 200 lines
    // of a writer differ, so the repeat limit holds none back.
    const QString a(500, QLatin1Char('a'));
    const QString b(500, QLatin1Char('b'));
    auto writer = [](const QString& text) {
        for (int i = 0; i < 200; ++i)
            qWarning().noquote() << text + QString::number(i % 10) + QString(i / 10, QLatin1Char('.'));
    };
    std::thread t1(writer, a);
    std::thread t2(writer, b);
    t1.join();
    t2.join();
    // Splitting on '\n' leaves an empty last piece after the final line end; it is skipped below.
    const QList<QByteArray> lines = readLog().split('\n');
    int countA = 0;
    int countB = 0;
    for (const QByteArray& raw : lines) {
        if (raw.isEmpty())
            continue;
        QVERIFY(raw.endsWith('\r'));
        const QString line = QString::fromUtf8(raw.chopped(1));
        const QRegularExpressionMatch m = kStamp.match(line);
        QVERIFY(m.hasMatch());
        const QString body = line.mid(m.capturedLength());
        // A body holding both letters means two writes were interleaved inside one line.
        if (body.startsWith(a) && !body.contains(QLatin1Char('b')))
            ++countA;
        else if (body.startsWith(b) && !body.contains(QLatin1Char('a')))
            ++countB;
        else
            QFAIL(qPrintable(QStringLiteral("mixed line: ") + line.left(80)));
    }
    QCOMPARE(countA, 200);
    QCOMPARE(countB, 200);
}

void TestFrame::repeatedLinesAreHeldBack()
{
    // A peer that makes the client say the same thing again and again fills no disk.
    for (int i = 0; i < 100; ++i)
        qWarning("the same complaint");
    qWarning("something else");
    const QByteArray log = readLog();
    // Of the 100 identical warnings only kRepeatsPerMinute reach the file, yet a different line
    // right after is still written once.
    QCOMPARE(log.count("the same complaint"), kRepeatsPerMinute);
    QCOMPARE(log.count("something else"), 1);
}

void TestFrame::largeLogIsRotated()
{
    const QString line(1000, QLatin1Char('r'));
    // 1100 lines of over 1000 bytes each write more than 1.1 million bytes; the `.1` check needs
    // that to pass kRotateBytes.
    for (int i = 0; i < 1100; ++i)
        qWarning().noquote() << line + QString::number(i);
    QVERIFY(QFileInfo(logPath()).size() < kRotateBytes);
    QVERIFY(QFileInfo(logPath() + QStringLiteral(".1")).size() >= kRotateBytes);
    // Nothing was lost across the turn: the newest line is in the new file.
    QVERIFY(readLog().contains((line + QStringLiteral("1099")).toUtf8()));
}

void TestFrame::temporaryDirectoryIsEmptiedOfFiles()
{
    const QString tmp = CFileManager::tmpDir();
    QVERIFY(tmp.endsWith(QLatin1String("/Documents/ZEvadarovu/Library/tmp/")));
    // A name with an extension, a hidden dot-file and a plain name; all three must go.
    for (const char* name : {"a.part", ".hidden", "b"}) {
        QFile f(tmp + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // A subdirectory with a file in it shows that only files directly in tmp/ are removed, not
    // directories or their contents.
    QVERIFY(QDir(tmp).mkpath(QStringLiteral("keep/inner")));
    QFile inner(tmp + QStringLiteral("keep/inner/file"));
    QVERIFY(inner.open(QIODevice::WriteOnly));
    inner.close();

    app::prepareTemporaryDirectory();

    // QDir::Hidden makes the dot-file count too; an empty list means every file at the top level
    // was removed.
    QCOMPARE(QDir(tmp).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    QVERIFY(QFileInfo(tmp + QStringLiteral("keep")).isDir());
    QVERIFY(QFile::exists(tmp + QStringLiteral("keep/inner/file")));
}

void TestFrame::secondInstanceSaysSoAndFirstQuitsCleanly()
{
    const QString program = testsupport::builtProgram(QStringLiteral("nubo-desk"));
    QVERIFY2(QFile::exists(program), qPrintable(program));
    // Left-overs of an earlier run in tmp/ are gone once the client runs.
    QFile stale(CFileManager::tmpDir() + QStringLiteral("stale.download"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();

    QProcess first;
    // The first instance's output goes straight to the test's terminal. The second keeps its
    // channels, so its stdout and stderr can be read below.
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(program, {});
    QVERIFY(first.waitForStarted());
    // Polls for up to 30 s until the client has written its "started" line; the stale-file check
    // is only meaningful after that.
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("started"), 30000);
    QVERIFY(!QFile::exists(stale.fileName()));
    const QByteArray logBefore = readLog();

    QProcess second;
    second.start(program, {});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    // Exit code 1 with a normal exit is how the second instance reports that one is already
    // running.
    QCOMPARE(second.exitCode(), 1);
    // It says so on the terminal (and brings the first one's settings window up), but leaves
    // no log line.
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    QVERIFY(second.readAllStandardError().contains("already running"));
    QCOMPARE(readLog(), logBefore);
    QCOMPARE(first.state(), QProcess::Running);

    first.terminate(); // SIGTERM: the same way out as the tray's quit action
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);

    // With the first one gone, a new start takes the lock again.
    QProcess third;
    third.start(program, {});
    QVERIFY(third.waitForStarted());
    // The first run's "started" line stays in the file, so a count of 2 means the third instance
    // has started.
    QTRY_VERIFY_WITH_TIMEOUT(readLog().count("started") == 2, 30000);
    QCOMPARE(third.state(), QProcess::Running);
    third.terminate();
    QVERIFY(third.waitForFinished(30000));
    QCOMPARE(third.exitStatus(), QProcess::NormalExit);
    QCOMPARE(third.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
