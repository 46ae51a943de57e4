// bench_memory: the resident memory of the real client, idle, after its history was filled
// through the real clipboard: 60 text copies with 30 favourites, and 45 texts with 15 screenshot
// images; beside the same client idle right after start with an empty history.
//
//   DISPLAY=:N build/bench/capture/bench_memory
//   BENCH_CLIENT=/path/to/nubo-desk DISPLAY=:N build/bench/capture/bench_memory   (another build of
//   the client, e.g. a copy of an earlier one, for alternating runs against it)
//
// Each case runs nubo-desk with a private, throw-away HOME on the X server named by $DISPLAY;
// bench_capture_owner plays the application the user copies from.
#include "bench/support/benchsupport.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

// Another process is polled: the loop wakes every 20 ms to look.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000)
{
    // Returns what benchsupport::waitUntil returns, polling every 20 ms; with the default 120000
    // ms the callers below give up after two minutes and treat false as the client or a copy not
    // arriving.
    return benchsupport::waitUntil(condition, timeoutMs, 20);
}

// Reads the VmRSS line of /proc/<pid>/status, which is in kB, and divides by 1024: "VmRSS:   40960
// kB" gives 40.0 MiB; -1 when the file cannot be opened (process gone) or has no such line.
double rssMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // mid(6) drops "VmRSS:", then the first space-separated token is the number.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Idle: the resident size has not moved for two seconds.
double idleRss(qint64 pid)
{
    // The baseline reading; the timer restarts only when a reading moves more than 0.05 MiB from
    // it, so small drift does not keep the loop going.
    double last = rssMb(pid);
    QElapsedTimer still;
    still.start();
    waitUntil([&] {
        const double now = rssMb(pid);
        // From 40.00 a reading of 40.04 leaves the timer running, while 40.10 becomes the new
        // baseline and restarts it.
        if (std::abs(now - last) > 0.05) {
            last = now;
            still.restart();
        }
        return still.elapsed() > 2000;
    });
    // The last baseline is returned even if waitUntil ran out its two minutes without two still
    // seconds.
    return last;
}

using benchsupport::screenshot;

// Resident KiB by mapping (the file's name; "[heap]", "[anon]" for the nameless ones).
std::map<QByteArray, qint64> residentByMapping(qint64 pid)
{
    // Each mapping header in smaps is followed by its fields; every Rss field is added under the
    // name of the latest header, so several mappings of one file sum to one entry; an unreadable
    // smaps gives an empty map.
    std::map<QByteArray, qint64> out;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return out;
    QByteArray name;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        // Rss values are in kB, the first token after "Rss:".
        if (line.startsWith("Rss:")) {
            out[name] += line.mid(4).trimmed().split(' ').value(0).toLongLong();
        } else if (!line.contains(':') || (line.indexOf('-') > 0 && line.indexOf('-') < line.indexOf(' '))) {
            // "start-end perms offset dev inode [path]"
            const QList<QByteArray> fields = line.simplified().split(' ');
            // A header carries a ':' in its device field, hence the '-'-before-first-space test;
            // the path starts at the sixth field and is rejoined in case it holds spaces, and
            // headers with no path are pooled as "[anon]".
            name = fields.size() > 5 ? fields.mid(5).join(' ') : QByteArray("[anon]");
        }
    }
    return out;
}

