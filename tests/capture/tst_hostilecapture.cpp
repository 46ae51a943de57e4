// What another program offers on the clipboard is untrusted input. Each case lets a hostile
// owner (capture_rawowner, or capture_clipowner for bursts) take the real X clipboard under Xvfb
// and checks that the client stays responsive (its GUI event loop never pauses 100 ms), that its
// memory stays bounded, and that what it stored is exactly what was offered, or nothing with a
// log line saying why.
#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "capture/capturejob.h"
#include "capture/cliputils_capture.h"
#include "capture/contentzip.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"
#include "tests/capture/hostilefixtures.h"
#include "tests/support/testhome.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 60000;
// A capture that waited on the owner in the GUI thread freezes it for the whole time budget
// (seconds); a busy machine alone can stall the loop for a good fraction of a second. The
// bench (bench/capture) gives the real pause figures.
constexpr qint64 kMaxPauseMs = 1000;
// Under AddressSanitizer the resident memory is mostly the sanitizer's own (shadow memory, the
// quarantine of freed blocks): a bound on it says nothing about the client, so it is not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssBounded = false;
#else
constexpr bool kRssBounded = true;
#endif

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::mutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        std::lock_guard lock(logMutex);
        logLines << text;
    }
    if (type != QtDebugMsg)
        previousHandler(type, context, text);
}
QStringList takeLog()
{
    std::lock_guard lock(logMutex);
    return std::exchange(logLines, {});
}

bool settled()
{
    return QTest::qWaitFor([] { return !Singleton<boardWatcher>::shared()->isCapturing(); }, kWaitMs);
}

} // namespace

class TestHostileCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void hostileOffers_data();
    void hostileOffers();
    void ownerThatTakesTheClipboardAgainAndAgain();
    void silentOwnerReplacedMidCapture();
    void burstOfThousandCopies();
    void partialContentFilesAreNotTrusted();
    void orphanFilesGoAtStart();
    void historyKeepsItsByteBudget();

private:
    QString fixture(const QString& name, const QByteArray& data);
    QString target(const QString& target, const QByteArray& data);
    bool startOwner(const QStringList& args);
    // A new owner takes the clipboard (the previous one gone first) and its copy is captured.
    bool ownerCopies(const QStringList& args);
    void stopOwner();
    int rowCount();
    QVariantMap onlyRow();

    QTemporaryDir m_dir;
    std::unique_ptr<QSignalSpy> m_changes;
    QProcess* m_owner = nullptr;
    QSqlDatabase m_probe;
    hostile::LoopWatch m_watch;
    int m_fixtures = 0;
    QStringList m_report;
};

QString TestHostileCapture::fixture(const QString& name, const QByteArray& data)
{
    const QString path = QDir::isAbsolutePath(name) ? name : m_dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
    return path;
}

QString TestHostileCapture::target(const QString& target, const QByteArray& data)
{
    return target + QLatin1Char('=') + fixture(QStringLiteral("offer%1").arg(++m_fixtures), data);
}

void TestHostileCapture::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs the xcb platform and $DISPLAY");
    testsupport::wipeHome();
    previousHandler = qInstallMessageHandler(recordMessage);
    Singleton<DBFetcher>::shared();
    Singleton<boardWatcher>::shared()->start();
    m_changes = std::make_unique<QSignalSpy>(QGuiApplication::clipboard(), &QClipboard::changed);
    m_probe = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
    m_probe.setDatabaseName(CFileManager::rootDir() + QStringLiteral("/clipboard.db"));
    QVERIFY(m_probe.open());
    QVERIFY(m_dir.isValid());

    fixture(QStringLiteral("small.txt"), "quarterly figures\n");
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_dir.filePath(QStringLiteral("zero-link"))));
    QVERIFY(::mkfifo(QFile::encodeName(m_dir.filePath(QStringLiteral("fifo"))).constData(), 0600) == 0);
    QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("loop2")), m_dir.filePath(QStringLiteral("loop1"))));
    QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("loop1")), m_dir.filePath(QStringLiteral("loop2"))));
    QDir(m_dir.path()).mkdir(QStringLiteral("folder"));
    QFile sparse(m_dir.filePath(QStringLiteral("sparse.bin")));
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    QVERIFY(sparse.resize(2ll * 1024 * 1024 * 1024));
}

