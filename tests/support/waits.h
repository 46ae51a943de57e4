// Waiting in tests: every wait is for a condition, with a deadline. One place for the polls that
// tests need for things that send no signal (a port that accepts, a line in a log file, a
// process that has really started), so no test hand-rolls a sleep loop.
// Rule: never add a fixed sleep here or in a test; a wait returns as soon as its condition holds
// and reports what it saw when the deadline passes.
#pragma once

#include <QList>
#include <QString>
#include <functional>

class QProcess;

namespace testsupport {

// Processes events until `condition` holds (true) or `timeoutMs` passed (false).
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

// A TCP port that nothing listens on right now, below the range the kernel takes the local
// ports of outgoing connections from (so none of those can take it before the service binds).
int freePort();
// True when something accepts connections on 127.0.0.1:`port`.
bool portOpen(int port);

// The whole content of a text file ("" when it does not exist).
QString readFile(const QString& path);
// Waits until the file at `path` contains `text`.
bool waitForFileText(const QString& path, const QString& text, int timeoutMs);

// What "started" means for a service process the tests launch.
struct ServiceReady {
    QList<int> ports; // accepting connections on 127.0.0.1
    QString logFile; // the process's log, quoted on failure
    QString logLine; // text the log must contain (empty: none)
    int timeoutMs = 60000;
};

// Waits until `process` is in the Running state, has written `ready.logLine` to its log and
// accepts connections on every port. False, with the reason and the log in *error, when the
// process exits first or the deadline passes.
bool waitForService(QProcess* process, const ServiceReady& ready, QString* error);

} // namespace testsupport
