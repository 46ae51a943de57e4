/*
 * Runs one command line against the running client over its local socket: the request is one
 * encoded JSON message, the answer one JSON line. runCommand adds standard-input text or secret
 * lines to the request before sending, and for secrets first asks for "status" so nobody types a
 * secret to a client without the account feature. exchange() turns each connection failure,
 * timeout and refusal into an exit code and a message, which printError writes to standard error;
 * printAnswer writes a successful answer's payload to standard output.
 */
#include "cli/commandclient.h"

#include "cli/protocol.h"
#include "platform/singleinstance.h"
#include "platform/terminal.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStringDecoder>

#include <cstdio>
#include <optional>

namespace cli {

namespace {

constexpr int kConnectTimeoutMs = 3000;
// The default wait for an answer; "sync" adds its own timeout to it.
constexpr int kAnswerTimeoutMs = 60000;

struct Outcome {
    int exit = kExitDone;
    QString error;
    QJsonObject answer;
};

// Errors go to standard error with the program-name prefix, keeping standard output for the answer
// alone.
void printError(const QString& message) { std::fprintf(stderr, "nubo-desk: %s\n", qPrintable(message)); }

void writeOut(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Flushed at once so the output is complete even when the process exits straight after.
    std::fflush(stdout);
}

Outcome failure(int exit, const QString& error) { return {exit, error, {}}; }

// One request, one answer; `timeoutMs` bounds the wait for the answer.
Outcome exchange(const QJsonObject& request, int timeoutMs)
{
    QString problem;
    const QString dir = platform::runtimeDir(&problem, false);
    // An empty directory with no problem text counts as no client running; with a problem text,
    // that text is the error.
    if (dir.isEmpty())
        return problem.isEmpty() ? failure(kExitNoClient, QStringLiteral("not running (start it with `nubo-desk`)"))
                                 : failure(kExitFailed, problem);

    QLocalSocket socket;
    socket.connectToServer(socketPath(dir));
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return failure(kExitNoClient, QStringLiteral("not running (start it with `nubo-desk`)"));

    const QByteArray message = encodeMessage(request);
    // Checked before anything is written, so an oversized request never reaches the client.
    if (message.size() > kMaxRequestBytes)
        return failure(kExitFailed, QStringLiteral("the request is too large"));
    socket.write(message);
    // One deadline covers both the write and the wait for the answer.
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.bytesToWrite() > 0) {
        // qMax keeps each wait at least 1 ms long, even when the deadline is nearly spent.
        if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
            return failure(kExitFailed, QStringLiteral("the client did not take the request"));
    }

    QByteArray buffer;
    while (!buffer.contains('\n')) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            // A failed wait is a timeout when the deadline has expired; otherwise, with still
            // nothing to read, the client has closed the socket.
            if (deadline.hasExpired())
                return failure(kExitFailed, QStringLiteral("no answer from the client in time"));
            if (socket.bytesAvailable() == 0)
                return failure(kExitFailed, QStringLiteral("the client closed the connection without an answer"));
        }
        buffer += socket.readAll();
        // Checked as the bytes arrive, so a client that never sends a line end is cut off once the
        // buffer passes kMaxAnswerBytes.
        if (buffer.size() > kMaxAnswerBytes)
            return failure(kExitFailed, QStringLiteral("the answer is too large"));
    }
    socket.disconnectFromServer();

    QJsonParseError parseError;
    // Only the first line is parsed; anything after its line end is ignored.
    const QJsonDocument document = QJsonDocument::fromJson(buffer.left(buffer.indexOf('\n')), &parseError);
    if (!document.isObject())
        return failure(kExitFailed, QStringLiteral("the client's answer is not readable"));
    const QJsonObject answer = document.object();
    if (answer.value(QStringLiteral("ok")).toBool())
        return {kExitDone, {}, answer};
    // Only a usage exit is passed through; any other code, or none at all, becomes kExitFailed.
    const int exit = answer.value(QStringLiteral("exit")).toInt(kExitFailed) == kExitUsage ? kExitUsage : kExitFailed;
    const QString error = answer.value(QStringLiteral("error")).toString();
    // A refusal with no error text is reported as "refused".
    return failure(exit, error.isEmpty() ? QStringLiteral("refused") : error);
}

// Standard input as UTF-8 text of at most kMaxAddBytes bytes.
std::optional<QString> readStdinText(QString* error)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        *error = QStringLiteral("standard input cannot be read");
        return std::nullopt;
    }
    QByteArray bytes;
    while (bytes.size() <= kMaxAddBytes) {
        // Never asks for more than one byte past the limit, so input of any length stops after
        // kMaxAddBytes + 1 bytes and is reported as too large without reading the rest.
        const QByteArray chunk = in.read(kMaxAddBytes + 1 - bytes.size());
        if (chunk.isEmpty())
            break; // end of input (or an error, which reads as its end)
        bytes += chunk;
    }
    if (bytes.size() > kMaxAddBytes) {
        *error = QStringLiteral("the text is larger than %1 bytes").arg(kMaxAddBytes);
        return std::nullopt;
    }
    if (bytes.isEmpty()) {
        *error = QStringLiteral("nothing to add: standard input was empty");
        return std::nullopt;
    }
    // The whole input is decoded in one stateless call, with any invalid sequence setting
    // hasError.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        *error = QStringLiteral("standard input is not UTF-8 text");
        return std::nullopt;
    }
    return text;
}

