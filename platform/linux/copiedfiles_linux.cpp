// X11 desktops mark a file copy in two ways: GNOME-style file managers (Nautilus, Nemo, Caja,
// Thunar, PCManFM) offer "x-special/gnome-copied-files" ("copy" or "cut", then one URL a line),
// and all of them, KDE's Dolphin included, offer "text/uri-list". A URL list alone is also what a
// browser offers for a copied link, so it only counts when its first URL is a local file.
#include "platform/copiedfiles.h"

#include <QByteArray>
#include <QFile>
#include <QMimeData>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

const QString kGnomeCopiedFiles = QString::fromLatin1(kGnomeCopiedFilesFormat);

QList<QUrl> parseLines(const QByteArray& data, int firstLine, int maxUrls)
{
    QList<QUrl> urls;
    qsizetype start = 0;
    int line = 0;
    while (start <= data.size() && urls.size() < maxUrls) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        const QByteArray text = data.mid(start, end - start).trimmed();
        start = end + 1;
        if (line++ < firstLine || text.isEmpty() || text.startsWith('#'))
            continue;
        const QUrl url = QUrl::fromEncoded(text);
        if (url.isValid())
            urls.append(url);
    }
    return urls;
}

} // namespace

QList<QUrl> parseGnomeCopiedFiles(const QByteArray& data, int maxUrls)
{
    // The first line is the operation ("copy" or "cut"), the rest are URLs.
    return parseLines(data, 1, maxUrls);
}

QList<QUrl> parseUriList(const QByteArray& data, int maxUrls) { return parseLines(data, 0, maxUrls); }

bool holdsCopiedFiles(const QMimeData* mime)
{
    if (!mime)
        return false;
    if (mime->hasFormat(kGnomeCopiedFiles))
        return true;
    if (!mime->hasUrls())
        return false;
    const QList<QUrl> urls = mime->urls();
    return !urls.isEmpty() && urls.first().isLocalFile();
}

QList<QUrl> copiedFileUrls(const QMimeData* mime)
{
    if (!holdsCopiedFiles(mime))
        return {};
    QList<QUrl> urls = mime->hasUrls() ? mime->urls() : QList<QUrl>();
    if (urls.isEmpty())
        urls = parseGnomeCopiedFiles(mime->data(kGnomeCopiedFiles));
    return urls;
}

CopiedFile readCopiedFile(const QString& path, qint64 maxBytes, QDeadlineTimer deadline)
{
    CopiedFile result;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.status = errno == ENOENT ? CopiedFile::Missing : CopiedFile::Unreadable;
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.status = CopiedFile::NotRegular;
        result.error = S_ISDIR(st.st_mode)               ? QStringLiteral("a folder")
            : S_ISFIFO(st.st_mode)                       ? QStringLiteral("a FIFO")
            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? QStringLiteral("a device")
                                                         : QStringLiteral("not a regular file");
        return result;
    }
    if (st.st_size > maxBytes) {
        result.status = CopiedFile::TooLarge;
        result.error = QStringLiteral("%1 bytes").arg(qint64(st.st_size));
        return result;
    }
    // One pass, at most one byte beyond the limit: the size told by fstat is only a hint.
    QByteArray data;
    data.resize(qsizetype(std::min<qint64>(maxBytes + 1, std::max<qint64>(st.st_size + 1, 4096))));
    qint64 have = 0;
    for (;;) {
        if (have == data.size()) {
            if (have > maxBytes)
                break;
            data.resize(qsizetype(std::min<qint64>(maxBytes + 1, data.size() * 2)));
        }
        const ssize_t n = ::read(fd, data.data() + have, size_t(data.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.error = QString::fromLocal8Bit(std::strerror(errno));
            return result;
        }
        if (n == 0)
            break;
        have += n;
        if (deadline.hasExpired()) {
            result.status = CopiedFile::TimedOut;
            result.error = QStringLiteral("reading took too long");
            return result;
        }
    }
    if (have > maxBytes) {
        result.status = CopiedFile::TooLarge;
        result.error = QStringLiteral("more than %1 bytes on reading").arg(maxBytes);
        return result;
    }
    data.truncate(qsizetype(have));
    result.status = CopiedFile::Ok;
    result.data = data;
    return result;
}

} // namespace platform
