// One capture, off the GUI thread: asks the clipboard's owner once for its targets, chooses one
// branch (file, text or image), reads only the formats that branch needs, checks, hashes and
// stores the item with its content files in one database transaction.
//
// Rules a maintainer must not break:
//  - runs on the capture queue only, never on the GUI thread; it touches no QObject of the GUI
//    (everything it needs from there travels in CaptureInput);
//  - every step is bounded by CaptureLimits; what the owner offers is untrusted input, and what
//    is stored is exactly what was offered (or nothing, with a log line saying why);
//  - content files are written before their row, so a stored row always has its content.
#pragma once

#include "capture/capturelimits.h"
#include "store/history.h"

#include <QString>

namespace platform {
class SelectionReader;
}

struct CaptureInput {
    QString lastOwnText; // the text the system itself placed and remembered
    QString secretPattern; // ConfigureManager::secretPattern(), copied on the GUI thread
    bool checkSecert = true;
    bool fileAsSecert = true;
    bool imageAsSecert = false;
    QString deviceName;
    CaptureLimits limits;
};

struct CaptureOutcome {
    bool stored = false;
    bool ownTextSeen = false; // the remembered own text came back: forget it
    History item; // the stored row, when stored
    QString skipped; // why nothing was stored (empty when stored)
};

namespace capture {

// The formats the branches read.
inline constexpr char kPasswordHintFormat[] = "x-kde-passwordManagerHint";
inline constexpr char kOwnFormat[] = "nubo-desk";
inline constexpr char kOwnHashFormat[] = "nubo-desk/data-hash";
inline constexpr char kOwnDataFormat[] = "nubo-desk/data";
// An in-process snapshot's image (see SnapshotReader).
inline constexpr char kQtImageFormat[] = "application/x-qt-image";

// Runs one capture of what `reader` offers.
CaptureOutcome runCapture(platform::SelectionReader& reader, const CaptureInput& input);

// Removes the content files of history rows that no row names any more, and whatever else lies
// in files/, zip/ and encrypt/ without a row (left by a crash between file and row). Runs before
// the first capture.
void removeOrphanFiles();

} // namespace capture
