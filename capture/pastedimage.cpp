/*
 * A QMimeData whose image is decoded by a background std::async task, with every request for the
 * image blocking until that task has ended.
 */
#include "capture/pastedimage.h"

#include "app/logcategories.h"

namespace capture {

namespace {

// What QMimeData::imageData() asks for, and what Qt turns into image/png and the like.
const QString kImageFormat = QStringLiteral("application/x-qt-image");

} // namespace

PastedImageMimeData::PastedImageMimeData(const QByteArray& encoded)
    : m_image(std::async(std::launch::async, [encoded] {
          QImage image = QImage::fromData(encoded);
          if (image.isNull())
              qCWarning(lcCapture) << "paste-back: the stored image could not be decoded;" << encoded.size() << "bytes";
          return image;
      }).share())
{
}

PastedImageMimeData::~PastedImageMimeData()
{
    // Blocks until the decode thread ends, so it never outlives the object.
    if (m_image.valid())
        m_image.wait();
}

QStringList PastedImageMimeData::formats() const
{
    QStringList list = QMimeData::formats();
    // Added only when absent, so the format is never listed twice.
    if (!list.contains(kImageFormat))
        list.append(kImageFormat);
    return list;
}

QVariant PastedImageMimeData::retrieveData(const QString& mimeType, QMetaType type) const
{
    if (mimeType == kImageFormat)
        return QVariant(m_image.get());
    return QMimeData::retrieveData(mimeType, type);
}

} // namespace capture
