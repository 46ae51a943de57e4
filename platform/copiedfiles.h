// Copied files on the clipboard: whether the clipboard content is a copy of files made in a file
// manager (rather than text), which files it names, and reading such a file safely.
//
// Rules: plain text that merely looks like a path or a URL is never copied files; the answer
// depends only on the formats a file manager adds. The URL order is the order the owner offered.
// A copied path is untrusted: only a regular file is read, judged on the opened descriptor (never
// on the path, which can change or lead to a device or a FIFO), and never more than the limit.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QUrl>

class QMimeData;

namespace platform {

// The formats file managers offer for a file copy.
inline constexpr char kGnomeCopiedFilesFormat[] = "x-special/gnome-copied-files";
inline constexpr char kUriListFormat[] = "text/uri-list";

// True when `mime` holds files copied (or cut) in a file manager.
bool holdsCopiedFiles(const QMimeData* mime);

// The copied files' URLs in the owner's order; empty when `mime` does not hold copied files.
QList<QUrl> copiedFileUrls(const QMimeData* mime);

// The URLs of the two formats' raw bytes ("copy"/"cut" and one URL a line; RFC 2483 lines with
// "#" comments), at most `maxUrls` of them.
QList<QUrl> parseGnomeCopiedFiles(const QByteArray& data, int maxUrls = 16);
QList<QUrl> parseUriList(const QByteArray& data, int maxUrls = 16);

struct CopiedFile {
    enum Status { Ok, Missing, NotRegular, TooLarge, Unreadable, TimedOut };
    Status status = Unreadable;
    QByteArray data; // the bytes read, when Ok
    QString error; // why not, for the log
};

// Reads the file at `path` in one pass: opened without blocking (O_NONBLOCK, so a FIFO cannot
// stall the open), then refused unless the descriptor is a regular file of at most `maxBytes`
// bytes; the bytes are read until end of file, and a file that turns out longer than `maxBytes`
// (growing, or reporting a wrong size like files under /proc) is TooLarge.
CopiedFile readCopiedFile(const QString& path, qint64 maxBytes, QDeadlineTimer deadline);

} // namespace platform
