#include "capture/boardwatcher.h"

#include "app/singleton.h"
#include "app/updatehub.h"
#include "capture/cliputils_capture.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "platform/copiedfiles.h"
#include "store/history.h"

#include <JlCompress.h>

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

const QString boardWatcher::kOwnFormat = QStringLiteral("nubo-desk");
const QString boardWatcher::kOwnHashFormat = QStringLiteral("nubo-desk/data-hash");
const QString boardWatcher::kOwnDataFormat = QStringLiteral("nubo-desk/data");
const QString boardWatcher::kPasswordHintFormat = QStringLiteral("x-kde-passwordManagerHint");

namespace {

// Files larger than this (5.5 MiB) are not recorded.
constexpr qint64 kMaxFileSize = 5767168;

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// True when the ignore hash names `hash`; the hash is consumed then.
bool takeIgnoreHash(const QString& hash)
{
    ConfigureManager* config = Singleton<ConfigureManager>::shared();
    const QString ignore = config->ignoreHash();
    if (ignore.isEmpty() || ignore != hash)
        return false;
    config->setIgnoreHash(QString());
    return true;
}

bool isLastHash(const QString& hash)
{
    const std::shared_ptr<std::string> last = History::lastHash();
    return last && QString::fromStdString(*last) == hash;
}

// Writes zip/<hash>, an archive of the content file, unless it exists; returns its path.
QString ensureZip(const QString& hash)
{
    const QString zipPath = CFileManager::zipDir() + hash;
    if (!QFileInfo::exists(zipPath) && !JlCompress::compressFile(zipPath, CFileManager::filesDir() + hash))
        qWarning("capture: could not write the zip file of %s", qPrintable(hash));
    return zipPath;
}

} // namespace

boardWatcher::boardWatcher()
{
    connect(clipboard(), &QClipboard::changed, this, &boardWatcher::clip_changed);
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
    const QMimeData* mime = clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime)
        return;
    // A password manager's copy stays out of the history altogether.
    if (mime->data(kPasswordHintFormat) == QByteArrayLiteral("secret"))
        return;

    History record;
    record.category = QStringLiteral("history");
    bool goOn = false;
    if (platform::holdsCopiedFiles(mime))
        goOn = captureFile(mime, record);
    else if (mime->hasText())
        goOn = captureText(mime, record);
    else if (mime->hasImage())
        goOn = captureImage(mime, record);
    if (goOn)
        storeAndAnnounce(record);
}

bool boardWatcher::captureText(const QMimeData* mime, History& record)
{
    const QString text = mime->text();
    if (text.isEmpty())
        return true; // nothing to store; the tail still trims and announces
    if (text == lastOwnText) {
        lastOwnText.clear();
        return false;
    }
    const QByteArray utf8 = text.toUtf8();
    const QString hash = clipUtils::dataMd5(utf8);
    if (isLastHash(hash))
        return false;
    if (takeIgnoreHash(hash))
        return false;

    record.content = clipUtils::textPreview(text);
    record.timeStamp = clipUtils::currentTimestamp();
    record.deviceName = clipUtils::localDeviceName();
    record.file_hash = hash;
    record.type = QStringLiteral("text_txt+enc");
    record.file_size = text.size();
    record.secert = clipUtils::isSecretText(text);
    CFileManager::saveContent(utf8, hash);
    return true;
}

