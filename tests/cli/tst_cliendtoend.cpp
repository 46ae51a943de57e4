// `nubo-desk COMMAND` against the real client running on the X server, as a user's script uses
// it: texts added from standard input are recorded, listed newest first and read back; `copy`
// puts an older item on the clipboard that every other program sees (xclip); an image another
// program copies reads back as PNG; a secret is refused; favourites, delete, the menu, a second
// start and quit behave as their menu entries do; exit codes 1, 2 and 3 say what went wrong.
#include "tests/support/testhome.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Result of one program run: exit stays -1 when the program did not start, did not finish in time
// or crashed, so any test expecting 0, 1, 2 or 3 fails then; out and err hold everything the
// program wrote.
struct Run {
    int exit = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end with `input` on its standard input.
Run runProgram(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(program, arguments);
    // Returning an empty Run here gives exit -1 with empty output, which every caller treats as a
    // failed command.
    if (!process.waitForStarted(10000))
        return {};
    // All input is written up front and the write channel closed, so a command reading standard
    // input to its end, such as add or a password prompt, sees end-of-file; with empty input it
    // sees an immediately closed stdin.
    process.write(input);
    process.closeWriteChannel();
    // After 60 seconds the process is killed and briefly awaited, so the QProcess destroyed at
    // return holds no running child.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return {};
    }
    // A crash reports -1 instead of an exit code; both streams are read only after the program has
    // ended.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
        process.readAllStandardError()};
}

QString deskProgram() { return testsupport::builtProgram(QStringLiteral("nubo-desk")); }

Run cli(const QStringList& arguments, const QByteArray& input = {})
{
    // Every subcommand runs the same client program; with no client instance running, status exits
    // 3, as initTestCase and quitEndsTheClient check.
    return runProgram(deskProgram(), arguments, input);
}

QJsonArray listItems(const QStringList& extra = {})
{
    // extra comes after the default --limit 100, and the test expecting one item from a later
    // --limit 1 relies on the later option winning; a failed list yields an empty array, so the
    // lookups below report "not found".
    const Run r = cli(QStringList{QStringLiteral("list"), QStringLiteral("--limit"), QStringLiteral("100")} + extra);
    return r.exit == 0 ? QJsonDocument::fromJson(r.out).array() : QJsonArray();
}

// When status fails its output is empty, fromJson gives a null document and object() an empty one,
// so every value read is undefined: toBool gives false and toInt gives 0.
QJsonObject status() { return QJsonDocument::fromJson(cli({QStringLiteral("status")}).out).object(); }

// The listed item whose preview is `preview`; an empty object when there is none.
QJsonObject itemWithPreview(const QString& preview, const QStringList& extra = {})
{
    // Each lookup runs list again, and the match is exact on the preview, which can differ from
    // the text, e.g. a newline shown as a space.
    for (const QJsonValue& value : listItems(extra))
        if (value.toObject().value(QStringLiteral("preview")).toString() == preview)
            return value.toObject();
    return {};
}

// An item's id is the MD5 of its content.
QString idOf(const QString& text)
{
    // A 32-digit hex string; it finds an item without relying on its preview, as for a secret
    // whose preview is masked.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QJsonObject itemWithId(const QString& id)
{
    // Only the first 100 listed items are searched.
    for (const QJsonValue& value : listItems())
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return value.toObject();
    return {};
}

bool listed(const QString& id, const QStringList& extra = {})
{
    // extra can narrow the list, e.g. --favourites to ask whether an item is a favourite.
    for (const QJsonValue& value : listItems(extra))
        if (value.toObject().value(QStringLiteral("id")).toString() == id)
            return true;
    return false;
}

QByteArray clipboardText()
{
    // xclip -o prints the current clipboard text; if the tool fails or nothing is owned, the
    // result is empty.
    return runProgram(
        QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")})
        .out;
}

int visibleWindows()
{
    // xdotool prints one id per visible window whose class name is exactly nubo-desk, the pattern
    // being anchored at both ends.
    const QByteArray out = runProgram(QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
            QStringLiteral("^nubo-desk$")})
                               .out.trimmed();
    // trimmed drops the final newline, so the line count equals the window count, e.g. "11\n12"
    // gives 2.
    return out.isEmpty() ? 0 : int(out.split('\n').size());
}

// Waits until the wall clock has left second `since`, so that the next item is strictly newer.
bool nextSecond(qint64 since)
{
    // False if the second has not turned over within 3 seconds, which fails the caller's QVERIFY.
    return QTest::qWaitFor([since] { return QDateTime::currentSecsSinceEpoch() > since; }, 3000);
}

} // namespace

