/*
 * Helpers for the notification tests. FakeServices records each call and answers through a
 * zero-delay timer on the event loop. LogCapture installs a handler that appends lines to a global
 * list guarded by a mutex. requireTestHome aborts unless HOME equals a NUBO_TEST_HOME that
 * contains testhome.
 */
#include "tests/notify/notifytestsupport.h"

#include <QTimer>
#include <QtGlobal>

namespace notifytest {

namespace {
// These are globals because the installed handler is a capture-less lambda and cannot reach a
// LogCapture instance.
QMutex g_logMutex;
QStringList g_lines;
} // namespace

void requireTestHome()
{
    if (!qEnvironmentVariable("NUBO_TEST_HOME").contains(QLatin1String("testhome"))
        || qEnvironmentVariable("HOME") != qEnvironmentVariable("NUBO_TEST_HOME"))
        qFatal("run this test through ctest: it needs its own HOME and XDG folders");
}

void FakeServices::fetchItem(const QString& fileHash, std::function<void(const QVariantMap&)> done)
{
    fetched.append(fileHash);
    // The reply is copied at call time, so changing itemReply afterwards does not alter an answer
    // already queued.
    const QVariantMap reply = itemReply;
    // Like a real request: the answer comes later, on the GUI thread.
    QTimer::singleShot(0, [done, reply] { done(reply); });
}

void FakeServices::pull(std::function<void(bool)> done)
{
    ++pulls;
    QTimer::singleShot(0, [done] { done(true); });
}

LogCapture::LogCapture()
{
    clear();
    // Debug messages are dropped, while every other message is recorded and echoed to stderr. The
    // previous handler is kept so the destructor can restore it.
    m_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtDebugMsg)
            return;
        QMutexLocker lock(&g_logMutex);
        g_lines.append(text);
        fprintf(stderr, "%s\n", qPrintable(text));
    });
}

LogCapture::~LogCapture() { qInstallMessageHandler(m_previous); }

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool LogCapture::contains(const QString& text) const
{
    QMutexLocker lock(&g_logMutex);
    for (const QString& line : g_lines)
        if (line.contains(text))
            return true;
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
}

} // namespace notifytest
