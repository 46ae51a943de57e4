#include "capture/capturejob.h"

#include "app/singleton.h"
#include "capture/captureimage.h"
#include "capture/cliputils_capture.h"
#include "capture/contentzip.h"
#include "capture/snapshotreader.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"
#include "config/filemanager.h"
#include "platform/copiedfiles.h"
#include "platform/memory.h"
#include "platform/selectionreader.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace capture {

namespace {

using platform::SelectionReader;
using Status = SelectionReader::Status;

// Small formats: a hint, a hash, a file list.
constexpr qint64 kSmall = 256;
constexpr qint64 kFileListBytes = 4 * 1024 * 1024;
// Captures that held at least this much give the freed memory back to the system.
constexpr qint64 kReleaseAfter = 1024 * 1024;

// Text targets in order of preference: UTF-8 first (xclip, GTK and Qt offer UTF8_STRING; some
// programs only the MIME names), Latin-1 STRING last.
const char* const kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"};
// Image targets in order of preference: lossless and cheap to decode first.
const char* const kImageTargets[]
    = {"image/png", "image/bmp", "image/x-bmp", "image/tiff", "image/jpeg", "image/gif", "image/webp"};

struct Job {
    SelectionReader& reader;
    const CaptureInput& in;
    QDeadlineTimer deadline;
    QStringList targets;
    CaptureOutcome out;
    qint64 storedBytes = 0; // of the content file written

    bool skip(const QString& why)
    {
        out.skipped = why;
        return false;
    }
    // A skip worth a log line: the owner misbehaved or a bound was hit.
    bool refuse(const QString& why)
    {
        qWarning("capture: skipped: %s", qPrintable(why));
        return skip(why);
    }

    Status read(const char* target, qint64 maxBytes, QByteArray* data)
    {
        return reader.read(QString::fromLatin1(target), maxBytes, deadline, data);
    }
    bool offers(const char* target) const { return targets.contains(QString::fromLatin1(target)); }

