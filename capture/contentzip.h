// The zip form of content files: zip/<file_hash> is an archive of one entry, named by the hash,
// holding the content file's bytes. It is what travels for image and file items, so its layout is
// fixed: a standard zip archive, one deflated entry, readable by any zip tool.
//
// Rules: an archive is written whole to a temporary name and renamed into place, never in place;
// an archive is only trusted after holds() checked it against the content it should hold.
#pragma once

#include <QByteArray>
#include <QString>

namespace contentzip {

// The deflate level of new archives (chosen by bench_capture's measurement: the archive is for
// the transfer, so it trades a little size for much less time).
inline constexpr int kDeflateLevel = 1;

// Writes `zipPath`: one entry `entryName` holding `content`, deflated at `level`. False (with a
// log line) on any failure; the previous file at `zipPath`, if any, is then untouched.
bool write(const QString& zipPath, const QString& entryName, const QByteArray& content, int level = kDeflateLevel);

// True when `zipPath` is a sound archive with exactly one entry, `entryName`, whose size and
// CRC-32 are those of `content`.
bool holds(const QString& zipPath, const QString& entryName, const QByteArray& content);

// The bytes of entry `entryName`, at most `maxBytes`; a null array on any fault (missing file,
// broken archive, missing entry, larger than the limit, CRC mismatch).
QByteArray read(const QString& zipPath, const QString& entryName, qint64 maxBytes);

// The names of the archive's entries; empty when it cannot be opened.
QStringList entries(const QString& zipPath);

} // namespace contentzip
