// Clipboard capture as a user meets it: the real X clipboard (xcb platform under Xvfb), with
// xclip and capture_clipowner as the other applications, and the results read back from
// clipboard.db and the files/ and zip/ folders.
//
// Every copy waits until this process has seen the clipboard change and the watcher has finished
// every capture it started (the watcher's slot was connected before the spy, so by then the
// capture is under way); its result can then be checked, negative cases included, without fixed
// sleeps.
// (One program on purpose, longer than usual: every case needs the same X display, owners and store.)
#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "capture/cliputils_capture.h"
#include "capture/contentzip.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/support/testhome.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// Upper bound for every wait in this program. Each wait ends as soon as its condition holds, so a
// long bound costs nothing on a passing run and only delays the failure of a broken one.
constexpr int kWaitMs = 60000; // CI is a loaded 2-core machine

// Runs the event loop until the condition is true or the time is up, and returns false on timeout.
// Running the loop matters: clipboard signals, the watcher's results and the X requests this
// process must answer are only handled while events are processed.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Every capture the watcher started has ended.
bool settled()
{
    // Passes at once when nothing is capturing. If a capture never ends it returns false after
    // kWaitMs, and the QVERIFY around it fails.
    return waitFor([] { return !Singleton<boardWatcher>::shared()->isCapturing(); });
}

// Lowercase hex MD5 of the bytes. The tests compare it with the file_hash column and with the
// names of files under files/ and zip/.
QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// An unreadable or missing file gives an empty array, so it compares equal to empty content. Cases
// that must prove absence use QFile::exists instead.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Does nothing if the file cannot be opened. The fixtures are written only after the temporary
// folder has been checked as valid.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

// The second Qt program: takes the clipboard on command and says when it holds it.
class ClipOwner {
public:
    // The program path comes from the NUBO_CLIPOWNER environment variable. Returns true only if
    // the process starts within kWaitMs and its first line is "ready". An early exit or a timeout
    // yields an empty line, so start() fails.
    bool start()
    {
        m_process.setProgram(qEnvironmentVariable("NUBO_CLIPOWNER"));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        return m_process.waitForStarted(kWaitMs) && readLine() == "ready";
    }
    // Asks the program to quit and kills it if it has not ended within 10 s. The second wait
    // collects the killed process. Returns early when it never ran or has already ended.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(10000);
    }
    // True once the program holds the clipboard with the content the command describes.
    bool send(const QByteArray& line)
    {
        // Commands are single lines. A reply that does not begin with "ok " counts as a failure,
        // and so does the empty line from a timeout or an exit.
        m_process.write(line + '\n');
        return readLine().startsWith("ok ");
    }

private:
    // Waits until a whole line can be read or the process has ended. Returns empty on timeout.
    // trimmed() drops the newline, so the callers compare the bare words.
    QByteArray readLine()
    {
        if (!waitFor([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }))
            return {};
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
};

// The zip form must stay readable by any zip tool (the other devices' clients among them).
QByteArray unzipAsOtherTool(const QString& zip, const QString& entry)
{
    // "unzip -p" writes the entry to standard output. On failure a readable marker is returned
    // instead, so the QCOMPARE shows it against the expected bytes.
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), zip, entry});
    if (!unzip.waitForFinished(kWaitMs) || unzip.exitCode() != 0)
        return "unzip failed";
    return unzip.readAllStandardOutput();
}

// Draws a fixed picture: a pale background, an accent bar h/12 tall, dark rows every h/10 starting
// at h/6, and centred text that includes non-Latin characters. For 640×360 the bar is 30 px tall,
// and the rows start at y=60, step 36 px, and are 12 px tall and 426 px wide, placed at x=32.
// Different sizes and accents give shot1 and shot2 different bytes and hashes.
QImage screenshotLike(int w, int h, QColor accent)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(236, 238, 240));
    QPainter p(&image);
    p.fillRect(QRect(0, 0, w, h / 12), accent);
    for (int y = h / 6; y < h; y += h / 10)
        p.fillRect(QRect(w / 20, y, w * 2 / 3, h / 30), QColor(60, 60, 70));
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, w, h), Qt::AlignCenter, QStringLiteral("nubo-desk 截图"));
    return image;
}

} // namespace

// QtTest calls initTestCase once, then init before every case and every data row, then
// cleanupTestCase. All cases share one store, one X display and one clipboard owner process.
class TestBoardWatcher : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void copiedTextIsStored();
    void secretTexts_data();
    void secretTexts();
    void repeatedCopies();
    void emptyTextAndOtherSelectionsAreIgnored();
    void ignoreHashSkipsOneCapture();
    void passwordManagerCopyIsNotRecorded();
    void textBesideImageIsText();
    void copiedImage_data();
    void copiedImage();
    void ownImageFormatsMustMatchTheirHash();
    void copiedFiles_data();
    void copiedFiles();
    void ownTextWrites();
    void setClipboardItemText();
    void setClipboardItemImage();
    void tailKeepsSixtyRowsAndRemovesTheirFiles();
    void resetAndCaptureStartsOver();

