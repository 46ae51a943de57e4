#include "capture/boardwatcher.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/capturejob.h"
#include "capture/pastedimage.h"
#include "capture/snapshotreader.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "platform/memory.h"
#include "platform/selectionreader.h"

#include <QGuiApplication>
#include <QMimeData>
#include <QStringDecoder>

const QString boardWatcher::kOwnFormat = QString::fromLatin1(capture::kOwnFormat);
const QString boardWatcher::kOwnHashFormat = QString::fromLatin1(capture::kOwnHashFormat);
const QString boardWatcher::kOwnDataFormat = QString::fromLatin1(capture::kOwnDataFormat);
const QString boardWatcher::kPasswordHintFormat = QString::fromLatin1(capture::kPasswordHintFormat);

namespace {

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// The text's bytes are not UTF-8 when it was captured as offered from a program that sent
// other bytes; such an item goes back as the same bytes.
bool isUtf8(const QByteArray& data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(data);
    return !decoder.hasError();
}

} // namespace

boardWatcher::boardWatcher()
{
    qRegisterMetaType<History>();
    Singleton<ConfigureManager>::shared(); // on the GUI thread, before any capture reads it
    connect(clipboard(), &QClipboard::changed, this, &boardWatcher::clip_changed);
    // Before the first capture, which must not see its own new file disappear.
    m_queue.sync([] { capture::removeOrphanFiles(); });
    // Decoding and encoding images must not take the CPU from the GUI thread.
    m_queue.async([] { platform::lowerCurrentThreadPriority(); });
    capture();
}

void boardWatcher::run()
{
    while (!isInterruptionRequested())
        msleep(750);
}

void boardWatcher::clip_changed(QClipboard::Mode mode)
{
    if (mode != QClipboard::Clipboard)
        return;
    capture();
}

void boardWatcher::capture()
{
    if (m_running) {
        m_pending = true; // one more capture when this one ends; a burst collapses into it
        return;
    }
    startCapture();
}

void boardWatcher::startCapture()
{
    m_running = true;
    CaptureInput input;
    input.lastOwnText = lastOwnText;
    input.secretPattern = Singleton<ConfigureManager>::shared()->secretPattern();
    input.checkSecert = clipUtils::checkSecert();
    input.fileAsSecert = clipUtils::fileAsSecert();
    input.imageAsSecert = clipUtils::imageAsSecert();
    input.deviceName = clipUtils::localDeviceName();
    input.limits = CaptureLimits::fromSettings();

    // Our own data (and an in-process clipboard) is read here, without a round trip to the
    // display; everything else is asked of its owner on the capture queue.
    std::shared_ptr<SnapshotReader> snapshot;
    if (clipboard()->ownsClipboard() || m_readerMissing || QGuiApplication::platformName() != QLatin1String("xcb"))
        snapshot = std::make_shared<SnapshotReader>(clipboard()->mimeData(QClipboard::Clipboard));

    m_queue.async([this, snapshot, input] {
        platform::SelectionReader* reader = snapshot.get();
        if (!reader) {
            if (!m_readerMade) {
                m_readerMade = true;
                m_reader = platform::createSelectionReader();
            }
            reader = m_reader.get();
        }
        CaptureOutcome outcome;
        if (reader) {
            outcome = capture::runCapture(*reader, input);
        } else {
            m_readerMissing = true;
            outcome.skipped = QStringLiteral("no clipboard reader; trying again on the GUI thread");
            qWarning("capture: %s", qPrintable(outcome.skipped));
        }
        QMetaObject::invokeMethod(
            this, [this, outcome] { finishCapture(outcome); }, Qt::QueuedConnection);
    });
}

void boardWatcher::finishCapture(const CaptureOutcome& outcome)
{
    if (outcome.ownTextSeen)
        lastOwnText.clear();
    m_running = false;
    if (outcome.stored) {
        emit itemCaptured(outcome.item);
        UpdateHub* hub = Singleton<UpdateHub>::shared();
        emit hub->menuUpdateRequested();
        emit hub->historyPushRequested();
    }
    const bool more = m_pending || (m_readerMissing && !outcome.stored && outcome.skipped.startsWith("no clipboard"));
    m_pending = false;
    emit captureFinished(outcome.stored, outcome.skipped);
    if (more && !m_running)
        startCapture();
}

void boardWatcher::setClipboardText(const QString& text, bool noRemember)
{
    if (!noRemember)
        lastOwnText = text;
    clipboard()->setText(text, QClipboard::Clipboard);
}

void boardWatcher::setClipboardPlainText(const QString& text) { clipboard()->setText(text, QClipboard::Clipboard); }

void boardWatcher::setClipboardItem(const History& item)
{
    History stored = item;
    if (!stored.exist())
        return;
    stored.fetch();
    const QByteArray data = CFileManager::loadContent(stored);

    if (stored.type.startsWith(QLatin1String("text"))) {
        if (isUtf8(data)) {
            clipboard()->setText(QString::fromUtf8(data), QClipboard::Clipboard);
        } else {
            auto* mime = new QMimeData;
            mime->setData(QStringLiteral("text/plain;charset=utf-8"), data);
            clipboard()->setMimeData(mime, QClipboard::Clipboard);
        }
    } else if (stored.type.startsWith(QLatin1String("image"))) {
        auto* mime = new capture::PastedImageMimeData(data); // decodes the picture off this thread
        mime->setData(kOwnFormat, stored.type.toUtf8());
        mime->setData(kOwnHashFormat, stored.file_hash.toUtf8());
        mime->setData(kOwnDataFormat, data);
        clipboard()->setMimeData(mime, QClipboard::Clipboard);
    }
}

void boardWatcher::resetAndCapture()
{
    const QList<History> removed = History::deleteAllHistory();
    History::removeUnusedFiles(removed);
    capture();
}