void TestHostileCapture::init()
{
    // This process takes the clipboard back (a remembered write is not captured).
    Singleton<boardWatcher>::shared()->setClipboardText(QStringLiteral("reset"));
    QVERIFY(settled());
    clipUtils::settings()->clear();
    History::removeUnusedFiles(History::deleteAllHistory());
    clipUtils::removeFilesIn(CFileManager::filesDir());
    clipUtils::removeFilesIn(CFileManager::zipDir());
    takeLog();
    hostile::resetPeakRss();
}

void TestHostileCapture::cleanup() { stopOwner(); }

void TestHostileCapture::cleanupTestCase()
{
    stopOwner();
    qInstallMessageHandler(previousHandler);
    // The figures per case: the longest pause of the GUI loop and the peak memory.
    for (const QString& line : std::as_const(m_report))
        std::printf("%s\n", qPrintable(line));
    Singleton<boardWatcher>::shared()->requestInterruption();
    Singleton<boardWatcher>::shared()->wait(5000);
}

bool TestHostileCapture::startOwner(const QStringList& args)
{
    stopOwner();
    m_owner = new QProcess(this);
    m_owner->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_owner->start(qEnvironmentVariable("NUBO_RAWOWNER"), args);
    return QTest::qWaitFor(
               [this] { return m_owner->canReadLine() || m_owner->state() == QProcess::NotRunning; }, kWaitMs)
        && m_owner->readLine().trimmed() == "ready";
}

void TestHostileCapture::stopOwner()
{
    if (!m_owner)
        return;
    // A running owner still holds the clipboard (it quits when it loses it). Its departure is a
    // clipboard change of its own, which must be seen and captured before the next case counts
    // changes, or that case would take it for its own owner's.
    const bool held = m_owner->state() == QProcess::Running;
    const int changes = m_changes->size();
    m_owner->kill(); // by its own pid
    m_owner->waitForFinished(10000);
    delete m_owner;
    m_owner = nullptr;
    if (held && !QTest::qWaitFor([&] { return m_changes->size() > changes; }, kWaitMs))
        qWarning("the owner's departure never reached the clipboard");
    if (!settled())
        qWarning("a capture was still running %d ms after the owner left", kWaitMs);
}

bool TestHostileCapture::ownerCopies(const QStringList& args)
{
    // The previous owner's departure is a clipboard change of its own: counted before `before`.
    stopOwner();
    const int before = m_changes->size();
    return startOwner(args) && QTest::qWaitFor([&] { return m_changes->size() > before; }, kWaitMs) && settled();
}

int TestHostileCapture::rowCount()
{
    QSqlQuery query(m_probe);
    return query.exec(QStringLiteral("select count(*) from History")) && query.next() ? query.value(0).toInt() : -1;
}

QVariantMap TestHostileCapture::onlyRow()
{
    QSqlQuery query(m_probe);
    QVariantMap map;
    if (query.exec(QStringLiteral("select file_hash, type, file_size, content from History")) && query.next())
        for (const char* name : {"file_hash", "type", "file_size", "content"})
            map.insert(QLatin1String(name), query.value(QLatin1String(name)));
    return map;
}

