// boardWatcher: turns every change of the system clipboard into a "history" item stored with its
// content files, and is the one place through which the system writes to the clipboard.
//
// Rules a maintainer must not break:
//  - the object is created on the GUI thread and every capture and clipboard write runs there;
//    the thread itself only idles (captures must not move to it: QClipboard is GUI-thread only);
//  - a write of the system's own must be skipped by the capture it causes: text through
//    `lastOwnText`, images through the "nubo-desk" formats that carry the stored hash.
#pragma once

#include <QClipboard>
#include <QString>
#include <QThread>

class History;
class QMimeData;

class boardWatcher : public QThread {
    Q_OBJECT
public:
    // Connects the clipboard's change signal and captures the current content once.
    boardWatcher();

    // Idles until interruption is requested (or the thread is terminated at quit).
    void run() override;

    void setClipboardText(const QString& text, bool noRemember = false);
    static void setClipboardPlainText(const QString& text);
    // Puts a stored item back on the clipboard; nothing when its row is gone or it is a file.
    static void setClipboardItem(const History& item);
    void resetAndCapture();

    // Formats the system writes on the images it places.
    static const QString kOwnFormat; // "nubo-desk": the item type
    static const QString kOwnHashFormat; // "nubo-desk/data-hash": the item file_hash
    static const QString kOwnDataFormat; // "nubo-desk/data": the stored TIFF bytes
    // Password managers mark the secrets they copy with this format set to "secret".
    static const QString kPasswordHintFormat;

public slots:
    void clip_changed(QClipboard::Mode mode);

private:
    void capture();
    // Each branch fills `record` and returns true to go on with the tail, false to stop.
    bool captureText(const QMimeData* mime, History& record);
    bool captureImage(const QMimeData* mime, History& record);
    bool captureFile(const QMimeData* mime, History& record);
    void storeAndAnnounce(History& record);

    QString lastOwnText;
};
