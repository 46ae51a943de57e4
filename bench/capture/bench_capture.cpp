// bench_capture: how long a copy made in another program takes to become a stored history row,
// for a short text and for a 1920x1080 screenshot, beside the bare cost of reading the same data
// from the clipboard; how long the GUI thread is held per copy; then where the image path spends
// its time, with the deflate levels of the zip form side by side.
//
//   DISPLAY=:N build/bench/capture/bench_capture [text-copies] [image-copies]
//
// Runs on the X server named by $DISPLAY with a private, throw-away HOME. The other program is
// bench_capture_owner, which serves fixed bytes (as a real application does) and reports the
// CLOCK_MONOTONIC time just before it set the clipboard.
#include "app/singleton.h"
#include "bench/support/benchsupport.h"
#include "capture/boardwatcher.h"
#include "capture/captureimage.h"
#include "capture/cliputils_capture.h"
#include "capture/contentzip.h"
#include "config/cliputils.h"
#include "config/filemanager.h"
#include "platform/selectionreader.h"
#include "store/dbfetcher.h"
#include "store/history.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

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

using benchsupport::median;
using benchsupport::percentile;
using benchsupport::screenshot;
using benchsupport::waitUntil;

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
        (void)waitUntil([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
};

// The longest time the GUI event loop did not run while it is armed.
class Pauses {
public:
    Pauses()
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = nowNs();
            if (m_last)
                m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_timer.start();
    }
    void arm()
    {
        m_last = 0;
        m_longest = 0;
    }
    double longestMs() const { return ms(m_longest); }

private:
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

struct Series {
    std::vector<double> latency; // copy in the other program -> row stored (itemCaptured)
    std::vector<double> read; // the bare read of the same data: TARGETS and one format
    std::vector<double> decode; // decoding it, for images
    std::vector<double> pause; // the longest pause of the GUI loop during the copy
    std::vector<double> seen; // copy in the other program -> change seen on the GUI thread
};

void verdict(const char* target, double measured, double limit, const char* unit, const QString& baseline = {})
{
    std::printf("  %-52s %9.2f %-3s  limit %7.2f %-3s %-5s %s\n", target, measured, unit, limit, unit,
        measured <= limit ? "MET" : "MISSED", qPrintable(baseline));
}

} // namespace