private:
    int changes(QClipboard::Mode mode) const;
    bool xclip(const QByteArray& data, const QString& selection = QStringLiteral("clipboard"),
        const QString& target = QString(), const QString& inputFile = QString());
    bool owner(const QByteArray& line);
    QByteArray readClipboardAsOtherApp(const QString& target);
    void killXclips();
    QVariantMap row(const QString& hash, const QString& category = QStringLiteral("history"));
    int rowCount(const QString& where = QString());
    QString onlyHash();
    void nextSecond();

    // Records every QClipboard::changed signal with its mode. It is never cleared, so helpers take
    // a count before acting and wait for it to grow.
    std::unique_ptr<QSignalSpy> m_changes;
    // The second Qt program, kept running for the whole test.
    ClipOwner m_owner;
    // xclip processes that may still hold a selection. They are killed in init and at cleanup.
    QList<QProcess*> m_xclips;
    // Holds the fixture files written in initTestCase, for all cases.
    QTemporaryDir m_fixtures;
    // A separate connection named "probe" to the store's clipboard.db, used only to read rows.
    QSqlDatabase m_probe;
    // Gives each init's reset write its own text.
    int m_resets = 0;
};

void TestBoardWatcher::initTestCase()
{
    // Every case needs the real X clipboard; under another platform the whole program stops here.
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs the xcb platform and $DISPLAY");
    // The home is emptied before any singleton exists, so the store starts from nothing.
    testsupport::wipeHome();
    // The store object is created before the watcher starts capturing.
    Singleton<DBFetcher>::shared();
    Singleton<boardWatcher>::shared()->start();
    // The spy is made after start(), so the watcher's clipboard slot runs before the spy records a
    // change.
    m_changes = std::make_unique<QSignalSpy>(QGuiApplication::clipboard(), &QClipboard::changed);
    QVERIFY2(m_owner.start(), "capture_clipowner did not start");

    // A named connection, so it cannot clash with the store's own default connection to the same
    // file.
    m_probe = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
    m_probe.setDatabaseName(CFileManager::rootDir() + QStringLiteral("/clipboard.db"));
    QVERIFY(m_probe.open());

    QVERIFY(m_fixtures.isValid());
    QDir dir(m_fixtures.path());
    writeFile(dir.filePath(QStringLiteral("report.txt")), "quarterly figures\n");
    writeFile(dir.filePath(QStringLiteral("second.txt")), "the second file\n");
    writeFile(dir.filePath(QStringLiteral("notes")), "a file without suffix");
    writeFile(dir.filePath(QStringLiteral("backup.tar.gz")), QByteArray(1000, 'g'));
    writeFile(dir.filePath(QStringLiteral("name with space.md")), "# title\n");
    // 5767168 bytes with the first byte of each 4096-byte page set to its page number (wrapping as
    // a char), so the content is not all zeros. over.bin is the same plus one byte, and the file
    // cases keep the first and drop the second.
    QByteArray big(5767168, '\0');
    for (qsizetype i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    writeFile(dir.filePath(QStringLiteral("limit.bin")), big);
    writeFile(dir.filePath(QStringLiteral("over.bin")), big + 'x');
    // An empty folder, for the cases where a copied path is a directory.
    dir.mkdir(QStringLiteral("folder"));
    screenshotLike(640, 360, QColor(40, 110, 200)).save(dir.filePath(QStringLiteral("shot1.png")));
    screenshotLike(800, 450, QColor(200, 80, 40)).save(dir.filePath(QStringLiteral("shot2.png")));
}

void TestBoardWatcher::init()
{
    // Take the clipboard back (a remembered write is not captured); the other owners let go.
    const QString reset = QStringLiteral("reset %1").arg(++m_resets);
    // Each case starts with this process owning the clipboard, so copies left by xclip or by the
    // owner program lose it.
    Singleton<boardWatcher>::shared()->setClipboardText(reset);
    // Ownership comes back asynchronously, through the X server.
    QVERIFY(waitFor([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    QVERIFY(settled());
    // The xclips have lost the selection by now, so killing them cannot cause a new change.
    killXclips();

    // Drops the check_secert, image_as_secert and file_as_secert values that earlier data rows
    // set.
    clipUtils::settings()->clear();
    ConfigureManager* config = Singleton<ConfigureManager>::shared();
    config->setIgnoreHash(QString());
    config->setUserKeywords({});
    config->saveUserKeywords();
    // Deletes every history row and then the files those rows named. The two calls that follow
    // remove anything left in files/ and zip/.
    History::removeUnusedFiles(History::deleteAllHistory());
    clipUtils::removeFilesIn(CFileManager::filesDir());
    clipUtils::removeFilesIn(CFileManager::zipDir());
    // Cases count rows from zero, and the reset write above has not added one.
    QCOMPARE(rowCount(), 0);
}

void TestBoardWatcher::cleanupTestCase()
{
    m_owner.stop();
    killXclips();
    // Asks the watcher to stop and gives it up to 5 s to finish before the application object goes
    // away.
    Singleton<boardWatcher>::shared()->requestInterruption();
    Singleton<boardWatcher>::shared()->wait(5000);
}

int TestBoardWatcher::changes(QClipboard::Mode mode) const
{
    int n = 0;
    // Compares the first signal argument, the mode, so Clipboard and Selection changes are counted
    // apart.
    for (const QList<QVariant>& args : *m_changes)
        n += args.value(0).value<QClipboard::Mode>() == mode;
    return n;
}

bool TestBoardWatcher::xclip(
    const QByteArray& data, const QString& selection, const QString& target, const QString& inputFile)
{
    // Only "primary" is watched as the Selection mode; every other name is counted as Clipboard.
    const QClipboard::Mode mode = selection == QLatin1String("primary") ? QClipboard::Selection : QClipboard::Clipboard;
    const int before = changes(mode);
    // Parented to the test object and kept in m_xclips, so killXclips can end the process while it
    // still owns the selection.
    auto* process = new QProcess(this);
    // -quiet keeps xclip in the foreground, so its pid is the owner to kill afterwards.
    QStringList args{QStringLiteral("-quiet"), QStringLiteral("-selection"), selection};
    if (!target.isEmpty())
        args << QStringLiteral("-t") << target;
    if (!inputFile.isEmpty())
        args << QStringLiteral("-i") << inputFile;
    process->start(QStringLiteral("xclip"), args);
    if (!process->waitForStarted(kWaitMs))
        return false;
    m_xclips.append(process);
    // With an input file, xclip reads that file itself and `data` is ignored.
    if (inputFile.isEmpty())
        process->write(data);
    // Closing standard input ends xclip's input, after which it takes the selection and stays to
    // serve it.
    process->closeWriteChannel();
    // True once a change of that mode was seen and every capture it started has ended. Returns
    // false if either wait times out.
    return waitFor([&] { return changes(mode) > before; }) && settled();
}

bool TestBoardWatcher::owner(const QByteArray& line)
{
    const int before = changes(QClipboard::Clipboard);
    // Same pattern as xclip(): the owner must confirm with "ok", then the clipboard must change
    // and the captures must end.
    return m_owner.send(line) && waitFor([&] { return changes(QClipboard::Clipboard) > before; }) && settled();
}

QByteArray TestBoardWatcher::readClipboardAsOtherApp(const QString& target)
{
    QProcess reader;
    reader.start(QStringLiteral("xclip"),
        {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
            target});
    // This process owns the clipboard and must keep serving X while xclip asks it.
    waitFor([&] { return reader.state() == QProcess::NotRunning; });
    // If the wait timed out, whatever xclip has printed so far is returned, possibly nothing, and
    // the caller's comparison fails.
    return reader.readAllStandardOutput();
}

void TestBoardWatcher::killXclips()
{
    // Only running processes are killed; every process is deleted later and the list is emptied.
    for (QProcess* process : std::as_const(m_xclips)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill(); // by its own pid
            process->waitForFinished(10000);
        }
        process->deleteLater();
    }
    m_xclips.clear();
}

QVariantMap TestBoardWatcher::row(const QString& hash, const QString& category)
{
    QSqlQuery query(m_probe);
    // Bound values let hashes and categories be compared exactly. Only the first matching row is
    // read.
    query.prepare(QStringLiteral("select * from History where file_hash = :h and category = :c"));
    query.bindValue(QStringLiteral(":h"), hash);
    query.bindValue(QStringLiteral(":c"), category);
    QVariantMap map;
    // An empty map means there is no such row, or the query failed. Callers poll on isEmpty().
    if (query.exec() && query.next()) {
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            map.insert(record.fieldName(i), record.value(i));
    }
    return map;
}

int TestBoardWatcher::rowCount(const QString& where)
{
    QSqlQuery query(m_probe);
    // `where` is pasted into the SQL as it is; the callers pass fixed strings. A failed query
    // returns -1, so a comparison with 0 or 60 fails.
    query.exec(QStringLiteral("select count(*) from History")
        + (where.isEmpty() ? QString() : QStringLiteral(" where ") + where));
    return query.next() ? query.value(0).toInt() : -1;
}

QString TestBoardWatcher::onlyHash()
{
    // Scoped: a query left open would hold a read lock on the file and block the store's writes.
    QSqlQuery query(m_probe);
    // Returns the hash of the first row. Used when exactly one row exists and its hash cannot be
    // known ahead, as with a re-encoded image.
    if (!query.exec(QStringLiteral("select file_hash from History")) || !query.next())
        return {};
    return query.value(0).toString();
}

void TestBoardWatcher::nextSecond()
{
    // Rows are ordered by whole seconds; a strict order needs the clock to move on.
    const std::uint32_t start = clipUtils::currentTimestamp();
    // Gives up after 5 s, which fails the case.
    QVERIFY(waitFor([&] { return clipUtils::currentTimestamp() > start; }, 5000));
}

void TestBoardWatcher::copiedTextIsStored()
{
    const QString text
        = QStringLiteral("Hello  nubo 世界 🙂\n\n\tsecond line, long enough to be cut in the preview of the menu");
    const QByteArray utf8 = text.toUtf8();
    const QString hash = md5(utf8);
    const std::uint32_t before = clipUtils::currentTimestamp();
    // The text goes to xclip as UTF-8, so the stored hash is the MD5 of those bytes.
    QVERIFY(xclip(utf8));
    QVERIFY(waitFor([&] { return !row(hash).isEmpty(); }));

    const QVariantMap r = row(hash);
    QCOMPARE(r.value("type").toString(), QStringLiteral("text_txt+enc"));
    QCOMPARE(r.value("content").toString(), clipUtils::textPreview(text));
    // Pins the preview length, so a change in how textPreview cuts the text shows up here.
    QCOMPARE(r.value("content").toString().size(), 51);
    // The emoji counts as two units, so this differs from both the character count and the UTF-8
    // byte count.
    QCOMPARE(r.value("file_size").toDouble(), double(text.size())); // UTF-16 code units
    QCOMPARE(r.value("deviceName").toString(), clipUtils::localDeviceName());
    QCOMPARE(r.value("secert").toInt(), 0);
    QCOMPARE(r.value("local_file_ok").toInt(), 1);
    QVERIFY(r.value("timeStamp").toDouble() >= before);
    QVERIFY(r.value("change_timestamp").toDouble() >= before);
    QCOMPARE(r.value("history_id").toLongLong(), 0);
    // A text is kept in files/<hash> as its raw UTF-8 bytes, with no zip form.
    QCOMPARE(readFile(CFileManager::filesDir() + hash), utf8);
    QVERIFY(!QFile::exists(CFileManager::zipDir() + hash));
    QCOMPARE(rowCount(), 1);
}

void TestBoardWatcher::secretTexts_data()
{
    // An empty value leaves check_secert unset, with its default after init cleared the settings.
    QTest::addColumn<QString>("checkSecert");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("secert");
    // The rows show that lowercase "password" marks a text secret, a capitalised one does not, a
    // matching character inside a longer word does, and check_secert "0" turns the check off.
    QTest::newRow("password") << ""
                              << "wifi password: hunter2" << 1;
    QTest::newRow("Password with a capital") << ""
                                             << "Password: hunter2" << 0;
    QTest::newRow("账 inside a word") << ""
                                      << "上个月的转账记录" << 1;
    QTest::newRow("ordinary text") << ""
                                   << "see you at eight" << 0;
    QTest::newRow("keyword check off") << "0"
                                       << "my password" << 0;
}

void TestBoardWatcher::secretTexts()
{
    QFETCH(QString, checkSecert);
    QFETCH(QString, text);
    QFETCH(int, secert);
    if (!checkSecert.isEmpty())
        clipUtils::setValue(QStringLiteral("check_secert"), checkSecert);
    const QString hash = md5(text.toUtf8());
    QVERIFY(xclip(text.toUtf8()));
    QVERIFY(waitFor([&] { return !row(hash).isEmpty(); }));
    QCOMPARE(row(hash).value("secert").toInt(), secert);
    // A secret item is still kept locally with its full text.
    QCOMPARE(readFile(CFileManager::filesDir() + hash), text.toUtf8());
}

void TestBoardWatcher::repeatedCopies()
{
    // The same text always gives the same hash, so a repeated copy finds the row that is already
    // there.
    const QString a = md5("first text"), b = md5("second text");
    QVERIFY(xclip("first text"));
    QVERIFY(waitFor([&] { return !row(a).isEmpty(); }));
    const QVariantMap first = row(a);

    // The same text again, right after: nothing changes.
    nextSecond();
    QVERIFY(xclip("first text"));
    QCOMPARE(rowCount(), 1);
    // The whole row is compared, timestamps included.
    QCOMPARE(row(a), first);

    QVERIFY(xclip("second text"));
    QVERIFY(waitFor([&] { return !row(b).isEmpty(); }));

    // An older text again moves its row to the top and marks it changed.
    nextSecond();
    QVERIFY(xclip("first text"));
    QCOMPARE(rowCount(), 2);
    const QVariantMap again = row(a);
    QVERIFY(again.value("timeStamp").toDouble() > row(b).value("timeStamp").toDouble());
    QVERIFY(again.value("change_timestamp").toDouble() > first.value("change_timestamp").toDouble());
    // The store's last hash now names the text copied again.
    QCOMPARE(QString::fromStdString(*History::lastHash()), a);
}

void TestBoardWatcher::emptyTextAndOtherSelectionsAreIgnored()
{
    // An empty copy still changes the clipboard and offers text, yet adds no row.
    QVERIFY(xclip(QByteArray()));
    QVERIFY(QGuiApplication::clipboard()->mimeData()->hasText());
    QCOMPARE(rowCount(), 0);

    // The primary selection changes, as the spy shows, but it is not captured.
    QVERIFY(xclip("selected with the mouse", QStringLiteral("primary")));
    QCOMPARE(rowCount(), 0);
    QVERIFY(xclip("text copied afterwards"));
    // A later clipboard copy is still recorded, which shows the empty copy and the selection did
    // not stop the watcher.
    QCOMPARE(rowCount(), 1);
    QVERIFY(!row(md5("text copied afterwards")).isEmpty());
}

void TestBoardWatcher::ignoreHashSkipsOneCapture()
{
    const QString hash = md5("placed by a notification");
    Singleton<ConfigureManager>::shared()->setIgnoreHash(hash);
    QVERIFY(xclip("placed by a notification"));
    QCOMPARE(rowCount(), 0);
    // The ignore hash is used up by the capture it skipped.
    QCOMPARE(Singleton<ConfigureManager>::shared()->ignoreHash(), QString());
    // Only once: the next copy of it is recorded.
    QVERIFY(xclip("placed by a notification"));
    QCOMPARE(rowCount(), 1);
    QVERIFY(!row(hash).isEmpty());
}

void TestBoardWatcher::passwordManagerCopyIsNotRecorded()
{
    const QByteArray secret = "correct horse battery staple";
    // The payload is sent as Base64, so the one-line command can hold any bytes without breaking
    // on newlines or tabs.
    QVERIFY(owner("secret " + secret.toBase64()));
    // The text did reach this process's clipboard; only the recording was left out, which is why
    // no row and no file exist.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromUtf8(secret));
    QCOMPARE(rowCount(), 0);
    QVERIFY(!QFile::exists(CFileManager::filesDir() + md5(secret)));
    // The same text without the hint is an ordinary copy.
    QVERIFY(owner("text " + secret.toBase64()));
    QVERIFY(waitFor([&] { return !row(md5(secret)).isEmpty(); }));
}

void TestBoardWatcher::textBesideImageIsText()
{
    const QByteArray text = "caption of the picture";
    // Text and an image are offered in one copy, fields separated by tabs. Exactly one row
    // appears, and it is of the text type.
    QVERIFY(owner("textimage\t" + text.toBase64() + '\t' + m_fixtures.filePath("shot1.png").toUtf8()));
    QVERIFY(waitFor([&] { return rowCount() == 1; }));
    QCOMPARE(row(md5(text)).value("type").toString(), QStringLiteral("text_txt+enc"));
}

void TestBoardWatcher::copiedImage_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("imageAsSecert");
    QTest::addColumn<bool>("byXclip");
    QTest::addColumn<int>("secert");
    // Each row sets the image source (xclip with a PNG file, or the Qt owner program) and the
    // image_as_secert value. The default is not secret.
    QTest::newRow("png from xclip") << "shot1.png"
                                    << "" << true << 0;
    QTest::newRow("image from a Qt program") << "shot2.png"
                                             << "" << false << 0;
    QTest::newRow("images as secret") << "shot1.png"
                                      << "1" << true << 1;
}

void TestBoardWatcher::copiedImage()
{
    QFETCH(QString, file);
    QFETCH(QString, imageAsSecert);
    QFETCH(bool, byXclip);
    QFETCH(int, secert);
    if (!imageAsSecert.isEmpty())
        clipUtils::setValue(QStringLiteral("image_as_secert"), imageAsSecert);
    const QString path = m_fixtures.filePath(file);
    const QImage original(path);
    if (byXclip)
        QVERIFY(xclip({}, QStringLiteral("clipboard"), QStringLiteral("image/png"), path));
    else
        QVERIFY(owner("image\t" + path.toUtf8()));
    // The stored hash is that of the re-encoded TIFF form, unknown beforehand, so the case waits
    // on the row count and then reads the hash.
    QVERIFY(waitFor([&] { return rowCount() == 1; }));

    const QString hash = onlyHash();
    QVERIFY(!hash.isEmpty());
    const QVariantMap r = row(hash);
    QCOMPARE(r.value("type").toString(), QStringLiteral("image_tiff+zip+enc"));
    QCOMPARE(r.value("secert").toInt(), secert);
    QCOMPARE(r.value("local_file_ok").toInt(), 1);
    QVERIFY(r.value("change_timestamp").toDouble() > 0);

    // files/<hash> is the TIFF form, hashed as stored, holding the very pixels copied.
    const QByteArray tiff = readFile(CFileManager::filesDir() + hash);
    // The two possible TIFF byte-order headers, little-endian "II*\0" and big-endian "MM\0*".
    QVERIFY(tiff.startsWith(QByteArray("II*\0", 4)) || tiff.startsWith(QByteArray("MM\0*", 4)));
    QCOMPARE(md5(tiff), hash);
    // Both sides are converted to RGB32, so the pixels are compared whatever in-memory format each
    // decode chose.
    QCOMPARE(
        QImage::fromData(tiff).convertToFormat(QImage::Format_RGB32), original.convertToFormat(QImage::Format_RGB32));

    // zip/<hash> holds that one file; file_size is the archive's size.
    const QString zip = CFileManager::zipDir() + hash;
    // The archive is named by the hash and holds exactly one entry with the same name.
    QCOMPARE(contentzip::entries(zip), QStringList{hash});
    QCOMPARE(contentzip::read(zip, hash, tiff.size()), tiff);
    QCOMPARE(unzipAsOtherTool(zip, hash), tiff);
    QCOMPARE(r.value("file_size").toLongLong(), QFileInfo(zip).size());

    const QImage thumb = clipUtils::imageFromBase64(r.value("content").toString());
    QCOMPARE(thumb.width(), 40);
    // The thumbnail is 40 px wide and keeps the aspect ratio. For shot1 that is 360 × 40 / 640 =
    // 22.5, which qRound makes 23, and shot2 (800×450) gives the same.
    QCOMPARE(thumb.height(), qRound(original.height() * 40.0 / original.width()));
}

void TestBoardWatcher::ownImageFormatsMustMatchTheirHash()
{
    // Offered by another program with a hash that names its bytes: taken as they are, no re-encoding.
    const QString path = m_fixtures.filePath("shot1.png");
    const QByteArray png = readFile(path);
    // The command names the exact MD5 of the PNG bytes, so the stored file must be the PNG itself.
    QVERIFY(owner("nubo\t" + md5(png).toUtf8() + '\t' + path.toUtf8()));
    QVERIFY(waitFor([&] { return !row(md5(png)).isEmpty(); }));
    QCOMPARE(readFile(CFileManager::filesDir() + md5(png)), png);

    // A hash that does not match (here one that tries to leave files/): the image is encoded anew.
    QVERIFY(owner("nubo\t../../escaped\t" + m_fixtures.filePath("shot2.png").toUtf8()));
    QVERIFY(waitFor([&] { return rowCount() == 2; }));
    // The expected hash comes from the same TIFF encoder, which therefore has to give the same
    // bytes for the same image each time.
    const QString tiffHash = md5(clipUtils::imageToTiff(QImage(m_fixtures.filePath("shot2.png"))));
    QCOMPARE(row(tiffHash).value("type").toString(), QStringLiteral("image_tiff+zip+enc"));
    QCOMPARE(md5(readFile(CFileManager::filesDir() + tiffHash)), tiffHash);
    // Neither a row nor a file may carry the offered name, in files/, in the library folder or in
    // the root folder.
    QCOMPARE(rowCount(QStringLiteral("file_hash like '%escaped%'")), 0);
    QVERIFY(!QFile::exists(CFileManager::libraryDir() + QStringLiteral("escaped")));
    QVERIFY(!QFile::exists(CFileManager::rootDir() + QStringLiteral("/escaped")));
}

void TestBoardWatcher::copiedFiles_data()
{
    QTest::addColumn<QString>("how"); // both / uri / gnome (capture_clipowner), text (xclip)
    QTest::addColumn<QStringList>("names"); // under the fixture folder
    QTest::addColumn<QString>("fileAsSecert");
    QTest::addColumn<QString>("stored"); // the file whose row is expected, "" for none
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("secert");
    // The type takes the last suffix: report.txt gives txt, backup.tar.gz gives gz, and a name
    // without a suffix gives "unknow". Files are secret unless file_as_secert is "0".
    QTest::newRow("one file as a file manager copies it") << "both" << QStringList{"report.txt"} << ""
                                                          << "report.txt"
                                                          << "file_txt+zip+enc" << 1;
    // Of two files only the first is stored. A directory, whether alone or first, and a missing
    // path make the whole copy ignored.
    QTest::newRow("two files: the first only") << "both" << QStringList{"second.txt", "report.txt"} << ""
                                               << "second.txt"
                                               << "file_txt+zip+enc" << 1;
    QTest::newRow("uri list only (Dolphin)") << "uri" << QStringList{"name with space.md"} << ""
                                             << "name with space.md"
                                             << "file_md+zip+enc" << 1;
    QTest::newRow("gnome format only") << "gnome" << QStringList{"backup.tar.gz"} << ""
                                       << "backup.tar.gz"
                                       << "file_gz+zip+enc" << 1;
    QTest::newRow("no suffix") << "both" << QStringList{"notes"} << ""
                               << "notes"
                               << "file_unknow+zip+enc" << 1;
    QTest::newRow("files not secret") << "both" << QStringList{"report.txt"} << "0"
                                      << "report.txt"
                                      << "file_txt+zip+enc" << 0;
    QTest::newRow("5767168 bytes is kept") << "both" << QStringList{"limit.bin"} << ""
                                           << "limit.bin"
                                           << "file_bin+zip+enc" << 1;
    QTest::newRow("5767169 bytes is ignored") << "both" << QStringList{"over.bin"} << ""
                                              << ""
                                              << "" << 0;
    QTest::newRow("a directory is ignored") << "both" << QStringList{"folder"} << ""
                                            << ""
                                            << "" << 0;
    QTest::newRow("a directory first, then a file") << "both" << QStringList{"folder", "report.txt"} << ""
                                                    << ""
                                                    << "" << 0;
    QTest::newRow("missing file") << "both" << QStringList{"gone.txt"} << ""
                                  << ""
                                  << "" << 0;
}

void TestBoardWatcher::copiedFiles()
{
    QFETCH(QString, how);
    QFETCH(QStringList, names);
    QFETCH(QString, fileAsSecert);
    QFETCH(QString, stored);
    QFETCH(QString, type);
    QFETCH(int, secert);
    if (!fileAsSecert.isEmpty())
        clipUtils::setValue(QStringLiteral("file_as_secert"), fileAsSecert);
    // Paths are joined with tabs after the "files" word and the offer style, so names with spaces
    // stay in one field.
    QByteArray command = "files\t" + how.toUtf8();
    for (const QString& name : names)
        command += '\t' + m_fixtures.filePath(name).toUtf8();
    QVERIFY(owner(command));

    // For an ignored copy both the table and files/ must stay empty once the capture has ended.
    if (stored.isEmpty()) {
        QCOMPARE(rowCount(), 0);
        QCOMPARE(QDir(CFileManager::filesDir()).entryList(QDir::Files), QStringList());
        return;
    }
    const QByteArray bytes = readFile(m_fixtures.filePath(stored));
    const QString hash = md5(bytes);
    QVERIFY(waitFor([&] { return !row(hash).isEmpty(); }));
    QCOMPARE(rowCount(), 1);
    const QVariantMap r = row(hash);
    QCOMPARE(r.value("type").toString(), type);
    // file_name and content both hold the bare name, with no folder.
    QCOMPARE(r.value("file_name").toString(), stored);
    QCOMPARE(r.value("content").toString(), stored);
    // Unlike an image, whose file_size is the size of its archive, a file's size here is its own
    // byte count.
    QCOMPARE(r.value("file_size").toLongLong(), bytes.size());
    QCOMPARE(r.value("secert").toInt(), secert);
    QCOMPARE(r.value("local_file_ok").toInt(), 1);
    QCOMPARE(readFile(CFileManager::filesDir() + hash), bytes);
    const QString zip = CFileManager::zipDir() + hash;
    QCOMPARE(contentzip::entries(zip), QStringList{hash});
    QCOMPARE(contentzip::read(zip, hash, bytes.size()), bytes);
    QCOMPARE(unzipAsOtherTool(zip, hash), bytes);
}

void TestBoardWatcher::ownTextWrites()
{
    boardWatcher* watcher = Singleton<boardWatcher>::shared();
    // Remembered: the capture it causes is skipped.
    clipUtils::setClipboardText(QStringLiteral("pasted by the menu"));
    QVERIFY(settled());
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("pasted by the menu"));
    QCOMPARE(rowCount(), 0);
    // When the user later copies the same text, it is an ordinary copy.
    QVERIFY(xclip("pasted by the menu"));
    QVERIFY(waitFor([&] { return !row(md5("pasted by the menu")).isEmpty(); }));

    // With the second argument true the write is captured like any copy.
    watcher->setClipboardText(QStringLiteral("not remembered"), true);
    QVERIFY(waitFor([&] { return !row(md5("not remembered")).isEmpty(); }));
    // A plain-text write through this call is also captured.
    clipUtils::setClipboardPlainText(QStringLiteral("a plug-in's output"));
    QVERIFY(waitFor([&] { return !row(md5("a plug-in's output")).isEmpty(); }));
    QCOMPARE(rowCount(), 3);

    // A remembered text is forgotten by the capture that skipped it.
    watcher->setClipboardText(QStringLiteral("once"));
    // The owner's copy of "once" is recorded, showing that the remembered text was already
    // forgotten.
    QVERIFY(owner("text " + QByteArray("once").toBase64()));
    QVERIFY(waitFor([&] { return !row(md5("once")).isEmpty(); }));
}

void TestBoardWatcher::setClipboardItemText()
{
    const QString full = QStringLiteral("line one of a long text\nline two, which the preview cuts short");
    const QString a = md5(full.toUtf8()), b = md5("something newer");
    // The row keeps only a preview, but files/<hash> keeps the full text that is written back
    // below.
    QVERIFY(xclip(full.toUtf8()));
    QVERIFY(waitFor([&] { return !row(a).isEmpty(); }));
    nextSecond();
    QVERIFY(xclip("something newer"));
    QVERIFY(waitFor([&] { return !row(b).isEmpty(); }));
    nextSecond();

    History item;
    item.file_hash = a;
    // Only file_hash is set; the item is looked up in the store by hash.
    clipUtils::setClipboardItem(item);
    QVERIFY(settled());
    QCOMPARE(QGuiApplication::clipboard()->text(), full); // the whole text, not the preview
    QCOMPARE(rowCount(), 2);
    // Writing an item back moves its row to the top without adding a row.
    QVERIFY(row(a).value("timeStamp").toDouble() > row(b).value("timeStamp").toDouble());
    // Another program reading UTF8_STRING gets the full text, served by this process while xclip
    // asks.
    QCOMPARE(readClipboardAsOtherApp(QStringLiteral("UTF8_STRING")), full.toUtf8());

    // An item whose row is gone writes nothing.
    const int before = changes(QClipboard::Clipboard);
    History gone;
    gone.file_hash = md5("never stored");
    clipUtils::setClipboardItem(gone);
    // One pass of events lets any queued write happen. The change count stays the same, so nothing
    // was written.
    QCoreApplication::processEvents();
    QCOMPARE(changes(QClipboard::Clipboard), before);
    QCOMPARE(QGuiApplication::clipboard()->text(), full);
}

void TestBoardWatcher::setClipboardItemImage()
{
    // The image is re-encoded on capture, so its hash is read from the only row.
    QVERIFY(xclip({}, QStringLiteral("clipboard"), QStringLiteral("image/png"), m_fixtures.filePath("shot2.png")));
    QVERIFY(waitFor([&] { return rowCount() == 1; }));
    const QString image = onlyHash();
    QVERIFY(!image.isEmpty());
    nextSecond();
    QVERIFY(xclip("a newer text"));
    QVERIFY(waitFor([&] { return rowCount() == 2; }));
    nextSecond();

    History item;
    item.file_hash = image;
    clipUtils::setClipboardItem(item);
    QVERIFY(settled());
    // Captured through its stored hash: no re-encoded copy, the stored row moves to the top.
    QCOMPARE(rowCount(), 2);
    // Exactly one image row: the write-back was recognised by its stored hash, not captured as a
    // new image.
    QCOMPARE(rowCount(QStringLiteral("type like 'image%'")), 1);
    const double top = row(image).value("timeStamp").toDouble();
    QVERIFY(top > row(md5("a newer text")).value("timeStamp").toDouble());

    // Other programs see the image and the formats that carry the stored item.
    const QString targets = QString::fromUtf8(readClipboardAsOtherApp(QStringLiteral("TARGETS")));
    // The TARGETS list is printed on failure, to show what was offered.
    QVERIFY2(targets.contains(QStringLiteral("nubo-desk/data-hash")), qPrintable(targets));
    QVERIFY(targets.contains(QStringLiteral("image/png")));
    // This target carries the item's type string, and the data-hash target carries its hash.
    QCOMPARE(readClipboardAsOtherApp(QStringLiteral("nubo-desk")), QByteArray("image_tiff+zip+enc"));
    QCOMPARE(readClipboardAsOtherApp(QStringLiteral("nubo-desk/data-hash")), image.toUtf8());
    // The PNG offered is decoded from the stored item; 800×450 is the size of shot2.
    QCOMPARE(QImage::fromData(readClipboardAsOtherApp(QStringLiteral("image/png"))).size(), QSize(800, 450));

    // Written again while it is the newest item: the capture stops at the last hash.
    nextSecond();
    clipUtils::setClipboardItem(item);
    QVERIFY(settled());
    // The timestamp stays as it was, because the capture matched the last hash and stopped.
    QCOMPARE(row(image).value("timeStamp").toDouble(), top);

    // File items are not written back.
    QVERIFY(owner("files\tboth\t" + m_fixtures.filePath("report.txt").toUtf8()));
    const QString file = md5(readFile(m_fixtures.filePath("report.txt")));
    QVERIFY(waitFor([&] { return !row(file).isEmpty(); }));
    // A file item leaves the clipboard untouched; one event pass is enough to show that no change
    // came.
    const int before = changes(QClipboard::Clipboard);
    History fileItem;
    fileItem.file_hash = file;
    clipUtils::setClipboardItem(fileItem);
    QCoreApplication::processEvents();
    QCOMPARE(changes(QClipboard::Clipboard), before);
}

void TestBoardWatcher::tailKeepsSixtyRowsAndRemovesTheirFiles()
{
    QStringList hashes;
    // Sixty rows are saved straight into the store, with timestamps 1000 to 1059 and a file each,
    // so the oldest has timestamp 1000.
    for (int i = 0; i < 60; ++i) {
        History h;
        h.content = QStringLiteral("old %1").arg(i);
        h.file_hash = md5(h.content.toUtf8());
        h.type = QStringLiteral("text_txt+enc");
        h.timeStamp = 1000 + i;
        h.local_file_ok = true;
        h.save();
        CFileManager::saveContent(h.content.toUtf8(), h.file_hash);
        hashes << h.file_hash;
    }
    QCOMPARE(rowCount(), 60);
    QVERIFY(xclip("the sixty-first"));
    QVERIFY(waitFor([&] { return !row(md5("the sixty-first")).isEmpty(); }));
    // After the sixty-first capture the count is still 60. The oldest row and its file are gone,
    // and the next oldest remains.
    QCOMPARE(rowCount(), 60);
    QVERIFY(row(hashes.first()).isEmpty());
    QVERIFY(!QFile::exists(CFileManager::filesDir() + hashes.first()));
    QVERIFY(QFile::exists(CFileManager::filesDir() + hashes.at(1)));
}

void TestBoardWatcher::resetAndCaptureStartsOver()
{
    // The current clipboard text is first stored as an ordinary row.
    QVERIFY(owner("text " + QByteArray("still on the clipboard").toBase64()));
    const QString current = md5("still on the clipboard");
    QVERIFY(waitFor([&] { return !row(current).isEmpty(); }));
    // A favourite row with its file, saved directly, which the reset is expected to remove as
    // well.
    History favourite;
    favourite.content = QStringLiteral("kept as favourite");
    favourite.file_hash = md5("kept as favourite");
    favourite.type = QStringLiteral("text_txt+enc");
    favourite.timeStamp = 2000;
    favourite.category = QStringLiteral("favourite");
    favourite.favourite = 1;
    favourite.save();
    CFileManager::saveContent(QByteArray("kept as favourite"), favourite.file_hash);
    QCOMPARE(rowCount(), 2);

    // Empties the history, favourites included, and then captures what is on the clipboard again.
    clipUtils::resetAndCapture();
    QVERIFY(settled());
    // Only the row of the current clipboard text is left, and its file is rebuilt; the favourite's
    // file is gone.
    QCOMPARE(rowCount(), 1);
    QVERIFY(!row(current).isEmpty());
    QVERIFY(row(favourite.file_hash, QStringLiteral("favourite")).isEmpty());
    QVERIFY(!QFile::exists(CFileManager::filesDir() + favourite.file_hash));
    QVERIFY(QFile::exists(CFileManager::filesDir() + current));
}

// QTEST_MAIN creates the GUI application object the clipboard needs, then runs the private slots
// in order.
QTEST_MAIN(TestBoardWatcher)
#include "tst_boardwatcher.moc"
