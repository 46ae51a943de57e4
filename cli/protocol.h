// The wire of the local command socket between `nubo-desk COMMAND` and the running client.
//
// One connection carries one request and its answer, each a single JSON object written compact
// and ended by a line feed (compact JSON never contains a raw line feed).
//   request: {"command": NAME, ...fields of that command}
//   answer:  {"ok": true, "result": JSON} | {"ok": true, "text": STRING} | {"ok": true, "data": BASE64}
//            | {"ok": false, "exit": 1 or 2, "error": STRING}
// Rules: answers never carry a password, PIN or token; both sides refuse a message over its size
// limit before parsing it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace cli {

// Exit codes of `nubo-desk COMMAND`.
enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1, // refused or failed; one line on stderr says why
    kExitUsage = 2,
    kExitNoClient = 3,
};

inline constexpr qint64 kMaxRequestBytes = 16 * 1024 * 1024;
inline constexpr qint64 kMaxAnswerBytes = 512 * 1024 * 1024;
// Text that `add` accepts (UTF-8 bytes); it stays well inside the request limit even when every
// character needs an escape.
inline constexpr qint64 kMaxAddBytes = 2 * 1024 * 1024;

// The socket's file name inside the runtime directory.
QString socketPath(const QString& runtimeDir);

// The message as it goes on the wire: compact JSON and a line feed.
QByteArray encodeMessage(const QJsonObject& message);

QJsonObject okAnswer();
QJsonObject resultAnswer(const QJsonValue& result);
QJsonObject textAnswer(const QString& text);
QJsonObject dataAnswer(const QByteArray& bytes);
QJsonObject errorAnswer(int exitCode, const QString& message);

} // namespace cli
