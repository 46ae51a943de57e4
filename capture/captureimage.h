// Images of a capture: decoding offered bytes within a pixel budget, and the bounded thumbnail.
//
// Rule: never decode before the header said the size is within the budget, so a few-KB file that
// claims 60 000 × 60 000 pixels costs nothing but a log line.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace capture {

// The image `data` holds, or a null image with `*why` saying what was refused and why (unknown
// or broken data, zero size, more pixels than `maxPixels`).
QImage decodeImage(const QByteArray& data, qint64 maxPixels, QString* why);

// The tray's thumbnail source: `image` scaled to width 40 (fast transformation, aspect kept),
// but never taller than 400 pixels nor smaller than one pixel either way, so that a 1 × 100 000
// strip does not become a 40 × 4 000 000 one.
QImage boundedThumbnail(const QImage& image);

} // namespace capture
