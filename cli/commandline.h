// nubo-desk's own arguments: what the process is asked to do before anything else starts.
//
// Without a command it starts the client (arguments the toolkit knows, such as -platform, pass
// through to it unchanged); with one it is the command-line side of the local command socket.
// Rule: every argument is read through QCommandLineParser; a command, its options and its
// operands are checked here, so a usage error never reaches the running client.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace cli {

struct Invocation {
    enum class Kind { Start, Help, Version, Command, UsageError };
    Kind kind = Kind::Start;
    QString message; // Help: the help text; UsageError: what is wrong
    QJsonObject request; // Command: the request without what stdin gives
    bool readsText = false; // the whole of standard input becomes the request's "text"
    // One line of standard input each, in this order, into these request fields (never taken
    // from the command line, so they never show in the process list).
    QStringList secretFields;
    QStringList secretPrompts;
};

// `arguments` as main() received them, the program name first.
Invocation parseArguments(const QStringList& arguments);

QString helpText();

} // namespace cli
