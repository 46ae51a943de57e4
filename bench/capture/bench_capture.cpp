// bench_capture: how long a copy made in another program takes to become a stored history row,
// for a short text and for a 1920x1080 screenshot, beside the bare cost of reading the same data
// from the clipboard in this process; then where the image path spends its time.
//
//   DISPLAY=:N build/bench/capture/bench_capture [text-copies] [image-copies]
//
// Runs on the X server named by $DISPLAY with a private, throw-away HOME; the other program is
// bench_capture_owner, which reports the CLOCK_MONOTONIC time just before it set the clipboard.
#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/boardwatcher.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "store/dbfetcher.h"
#include "store/history.h"

#include <JlCompress.h>

#include <QClipboard>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double ms(qint64 ns) { return double(ns) / 1e6; }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A 1920x1080 picture with the detail of a real screen: window chrome, text lines, a photo-like
// gradient; `n` moves things around so that every copy is a new image.
QImage screenshot(int n)
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(236, 238, 240));
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 1920, 1080);
    gradient.setColorAt(0, QColor(30 + n * 7 % 200, 80, 160));
    gradient.setColorAt(1, QColor(240, 200, 90));
    p.fillRect(QRect(960, 120, 900, 860), gradient);
    p.fillRect(QRect(0, 0, 1920, 40), QColor(45, 45, 52));
    p.setPen(QColor(40, 40, 40));
    QFont font = p.font();
    font.setPixelSize(18);
    p.setFont(font);
    for (int line = 0; line < 40; ++line)
        p.drawText(40, 80 + line * 24,
            QStringLiteral("%1  clipboard history line %2 — 剪贴板历史 %3").arg(n).arg(line).arg(line * 37 + n));
    p.fillRect(QRect(100 + n * 13, 700, 300, 200), QColor(200, 60, 60));
    return image;
}

