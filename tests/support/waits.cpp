#include "tests/support/waits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace testsupport {

bool waitFor(const std::function<bool()>& condition, int timeoutMs) { return QTest::qWaitFor(condition, timeoutMs); }

int freePort()
{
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