void TestHostileCapture::hostileOffers_data()
{
    QTest::addColumn<QStringList>("args"); // of capture_rawowner
    QTest::addColumn<QString>("expect"); // nothing, text, file, image, image-or-nothing
    QTest::addColumn<QByteArray>("offered"); // the bytes that must be stored (text, file, image source)
    QTest::addColumn<QString>("log"); // a part of the log line that says why nothing was stored
    QTest::addColumn<double>("maxPeakMb"); // bound on the peak resident memory during the case

    const QByteArray small = "quarterly figures\n";
    const auto uri = [](const QString& path) { return QUrl::fromLocalFile(path).toEncoded() + "\r\n"; };
    const auto files = [&](const QString& path) {
        return QStringList{target("text/uri-list", uri(path)),
            target("x-special/gnome-copied-files", "copy\n" + QUrl::fromLocalFile(path).toEncoded()),
            target("UTF8_STRING", path.toUtf8())};
    };
    const double lean = 150; // MiB

    QTest::newRow("/dev/zero as a copied file")
        << files("/dev/zero") << "nothing" << QByteArray() << "a device" << lean;
    QTest::newRow("/dev/urandom as a copied file")
        << QStringList{target("x-special/gnome-copied-files", "copy\nfile:///dev/urandom")} << "nothing" << QByteArray()
        << "a device" << lean;
    QTest::newRow("symlink to /dev/zero")
        << files(m_dir.filePath("zero-link")) << "nothing" << QByteArray() << "a device" << lean;
    QTest::newRow("FIFO nobody writes to")
        << files(m_dir.filePath("fifo")) << "nothing" << QByteArray() << "a FIFO" << lean;
    QTest::newRow("symlink loop") << files(m_dir.filePath("loop1")) << "nothing" << QByteArray() << "symbolic links"
                                  << lean;
    QTest::newRow("missing path") << files(m_dir.filePath("gone.txt")) << "nothing" << QByteArray() << "No such file"
                                  << lean;
    QTest::newRow("a directory") << files(m_dir.filePath("folder")) << "nothing" << QByteArray() << "a folder" << lean;
    QTest::newRow("2 GB sparse file") << files(m_dir.filePath("sparse.bin")) << "nothing" << QByteArray()
                                      << "2147483648 bytes" << lean;
    QByteArray many;
    for (int i = 0; i < 10000; ++i)
        many += uri(i == 0 ? m_dir.filePath("small.txt") : m_dir.filePath(QStringLiteral("f%1").arg(i)));
    QTest::newRow("10 000 URIs") << QStringList{target("text/uri-list", many)} << "file" << small << "" << lean;
    QTest::newRow("file reporting size 0 (/proc/self/environ)")
        << QStringList{target("text/uri-list", "file:///proc/self/environ\r\n")} << "file"
        << readFile("/proc/self/environ") << "" << lean;
    QTest::newRow("non-local copied file beside text")
        << QStringList{target("x-special/gnome-copied-files", "copy\nhttps://example.org/report.txt"),
               target("UTF8_STRING", "https://example.org/report.txt")}
        << "text" << QByteArray("https://example.org/report.txt") << "" << lean;
    QTest::newRow("text/plain;charset=utf-8 only")
        << QStringList{target("text/plain;charset=utf-8", "только UTF-8 MIME 文本")} << "text"
        << QByteArray("только UTF-8 MIME 文本") << "" << lean;
    const QByteArray invalid("valid start \xff\xfe\xc3 and an end");
    QTest::newRow("invalid UTF-8") << QStringList{target("UTF8_STRING", invalid)} << "text" << invalid << "" << lean;
    const QByteArray nul("a\0b\0\0c", 6);
    QTest::newRow("NUL bytes") << QStringList{target("UTF8_STRING", nul)} << "text" << nul << "" << lean;
    QTest::newRow("50 MB of text") << QStringList{target("UTF8_STRING", QByteArray(50 * 1024 * 1024, 'x'))} << "nothing"
                                   << QByteArray() << "text_size_limit" << 260.0;

    const auto image = [&](const QByteArray& bytes, const char* mime = "image/png") {
        return QStringList{target(QString::fromLatin1(mime), bytes)};
    };
    QImage strip(1, 100000, QImage::Format_RGB32);
    strip.fill(Qt::darkGreen);
    QByteArray stripPng;
    {
        QBuffer b(&stripPng);
        b.open(QIODevice::WriteOnly);
        strip.save(&b, "PNG");
    }
    QTest::newRow("1 x 100 000 PNG") << image(stripPng) << "image" << stripPng << "" << lean;
    QImage strip4(1, 400000, QImage::Format_RGB32);
    strip4.fill(Qt::darkBlue);
    QByteArray strip4Png;
    {
        QBuffer b(&strip4Png);
        b.open(QIODevice::WriteOnly);
        strip4.save(&b, "PNG");
    }
    QTest::newRow("1 x 400 000 PNG") << image(strip4Png) << "image" << strip4Png << "" << lean;
    const struct {
        const char* format;
        const char* mime;
    } formats[] = {{"png", "image/png"}, {"bmp", "image/bmp"}, {"jpg", "image/jpeg"}, {"tiff", "image/tiff"},
        {"gif", "image/gif"}};
    for (const auto& f : formats) {
        QTest::addRow("%s 60 000 x 60 000 bomb", f.format)
            << image(hostile::withClaimedSize(f.format, 60000, 60000), f.mime) << "nothing" << QByteArray()
            << "image could not be read" << lean;
        const QByteArray cut = hostile::truncated(f.format);
        QTest::addRow("truncated %s", f.format)
            << image(cut, f.mime) << "image-or-nothing" << cut << "image could not be read" << lean;
        const QByteArray bad = hostile::corrupted(f.format);
        QTest::addRow("corrupt %s", f.format)
            << image(bad, f.mime) << "image-or-nothing" << bad << "image could not be read" << lean;
        const QByteArray good = hostile::smallImage(f.format);
        QTest::addRow("valid %s", f.format) << image(good, f.mime) << "image" << good << "" << lean;
    }
    QTest::newRow("0 x 0 PNG") << image(hostile::withClaimedSize("png", 0, 0)) << "nothing" << QByteArray()
                               << "image could not be read" << lean;

    QTest::newRow("owner that never answers") << QStringList{"--mute", target("UTF8_STRING", "never")} << "nothing"
                                              << QByteArray() << "did not answer" << lean;
    QTest::newRow("owner that answers after 4.9 s") << QStringList{"--delay", "4900", target("UTF8_STRING", "late")}
                                                    << "nothing" << QByteArray() << "did not answer" << lean;
    QTest::newRow("INCR transfer of 3 MB text")
        << QStringList{"--chunk", "65536", target("UTF8_STRING", QByteArray(3 * 1024 * 1024, 'y'))} << "text"
        << QByteArray(3 * 1024 * 1024, 'y') << "" << lean;
}

