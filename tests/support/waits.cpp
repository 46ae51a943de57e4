#include "tests/support/waits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>

namespace testsupport {

bool waitFor(const std::function<bool()>& condition, int timeoutMs) { return QTest::qWaitFor(condition, timeoutMs); }

namespace {

// The lowest port the kernel hands out to outgoing connections and to bind(0).
int ephemeralLow()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!range.open(QIODevice::ReadOnly))
        return 32768;
    bool ok = false;
    const int low = range.readAll().simplified().split(' ').value(0).toInt(&ok);
    return ok ? low : 32768;
}

} // namespace

int freePort()
{
    // A port the kernel would choose itself (bind to 0) stays in its ephemeral range, from which
    // every outgoing connection of every test running beside this one also takes its local port:
    // between this check and the service's own bind one of them could take it ("Address already
    // in use"). Ports below that range are never given out that way: take a random one of those
    // that is free now, and never the same one twice in this process.
    static QSet<int> given;
    const int low = std::min(ephemeralLow(), 65536);
    constexpr int kFirst = 20000;
    for (int attempt = 0; low - kFirst > 1000 && attempt < 200; ++attempt) {
        const int port = kFirst + int(QRandomGenerator::global()->bounded(low - kFirst));
        if (given.contains(port))
            continue;
        QTcpServer s; // on every address: some services listen on all of them
        if (s.listen(QHostAddress::AnyIPv4, quint16(port))) {
            given.insert(port);
            return port;
        }
    }
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        qFatal("no free loopback port: %s", qPrintable(s.errorString()));
    return s.serverPort();
}

bool portOpen(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(500);
}

QString readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

bool waitForFileText(const QString& path, const QString& text, int timeoutMs)
{
    return waitFor([&] { return readFile(path).contains(text); }, timeoutMs);
}

bool waitForService(QProcess* process, const ServiceReady& ready, QString* error)
{
    QElapsedTimer clock;
    clock.start();
    auto fail = [&](const QString& why) {
        *error = QStringLiteral("%1 %2 (after %3 ms): %4")
                     .arg(process->program(), why)
                     .arg(clock.elapsed())
                     .arg(ready.logFile.isEmpty() ? QString() : readFile(ready.logFile));
        return false;
    };
    // waitForStarted() moves the process out of Starting; before that a running server looks
    // "not started" to the code that stops and restarts it.
    if (!process->waitForStarted(ready.timeoutMs) || process->state() != QProcess::Running)
        return fail(QStringLiteral("did not start: ") + process->errorString());
    auto remaining = [&] { return int(qMax<qint64>(0, ready.timeoutMs - clock.elapsed())); };
    auto exited = [&] { return process->state() == QProcess::NotRunning; };
    if (!ready.logLine.isEmpty()) {
        waitFor([&] { return exited() || readFile(ready.logFile).contains(ready.logLine); }, remaining());
        if (exited())
            return fail(QStringLiteral("exited with status %1").arg(process->exitCode()));
        if (!readFile(ready.logFile).contains(ready.logLine))
            return fail(QStringLiteral("never logged \"%1\"").arg(ready.logLine));
    }
    for (const int port : ready.ports) {
        waitFor([&] { return exited() || portOpen(port); }, remaining());
        if (exited())
            return fail(QStringLiteral("exited with status %1").arg(process->exitCode()));
        if (!portOpen(port))
            return fail(QStringLiteral("does not accept connections on port %1").arg(port));
    }
    return true;
}

} // namespace testsupport
