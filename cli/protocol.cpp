/*
 * Builds the command socket's messages: each answer helper returns an object whose "ok" tells
 * success, and encodeMessage makes any object one compact line that the reader splits at its line
 * feed.
 */
#include "cli/protocol.h"

#include <QJsonDocument>

namespace cli {

QString socketPath(const QString& runtimeDir) { return runtimeDir + QStringLiteral("/nubo-desk.socket"); }

QByteArray encodeMessage(const QJsonObject& message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject okAnswer() { return {{QStringLiteral("ok"), true}}; }

QJsonObject resultAnswer(const QJsonValue& result)
{
    return {{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}};
}

QJsonObject textAnswer(const QString& text) { return {{QStringLiteral("ok"), true}, {QStringLiteral("text"), text}}; }

QJsonObject dataAnswer(const QByteArray& bytes)
{
    // Bytes travel as base64 text so the answer stays valid JSON; the peer decodes "data" back to
    // bytes.
    return {{QStringLiteral("ok"), true}, {QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())}};
}

QJsonObject errorAnswer(int exitCode, const QString& message)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("exit"), exitCode}, {QStringLiteral("error"), message}};
}

} // namespace cli