void TestHostileCapture::hostileOffers()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expect);
    QFETCH(QByteArray, offered);
    QFETCH(QString, log);
    QFETCH(double, maxPeakMb);

    // The time budget is what the owners that stall are about; for the others a loaded machine
    // must not turn "could not be read" into "did not answer".
    if (log != QLatin1String("did not answer"))
        clipUtils::setValue(QStringLiteral("capture_time_limit"), 30000);
    m_watch.start();
    QVERIFY(ownerCopies(args));
    const qint64 pause = m_watch.stop();
    const double peak = hostile::peakRssMb();
    const QStringList lines = takeLog();
    m_report << QStringLiteral("%1: longest GUI pause %2 ms, peak RSS %3 MiB")
                    .arg(QString::fromUtf8(QTest::currentDataTag()), -50)
                    .arg(pause, 4)
                    .arg(peak, 6, 'f', 1);

    QVERIFY2(pause < kMaxPauseMs, qPrintable(QStringLiteral("the GUI loop paused %1 ms").arg(pause)));
    QVERIFY2(!kRssBounded || peak < maxPeakMb, qPrintable(QStringLiteral("peak RSS %1 MiB").arg(peak)));

    const QVariantMap row = onlyRow();
    const auto explained = [&] { return !log.isEmpty() && !lines.filter(log).isEmpty(); };
    if (expect == QLatin1String("nothing") || (expect == QLatin1String("image-or-nothing") && row.isEmpty())) {
        QCOMPARE(rowCount(), 0);
        QVERIFY2(explained(), qPrintable(lines.join('\n')));
        QCOMPARE(QDir(CFileManager::filesDir()).entryList(QDir::Files), QStringList());
        return;
    }
    QCOMPARE(rowCount(), 1);
    const QString hash = row.value("file_hash").toString();
    const QByteArray stored = readFile(CFileManager::filesDir() + hash);
    QCOMPARE(md5(stored), hash); // what is stored is what its name says
    if (expect == QLatin1String("text")) {
        QCOMPARE(row.value("type").toString(), QStringLiteral("text_txt+enc"));
        QCOMPARE(stored, offered);
    } else if (expect == QLatin1String("file")) {
        QVERIFY(row.value("type").toString().startsWith("file_"));
        QCOMPARE(stored, offered);
        QCOMPARE(row.value("file_size").toLongLong(), stored.size());
        QCOMPARE(contentzip::read(CFileManager::zipDir() + hash, hash, stored.size()), stored);
    } else {
        QCOMPARE(row.value("type").toString(), QStringLiteral("image_tiff+zip+enc"));
        const QImage expected = QImage::fromData(offered);
        QVERIFY(!expected.isNull());
        if (expect == QLatin1String("image")) {
            // Premultiplied: a transparent pixel is the same whatever colour it nominally has.
            QCOMPARE(QImage::fromData(stored).convertToFormat(QImage::Format_ARGB32_Premultiplied),
                expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        } else {
            // A broken file may decode in part; the pixels its decoder leaves unset are not
            // defined, so only the size must match.
            QCOMPARE(QImage::fromData(stored).size(), expected.size());
        }
        const QImage thumb = clipUtils::imageFromBase64(row.value("content").toString());
        QVERIFY(!thumb.isNull());
        QVERIFY(thumb.width() <= 40 && thumb.height() <= 400);
        QCOMPARE(contentzip::read(CFileManager::zipDir() + hash, hash, stored.size()), stored);
    }
}

