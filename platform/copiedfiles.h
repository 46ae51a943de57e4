// Copied files on the clipboard: whether the clipboard content is a copy of files made in a file
// manager (rather than text), and which files it names.
//
// Rules: plain text that merely looks like a path or a URL is never copied files; the answer
// depends only on the formats a file manager adds. The URL order is the order the owner offered.
#pragma once

#include <QList>
#include <QUrl>

class QMimeData;

namespace platform {

// True when `mime` holds files copied (or cut) in a file manager.
bool holdsCopiedFiles(const QMimeData* mime);

// The copied files' URLs in the owner's order; empty when `mime` does not hold copied files.
QList<QUrl> copiedFileUrls(const QMimeData* mime);

} // namespace platform
