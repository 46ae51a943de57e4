/*
 * Drives one sync_device child process for a test device. start() launches it with HOME and the
 * XDG directories inside m_home and the offscreen platform, and appends its stderr to device.log.
 * call() writes one compact JSON line and reads stdout into m_buffer until a newline; bytes after
 * that newline stay there for the next call. stop() asks the process to quit and kills it if it
 * does not. rows() and row() are built on call().
 */
#include "tests/net/devicedriver.h"

#include "tests/support/testhome.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

bool DeviceDriver::start()
{
    // A second start() first ends the previous process.
    stop();
    QDir().mkpath(m_home);
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_process->setProcessEnvironment(env);
    // Appending keeps the log of earlier runs of the same home across restarts.
    m_process->setStandardErrorFile(m_home + QStringLiteral("/device.log"), QIODevice::Append);
    m_process->start(qEnvironmentVariable("NUBO_BUILD_DIR") + QStringLiteral("/tests/net/sync_device"), {});
    // Bytes left from the previous process must not be read as answers of the new one.
    m_buffer.clear();
    return m_process->waitForStarted(10000);
}

void DeviceDriver::stop()
{
    if (!m_process)
        return;
    if (m_process->state() == QProcess::Running) {
        m_process->write("{\"cmd\":\"quit\"}\n");
        // The "quit" command makes the device exit its event loop. A kill is the fallback after 10
        // s.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

QJsonObject DeviceDriver::call(const QJsonObject& command, int timeoutMs)
{
    if (!running())
        return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("device not running")}};
    // Compact JSON has no line breaks, so the '\n' marks the end of the command.
    m_process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    QDeadlineTimer deadline(timeoutMs);
    int eol;
    while ((eol = m_buffer.indexOf('\n')) < 0) {
        // A device that died or missed the deadline gives the error object, not a partial line.
        if (deadline.hasExpired() || m_process->state() != QProcess::Running)
            return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("no answer")}};
        // Each wait lasts at most 1 s, so the state check above runs at least once a second.
        m_process->waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
        m_buffer += m_process->readAllStandardOutput();
    }
    const QByteArray line = m_buffer.left(eol);
    // Only the first line is consumed; anything after it stays buffered.
    m_buffer.remove(0, eol + 1);
    if (qEnvironmentVariableIsSet("NUBO_DRIVER_TRACE"))
        qDebug("%s: %s took %lld ms", qPrintable(QDir(m_home).dirName()),
            qPrintable(command.value(QStringLiteral("cmd")).toString()), timeoutMs - deadline.remainingTime());
    if (qEnvironmentVariableIsSet("NUBO_DRIVER_TRACE"))
        qDebug("%s", line.left(300).constData());
    // A line that is not a JSON object yields an empty object.
    return QJsonDocument::fromJson(line).object();
}

QJsonObject DeviceDriver::row(const QString& hash, const QString& category)
{
    // Each row() call sends a fresh "rows" command and returns the first row matching both hash
    // and category.
    for (const QJsonValue& v : rows()) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("file_hash")).toString() == hash
            && o.value(QStringLiteral("category")).toString() == category)
            return o;
    }
    return {};
}

QString DeviceDriver::log() const
{
    QFile f(m_home + QStringLiteral("/device.log"));
    // Only the last 4000 bytes are returned. A UTF-8 character cut at that boundary is decoded as
    // a replacement character.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().right(4000)) : QString();
}
