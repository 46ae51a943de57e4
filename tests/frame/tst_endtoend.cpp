// The real nubo-desk executable on the X server, driven as a user drives it: texts another
// application copies (xclip) land in clipboard.db, one with a secret keyword marked as such; the
// global hot key pops the history menu at the cursor, and choosing "复制并粘贴" on an older
// entry with the keyboard pastes that entry into the focused line edit of another process.
//
// Only X events reach the program (xclip, xdotool, the peer); the store is read through a
// read-only connection of the test's own, opened and closed around every poll.
#include "tests/platform/x11peer.h"
#include "tests/support/testhome.h"
#include "tests/support/waits.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

namespace {

QString dataDir() { return testsupport::home() + QStringLiteral("/Documents/ZEvadarovu"); }

QByteArray readLog()
{
    QFile f(dataDir() + QStringLiteral("/log.txt"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Row {
    QString content;
    QString type;
    int secert = 0;
    qint64 timeStamp = 0;
};

// The history rows as the program stored them; empty while the database cannot be read (not yet
// created, or busy beyond the timeout).
QList<Row> historyRows()
{
    const QString name = QStringLiteral("endtoend-reader");
    QList<Row> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dataDir() + QStringLiteral("/clipboard.db"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (QFile::exists(db.databaseName()) && db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("select content, type, secert, timeStamp from History where category = "
                                          "'history' order by timeStamp desc"))) {
                while (query.next())
                    rows.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toInt(),
                        qint64(query.value(3).toDouble())});
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

std::optional<Row> rowWithContent(const QString& content)
{
    for (const Row& row : historyRows())
        if (row.content == content)
            return row;
    return std::nullopt;
}

// Runs a short X tool to its end; its standard output, or a null array when it failed.
QByteArray runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        tool.kill();
        tool.waitForFinished(5000);
        return {};
    }
    const QByteArray out = tool.readAllStandardOutput();
    return out.isNull() ? QByteArray("") : out;
}

bool xdotool(const QStringList& arguments) { return !runTool(QStringLiteral("xdotool"), arguments).isNull(); }

// The mapped windows of nubo-desk: only its popup menus, as the settings window stays hidden and
// the desktop has no tray.
int visibleMenus()
{
    const QByteArray out = runTool(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
            QStringLiteral("^nubo-desk$")});
    return int(out.trimmed().isEmpty() ? 0 : out.trimmed().split('\n').size());
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private:
    QProcess desk;
    // The xclip processes that own (or owned) the clipboard: each serves its text until another
    // program takes the selection over.
    std::vector<std::unique_ptr<QProcess>> copiers;

    bool copy(const QString& text)
    {
        auto xclip = std::make_unique<QProcess>();
        xclip->setProcessChannelMode(QProcess::MergedChannels);
        xclip->start(QStringLiteral("xclip"),
            {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
        if (!xclip->waitForStarted(10000))
            return false;
        xclip->write(text.toUtf8());
        xclip->closeWriteChannel();
        copiers.push_back(std::move(xclip));
        return true;
    }

    // Stops the copiers that lost the clipboard to a later owner; `keepLast` spares the current one.
    void stopCopiers(bool keepLast)
    {
        const size_t keep = keepLast && !copiers.empty() ? 1 : 0;
        while (copiers.size() > keep) {
            QProcess* xclip = copiers.front().get();
            if (xclip->state() != QProcess::NotRunning) {
                xclip->kill(); // by its own pid
                xclip->waitForFinished(5000);
            }
            copiers.erase(copiers.begin());
        }
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void copiesOfAnotherApplicationAreStored();
    void hotKeyMenuPastesAnOlderItem();
    void terminatesCleanly();
};

void TestEndToEnd::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server");
    for (const char* tool : {"xclip", "xdotool"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
    testsupport::wipeHome();

    const QString program = testsupport::builtProgram(QStringLiteral("nubo-desk"));
    QVERIFY2(QFile::exists(program), qPrintable(program));
    desk.setProcessChannelMode(QProcess::ForwardedChannels);
    desk.start(program, {});
    QVERIFY(desk.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("started"), 60000);
}

void TestEndToEnd::cleanupTestCase()
{
    stopCopiers(false);
    if (desk.state() != QProcess::NotRunning) {
        desk.kill();
        desk.waitForFinished(10000);
    }
}

void TestEndToEnd::copiesOfAnotherApplicationAreStored()
{
    // Oldest first; each copy starts in a later second than the row before it, so the menu's
    // order (newest first, by the second of the copy) is known.
    struct Copy {
        QString text;
        int secert;
    };
    const QList<Copy> copies = {{QStringLiteral("my password is hunter2"), 1}, {QStringLiteral("alpha 第一"), 0},
        {QStringLiteral("beta 第二"), 0}};
    qint64 previous = 0;
    for (const Copy& c : copies) {
        QVERIFY(testsupport::waitFor([&] { return QDateTime::currentSecsSinceEpoch() > previous; }, 5000));
        QVERIFY(copy(c.text));
        QTRY_VERIFY2_WITH_TIMEOUT(rowWithContent(c.text).has_value(), qPrintable(c.text), 30000);
        const Row row = *rowWithContent(c.text);
        QCOMPARE(row.type, QStringLiteral("text_txt+enc"));
        QCOMPARE(row.secert, c.secert);
        previous = row.timeStamp;
        stopCopiers(true);
    }

    const QList<Row> rows = historyRows();
    QCOMPARE(rows.size(), copies.size());
    for (int i = 0; i < rows.size(); ++i)
        QCOMPARE(rows.at(i).content, copies.at(copies.size() - 1 - i).text);
}

void TestEndToEnd::hotKeyMenuPastesAnOlderItem()
{
    if (historyRows().size() != 3)
        QSKIP("needs the history of the copies");
    X11Peer peer;
    QVERIFY2(peer.start(), "NUBO_X11_PEER");
    QTRY_VERIFY_WITH_TIMEOUT(peer.saw(QStringLiteral("ready")), 30000);
    QCOMPARE(peer.text(), QString());

    // The menu opens at the cursor: away from the peer's window, so no pointer motion picks an
    // entry; only the keyboard does.
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("900"), QStringLiteral("300")}));
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("shift+alt+v")}));
    QVERIFY2(testsupport::waitFor([] { return visibleMenus() == 1; }, 20000), "the hot key's menu did not open");
    // The menu takes the keyboard right after it maps: X tells the focused peer when the grab
    // is taken, and only then do typed keys reach the menu.
    QVERIFY2(testsupport::waitFor([&] { return peer.keyboardGrabbedElsewhere(); }, 20000),
        "the menu did not take the keyboard");

    // Entries, newest first: "beta 第二", "alpha 第一", "[*机密*] my password …". Down twice selects
    // the second; Right opens its submenu with its first action, "复制并粘贴", selected.
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("250"), QStringLiteral("Down"),
        QStringLiteral("Down"), QStringLiteral("Right")}));
    // The submenu maps once the menu has handled Right, which selected its first action: Return
    // comes after it in the same keyboard queue.
    QVERIFY2(testsupport::waitFor([] { return visibleMenus() == 2; }, 10000), "the entry's submenu did not open");
    QVERIFY(peer.keyboardGrabbedElsewhere());
    QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));

    QTRY_COMPARE_WITH_TIMEOUT(peer.text(), QStringLiteral("alpha 第一"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(visibleMenus(), 0, 10000);
    // The chosen entry is what the clipboard now offers to every program.
    const QByteArray offered = runTool(
        QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    QCOMPARE(QString::fromUtf8(offered), QStringLiteral("alpha 第一"));
    // The menu had the keyboard: none of the navigation keys reached the line edit.
    for (const QString& key : peer.linesWith(QStringLiteral("key press ")))
        QVERIFY2(
            key != QStringLiteral("1000015") && key != QStringLiteral("1000014") && key != QStringLiteral("1000004"),
            qPrintable(key));
    peer.stop();
}

void TestEndToEnd::terminatesCleanly()
{
    QCOMPARE(desk.state(), QProcess::Running);
    desk.terminate();
    QVERIFY(desk.waitForFinished(30000));
    QCOMPARE(desk.exitStatus(), QProcess::NormalExit);
    QCOMPARE(desk.exitCode(), 0);
    QVERIFY(readLog().count("started") == 1);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
