/*
 * Decodes clipboard image bytes within a pixel budget and makes tray thumbnails. decodeImage
 * checks the size from the header and refuses an empty or over-budget image before decoding it. It
 * checks the decoded image's size once more afterwards. boundedThumbnail scales an image to fit a
 * box 40 wide and 400 high.
 */
#include "capture/captureimage.h"

#include <QBuffer>
#include <QImageReader>

namespace capture {

QImage decodeImage(const QByteArray& data, qint64 maxPixels, QString* why)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The decoder's own allocation bound, in MiB, above what the pixel budget allows (4 bytes a
    // pixel), so that a format whose header lies about its size is stopped as well.
    reader.setAllocationLimit(int(std::min<qint64>(maxPixels * 4 / (1024 * 1024) + 16, 1 << 20)));
    // This reads only the header. An invalid size with canRead still true means the format gives
    // no size up front, so the pixel check has to wait for the decoded image.
    const QSize size = reader.size();
    if (!size.isValid() && !reader.canRead()) {
        *why = QStringLiteral("not an image format this client reads (%1 bytes)").arg(data.size());
        return {};
    }
    if (size.isValid()) {
        if (size.isEmpty()) {
            *why = QStringLiteral("an image of %1 × %2 pixels").arg(size.width()).arg(size.height());
            return {};
        }
        if (qint64(size.width()) * size.height() > maxPixels) {
            *why = QStringLiteral("%1 × %2 pixels, more than the limit of %3")
                       .arg(size.width())
                       .arg(size.height())
                       .arg(maxPixels);
            return {};
        }
    }
    QImage image = reader.read();
    if (image.isNull()) {
        *why = QStringLiteral("%1 (%2 format, %3 bytes)")
                   .arg(reader.errorString(), QString::fromLatin1(reader.format()))
                   .arg(data.size());
        return {};
    }
    // This check catches images whose format skipped the header check above.
    if (qint64(image.width()) * image.height() > maxPixels) {
        *why = QStringLiteral("%1 × %2 pixels, more than the limit of %3")
                   .arg(image.width())
                   .arg(image.height())
                   .arg(maxPixels);
        return {};
    }
    return image;
}

QImage boundedThumbnail(const QImage& image)
{
    constexpr int kWidth = 40;
    constexpr int kMaxHeight = 400;
    if (image.isNull())
        return {};
    // The smaller ratio wins, so both bounds hold. 800 × 600 gives 0.05, so 40 × 30. 1 × 100 000
    // gives 0.004, so 1 × 400 after rounding and the floor of one pixel.
    const double scale = std::min(double(kWidth) / image.width(), double(kMaxHeight) / image.height());
    const int w = std::max(1, int(image.width() * scale + 0.5));
    const int h = std::max(1, int(image.height() * scale + 0.5));
    return image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

} // namespace capture
