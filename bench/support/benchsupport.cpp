/*
 * Sets up isolated benchmark runs and sums them up. ThrowAwayHome points HOME and the XDG
 * variables at a QTemporaryDir, either in this process or only in the environment it hands to
 * child programs, and both routes read the same kFolders table. waitUntil polls a condition while
 * the event loop runs. percentile and median sort their own copy of the samples. screenshot paints
 * the same frame for the same n.
 */
#include "bench/support/benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace benchsupport {

namespace {

// One environment variable and the suffix appended to the temporary directory's path; HOME has an
// empty suffix, so it is the directory itself.
struct Folder {
    const char* variable;
    const char* below;
};

constexpr Folder kFolders[] = {
    {"HOME", ""},
    {"XDG_CONFIG_HOME", "/.config"},
    {"XDG_DATA_HOME", "/.local/share"},
    {"XDG_CACHE_HOME", "/.cache"},
    {"XDG_STATE_HOME", "/.local/state"},
    {"XDG_RUNTIME_DIR", "/run"},
};

} // namespace

ThrowAwayHome::ThrowAwayHome(Use use)
{
    if (!m_dir.isValid())
        return;
    // run/ is created and limited to the owner before the ChildOnly return, so XDG_RUNTIME_DIR
    // names an existing 0700 folder for either use.
    const QString run = m_dir.path() + QStringLiteral("/run");
    QDir().mkpath(run);
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (use == Use::ChildOnly)
        return;
    for (const Folder& folder : kFolders)
        qputenv(folder.variable, (m_dir.path() + QLatin1String(folder.below)).toUtf8());
}

QProcessEnvironment ThrowAwayHome::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const Folder& folder : kFolders)
        env.insert(QLatin1String(folder.variable), m_dir.path() + QLatin1String(folder.below));
    return env;
}

int countArgument(int argc, char** argv, int index, int fallback, int minimum)
{
    // Non-numeric text makes atoi return 0, which is raised to minimum; an absent argument returns
    // fallback without clamping.
    return argc > index ? std::max(minimum, std::atoi(argv[index])) : fallback;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int tickMs)
{
    QTimer tick; // wakes the loop when nothing else happens: another process's state is polled
    tick.start(tickMs);
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // The timeout is checked only after the loop wakes, so a false return can come up to one
        // tick or one long event late.
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
    return true;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank with rounding: 4 values at p = 0.5 give 0.5*3+0.5 = 2, the third smallest; the
    // min keeps p above 1 inside the vector.
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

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
    // The box moves 13 pixels per n and is clipped at the right edge, wholly outside from n = 140
    // on.
    p.fillRect(QRect(100 + n * 13, 700, 300, 200), QColor(200, 60, 60));
    return image;
}

} // namespace benchsupport
