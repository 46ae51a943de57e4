// boardWatcher: turns every change of the system clipboard into a "history" item stored with its
// content files, and is the one place through which the system writes to the clipboard.
//
// Rules a maintainer must not break:
//  - the object lives on the GUI thread, which only notices changes and starts captures: the
//    capture itself (asking the owner, reading, decoding, hashing, writing files, the database)
//    runs on the serial "capture" queue, so no clipboard owner can stall the GUI. One capture runs
//    at a time; changes during it collapse into one more capture afterwards;
//  - a write of the system's own must be skipped by the capture it causes: text through
//    `lastOwnText`, images through the "nubo-desk" formats that carry the stored hash;
//  - the thread itself only idles (a QThread for the start-up and quit order of the client).
#pragma once

#include "app/dispatch.h"
#include "platform/selectionreader.h"
#include "store/history.h"

#include <QClipboard>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class QMimeData;
struct CaptureOutcome;

class boardWatcher : public QThread {
    Q_OBJECT
public:
    // Connects the clipboard's change signal, removes content files without a row, and starts a
    // capture of the current content.
    boardWatcher();

    // Idles until interruption is requested (or the thread is terminated at quit).
    void run() override;

    void setClipboardText(const QString& text, bool noRemember = false);
    static void setClipboardPlainText(const QString& text);
    // Puts a stored item back on the clipboard; nothing when its row is gone or it is a file.
    static void setClipboardItem(const History& item);
    void resetAndCapture();

    // Whether a capture is running or waiting to run.
    bool isCapturing() const { return m_running; }

    // Formats the system writes on the images it places.
    static const QString kOwnFormat; // "nubo-desk": the item type
    static const QString kOwnHashFormat; // "nubo-desk/data-hash": the item file_hash
    static const QString kOwnDataFormat; // "nubo-desk/data": the stored TIFF bytes
    // Password managers mark the secrets they copy with this format set to "secret".
    static const QString kPasswordHintFormat;

signals:
    // A capture stored `item` (new, or a known one moved to the top). Receivers update what they
    // show from it; the tray menu adds it without rebuilding.
    void itemCaptured(const History& item);
    // Every capture ends with this, stored or not; `skipped` says why nothing was stored.
    void captureFinished(bool stored, const QString& skipped);

public slots:
    void clip_changed(QClipboard::Mode mode);

private:
    void capture();
    void startCapture();
    void finishCapture(const CaptureOutcome& outcome);

    QString lastOwnText;
    dispatch::queue m_queue{"capture"};
    std::unique_ptr<platform::SelectionReader> m_reader; // used on m_queue's thread only
    bool m_readerMade = false; // likewise
    std::atomic<bool> m_readerMissing{false};
    bool m_running = false;
    bool m_pending = false;
};