int main(int argc, char** argv)
{
    // A private home: the benchmark writes a database and content files of its own.
    const benchsupport::ThrowAwayHome home;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const int textCopies = argc > 1 ? atoi(argv[1]) : 101;
    const int imageCopies = argc > 2 ? atoi(argv[2]) : 15;

    Singleton<DBFetcher>::shared();
    boardWatcher* watcher = Singleton<boardWatcher>::shared();
    watcher->start();
    qint64 stored = 0, seen = 0;
    QObject::connect(watcher, &boardWatcher::itemCaptured, [&] { stored = nowNs(); });
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [&](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard && seen == 0)
            seen = nowNs();
    });
    Pauses pauses;

    Owner owner;
    if (!owner.start()) {
        std::fprintf(stderr, "bench_capture: the owner program did not start\n");
        return 1;
    }
    std::unique_ptr<platform::SelectionReader> reader = platform::createSelectionReader();
    if (!reader) {
        std::fprintf(stderr, "bench_capture: needs an X display\n");
        return 1;
    }
    const auto bareRead = [&](const char* target, QByteArray* data) {
        QStringList targets;
        const qint64 t0 = nowNs();
        reader->targets(&targets, QDeadlineTimer(5000));
        reader->read(QString::fromLatin1(target), 256 * 1024 * 1024, QDeadlineTimer(5000), data);
        return ms(nowNs() - t0);
    };

    const auto copyOnce = [&](const QByteArray& command, Series& s) {
        stored = 0;
        seen = 0;
        pauses.arm();
        const qint64 set = owner.send(command);
        if (set < 0 || !waitUntil([&] { return stored != 0 && !watcher->isCapturing(); })) {
            std::fprintf(stderr, "bench_capture: a copy was not stored\n");
            return false;
        }
        s.latency.push_back(ms(stored - set));
        s.seen.push_back(ms(seen - set));
        s.pause.push_back(pauses.longestMs());
        return true;
    };

    Series text;
    for (int i = 0; i < textCopies; ++i) {
        const QByteArray sample = QStringLiteral("short text %1, copied").arg(i).toUtf8();
        if (!copyOnce("text " + sample.toBase64(), text))
            return 1;
        QByteArray data;
        text.read.push_back(bareRead("UTF8_STRING", &data));
    }

    // Where a text copy's time goes besides the two reads: its store steps timed one by one,
    // from this thread (each database step is one round trip to the database queue, as from the
    // capture queue).
    std::vector<double> textMd5, textNewest, textFile, textStore;
    for (int i = 0; i < textCopies; ++i) {
        const QByteArray sample = QStringLiteral("a text timed step by step %1").arg(i).toUtf8();
        qint64 t = nowNs();
        const QString hash = clipUtils::dataMd5(sample);
        textMd5.push_back(ms(nowNs() - t));
        t = nowNs();
        (void)History::lastHash();
        textNewest.push_back(ms(nowNs() - t));
        t = nowNs();
        CFileManager::saveContent(sample, hash);
        textFile.push_back(ms(nowNs() - t));
        History record;
        record.category = QStringLiteral("history");
        record.content = QString::fromUtf8(sample);
        record.file_hash = hash;
        record.type = QStringLiteral("text_txt+enc");
        t = nowNs();
        (void)History::storeCaptured(record, qint64(clipUtils::currentTimestamp()));
        textStore.push_back(ms(nowNs() - t));
    }

    QTemporaryDir shots;
    std::vector<QString> paths;
    for (int i = 0; i < imageCopies; ++i) {
        paths.push_back(shots.filePath(QStringLiteral("shot%1.png").arg(i)));
        screenshot(i).save(paths.back());
    }
    Series image;
    std::vector<QByteArray> offered;
    for (int i = 0; i < imageCopies; ++i) {
        if (!copyOnce("imagefile image/png " + paths[size_t(i)].toUtf8(), image))
            return 1;
        QByteArray png;
        image.read.push_back(bareRead("image/png", &png));
        const qint64 t0 = nowNs();
        (void)QImage::fromData(png);
        image.decode.push_back(ms(nowNs() - t0));
        offered.push_back(png);
    }
    owner.stop();

    // Where the image path goes: its steps timed one by one on the same images.
    std::vector<double> decode, tiff, md5, thumb, save, rawWrite;
    std::map<int, std::vector<double>> zipTime, zipSize;
    std::vector<double> tiffSize;
    QTemporaryDir scratch;
    for (int i = 0; i < imageCopies; ++i) {
        QString why;
        qint64 t = nowNs();
        const QImage img = capture::decodeImage(offered[size_t(i)], 40000000, &why);
        decode.push_back(ms(nowNs() - t));
        t = nowNs();
        const QByteArray data = clipUtils::imageToTiff(img);
        tiff.push_back(ms(nowNs() - t));
        t = nowNs();
        const QString hash = clipUtils::dataMd5(data);
        md5.push_back(ms(nowNs() - t));
        t = nowNs();
        (void)clipUtils::imageThumbnail(capture::boundedThumbnail(img));
        thumb.push_back(ms(nowNs() - t));
        {
            QSaveFile out(scratch.filePath(hash));
            t = nowNs();
            out.open(QIODevice::WriteOnly);
            out.write(data);
            out.commit();
            save.push_back(ms(nowNs() - t));
        }
        {
            QFile out(scratch.filePath(hash + QStringLiteral(".raw")));
            t = nowNs();
            out.open(QIODevice::WriteOnly);
            out.write(data);
            out.close();
            QFile::rename(out.fileName(), scratch.filePath(hash + QStringLiteral(".renamed")));
            rawWrite.push_back(ms(nowNs() - t));
        }
        for (int level : {1, 3, 6, 9}) {
            const QString zip = scratch.filePath(hash + QStringLiteral(".zip%1").arg(level));
            t = nowNs();
            contentzip::write(zip, hash, data, level);
            zipTime[level].push_back(ms(nowNs() - t));
            zipSize[level].push_back(double(QFileInfo(zip).size()) / 1048576.0);
        }
        tiffSize.push_back(double(data.size()) / 1048576.0);
    }
    watcher->requestInterruption();
    watcher->wait();

    std::printf("capture on the X clipboard (DISPLAY=%s), medians in ms unless said otherwise\n",
        qgetenv("DISPLAY").constData());
    std::printf("%-22s %6s %13s %11s %11s %11s %13s %13s\n", "content", "copies", "copy->stored", "copy->seen",
        "bare read", "decode", "GUI held p50", "GUI held max");
    const auto line = [](const char* name, const Series& s) {
        std::printf("%-22s %6zu %13.2f %11.2f %11.2f %11.2f %13.2f %13.2f\n", name, s.latency.size(), median(s.latency),
            median(s.seen), median(s.read), median(s.decode), median(s.pause), percentile(s.pause, 1.0));
    };
    line("short text", text);
    line("1920x1080 screenshot", image);

    std::printf("\ntargets (measured against the baseline of the same run)\n");
    const double textRead = median(text.read);
    verdict("text: copy -> stored, p50", median(text.latency), 2.0, "ms");
    verdict("text: copy -> stored / bare read", median(text.latency) / textRead, 3.0, "x",
        QStringLiteral("(bare read %1 ms)").arg(textRead, 0, 'f', 2));
    verdict("image: GUI thread held per copy (max)", percentile(image.pause, 1.0), 16.0, "ms",
        QStringLiteral("(the GUI loop ticks every 1 ms; p50 %1 ms)").arg(median(image.pause), 0, 'f', 2));
    const double readDecode = median(image.read) + median(image.decode);
    verdict("image: copy -> stored / (bare read + decode)", median(image.latency) / readDecode, 1.3, "x",
        QStringLiteral("(bare read + decode %1 ms)").arg(readDecode, 0, 'f', 2));

    std::printf("\ntext path off the GUI thread, per step (median ms): MD5 %.3f | newest-item check (a database round "
                "trip) %.3f | content file %.3f | store transaction (a database round trip) %.3f\n",
        median(textMd5), median(textNewest), median(textFile), median(textStore));
    std::printf("image path off the GUI thread, per step (median ms): decode %.1f | TIFF encode %.1f | MD5 %.1f | "
                "thumbnail %.1f | content file (QSaveFile, with fsync) %.1f | same without fsync %.1f\n",
        median(decode), median(tiff), median(md5), median(thumb), median(save), median(rawWrite));
    std::printf("zip form of a %.2f MiB TIFF, by deflate level:\n", median(tiffSize));
    for (const auto& [level, times] : zipTime)
        std::printf("  level %d: %7.1f ms  %6.2f MiB%s\n", level, median(times), median(zipSize[level]),
            level == contentzip::kDeflateLevel ? "   <- used" : "");
    return 0;
}
