// The clipboard helpers of `clipUtils`: the pieces of a capture (text preview, content hashes,
// the TIFF form and the thumbnail of an image), secret-text detection, and the clipboard writes
// of the system itself.
//
// Rules: the clipboard writes go through the `boardWatcher` singleton, which must already have
// been created on the GUI thread (start-up creates it right after the database); they must be
// called on the GUI thread. Everything else is pure and may run on any thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

class History;

namespace clipUtils {

// At most 51 characters: runs of blanks, tabs and line breaks collapse into one space.
QString textPreview(const QString& text);
// Lower-case hex MD5 of the whole file; empty when the file cannot be opened.
QString fileMd5(const QString& path);
// Lower-case hex MD5 of `data`.
QString dataMd5(const QByteArray& data);
// The image as a TIFF file in memory (format "TIF", quality 100).
QByteArray imageToTiff(const QImage& image);
// JPEG at quality 70, base64 (standard alphabet, padded) as a Latin-1 string.
QString imageThumbnail(const QImage& image);
// The image a thumbnail (or any base64 image file) holds; null when it holds none.
QImage imageFromBase64(const QString& text);
// "png", "jpg", "tiff" or "gif" from the file's first byte ("png" for anything else); empty
// when the file is missing.
QString imageFormatOf(const QString& path);

// True when the keyword check is on and the secret pattern matches anywhere in `text`. The
// pattern is compiled anew each time, with no options; one that does not compile matches nothing.
bool isSecretText(const QString& text);

// Clipboard writes (see boardWatcher). setClipboardText remembers `text` unless `noRemember`,
// so that the capture it causes is skipped; setClipboardPlainText is captured like a user copy.
void setClipboardText(const QString& text, bool noRemember = false);
void setClipboardPlainText(const QString& text);
void setClipboardItem(const History& item);
// Deletes every history row of both categories with their content files, then captures once.
void resetAndCapture();

} // namespace clipUtils