class Owner {
public:
    bool start()
    {
        m_process.setProgram(QStringLiteral(NUBO_CLIPOWNER_PATH));
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        return m_process.waitForStarted() && readLine() == "ready";
    }
    // The owner's clock just before it set the clipboard, or -1.
    qint64 send(const QByteArray& line)
    {
        m_process.write(line + '\n');
        const QByteArray reply = readLine();
        return reply.startsWith("ok ") ? reply.mid(3).toLongLong() : -1;
    }
    void stop()
    {
        m_process.write("quit\n");
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

private:
    QByteArray readLine()
    {
        waitFor([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
};

struct Series {
    std::vector<double> latency; // copy in the other program -> row stored and announced
    std::vector<double> read; // reading the same clipboard data here
    std::vector<double> notify; // copy in the other program -> change seen here
};

} // namespace

int main(int argc, char** argv)
{
    // A private home: the benchmark writes a database and content files of its own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const int textCopies = argc > 1 ? atoi(argv[1]) : 41;
    const int imageCopies = argc > 2 ? atoi(argv[2]) : 15;

    Singleton<DBFetcher>::shared();
    // Connected before the watcher's own slot, so it runs first: the moment the change is seen.
    qint64 seen = 0;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [&](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && seen == 0)
            seen = nowNs();
    });
    Singleton<boardWatcher>::shared()->start();
    qint64 stored = 0;
    QObject::connect(Singleton<UpdateHub>::shared(), &UpdateHub::menuUpdateRequested, [&] { stored = nowNs(); });

    Owner owner;
    if (!owner.start()) {
        std::fprintf(stderr, "bench_capture: the owner program did not start\n");
        return 1;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();

    const auto copyOnce = [&](const QByteArray& command, const std::function<void()>& readBack, Series& s) {
        stored = 0;
        seen = 0;
        const qint64 set = owner.send(command);
        if (set < 0 || !waitFor([&] { return stored != 0; })) {
            std::fprintf(stderr, "bench_capture: a copy was not stored\n");
            return false;
        }
        s.latency.push_back(ms(stored - set));
        s.notify.push_back(ms(seen - set));
        const qint64 t0 = nowNs();
        readBack();
        s.read.push_back(ms(nowNs() - t0));
        return true;
    };

    Series text;
    for (int i = 0; i < textCopies; ++i) {
        const QByteArray sample = QStringLiteral("short text %1, copied").arg(i).toUtf8();
        if (!copyOnce(
                "text " + sample.toBase64(), [&] { (void)clipboard->mimeData()->text(); }, text))
            return 1;
    }

    QTemporaryDir shots;
    std::vector<QString> paths;
    for (int i = 0; i < imageCopies; ++i) {
        paths.push_back(shots.filePath(QStringLiteral("shot%1.png").arg(i)));
        screenshot(i).save(paths.back());
    }
    Series image;
    QImage lastImage;
    for (int i = 0; i < imageCopies; ++i) {
        if (!copyOnce(
                "image\t" + paths[size_t(i)].toUtf8(),
                [&] { lastImage = qvariant_cast<QImage>(clipboard->mimeData()->imageData()); }, image))
            return 1;
    }

    // Where the image path goes: the capture's steps, timed one by one on the same images.
    std::vector<double> tiff, md5, thumb, write, zip, zipSize, tiffSize;
    QTemporaryDir scratch;
    for (int i = 0; i < imageCopies; ++i) {
        const QImage img
            = i == imageCopies - 1 ? lastImage : QImage(paths[size_t(i)]).convertToFormat(lastImage.format());
        qint64 t = nowNs();
        const QByteArray data = clipUtils::imageToTiff(img);
        tiff.push_back(ms(nowNs() - t));
        t = nowNs();
        const QString hash = clipUtils::dataMd5(data);
        md5.push_back(ms(nowNs() - t));
        t = nowNs();
        (void)clipUtils::imageThumbnail(img.scaledToWidth(40, Qt::FastTransformation));
        thumb.push_back(ms(nowNs() - t));
        const QString file = scratch.filePath(hash);
        t = nowNs();
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(data);
        out.close();
        write.push_back(ms(nowNs() - t));
        t = nowNs();
        JlCompress::compressFile(file + QStringLiteral(".zip"), file);
        zip.push_back(ms(nowNs() - t));
        tiffSize.push_back(double(data.size()) / 1048576.0);
        zipSize.push_back(double(QFileInfo(file + QStringLiteral(".zip")).size()) / 1048576.0);
    }
    // The store statements a text capture runs, without the clipboard.
    std::vector<double> storeOps;
    for (int i = 0; i < textCopies; ++i) {
        History record;
        record.content = QStringLiteral("store only %1").arg(i);
        record.file_hash = clipUtils::dataMd5(record.content.toUtf8());
        record.type = QStringLiteral("text_txt+enc");
        record.timeStamp = clipUtils::currentTimestamp();
        const qint64 t = nowNs();
        (void)History::lastHash();
        if (record.exist())
            record.fetch();
        History::updateTimestamp(qint64(record.timeStamp), record.file_hash);
        record.local_file_ok = true;
        record.save();
        record.increase_change_count();
        History::removeUnusedFiles(History::cleanupHistory(QStringLiteral("history")));
        storeOps.push_back(ms(nowNs() - t));
    }
    owner.stop();
    Singleton<boardWatcher>::shared()->requestInterruption();
    Singleton<boardWatcher>::shared()->wait();

    std::printf("capture latency on the X clipboard (DISPLAY=%s), medians in ms\n", qgetenv("DISPLAY").constData());
    std::printf(
        "%-22s %6s %14s %14s %7s %14s\n", "content", "copies", "copy->stored", "bare read", "ratio", "copy->seen");
    const auto line = [](const char* name, const Series& s) {
        const double l = median(s.latency), r = median(s.read);
        std::printf("%-22s %6zu %14.2f %14.2f %7.1f %14.2f\n", name, s.latency.size(), l, r, r > 0 ? l / r : 0.0,
            median(s.notify));
    };
    line("short text", text);
    line("1920x1080 screenshot", image);
    std::printf("\nimage path, per step (median ms): read+decode from clipboard %.1f | TIFF encode %.1f | "
                "MD5 %.1f | thumbnail %.1f | write content file %.1f | zip %.1f\n",
        median(image.read), median(tiff), median(md5), median(thumb), median(write), median(zip));
    std::printf("store statements of one capture (lastHash, exist, updateTimestamp, save, mark, cleanup): %.2f ms\n",
        median(storeOps));
    std::printf("sizes: TIFF %.2f MiB, zip %.2f MiB\n", median(tiffSize), median(zipSize));
    return 0;
}
