// bench_twodev: copy on one device -> on the other device's clipboard, the latency a user sees
// between two real clients (each on a private Xvfb display and home) through a private
// nubo-server and mosquitto on loopback. Text both ways, images (1080p PNG) and files (5 MB;
// "arrived" = the other device holds the whole file). For text it also gives the part spent
// before the item is stored on the copying device (capture), so the rest is push, notice,
// fetch, decrypt, store and clipboard write on the other side.
// Runs under a temporary folder, never the user's home.
// Usage: NUBO_BUILD_DIR=<build> NUBO_SOURCE_DIR=<repo> bench_twodev [texts] [images] [files]
#include "tests/support/waits.h"
#include "tests/twodev/twodevharness.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using twodev::Device;

namespace {

// Hex MD5 of the copied bytes; texts() looks for it as the id on the copying device's list.
QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// One direction's results: ms holds arrival latencies, captureMs the time until the copying device
// listed the item (text only), and lost counts copies refused or not arrived in time.
struct Series {
    const char* name;
    std::vector<double> ms;
    std::vector<double> captureMs;
    int lost = 0;

    void print() const
    {
        if (ms.empty()) {
            std::printf("%-12s no copy arrived (lost %d)\n", name, lost);
            return;
        }
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        // Index is q*size truncated, not rounded: with 200 samples p99 reads index 198, the second
        // largest; the min keeps the index inside the vector.
        auto at = [&](double q) { return s[std::min(s.size() - 1, size_t(q * double(s.size())))]; };
        std::printf("%-12s n %4zu  lost %d  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms", name, s.size(), lost, at(0.5),
            at(0.99), s.back());
        if (!captureMs.empty()) {
            std::vector<double> c = captureMs;
            std::sort(c.begin(), c.end());
            // The capture median is the upper middle element: 200 samples read index 100.
            std::printf("  (stored on the copying device: p50 %.1f ms)", c[c.size() / 2]);
        }
        std::printf("\n");
    }
};

// Only the items that d.list(5) returns are searched for the id.
bool listed(Device& d, const QString& id)
{
    const QJsonArray items = d.list(5);
    return std::any_of(items.begin(), items.end(),
        [&](const QJsonValue& v) { return v.toObject().value(QStringLiteral("id")).toString() == id; });
}

void texts(Device& from, Device& to, int n, Series* series)
{
    for (int i = 0; i < n; ++i) {
        const QByteArray text = QByteArray("bench copy ") + QByteArray::number(i) + ' '
            + QByteArray::number(QRandomGenerator::global()->generate());
        // The timer starts before the clipboard write, so both arrival and capture times include
        // setting the clipboard on the copying device.
        QElapsedTimer t;
        t.start();
        if (!from.setClipboard(text)) {
            ++series->lost;
            continue;
        }
        // The capture time is taken once, at the first poll that finds the item listed; a copy
        // that arrives before any poll sees it listed adds no capture sample.
        bool stored = false;
        const bool ok = testsupport::waitFor(
            [&] {
                if (!stored && listed(from, md5(text))) {
                    stored = true;
                    series->captureMs.push_back(double(t.nsecsElapsed()) / 1e6);
                }
                return to.clipboard() == text;
            },
            10000);
        // ok is false when 10 s pass without the far clipboard holding exactly the copied bytes,
        // and that copy counts as lost.
        if (ok)
            series->ms.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++series->lost;
    }
}

void images(Device& from, Device& to, int n, Series* series)
{
    for (int i = 0; i < n; ++i) {
        QImage image(1920, 1080, QImage::Format_RGB32);
        // A random background plus random pixels every 11 columns on every third row, shifted by
        // i, so each picture differs from the others.
        image.fill(QColor::fromRgb(QRandomGenerator::global()->generate()));
        for (int y = 0; y < 1080; y += 3)
            for (int x = (i + y) % 7; x < 1920; x += 11)
                image.setPixel(x, y, QRandomGenerator::global()->generate());
        const QString path = from.home() + QStringLiteral("/bench-%1.png").arg(i);
        // The PNG is saved before the timer starts, so encoding it is not part of the latency.
        image.save(path, "PNG");
        QElapsedTimer t;
        t.start();
        if (!from.offer("imagefile image/png " + path.toUtf8())) {
            ++series->lost;
            continue;
        }
        const bool ok = testsupport::waitFor(
            [&] {
                const QImage got = QImage::fromData(to.clipboard(QStringLiteral("image/png")), "PNG");
                // The received PNG is decoded and converted to RGB32 before the pixel comparison,
                // because the decoded format may differ from that of the image that was saved.
                return !got.isNull() && got.convertToFormat(QImage::Format_RGB32) == image;
            },
            30000);
        if (ok)
            series->ms.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++series->lost;
    }
}

void files(Device& from, Device& to, int n, Series* series)
{
    for (int i = 0; i < n; ++i) {
        // 5,000,000 bytes filled as 1,250,000 random 32-bit words, so the whole buffer is written.
        QByteArray content(5 * 1000 * 1000, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
        const QString name = QStringLiteral("bench-file-%1.bin").arg(i);
        const QString path = from.home() + QLatin1Char('/') + name;
        QFile f(path);
        // A file that cannot be written in full counts as lost and is never offered.
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
            ++series->lost;
            continue;
        }
        f.close();
        QElapsedTimer t;
        t.start();
        if (!from.offer("files gnome " + path.toUtf8())) {
            ++series->lost;
            continue;
        }
        const bool ok = testsupport::waitFor(
            [&] {
                const QJsonArray items = to.list(5);
                for (const auto& v : items) {
                    const QJsonObject o = v.toObject();
                    // The received item is recognised by a preview equal to the file name; the
                    // first such item decides the poll.
                    if (o.value(QStringLiteral("preview")).toString() != name)
                        continue;
                    const auto r = to.command({QStringLiteral("read"), o.value(QStringLiteral("id")).toString()});
                    // Arrival needs read to succeed and the path it prints to name a file of the
                    // full 5,000,000 bytes.
                    return r.exitCode == 0 && QFileInfo(QString::fromUtf8(r.out).trimmed()).size() == content.size();
                }
                return false;
            },
            60000);
        if (ok)
            series->ms.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++series->lost;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    twodev::enterTestHome(dir.path() + QStringLiteral("/home"));
    QCoreApplication app(argc, argv);
    // Texts run at least once; images and files may be 0, which skips them and prints "no copy
    // arrived (lost 0)" for that series.
    const int textCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int imageCount = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    const int fileCount = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;

    twodev::Harness harness;
    QString error;
    if (!harness.start(&error)
        || !harness.signUpBoth(QStringLiteral("bench@example.org"), "bench pass 1234", "135790", &error)) {
        std::fprintf(stderr, "set-up: %s\n", qPrintable(error));
        return 1;
    }
    Series ab{"text A->B", {}, {}}, ba{"text B->A", {}, {}}, img{"image A->B", {}, {}}, file{"file A->B", {}, {}};
    // The series run one after another, and each copy waits for arrival or its timeout before the
    // next, so lost copies lengthen the run by 10, 30 or 60 s each.
    texts(harness.a(), harness.b(), textCount, &ab);
    texts(harness.b(), harness.a(), textCount, &ba);
    images(harness.a(), harness.b(), imageCount, &img);
    files(harness.a(), harness.b(), fileCount, &file);
    for (const Series* s : {&ab, &ba, &img, &file})
        s->print();
    std::printf("(from the other application's copy on one display to the content on the other; includes\n"
                " starting xclip or the clipboard owner, and one xclip read or `list` per poll on the far side)\n");
    // The exit status is 1 when any copy in any series was lost, otherwise 0.
    return ab.lost + ba.lost + img.lost + file.lost == 0 ? 0 : 1;
}
