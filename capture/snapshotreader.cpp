/*
 * Copies a QMimeData into target names and byte arrays once, then serves targets() and read() from
 * that copy, ignoring their deadlines.
 */
#include "capture/snapshotreader.h"

#include "capture/capturejob.h"
#include "platform/copiedfiles.h"

#include <QMimeData>
#include <QUrl>

SnapshotReader::SnapshotReader(const QMimeData* mime)
{
    // A null mime data leaves m_empty set, so targets() reports NoOwner with an empty list.
    if (!mime)
        return;
    m_empty = false;
    const auto add = [this](const QString& target, const QByteArray& data) {
        m_targets << target;
        m_data.insert(target, data);
    };
    for (const char* format : {capture::kPasswordHintFormat, capture::kOwnFormat, capture::kOwnHashFormat,
             capture::kOwnDataFormat, platform::kGnomeCopiedFilesFormat, "text/plain;charset=utf-8"}) {
        const QString name = QString::fromLatin1(format);
        if (mime->hasFormat(name))
            add(name, mime->data(name));
    }
    if (mime->hasUrls()) {
        QByteArray list;
        for (const QUrl& url : mime->urls())
            list += url.toEncoded() + "\r\n";
        add(QString::fromLatin1(platform::kUriListFormat), list);
    }
    if (mime->hasText())
        add(QStringLiteral("UTF8_STRING"), mime->text().toUtf8());
    if (mime->hasImage()) {
        m_image = qvariant_cast<QImage>(mime->imageData());
        if (!m_image.isNull())
            m_targets << QString::fromLatin1(capture::kQtImageFormat);
    }
}

platform::SelectionReader::Status SnapshotReader::targets(QStringList* out, QDeadlineTimer)
{
    *out = m_targets;
    return m_empty ? Status::NoOwner : Status::Ok;
}

platform::SelectionReader::Status SnapshotReader::read(
    const QString& target, qint64 maxBytes, QDeadlineTimer, QByteArray* out)
{
    const auto it = m_data.constFind(target);
    if (it == m_data.constEnd())
        return Status::Refused;
    // Data exactly maxBytes long is still returned.
    if (it->size() > maxBytes)
        return Status::TooLarge;
    *out = *it;
    return Status::Ok;
}
