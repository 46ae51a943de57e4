// bench_twodev: copy on A -> on B's clipboard, the latency a user sees between two real clients
// (each on a private Xvfb display and home) through a private nubo-server and mosquitto on
// loopback: p50/p99/max over N text copies. Runs under a temporary folder, never the user's home.
// Usage: NUBO_BUILD_DIR=<build> NUBO_SOURCE_DIR=<repo> bench_twodev [copies]
#include "tests/support/waits.h"
#include "tests/twodev/twodevharness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString home = dir.path() + QStringLiteral("/home");
    qputenv("HOME", home.toUtf8());
    qputenv("NUBO_TEST_HOME", home.toUtf8());
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(var, (home + QLatin1Char('/') + QLatin1String(var)).toUtf8());
    QCoreApplication app(argc, argv);
    const int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    twodev::Harness harness;
    QString error;
    if (!harness.start(&error)
        || !harness.signUpBoth(QStringLiteral("bench@example.org"), "bench pass 1234", "135790", &error)) {
        std::fprintf(stderr, "set-up: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < copies; ++i) {
        const QByteArray text
            = QByteArray("bench copy ") + QByteArray::number(i) + ' ' + QByteArray::number(std::rand());
        QElapsedTimer t;
        t.start();
        if (!harness.a().setClipboard(text)) {
            ++lost;
            continue;
        }
        if (testsupport::waitFor([&] { return harness.b().clipboard() == text; }, 10000))
            ms.push_back(double(t.nsecsElapsed()) / 1e6);
        else
            ++lost;
    }
    if (ms.empty()) {
        std::fprintf(stderr, "no copy arrived\n");
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    std::printf("text A->B  copies %4zu  lost %d  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", ms.size(), lost, at(0.5),
        at(0.99), ms.back());
    std::printf("(includes the xclip start on A and one xclip read per poll on B)\n");
    return lost == 0 ? 0 : 1;
}