// Where the resident memory is: the largest mappings, then what grew while filling.
void printBreakdown(const std::map<QByteArray, qint64>& empty, const std::map<QByteArray, qint64>& filled)
{
    // Every mapping of the filled map is listed; only those that grew are in grown, a mapping
    // absent when empty counting from 0, and mappings present only when empty are ignored.
    std::vector<std::pair<qint64, QByteArray>> largest, grown;
    for (const auto& [name, kib] : filled) {
        largest.push_back({kib, name});
        const auto before = empty.find(name);
        // "[heap]" at 12000 KiB empty and 18000 KiB filled gives +6000.
        const qint64 delta = kib - (before == empty.end() ? 0 : before->second);
        if (delta > 0)
            grown.push_back({delta, name});
    }
    // Sorting through reverse iterators gives descending KiB, ties by name.
    std::sort(largest.rbegin(), largest.rend());
    std::sort(grown.rbegin(), grown.rend());
    std::printf("    largest mappings when filled (KiB):");
    // At most eight of each; fileName() strips directories, so "/usr/lib/libfoo.so.1" prints as
    // "libfoo.so.1" and "[heap]" stays as is.
    for (size_t i = 0; i < std::min<size_t>(8, largest.size()); ++i)
        std::printf(" %s %lld;", QFileInfo(QString::fromUtf8(largest[i].second)).fileName().toUtf8().constData(),
            largest[i].first);
    std::printf("\n    grown while filling (KiB):");
    for (size_t i = 0; i < std::min<size_t>(8, grown.size()); ++i)
        std::printf(" %s +%lld;", QFileInfo(QString::fromUtf8(grown[i].second)).fileName().toUtf8().constData(),
            grown[i].first);
    std::printf("\n");
}

// One table row: texts and images are copied through the owner program, favourites are inserted
// into the database directly.
struct Case {
    const char* name;
    int texts;
    int images;
    int favourites;
};

