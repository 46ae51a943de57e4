// File modes: the client's data (history, content files, log, settings with tokens) is readable
// by its user only.
//
// Rule: call restrictNewFileModes() first thing at start-up, before any file or thread exists;
// every file and folder the process creates afterwards (SQLite's journal files and the temporary
// files of atomic saves included) is then owner-only without each writer having to care.
#pragma once

namespace platform {

// New files 0600 and folders 0700 for the whole process (umask 077).
void restrictNewFileModes();

} // namespace platform
