// The other X client of the end-to-end tests (tests/platform/x11peer.cpp), run and read as a
// child process: every line it prints is kept, in order.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTest>

class X11Peer {
public:
    ~X11Peer() { stop(); }

    bool start(const QStringList& arguments = {})
    {
        const QString program = qEnvironmentVariable("NUBO_X11_PEER");
        if (program.isEmpty())
            return false;
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
        });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        return m_process.waitForStarted(10000);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    const QStringList& lines() const { return m_lines; }
    bool saw(const QString& line) const { return m_lines.contains(line); }

    // The lines that start with `prefix`, without it.
    QStringList linesWith(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : m_lines)
            if (line.startsWith(prefix))
                found.append(line.mid(prefix.size()));
        return found;
    }

    // True while another client holds an active keyboard grab taken while the line edit had the
    // focus (the last grab report is "keyboard grabbed").
    bool keyboardGrabbedElsewhere() const
    {
        for (auto it = m_lines.crbegin(); it != m_lines.crend(); ++it) {
            if (*it == QLatin1String("keyboard grabbed"))
                return true;
            if (*it == QLatin1String("keyboard released"))
                return false;
        }
        return false;
    }

    // The line edit's text after its last change.
    QString text() const
    {
        const QStringList texts = linesWith(QStringLiteral("text "));
        return texts.isEmpty() ? QString()
                               : QString::fromUtf8(QByteArray::fromPercentEncoding(texts.last().toLatin1()));
    }

private:
    QProcess m_process;
    QStringList m_lines;
};