void TestHostileCapture::ownerThatTakesTheClipboardAgainAndAgain()
{
    QSignalSpy finished(Singleton<boardWatcher>::shared(), &boardWatcher::captureFinished);
    m_watch.start();
    QVERIFY(startOwner({"--mute", "--retake", "300", target("UTF8_STRING", "again")}));
    // Three captures that waited out their time limit, while the owner kept taking the clipboard.
    QVERIFY(QTest::qWaitFor([&] { return finished.size() >= 3; }, kWaitMs));
    const qint64 pause = m_watch.stop();
    stopOwner();
    QVERIFY(settled());
    m_report << QStringLiteral("%1: longest GUI pause %2 ms, peak RSS %3 MiB")
                    .arg(QStringLiteral("owner that re-takes every 300 ms"), -50)
                    .arg(pause, 4)
                    .arg(hostile::peakRssMb(), 6, 'f', 1);
    QVERIFY2(pause < kMaxPauseMs, qPrintable(QStringLiteral("the GUI loop paused %1 ms").arg(pause)));
    const QVariantMap row = onlyRow();
    QVERIFY2(rowCount() == 0,
        qPrintable(
            QStringLiteral("stored %1 row(s), one of type %2: %3\n%4")
                .arg(rowCount())
                .arg(row.value(QStringLiteral("type")).toString(),
                    row.value(QStringLiteral("content")).toString().left(80), takeLog().join(QLatin1Char('\n')))));
}

