// What the benchmark programs share to set up a run and to sum it up: a throw-away home (a
// benchmark never touches the user's own settings, history or documents), waiting on the event
// loop for a condition, order statistics, and a screen-sized test picture.
//
// Rule a maintainer must not break: create the ThrowAwayHome before the application object and
// keep it alive for the whole run — Qt reads the XDG variables when a path is first asked for.
#pragma once

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <functional>
#include <vector>

class QImage;

namespace benchsupport {

// A temporary folder as HOME with the XDG folders below it (.config, .local/share, .cache,
// .local/state, and run/ with mode 0700), by default set in this process's environment; removed
// at the end.
class ThrowAwayHome {
public:
    // ChildOnly: only for the programs the benchmark starts (environment()); this process keeps
    // its own environment.
    enum class Use { ThisProcess, ChildOnly };
    explicit ThrowAwayHome(Use use = Use::ThisProcess);
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    // The variables of this home, for a client program started by the benchmark.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_dir;
};

// The whole number at argv[index], at least `minimum`; `fallback` when the argument is absent.
int countArgument(int argc, char** argv, int index, int fallback, int minimum = 1);

// Runs the event loop until `condition` holds or timeoutMs passed (false then). It blocks in the
// loop waiting for events, checking after each one and at least every tickMs: never in a sleep
// that would hold the thread itself.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000, int tickMs = 10);

// The value at fraction p (0..1) of the sorted values, nearest rank; 0 for no values.
double percentile(std::vector<double> values, double p);
double median(const std::vector<double>& values);

// A 1920x1080 picture with the detail of a real screen: window chrome, text lines, a photo-like
// gradient; `n` moves things around so that every picture is a new one.
QImage screenshot(int n);

} // namespace benchsupport