// Runs the client on a fresh home, fills it, returns {empty idle, filled idle} in MiB.
std::pair<double, double> run(const Case& c, std::function<void()>& breakdown)
{
    const benchsupport::ThrowAwayHome home(benchsupport::ThrowAwayHome::Use::ChildOnly);
    // Both child processes get the throw-away home's environment, with QT_QPA_PLATFORM=xcb so they
    // use the X server.
    QProcessEnvironment env = home.environment();
    env.insert("QT_QPA_PLATFORM", "xcb");

    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(qEnvironmentVariable("BENCH_CLIENT", QStringLiteral(NUBO_DESK_PATH)), {});
    // The client counts as up only when its log says "started", not when the process has merely
    // launched; the database path is the one the probe reads below.
    const QString db = home.path() + "/Documents/ZEvadarovu/clipboard.db";
    const QString log = home.path() + "/Documents/ZEvadarovu/log.txt";
    if (!client.waitForStarted() || !waitUntil([&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains("started");
        })) {
        std::fprintf(stderr, "bench_memory: the client did not start\n");
        return {-1, -1};
    }
    // The empty figure and mappings are taken before anything is written to the history.
    const double empty = idleRss(client.processId());
    const auto emptyMappings = residentByMapping(client.processId());

    // The connection is named "probe" and main removes it after each case so the next one can add
    // it again; the busy timeout lets queries wait up to 5 s for the client's locks.
    QSqlDatabase probe = QSqlDatabase::addDatabase("QSQLITE", "probe");
    probe.setDatabaseName(db);
    probe.setConnectOptions("QSQLITE_BUSY_TIMEOUT=5000");
    probe.open();
    {
        QSqlQuery q(probe);
        // Favourites go straight into History with category 'favourite' and distinct rising
        // timestamps, each with a content file named by the MD5 hex of its text under
        // Library/files.
        for (int i = 0; i < c.favourites; ++i) {
            const QByteArray text = QStringLiteral("favourite number %1, kept for good").arg(i).toUtf8();
            const QString hash = QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
            q.prepare("insert into History (content, timeStamp, deviceName, file_hash, type, category, favourite, "
                      "local_file_ok, file_size) values (?, ?, 'bench', ?, 'text_txt+enc', 'favourite', 1, 1, ?)");
            q.addBindValue(QString::fromUtf8(text));
            q.addBindValue(1700000000 + i);
            q.addBindValue(hash);
            q.addBindValue(text.size());
            q.exec();
            QFile content(home.path() + "/Documents/ZEvadarovu/Library/files/" + hash);
            if (content.open(QIODevice::WriteOnly))
                content.write(text);
        }
    }

    // The owner answers "ready" at start and a line starting with "ok" after each copy command;
    // "quit" ends it.
    QProcess owner;
    owner.setProcessEnvironment(env);
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QStringLiteral(NUBO_CLIPOWNER_PATH), {});
    // Waits up to two minutes for a whole line; on timeout whatever readLine returns fails the
    // comparisons below.
    const auto readLine = [&] {
        waitUntil([&] { return owner.canReadLine(); });
        return owner.readLine().trimmed();
    };
    if (readLine() != "ready") {
        std::fprintf(stderr, "bench_memory: the owner program did not start\n");
        return {-1, -1};
    }
    QTemporaryDir shots;
    // Counts only category 'history', so the favourites inserted above are not included; -1 when
    // the query fails.
    const auto rows = [&] {
        QSqlQuery q(probe);
        return q.exec("select count(*) from History where category = 'history'") && q.next() ? q.value(0).toInt() : -1;
    };
    int copies = 0;
    for (int i = 0; i < c.texts + c.images; ++i) {
        // With 45 texts and 15 images the step is 60/15 = 4, so i = 0, 4, ..., 56 are the 15
        // images; with no images, max(1, 0) avoids a division by zero and i/4 < 0 is never true.
        const bool image = i % ((c.texts + c.images) / std::max(1, c.images)) == 0 && i / 4 < c.images;
        if (image) {
            const QString path = shots.filePath(QStringLiteral("shot%1.png").arg(i));
            screenshot(i).save(path);
            // Each command is one line; the text is sent as base64, which keeps it free of spaces
            // and newlines.
            owner.write("imagefile image/png " + path.toUtf8() + '\n');
        } else {
            owner.write(
                "text " + QStringLiteral("copied text %1 with a little more in it").arg(i).toUtf8().toBase64() + '\n');
        }
        if (!readLine().startsWith("ok")) {
            std::fprintf(stderr, "bench_memory: the owner did not take the clipboard\n");
            return {-1, -1};
        }
        ++copies;
        // Waits up to 30 s until the stored rows reach the number of copies, never asking for more
        // than 60.
        if (!waitUntil([&] { return rows() >= std::min(copies, 60); }, 30000)) {
            std::fprintf(stderr, "bench_memory: copy %d was not stored (%d rows)\n", copies, rows());
            return {-1, -1};
        }
    }
    const double filled = idleRss(client.processId());
    // Both maps are captured by value so main can print the breakdown after the table row.
    breakdown = [emptyMappings, full = residentByMapping(client.processId())] { printBreakdown(emptyMappings, full); };
    owner.write("quit\n");
    owner.waitForFinished(5000);
    probe.close();
    // The owner is quit and the probe closed first, then the client is asked to terminate and
    // given 10 s.
    client.terminate();
    client.waitForFinished(10000);
    return {empty, filled};
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv); // QPainter draws the screenshots' text
    // Line-buffered stdout, so each row appears as soon as it is printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_memory: needs an X display ($DISPLAY)\n");
        return 1;
    }
    std::printf("idle resident memory of nubo-desk (MiB), filled through the real clipboard; target <= 50\n");
    std::printf("%-36s %12s %12s %8s\n", "case", "empty start", "filled", "target");
    for (const Case& c :
        {Case{"60 texts + 30 favourites", 60, 0, 30}, Case{"45 texts + 15 images + 30 favourites", 45, 15, 30}}) {
        // Left empty when run returns early, so a failed case prints no breakdown.
        std::function<void()> breakdown;
        const auto [empty, filled] = run(c, breakdown);
        std::printf("%-36s %12.1f %12.1f %8s\n", c.name, empty, filled, filled <= 50 ? "MET" : "MISSED");
        if (breakdown)
            breakdown();
        // Called once run has returned and its queries are gone, so the "probe" name is free for
        // the next case.
        QSqlDatabase::removeDatabase("probe");
    }
    return 0;
}
