// X11 desktops mark a file copy in two ways: GNOME-style file managers (Nautilus, Nemo, Caja,
// Thunar, PCManFM) offer "x-special/gnome-copied-files" ("copy" or "cut", then one URL a line),
// and all of them, KDE's Dolphin included, offer "text/uri-list". A URL list alone is also what a
// browser offers for a copied link, so it only counts when its first URL is a local file.
#include "platform/copiedfiles.h"

#include <QByteArray>
#include <QMimeData>
#include <QString>

namespace platform {

namespace {

const QString kGnomeCopiedFiles = QStringLiteral("x-special/gnome-copied-files");

QList<QUrl> gnomeCopiedUrls(const QMimeData* mime)
{
    QList<QUrl> urls;
    const QList<QByteArray> lines = mime->data(kGnomeCopiedFiles).split('\n');
    // The first line is the operation ("copy" or "cut"), the rest are URLs.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const QUrl url = QUrl::fromEncoded(line);
        if (url.isValid())
            urls.append(url);
    }
    return urls;
}

} // namespace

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
        urls = gnomeCopiedUrls(mime);
    return urls;
}

} // namespace platform