// Slots run in declaration order against one client and its history: favouriteAndDelete uses the
// item addListReadCopy added, and quitEndsTheClient must stay last.
class TestCliEndToEnd : public QObject {
    Q_OBJECT

private:
    // The client started once in initTestCase; its standard error stays readable here.
    QProcess desk;
    // xclip with -quiet stays running and serves the clipboard until killed, so it lives past its
    // test and is ended in cleanupTestCase.
    std::unique_ptr<QProcess> imageOwner;

private slots:
    void initTestCase()
    {
        // A QSKIP in initTestCase skips every test of the class.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server");
        for (const char* tool : {"xclip", "xdotool"})
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
        testsupport::wipeHome();
        // Exit code 3 is checked before the client starts, against the freshly wiped home.
        QCOMPARE(cli({QStringLiteral("status")}).exit, 3); // nothing runs yet

        desk.setProcessChannelMode(QProcess::ForwardedOutputChannel); // standard error is read below
        desk.start(deskProgram(), {});
        QVERIFY(desk.waitForStarted(10000));
        // Each poll is a full status run; the client counts as ready once status exits 0, within
        // 60 seconds.
        QVERIFY2(QTest::qWaitFor([] { return cli({QStringLiteral("status")}).exit == 0; }, 60000),
            "the client's command socket did not answer");
    }

    void cleanupTestCase()
    {
        if (imageOwner && imageOwner->state() != QProcess::NotRunning) {
            imageOwner->kill();
            imageOwner->waitForFinished(5000);
        }
        if (desk.state() != QProcess::NotRunning) {
            // Normally quitEndsTheClient has already ended it; kill only covers a run where that
            // test failed or never ran.
            desk.kill();
            desk.waitForFinished(10000);
        }
    }

    void statusDescribesTheClient()
    {
        const QJsonObject s = status();
        // Must match the fixed version string of the built client.
        QCOMPARE(s.value(QStringLiteral("version")).toString(), QStringLiteral("2.2.1"));
        for (const char* key :
            {"signed_in", "key_active", "channel_connected", "sync_available", "account_available", "tray_available"})
            QVERIFY2(s.value(QLatin1String(key)).isBool(), key);
        for (const char* key : {"pending_push", "pending_files", "history_count", "favourite_count"})
            QVERIFY2(s.value(QLatin1String(key)).isDouble(), key);
        QCOMPARE(s.value(QStringLiteral("signed_in")).toBool(), false);
        QCOMPARE(s.value(QStringLiteral("user")).toString(), QString());
        QCOMPARE(s.value(QStringLiteral("sync_available")).toBool(), true);
        QCOMPARE(s.value(QStringLiteral("account_available")).toBool(), true);
        QCOMPARE(s.value(QStringLiteral("tray_available")).toBool(), false); // openbox has no tray
        // ... which the client said on its terminal.
        QByteArray said;
        // readAllStandardError returns only bytes not yet read, so they are accumulated until the
        // notice appears or 10 seconds pass.
        QVERIFY(QTest::qWaitFor(
            [&] {
                said += desk.readAllStandardError();
                return said.contains("no system tray");
            },
            10000));
        // The menu hint is checked in the same accumulated text, after the tray notice arrived.
        QVERIFY(said.contains("nubo-desk menu"));
        QFile log(testsupport::home() + QStringLiteral("/Documents/ZEvadarovu/log.txt"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("no system tray"));
        QCOMPARE(s.value(QStringLiteral("favourite_count")).toInt(), 0);
    }

    void addListReadCopy()
    {
        // Counts are compared with the value before, not absolute, since earlier tests share the
        // same history.
        const int before = status().value(QStringLiteral("history_count")).toInt();
        // Non-ASCII text checks that add and read keep UTF-8 intact.
        const QString first = QStringLiteral("first 第一 line");
        // The newline and leading spaces are collapsed in the preview to "second two lines, ok".
        const QString second = QStringLiteral("second\n  two lines, ok");
        // Each add in a later second than anything before it, so newest-first is well defined.
        QVERIFY(nextSecond(QDateTime::currentSecsSinceEpoch()));
        QCOMPARE(cli({QStringLiteral("add")}, first.toUtf8()).exit, 0);
        QVERIFY(nextSecond(QDateTime::currentSecsSinceEpoch()));
        const Run added = cli({QStringLiteral("add")}, second.toUtf8());
        QCOMPARE(added.exit, 0);
        QCOMPARE(added.out, QByteArray()); // nothing on standard output

        // Listed at once, newest first, with previews, kinds and times.
        const QJsonArray items = listItems();
        QVERIFY(items.size() >= 2);
        const QJsonObject newest = items.at(0).toObject();
        const QJsonObject older = items.at(1).toObject();
        QCOMPARE(newest.value(QStringLiteral("preview")).toString(), QStringLiteral("second two lines, ok"));
        QCOMPARE(older.value(QStringLiteral("preview")).toString(), first);
        QCOMPARE(older.value(QStringLiteral("id")).toString(), idOf(first));
        for (const QJsonObject& item : {newest, older}) {
            QCOMPARE(item.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
            // 32 is the length of a hex MD5 digest.
            QCOMPARE(item.value(QStringLiteral("id")).toString().size(), 32);
            QCOMPARE(item.value(QStringLiteral("secret")).toBool(), false);
            QCOMPARE(item.value(QStringLiteral("favourite")).toBool(), false);
            QCOMPARE(item.value(QStringLiteral("synced")).toBool(), false);
            const QDateTime time = QDateTime::fromString(item.value(QStringLiteral("time")).toString(), Qt::ISODate);
            QVERIFY(time.isValid());
            // Only a loose bound: the time must parse as ISO and lie within two minutes of now.
            QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTimeUtc())) < 120);
        }
        QCOMPARE(status().value(QStringLiteral("history_count")).toInt(), before + 2);
        // The appended --limit 1 must cut the list to one item.
        QCOMPARE(listItems({QStringLiteral("--limit"), QStringLiteral("1")}).size(), 1);

