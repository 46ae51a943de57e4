// SnapshotReader: the clipboard content of this very process (its own writes, or the whole
// clipboard where there is no desktop clipboard, as on the offscreen platform), copied on the GUI
// thread into plain bytes so that the capture can read it like another program's offer.
//
// Rule: built on the GUI thread from QClipboard's data, read on the capture queue; it shares no
// object with the GUI after construction.
#pragma once

#include "platform/selectionreader.h"

#include <QHash>
#include <QImage>

class QMimeData;

class SnapshotReader final : public platform::SelectionReader {
public:
    // Copies what the capture may need: the text (as UTF8_STRING), file lists, the system's own
    // image formats, the password hint, and an image (as "application/x-qt-image").
    explicit SnapshotReader(const QMimeData* mime);

    Status targets(QStringList* out, QDeadlineTimer deadline) override;
    Status read(const QString& target, qint64 maxBytes, QDeadlineTimer deadline, QByteArray* out) override;
    QImage image() const { return m_image; }

private:
    bool m_empty = true;
    QStringList m_targets;
    QHash<QString, QByteArray> m_data;
    QImage m_image;
};
