/*
 * Builds one plain-text UTF-8 message and delivers it one of two ways: piped to the configured
 * command, or written as an .eml file in the outbox folder. The constructor only stores the three
 * settings; send() picks the path by whether the command is empty and returns whether delivery was
 * handed off without error.
 */
#include "server/mailer.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QSaveFile>
#include <QUuid>

namespace server {

Mailer::Mailer(const QString& command, const QString& from, const QString& outbox)
    : command_(command), from_(from), outbox_(outbox)
{
}

bool Mailer::send(const QString& to, const QString& subject, const QString& body)
{
    // The subject goes in a base64 encoded-word so non-ASCII text survives in a header, the Date
    // uses the C locale so day and month names stay English whatever the system locale is, and the
    // body is sent as raw 8-bit UTF-8.
    const QByteArray message = "From: " + from_.toUtf8() + "\r\nTo: " + to.toUtf8() + "\r\nSubject: =?UTF-8?B?"
        + subject.toUtf8().toBase64() + "?=\r\nDate: "
        + QLocale::c()
              .toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss +0000"))
              .toUtf8()
        + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n\r\n"
        + body.toUtf8() + "\r\n";
    if (!command_.isEmpty()) {
        QStringList args = QProcess::splitCommand(command_);
        // A command that splits into no words fails the send rather than falling back to the
        // outbox.
        if (args.isEmpty())
            return false;
        const QString program = args.takeFirst();
        QProcess p;
        p.start(program, args);
        if (!p.waitForStarted(10000))
            return false;
        p.write(message);
        // Closing the write side gives the command end-of-file, so a reader of standard input can
        // finish the message and exit.
        p.closeWriteChannel();
        // A timeout, a crash or a non-zero exit all count as a failed send.
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("mail: command failed (exit %d)", p.exitCode());
            return false;
        }
        return true;
    }
    QDir().mkpath(outbox_);
    QFile::setPermissions(outbox_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Names look like yyyyMMdd-hhmmss-<8 hex>.eml; the UUID part keeps two messages written in the
    // same second from sharing a name.
    const QString name = outbox_ + QLatin1Char('/')
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss-"))
        + QUuid::createUuid().toString(QUuid::Id128).left(8) + QStringLiteral(".eml");
    QSaveFile f(name);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write(message);
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves no
    // partial .eml behind.
    return f.commit();
}

} // namespace server