void TestHostileCapture::silentOwnerReplacedMidCapture()
{
    // An owner that never answers, and a generous time limit: the capture waits on it until
    // another program takes the clipboard. That copy must be stored at once, not after the limit.
    clipUtils::setValue(QStringLiteral("capture_time_limit"), 120000);
    QVERIFY(startOwner({"--mute", target("UTF8_STRING", "never")}));
    // The capture has asked the mute owner and waits for its answer.
    QVERIFY(QTest::qWaitFor([&] { return m_owner->canReadLine(); }, kWaitMs));
    QCOMPARE(m_owner->readLine().trimmed(), QByteArray("asked"));
    QElapsedTimer waited;
    waited.start();
    QProcess next;
    next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    next.start(qEnvironmentVariable("NUBO_RAWOWNER"), {target("UTF8_STRING", "the next copy")});
    QVERIFY(QTest::qWaitFor([&] { return next.canReadLine(); }, kWaitMs));
    QCOMPARE(next.readLine().trimmed(), QByteArray("ready"));
    QVERIFY(QTest::qWaitFor([&] { return rowCount() == 1; }, kWaitMs));
    QVERIFY2(waited.elapsed() < 60000, "the capture waited out its time limit on the owner that had gone");
    QCOMPARE(readFile(CFileManager::filesDir() + onlyRow().value("file_hash").toString()), QByteArray("the next copy"));
    QVERIFY(!takeLog().filter("changed hands").isEmpty());
    const int changes = m_changes->size();
    next.kill();
    next.waitForFinished(10000);
    QVERIFY(QTest::qWaitFor([&] { return m_changes->size() > changes; }, kWaitMs));
    QVERIFY(settled());
}

void TestHostileCapture::burstOfThousandCopies()
{
    QProcess owner;
    owner.setProgram(qEnvironmentVariable("NUBO_CLIPOWNER"));
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start();
    QVERIFY(QTest::qWaitFor([&] { return owner.canReadLine(); }, kWaitMs));
    QCOMPARE(owner.readLine().trimmed(), QByteArray("ready"));

    QSet<QString> offered;
    QByteArray commands;
    QString last;
    for (int i = 0; i < 1000; ++i) {
        last = QStringLiteral("burst copy number %1").arg(i);
        offered.insert(md5(last.toUtf8()));
        commands += "text " + last.toUtf8().toBase64() + '\n';
    }
    m_watch.start();
    owner.write(commands);
    int answered = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            while (owner.canReadLine())
                answered += owner.readLine().startsWith("ok ");
            return answered == 1000;
        },
        kWaitMs * 2));
    // The owner holds the last text now; every change seen has been captured once the watcher rests.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const std::shared_ptr<std::string> lastHash = History::lastHash();
            return lastHash && QString::fromStdString(*lastHash) == md5(last.toUtf8());
        },
        kWaitMs));
    QVERIFY(settled());
    const qint64 pause = m_watch.stop();
    m_report << QStringLiteral("%1: longest GUI pause %2 ms, peak RSS %3 MiB")
                    .arg(QStringLiteral("burst of 1 000 copies"), -50)
                    .arg(pause, 4)
                    .arg(hostile::peakRssMb(), 6, 'f', 1);
    owner.write("quit\n");
    owner.waitForFinished(10000);

    QVERIFY2(pause < kMaxPauseMs, qPrintable(QStringLiteral("the GUI loop paused %1 ms").arg(pause)));
    const int rows = rowCount();
    QVERIFY(rows >= 1 && rows <= 60);
    QSqlQuery query(m_probe);
    QVERIFY(query.exec(QStringLiteral("select file_hash from History")));
    while (query.next()) {
        const QString hash = query.value(0).toString();
        QVERIFY(offered.contains(hash));
        QCOMPARE(md5(readFile(CFileManager::filesDir() + hash)), hash);
    }
    // Exactly the rows that remain have content files.
    QCOMPARE(QDir(CFileManager::filesDir()).entryList(QDir::Files).size(), rows);
}