bool boardWatcher::captureImage(const QMimeData* mime, History& record)
{
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    QString hash;
    QByteArray data;
    if (mime->hasFormat(kOwnFormat)) {
        hash = QString::fromUtf8(mime->data(kOwnHashFormat));
        data = mime->data(kOwnDataFormat);
        // Any program can offer these formats; a hash that does not name the bytes would file
        // foreign content under another item's name (or an arbitrary file name), so such an
        // offer is captured like any other image.
        if (data.isEmpty() || clipUtils::dataMd5(data) != hash) {
            qWarning("capture: the nubo-desk image formats do not match their hash; encoding the image anew");
            hash.clear();
            data.clear();
        }
    }
    if (hash.isEmpty()) {
        if (image.isNull()) {
            qWarning("capture: the clipboard image could not be read");
            return false;
        }
        data = clipUtils::imageToTiff(image);
        hash = clipUtils::dataMd5(data);
    }
    if (hash.isEmpty() || data.isEmpty()) {
        qWarning("capture: the clipboard image has no content");
        return false;
    }
    if (isLastHash(hash))
        return false;
    if (takeIgnoreHash(hash))
        return false;

    record.content = clipUtils::imageThumbnail(image.scaledToWidth(40, Qt::FastTransformation));
    record.timeStamp = clipUtils::currentTimestamp();
    record.deviceName = clipUtils::localDeviceName();
    record.type = QStringLiteral("image_tiff+zip+enc");
    record.file_hash = hash;
    record.secert = clipUtils::imageAsSecert();
    CFileManager::saveContent(data, hash);
    record.file_size = QFileInfo(ensureZip(hash)).size();
    return true;
}

bool boardWatcher::captureFile(const QMimeData* mime, History& record)
{
    const QList<QUrl> urls = platform::copiedFileUrls(mime);
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return false;
    const QFileInfo info(urls.first().toLocalFile());
    if (!info.exists() || info.isDir() || info.size() > kMaxFileSize)
        return false;

    const QString path = info.absoluteFilePath();
    const QString name = info.fileName();
    const QString hash = clipUtils::fileMd5(path);
    if (hash.isEmpty()) {
        qWarning("capture: the copied file %s cannot be read", qPrintable(path));
        return false;
    }
    QString suffix = info.suffix();
    if (suffix.isEmpty())
        suffix = QStringLiteral("unknow");
    // Here the ignore hash goes first: a downloaded file is placed while it may also be the newest.
    if (takeIgnoreHash(hash))
        return false;
    if (isLastHash(hash))
        return false;

    record.file_name = name;
    record.file_hash = hash;
    record.timeStamp = clipUtils::currentTimestamp();
    record.deviceName = clipUtils::localDeviceName();
    record.type = QStringLiteral("file_") + suffix + QStringLiteral("+zip+enc");
    record.content = name;
    record.file_size = static_cast<double>(info.size());
    record.secert = clipUtils::fileAsSecert();
    const QString contentPath = CFileManager::filesDir() + hash;
    if (!QFileInfo::exists(contentPath) && !QFile::copy(path, contentPath))
        qWarning("capture: could not copy %s to its content file", qPrintable(path));
    ensureZip(hash);
    return true;
}

void boardWatcher::storeAndAnnounce(History& record)
{
    if (!record.file_hash.isEmpty()) {
        const std::uint32_t now = clipUtils::currentTimestamp();
        if (record.exist()) {
            // A copy of a known item keeps its stored state and only moves to the top.
            record.fetch();
            record.timeStamp = now;
        }
        History::updateTimestamp(now, record.file_hash);
        record.local_file_ok = true;
        record.save();
        record.increase_change_count();
    }
    History::removeUnusedFiles(History::cleanupHistory(QStringLiteral("history")));

    UpdateHub* hub = Singleton<UpdateHub>::shared();
    emit hub->menuUpdateRequested();
    emit hub->historyPushRequested();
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
        clipboard()->setText(QString::fromUtf8(data), QClipboard::Clipboard);
    } else if (stored.type.startsWith(QLatin1String("image"))) {
        auto* mime = new QMimeData;
        mime->setData(kOwnFormat, stored.type.toUtf8());
        mime->setData(kOwnHashFormat, stored.file_hash.toUtf8());
        mime->setData(kOwnDataFormat, data);
        mime->setImageData(QImage::fromData(data));
        clipboard()->setMimeData(mime, QClipboard::Clipboard);
    }
}

void boardWatcher::resetAndCapture()
{
    const QList<History> removed = History::deleteAllHistory();
    History::removeUnusedFiles(removed);
    capture();
}
