// SelectionReader: reads what the owner of the clipboard offers over a display connection of its
// own, on the thread that calls it, so that an owner that stalls, answers late or sends too much
// never holds up the GUI thread.
//
// Rules a maintainer must not break:
//  - every call returns by its deadline and never keeps more than its byte limit in memory: the
//    owner is another program, and what it sends is untrusted input;
//  - one reader belongs to one thread (it keeps its own connection); never share it.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QStringList>

#include <memory>

namespace platform {

class SelectionReader {
public:
    enum class Status {
        Ok,
        NoOwner, // nobody holds the clipboard
        TimedOut, // the owner did not answer (in full) before the deadline
        TooLarge, // the owner offered more than the byte limit
        Refused, // the owner cannot give that target
        Failed, // the display connection is gone
        OwnerChanged, // the clipboard changed hands (or its owner went away) before the answer
    };

    virtual ~SelectionReader() = default;

    // The targets the clipboard's owner offers: one TARGETS request.
    virtual Status targets(QStringList* out, QDeadlineTimer deadline) = 0;
    // The owner's data for one target, at most `maxBytes` bytes (more is TooLarge).
    virtual Status read(const QString& target, qint64 maxBytes, QDeadlineTimer deadline, QByteArray* out) = 0;
};

// A reader of the desktop's clipboard for the calling thread, or null when this process's
// clipboard lives in-process only (no X display): then the process's own clipboard data is all
// there is to read.
std::unique_ptr<SelectionReader> createSelectionReader();

const char* statusText(SelectionReader::Status status);

} // namespace platform
