#include "frame/logging.h"

#include "config/filemanager.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>
#include <mutex>

namespace {

constexpr qint64 kWindowMs = 60000;
constexpr int kRemembered = 256; // distinct texts whose repeats are counted

struct Repeats {
    qint64 windowStart = 0;
    int seen = 0; // in this window
};

// The texts seen lately; forgotten all at once when too many, which at worst lets a few repeats
// through.
QHash<QString, Repeats>& repeats()
{
    static auto* table = new QHash<QString, Repeats>; // never destroyed: threads may log during exit
    return *table;
}

qint64 nowMs()
{
    static QElapsedTimer* clock = [] {
        auto* c = new QElapsedTimer;
        c->start();
        return c;
    }();
    return clock->elapsed();
}

// Whether `message` may be written now; `*dropped` is set to how many of it were held back in
// the minute that just ended, to be said with it.
bool admit(const QString& message, int* dropped)
{
    *dropped = 0;
    QHash<QString, Repeats>& table = repeats();
    const qint64 now = nowMs();
    auto it = table.find(message);
    if (it == table.end()) {
        if (table.size() >= kRemembered)
            table.clear();
        table.insert(message, Repeats{now, 1});
        return true;
    }
    if (now - it->windowStart >= kWindowMs) {
        *dropped = std::max(0, it->seen - kRepeatsPerMinute);
        *it = Repeats{now, 1};
        return true;
    }
    return ++it->seen <= kRepeatsPerMinute;
}

void rotateIfLarge(const QString& path)
{
    if (QFileInfo(path).size() < kRotateBytes)
        return;
    const QString old = path + QStringLiteral(".1");
    QFile::remove(old);
    QFile::rename(path, old);
}

} // namespace

void logMessageHandler(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message)
{
    static std::mutex* logLock = new std::mutex; // never destroyed: threads may log during exit
    std::lock_guard lock(*logLock);
    if (type == QtDebugMsg)
        return;
    int dropped = 0;
    if (!admit(message, &dropped))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ddd"));
    const QString path = CFileManager::rootDir() + QStringLiteral("/log.txt");
    rotateIfLarge(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream out(&file);
    if (dropped > 0)
        out << stamp << " (the next line was repeated " << dropped << " more times in the last minute)\r\n";
    out << stamp << ' ' << message << "\r\n";
    out.flush();
    file.close();
}