        // Read gives the whole text back, byte for byte; a unique prefix of the id will do.
        const QString olderId = older.value(QStringLiteral("id")).toString();
        const Run read = cli({QStringLiteral("read"), olderId});
        QCOMPARE(read.exit, 0);
        QCOMPARE(QString::fromUtf8(read.out), first);
        // The first 8 hex digits of the newest id must be unique among items for read to resolve
        // them.
        QCOMPARE(
            QString::fromUtf8(cli({QStringLiteral("read"), newest.value(QStringLiteral("id")).toString().left(8)}).out),
            second);

        // Copy puts the older one on the X clipboard for every program.
        QCOMPARE(QString::fromUtf8(clipboardText()), second);
        QCOMPARE(cli({QStringLiteral("copy"), olderId}).exit, 0);
        // Retried for up to 10 seconds because the clipboard changes only once the client has
        // taken ownership.
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(clipboardText()), first, 10000);
    }

    void addRefusesWhatIsNotText_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("reason");
        // Three refusals: empty input, bytes that are not valid UTF-8, and 2,097,153 bytes, one
        // past 2 MiB.
        QTest::newRow("empty") << QByteArray() << "empty";
        QTest::newRow("not UTF-8") << QByteArray("abc\xff\xfe def") << "UTF-8";
        QTest::newRow("too large") << QByteArray(2 * 1024 * 1024 + 1, 'x') << "larger";
    }

    void addRefusesWhatIsNotText()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, reason);
        const int before = status().value(QStringLiteral("history_count")).toInt();
        const QByteArray clipboard = clipboardText();
        const Run r = cli({QStringLiteral("add")}, input);
        // reason only has to appear somewhere in standard error.
        QCOMPARE(r.exit, 1);
        QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
        QCOMPARE(status().value(QStringLiteral("history_count")).toInt(), before);
        // A refused add leaves both the history count and the clipboard as they were.
        QCOMPARE(clipboardText(), clipboard);
    }

    void secretItemIsRefused()
    {
        const QString secret = QStringLiteral("my password is hunter2");
        // The test expects the client to record this text and mark it secret.
        QCOMPARE(cli({QStringLiteral("add")}, secret.toUtf8()).exit, 0);
        // Found by id because a secret's preview is masked.
        const QJsonObject item = itemWithId(idOf(secret));
        QCOMPARE(item.value(QStringLiteral("secret")).toBool(), true);
        QCOMPARE(item.value(QStringLiteral("preview")).toString(), QStringLiteral("[*机密*]"));
        const Run r = cli({QStringLiteral("read"), item.value(QStringLiteral("id")).toString()});
        QCOMPARE(r.exit, 1);
        QVERIFY(r.err.contains("secret"));
        QVERIFY(!r.out.contains("hunter2") && !r.err.contains("hunter2"));
        // A list without --limit must not leak the text either.
        QVERIFY(!cli({QStringLiteral("list")}).out.contains("hunter2"));
    }

    void imageReadsBackAsPng()
    {
        QTemporaryDir dir;
        // A solid 64 by 48 image, so its listed preview is "64x48" and any pixel can be compared.
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(200, 30, 90));
        const QString png = dir.filePath(QStringLiteral("picture.png"));
        QVERIFY(image.save(png));
        imageOwner = std::make_unique<QProcess>();
        // xclip offers the file as image/png on the clipboard; the client picks it up from there.
        imageOwner->start(QStringLiteral("xclip"),
            {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                QStringLiteral("image/png"), QStringLiteral("-i"), png});
        QVERIFY(imageOwner->waitForStarted(10000));

        // Polled for up to 30 seconds because the client records the clipboard change by itself.
        QVERIFY2(QTest::qWaitFor([] { return !itemWithPreview(QStringLiteral("64x48")).isEmpty(); }, 30000),
            "the copied image was not listed");
        const QJsonObject item = itemWithPreview(QStringLiteral("64x48"));
        QCOMPARE(item.value(QStringLiteral("type")).toString(), QStringLiteral("image"));
        const Run r = cli({QStringLiteral("read"), item.value(QStringLiteral("id")).toString()});
        QCOMPARE(r.exit, 0);
        // The output must start with the PNG file signature.
        QVERIFY(r.out.startsWith("\x89PNG\r\n"));
        const QImage back = QImage::fromData(r.out, "PNG");
        QCOMPARE(back.size(), QSize(64, 48));
        QCOMPARE(back.pixelColor(10, 10), QColor(200, 30, 90));
    }

    void favouriteAndDelete()
    {
        // Relies on the text addListReadCopy added still being in the history.
        const QJsonObject item = itemWithPreview(QStringLiteral("first 第一 line"));
        const QString id = item.value(QStringLiteral("id")).toString();
        QVERIFY(!id.isEmpty());

        QCOMPARE(cli({QStringLiteral("favourite"), id, QStringLiteral("on")}).exit, 0);
        QVERIFY(listed(id, {QStringLiteral("--favourites")}));
        QCOMPARE(itemWithPreview(QStringLiteral("first 第一 line")).value(QStringLiteral("favourite")).toBool(), true);
        QCOMPARE(status().value(QStringLiteral("favourite_count")).toInt(), 1);
        // Setting a favourite twice succeeds and leaves the count at one.
        QCOMPARE(cli({QStringLiteral("favourite"), id, QStringLiteral("on")}).exit, 0); // already one: no change
        QCOMPARE(status().value(QStringLiteral("favourite_count")).toInt(), 1);
        QCOMPARE(cli({QStringLiteral("favourite"), id, QStringLiteral("off")}).exit, 0);
        QVERIFY(!listed(id, {QStringLiteral("--favourites")}));
        QCOMPARE(status().value(QStringLiteral("favourite_count")).toInt(), 0);

        const int before = status().value(QStringLiteral("history_count")).toInt();
        // Delete removes the item from the list, lowers the count by one, and a later read fails
        // with "no item".
        QCOMPARE(cli({QStringLiteral("delete"), id}).exit, 0);
        QVERIFY(!listed(id));
        QCOMPARE(status().value(QStringLiteral("history_count")).toInt(), before - 1);
        const Run again = cli({QStringLiteral("read"), id});
        QCOMPARE(again.exit, 1);
        QVERIFY(again.err.contains("no item"));
    }

    void refusalsAndUsageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("reason");
        // No sync server runs for this test: the account requests fail, saying why on one line.
        QTest::newRow("login") << QStringList{"login", "me@example.org"} << QByteArray("secret-pw\n") << 1 << "";
        QTest::newRow("register") << QStringList{"register", "me@example.org"} << QByteArray("secret-pw\n") << 1 << "";
        QTest::newRow("logout") << QStringList{"logout"} << QByteArray() << 1 << "not signed in";
        QTest::newRow("encryption") << QStringList{"encryption", "activate"} << QByteArray("1234\n") << 1
                                    << "not signed in";
        QTest::newRow("login without a password")
            << QStringList{"login", "me@example.org"} << QByteArray() << 1 << "Password expected";
        QTest::newRow("sync signed out") << QStringList{"sync", "--timeout", "2"} << QByteArray() << 1
                                         << "not signed in";
        QTest::newRow("unknown id") << QStringList{"read", "ffffffff"} << QByteArray() << 1 << "no item";
        // Exit code 2 marks usage errors: a malformed id, a bad option value or an unknown
        // command.
        QTest::newRow("bad id") << QStringList{"copy", "nothex"} << QByteArray() << 2 << "not an item id";
        QTest::newRow("bad option") << QStringList{"list", "--limit", "many"} << QByteArray() << 2 << "--limit";
        QTest::newRow("unknown command") << QStringList{"paste"} << QByteArray() << 2 << "unknown command";
    }

    void refusalsAndUsageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exit);
        QFETCH(QString, reason);
        const Run r = cli(arguments, input);
        QCOMPARE(r.exit, exit);
        QVERIFY2(QString::fromUtf8(r.err).contains(reason), r.err.constData());
        // Neither the password nor the PIN fed on standard input may appear in the output.
        QVERIFY(!r.err.contains("secret-pw") && !r.out.contains("secret-pw"));
        QVERIFY(!r.err.contains("1234"));
        // Usage errors print two lines on standard error, refusals exactly one.
        QCOMPARE(r.err.count('\n'), exit == 2 ? 2 : 1);
        // isBool confirms status answered at all, since an empty answer would also read as false.
        QVERIFY(status().value(QStringLiteral("signed_in")).isBool());
        QCOMPARE(status().value(QStringLiteral("signed_in")).toBool(), false);
    }

    void menuPopsUpAtThePointer()
    {
        QCOMPARE(visibleWindows(), 0);
        // The pointer is moved first so the menu opens at a known place.
        QVERIFY(runProgram(QStringLiteral("xdotool"),
                    {QStringLiteral("mousemove"), QStringLiteral("700"), QStringLiteral("400")})
                    .exit
            == 0);
        QCOMPARE(cli({QStringLiteral("menu")}).exit, 0);
        QVERIFY2(QTest::qWaitFor([] { return visibleWindows() == 1; }, 20000), "the menu did not open");
        // Escape must close the menu again; the wait then expects no visible window.
        runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        QVERIFY2(QTest::qWaitFor([] { return visibleWindows() == 0; }, 20000), "the menu did not close");
    }

    void secondStartShowsTheSettingsWindow()
    {
        // A second start exits 1 while the running client brings up a window, which the wait below
        // expects.
        const Run second = runProgram(deskProgram(), {});
        QCOMPARE(second.exit, 1);
        QVERIFY2(second.err.contains("already running"), second.err.constData());
        QVERIFY2(QTest::qWaitFor([] { return visibleWindows() == 1; }, 20000), "no settings window came up");
        // The first instance keeps running after the second start.
        QCOMPARE(desk.state(), QProcess::Running);
    }

    void quitEndsTheClient()
    {
        QCOMPARE(cli({QStringLiteral("quit")}).exit, 0);
        // quit must end the client normally with exit code 0 within 30 seconds.
        QVERIFY(desk.waitForFinished(30000));
        QCOMPARE(desk.exitStatus(), QProcess::NormalExit);
        QCOMPARE(desk.exitCode(), 0);
        const Run after = cli({QStringLiteral("status")});
        // Afterwards status exits 3 and says the client is not running.
        QCOMPARE(after.exit, 3);
        QVERIFY(after.err.contains("not running"));
    }
};

QTEST_GUILESS_MAIN(TestCliEndToEnd)
#include "tst_cliendtoend.moc"
