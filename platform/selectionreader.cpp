/*
 * Turns each SelectionReader status into a short English phrase for log messages.
 */
#include "platform/selectionreader.h"

namespace platform {

const char* statusText(SelectionReader::Status status)
{
    using Status = SelectionReader::Status;
    switch (status) {
    case Status::Ok: return "ok";
    case Status::NoOwner: return "nobody holds the clipboard";
    case Status::TimedOut: return "the clipboard's owner did not answer in time";
    case Status::TooLarge: return "the clipboard's owner offered more than the size limit";
    case Status::Refused: return "the clipboard's owner refused the format";
    case Status::Failed: return "the display connection failed";
    case Status::OwnerChanged: return "the clipboard changed hands while it was read";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; without a
    // default case, compilers can warn when a new status is left unnamed.
    return "unknown";
}

} // namespace platform
