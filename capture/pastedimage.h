// The clipboard content of a stored image item that the user puts back. The stored bytes go
// under the system's own formats at once (set by the caller); the picture other programs read
// (image/png and the like, converted by Qt from the image format) is decoded from those bytes on
// a thread of its own meanwhile, so choosing an item does not hold the GUI thread for the decode.
//
// Rules a maintainer must not break:
//  - a request for the picture before the decode has ended waits for it: a reader never gets an
//    empty image because it asked early;
//  - the decode touches nothing but its own copy of the bytes (no settings, no database).
#pragma once

#include <QImage>
#include <QMimeData>

#include <future>

namespace capture {

class PastedImageMimeData : public QMimeData {
    Q_OBJECT
public:
    explicit PastedImageMimeData(const QByteArray& encoded);
    // Waits for a decode still running (the clipboard was replaced within the decode time).
    ~PastedImageMimeData() override;

    // The stored formats and the image format.
    QStringList formats() const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    std::shared_future<QImage> m_image;
};

} // namespace capture