    bool run(History& record);
    bool fileBranch(const QUrl& url, History& record);
    bool textBranch(History& record);
    bool imageBranch(History& record);
    bool isKnown(const QString& hash);
};

QString md5(const QByteArray& data) { return clipUtils::dataMd5(data); }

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

bool isSecret(const QString& text, const CaptureInput& in)
{
    if (!in.checkSecert)
        return false;
    // Compiled once per pattern: the keyword list changes rarely, and compiling it costs more
    // than the rest of a short text's capture. Captures run on one thread at a time.
    thread_local QRegularExpression pattern;
    if (pattern.pattern() != in.secretPattern) {
        pattern.setPattern(in.secretPattern);
        pattern.optimize();
    }
    return pattern.isValid() && pattern.match(text).hasMatch();
}

// The zip form beside a content file: kept when it already holds these bytes.
bool ensureZip(const QString& hash, const QByteArray& content)
{
    const QString zipPath = CFileManager::zipDir() + hash;
    if (contentzip::holds(zipPath, hash, content))
        return true;
    return contentzip::write(zipPath, hash, content);
}

bool Job::isKnown(const QString& hash)
{
    // The last hash first for images and text, the ignore hash first for files.
    return isLastHash(hash);
}

bool Job::run(History& record)
{
    const Status status = reader.targets(&targets, deadline);
    if (status == Status::NoOwner)
        return skip(QStringLiteral("nobody holds the clipboard"));
    if (status != Status::Ok)
        return refuse(QStringLiteral("asking for the clipboard's formats: %1").arg(platform::statusText(status)));

    // A password manager's copy stays out of the history altogether.
    if (offers(kPasswordHintFormat)) {
        QByteArray hint;
        if (read(kPasswordHintFormat, kSmall, &hint) == Status::Ok && hint.trimmed() == "secret")
            return skip(QStringLiteral("a password manager's copy"));
    }

    // Copied files: a file manager's formats whose first URL is a local file. Anything else
    // falls back to the text offered beside it.
    for (const char* format : {platform::kGnomeCopiedFilesFormat, platform::kUriListFormat}) {
        if (!offers(format))
            continue;
        QByteArray list;
        const Status s = read(format, kFileListBytes, &list);
        if (s != Status::Ok) {
            qWarning("capture: the copied file list (%s) could not be read: %s", format, platform::statusText(s));
            continue;
        }
        const QList<QUrl> urls = format == platform::kGnomeCopiedFilesFormat ? platform::parseGnomeCopiedFiles(list, 1)
                                                                             : platform::parseUriList(list, 1);
        if (!urls.isEmpty() && urls.first().isLocalFile())
            return fileBranch(urls.first(), record);
        if (format == platform::kGnomeCopiedFilesFormat && !urls.isEmpty())
            qInfo("capture: the copied files are not local (%s); taking the text offered beside them",
                qPrintable(urls.first().scheme()));
    }
    for (const char* target : kTextTargets)
        if (offers(target))
            return textBranch(record);
    return imageBranch(record);
}

bool Job::fileBranch(const QUrl& url, History& record)
{
    const QString path = url.toLocalFile();
    const platform::CopiedFile file = platform::readCopiedFile(path, in.limits.fileBytes, deadline);
    if (file.status != platform::CopiedFile::Ok)
        return refuse(QStringLiteral("the copied file %1: %2").arg(path, file.error));
    const QString hash = md5(file.data);
    // Here the ignore hash goes first: a downloaded file is placed while it may also be the newest.
    if (takeIgnoreHash(hash))
        return skip(QStringLiteral("placed by the system"));
    if (isKnown(hash))
        return skip(QStringLiteral("the newest item already"));

    const QFileInfo info(path);
    QString suffix = info.suffix();
    if (suffix.isEmpty())
        suffix = QStringLiteral("unknow");
    record.file_name = info.fileName();
    record.file_hash = hash;
    record.timeStamp = clipUtils::currentTimestamp();
    record.deviceName = in.deviceName;
    record.type = QStringLiteral("file_") + suffix + QStringLiteral("+zip+enc");
    record.content = record.file_name;
    record.file_size = double(file.data.size()); // what was read and stored, not what fstat said
    record.secert = in.fileAsSecert;
    storedBytes = file.data.size() * 2; // with its zip, roughly
    if (!CFileManager::saveContent(file.data, hash) || !ensureZip(hash, file.data))
        return refuse(QStringLiteral("the content files of %1 could not be written").arg(path));
    return true;
}

bool Job::textBranch(History& record)
{
    const char* target = nullptr;
    for (const char* t : kTextTargets)
        if (offers(t)) {
            target = t;
            break;
        }
    QByteArray bytes;
    const Status s = read(target, in.limits.textBytes, &bytes);
    if (s == Status::TooLarge)
        return refuse(QStringLiteral("the copied text is larger than the limit of %1 bytes (setting "
                                     "\"text_size_limit\")")
                          .arg(in.limits.textBytes));
    if (s != Status::Ok)
        return refuse(QStringLiteral("reading the text (%1): %2").arg(QLatin1String(target), platform::statusText(s)));

    QString text;
    if (qstrcmp(target, "STRING") == 0) {
        text = QString::fromLatin1(bytes);
        bytes = text.toUtf8();
    } else {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = decoder.decode(bytes);
        // The offered bytes are what is kept, so that the item pastes back exactly as copied.
        if (decoder.hasError())
            qInfo("capture: the copied text is not valid UTF-8; its %lld bytes are stored as offered",
                qint64(bytes.size()));
    }
    if (text.isEmpty())
        return skip(QStringLiteral("an empty text"));
    if (!in.lastOwnText.isNull() && text == in.lastOwnText) {
        out.ownTextSeen = true;
        return skip(QStringLiteral("the system's own text"));
    }
    const QString hash = md5(bytes);
    if (isKnown(hash))
        return skip(QStringLiteral("the newest item already"));
    if (takeIgnoreHash(hash))
        return skip(QStringLiteral("placed by the system"));

    record.content = clipUtils::textPreview(text);
    record.timeStamp = clipUtils::currentTimestamp();
    record.deviceName = in.deviceName;
    record.file_hash = hash;
    record.type = QStringLiteral("text_txt+enc");
    record.file_size = text.size();
    record.secert = isSecret(text, in);
    storedBytes = bytes.size();
    if (!CFileManager::saveContent(bytes, hash))
        return refuse(QStringLiteral("the content file of a text could not be written"));
    return true;
}

bool Job::imageBranch(History& record)
{
    QString hash;
    QByteArray data;
    QImage image;
    QString why;
    // The system's own image: the stored bytes and their hash travel with it. Any program can
    // offer these formats, so the hash must name the bytes, or the image is taken like any other.
    if (offers(kOwnFormat) && offers(kOwnHashFormat) && offers(kOwnDataFormat)) {
        QByteArray ownHash;
        if (read(kOwnHashFormat, kSmall, &ownHash) == Status::Ok
            && read(kOwnDataFormat, in.limits.imageBytes, &data) == Status::Ok && !data.isEmpty()
            && md5(data) == QString::fromUtf8(ownHash)) {
            hash = QString::fromUtf8(ownHash);
            image = decodeImage(data, in.limits.imagePixels, &why);
            if (image.isNull())
                return refuse(QStringLiteral("the image could not be read: %1").arg(why));
        } else {
            qWarning("capture: the nubo-desk image formats do not match their hash; encoding the image anew");
            data.clear();
        }
    }
    if (hash.isEmpty()) {
        const char* target = nullptr;
        for (const char* t : kImageTargets)
            if (offers(t)) {
                target = t;
                break;
            }
        if (!target && offers(kQtImageFormat))
            target = kQtImageFormat;
        if (!target)
            return skip(QStringLiteral("nothing this client records"));
        if (qstrcmp(target, kQtImageFormat) == 0) {
            image = static_cast<SnapshotReader&>(reader).image();
            if (qint64(image.width()) * image.height() > in.limits.imagePixels)
                return refuse(QStringLiteral("the image has %1 × %2 pixels, more than the limit")
                                  .arg(image.width())
                                  .arg(image.height()));
        } else {
            QByteArray offered;
            const Status s = read(target, in.limits.imageBytes, &offered);
            if (s != Status::Ok)
                return refuse(
                    QStringLiteral("reading the image (%1): %2 (limit %3 bytes, setting \"image_data_limit\")")
                        .arg(QLatin1String(target), QLatin1String(platform::statusText(s)))
                        .arg(in.limits.imageBytes));
            image = decodeImage(offered, in.limits.imagePixels, &why);
        }
        if (image.isNull())
            return refuse(QStringLiteral("the image could not be read: %1").arg(why));
        data = clipUtils::imageToTiff(image);
        if (data.isEmpty())
            return refuse(QStringLiteral("the image could not be encoded"));
        hash = md5(data);
    }
    if (isKnown(hash))
        return skip(QStringLiteral("the newest item already"));
    if (takeIgnoreHash(hash))
        return skip(QStringLiteral("placed by the system"));

    record.content = clipUtils::imageThumbnail(boundedThumbnail(image));
    record.timeStamp = clipUtils::currentTimestamp();
    record.deviceName = in.deviceName;
    record.type = QStringLiteral("image_tiff+zip+enc");
    record.file_hash = hash;
    record.secert = in.imageAsSecert;
    image = QImage(); // the pixels are not needed any more: free them before the zip
    storedBytes = data.size();
    if (!CFileManager::saveContent(data, hash) || !ensureZip(hash, data))
        return refuse(QStringLiteral("the content files of an image could not be written"));
    record.file_size = double(QFileInfo(CFileManager::zipDir() + hash).size());
    return true;
}

// Keeps the history's content within its byte budget: the oldest history items go first, the
// newest one never. Counting costs a query and two stats per item, so it runs after a large item
// or every kBudgetEvery captures: between two counts the history can overshoot by less than
// kBudgetEvery × kLargeItem bytes.
constexpr qint64 kLargeItem = 64 * 1024;
constexpr int kBudgetEvery = 32;

void enforceByteBudget(qint64 budget, qint64 newBytes)
{
    static int sinceLastCount = 0; // the capture queue is serial
    if (newBytes < kLargeItem && ++sinceLastCount < kBudgetEvery)
        return;
    sinceLastCount = 0;
    const QList<History> rows = History::allInCategoryOldestFirst(QStringLiteral("history"));
    qint64 total = 0;
    QList<qint64> sizes;
    for (const History& row : rows) {
        const qint64 size = QFileInfo(CFileManager::filesDir() + row.file_hash).size()
            + QFileInfo(CFileManager::zipDir() + row.file_hash).size();
        sizes << size;
        total += size;
    }
    for (qsizetype i = 0; i + 1 < rows.size() && total > budget; ++i) {
        const History& row = rows.at(i);
        qInfo("capture: the history holds %lld bytes, more than its budget of %lld (setting "
              "\"history_byte_budget\"); dropping its oldest item",
            total, budget);
        History::deleteHistoryInCategory(row.file_hash, row.category);
        History::removeUnusedFiles({row});
        total -= sizes.at(i);
    }
}

} // namespace

CaptureOutcome runCapture(platform::SelectionReader& reader, const CaptureInput& input)
{
    Job job{reader, input, QDeadlineTimer(input.limits.timeMs), {}, {}, 0};
    History record;
    record.category = QStringLiteral("history");
    if (!job.run(record))
        return job.out;

    const CaptureStoreResult result = History::storeCaptured(record, qint64(clipUtils::currentTimestamp()));
    if (!result.stored) {
        job.out.skipped = QStringLiteral("the item could not be stored");
        return job.out;
    }
    for (const History& row : result.unused)
        History::removeFiles(row.file_hash, row.key_hash);
    enforceByteBudget(input.limits.historyBytes, job.storedBytes);
    // An image's pixels and TIFF form are freed by now; without this the C library would keep
    // them in the process for good.
    if (job.storedBytes >= kReleaseAfter)
        platform::releaseFreeMemory();
    job.out.stored = true;
    job.out.item = result.item;
    return job.out;
}

} // namespace capture