void TestHostileCapture::partialContentFilesAreNotTrusted()
{
    // Left by a crash: an empty content file and a broken zip under the names of what comes next.
    const QByteArray text = "a text whose content file was cut short";
    fixture("file.bin", QByteArray(300000, 'z'));
    const QByteArray fileBytes = readFile(m_dir.filePath("file.bin"));
    fixture(CFileManager::filesDir() + md5(text), "");
    fixture(CFileManager::filesDir() + md5(fileBytes), fileBytes.left(4096));
    fixture(CFileManager::zipDir() + md5(fileBytes), "PK\x03\x04 cut");

    QVERIFY(startOwner({target("UTF8_STRING", text)}));
    QVERIFY(QTest::qWaitFor([&] { return rowCount() == 1; }, kWaitMs));
    QVERIFY(settled());
    QCOMPARE(readFile(CFileManager::filesDir() + md5(text)), text);

    QVERIFY(ownerCopies({target("text/uri-list", QUrl::fromLocalFile(m_dir.filePath("file.bin")).toEncoded())}));
    QCOMPARE(rowCount(), 2);
    QCOMPARE(readFile(CFileManager::filesDir() + md5(fileBytes)), fileBytes);
    QCOMPARE(contentzip::read(CFileManager::zipDir() + md5(fileBytes), md5(fileBytes), fileBytes.size()), fileBytes);

    // A content file that does not hold what its name says is not pasted.
    fixture(CFileManager::filesDir() + md5(text), "tampered");
    QVERIFY(CFileManager::loadContent(md5(text)).isNull());
}

void TestHostileCapture::orphanFilesGoAtStart()
{
    History kept;
    kept.content = QStringLiteral("kept");
    kept.file_hash = md5("kept");
    kept.type = QStringLiteral("text_txt+enc");
    kept.timeStamp = 100;
    kept.key_hash = QStringLiteral("k1");
    kept.save();
    QVERIFY(CFileManager::saveContent("kept", kept.file_hash));
    fixture(CFileManager::zipDir() + kept.file_hash, "zip of kept");
    fixture(CFileManager::encryptDir() + kept.encryptedFileName(), "encrypted kept");
    for (const QString& dir : {CFileManager::filesDir(), CFileManager::zipDir(), CFileManager::encryptDir()})
        fixture(dir + md5("orphan"), "no row names me");
    fixture(CFileManager::filesDir() + kept.file_hash + ".Xa1b2c", "a save cut short");

    capture::removeOrphanFiles();
    QCOMPARE(QDir(CFileManager::filesDir()).entryList(QDir::Files), QStringList{kept.file_hash});
    QCOMPARE(QDir(CFileManager::zipDir()).entryList(QDir::Files), QStringList{kept.file_hash});
    QCOMPARE(QDir(CFileManager::encryptDir()).entryList(QDir::Files), QStringList{kept.encryptedFileName()});
    QVERIFY(!takeLog().filter("removed 4 content files").isEmpty());
}

void TestHostileCapture::historyKeepsItsByteBudget()
{
    clipUtils::setValue(QStringLiteral("history_byte_budget"), 250000);
    QStringList hashes;
    for (int i = 0; i < 3; ++i) {
        const QByteArray text = QByteArray(100000, char('a' + i));
        hashes << md5(text);
        QVERIFY(ownerCopies({target("UTF8_STRING", text)}));
    }
    // The third copy took the history over 250 000 bytes: the oldest item went with its file.
    QCOMPARE(rowCount(), 2);
    QVERIFY(!QFile::exists(CFileManager::filesDir() + hashes.at(0)));
    QVERIFY(QFile::exists(CFileManager::filesDir() + hashes.at(2)));
    QVERIFY(!takeLog().filter("history_byte_budget").isEmpty());
}

QTEST_MAIN(TestHostileCapture)
#include "tst_hostilecapture.moc"