// One line of standard input, without its line end; prompts (and hides the typing) only on a
// terminal.
std::optional<QString> readSecretLine(QFile& in, const QString& prompt)
{
    const bool terminal = platform::stdinIsTerminal();
    QByteArray line;
    {
        // The echo guard lives in this block, so typing is hidden only around the readLine and
        // shown again before returning.
        std::optional<platform::EchoOff> noEcho;
        if (terminal) {
            std::fprintf(stderr, "%s", qPrintable(prompt));
            std::fflush(stderr);
            noEcho.emplace();
        }
        line = in.readLine(4096);
        if (terminal)
            std::fprintf(stderr, "\n");
    }
    // Empty means end of input; a bare line end instead gives an empty string, which runCommand
    // rejects as missing.
    if (line.isEmpty())
        return std::nullopt;
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

int printAnswer(const QJsonObject& answer)
{
    if (answer.contains(QStringLiteral("result"))) {
        const QJsonValue result = answer.value(QStringLiteral("result"));
        // A result that is not an array is written as an object, indented.
        const QJsonDocument document
            = result.isArray() ? QJsonDocument(result.toArray()) : QJsonDocument(result.toObject());
        writeOut(document.toJson(QJsonDocument::Indented));
    } else if (answer.contains(QStringLiteral("text"))) {
        writeOut(answer.value(QStringLiteral("text")).toString().toUtf8());
    } else if (answer.contains(QStringLiteral("data"))) {
        const auto decoded = QByteArray::fromBase64Encoding(
            answer.value(QStringLiteral("data")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Strict decoding: any invalid base64 makes the answer unreadable instead of writing
        // partial bytes.
        if (!decoded) {
            printError(QStringLiteral("the client's answer is not readable"));
            return kExitFailed;
        }
        writeOut(*decoded);
    }
    // An answer with none of result, text or data writes nothing and still succeeds.
    return kExitDone;
}

} // namespace

int runCommand(const Invocation& call)
{
    QJsonObject request = call.request;
    const QString command = request.value(QStringLiteral("command")).toString();
    int timeoutMs = kAnswerTimeoutMs;
    if (command == QLatin1String("sync"))
        timeoutMs = request.value(QStringLiteral("timeout")).toInt() * 1000 + kAnswerTimeoutMs;

    if (call.readsText) {
        QString error;
        const std::optional<QString> text = readStdinText(&error);
        if (!text) {
            printError(error);
            return kExitFailed;
        }
        request.insert(QStringLiteral("text"), *text);
    }

    if (!call.secretFields.isEmpty()) {
        // Ask before anyone types a secret: is there a client, and can it do this at all?
        const Outcome probe = exchange({{QStringLiteral("command"), QStringLiteral("status")}}, kAnswerTimeoutMs);
        if (probe.exit != kExitDone) {
            printError(probe.error);
            return probe.exit;
        }
        const QJsonObject status = probe.answer.value(QStringLiteral("result")).toObject();
        if (!status.value(QStringLiteral("account_available")).toBool()) {
            printError(QStringLiteral("%1: not available in this build").arg(command));
            return kExitFailed;
        }
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            printError(QStringLiteral("standard input cannot be read"));
            return kExitFailed;
        }
        for (int i = 0; i < call.secretFields.size(); ++i) {
            // A missing prompt for this index gives an empty string, so the line is still read,
            // only without a prompt.
            const std::optional<QString> secret = readSecretLine(in, call.secretPrompts.value(i));
            if (!secret || secret->isEmpty()) {
                QString what = call.secretPrompts.value(i).trimmed(); // "PIN: " -> "PIN"
                if (what.endsWith(QLatin1Char(':')))
                    what.chop(1);
                printError(QStringLiteral("%1 expected on standard input").arg(what));
                return kExitFailed;
            }
            // Secrets are read in field order from the one QFile, one line each.
            request.insert(call.secretFields.at(i), *secret);
        }
    }

    const Outcome outcome = exchange(request, timeoutMs);
    if (outcome.exit != kExitDone) {
        printError(outcome.error);
        return outcome.exit;
    }
    return printAnswer(outcome.answer);
}

int announceSecondStart()
{
    // Asks the running client to show its settings window, allowing twice the connect timeout.
    const Outcome outcome = exchange({{QStringLiteral("command"), QStringLiteral("settings")}}, kConnectTimeoutMs * 2);
    if (outcome.exit == kExitDone)
        std::fprintf(stderr, "nubo-desk is already running; its settings window is shown.\n");
    else
        std::fprintf(
            stderr, "nubo-desk is already running (its window could not be shown: %s).\n", qPrintable(outcome.error));
    // The result is 1 whether or not the window was shown.
    return 1;
}

} // namespace cli
