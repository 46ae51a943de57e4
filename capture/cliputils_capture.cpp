/*
 * Implements the clipboard helpers: the text, hash and image conversions work only on their
 * arguments, the secret check asks checkSecert() and the ConfigureManager singleton's pattern, and
 * the clipboard writes forward to boardWatcher.
 */
#include "capture/cliputils_capture.h"

#include "app/singleton.h"
#include "capture/boardwatcher.h"
#include "config/cliputils.h"
#include "config/configuremanager.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

namespace clipUtils {

QString textPreview(const QString& text)
{
    QString out;
    const auto isBlank = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A space followed by another space is dropped here, so only the last of a run reaches the
        // blank handling below; "a   b" becomes "a b".
        if (c == QLatin1Char(' ') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char(' '))
            continue;
        if (isBlank(c)) {
            // Other blanks collapse into a space already at the end of the preview; a leading
            // blank still yields one leading space.
            if (!out.endsWith(QLatin1Char(' ')))
                out.append(QLatin1Char(' '));
        } else {
            out.append(c);
        }
        // Checked after each append, so the loop stops once the preview has reached 51 characters.
        if (out.size() > 50)
            break;
    }
    return out;
}

QString fileMd5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    // A read error while hashing also gives the empty result, the same as a file that cannot be
    // opened.
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

QString dataMd5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QByteArray imageToTiff(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // On failure only the warning is given; the returned array holds whatever the buffer received,
    // possibly nothing.
    if (!image.save(&buffer, "TIF", 100))
        qWarning("imageToTiff: the image could not be encoded as TIFF");
    return bytes;
}

QString imageThumbnail(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 70);
    return QString::fromLatin1(bytes.toBase64());
}

QImage imageFromBase64(const QString& text) { return QImage::fromData(QByteArray::fromBase64(text.toLatin1())); }

QString imageFormatOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    char first = 0;
    // An empty file has no first byte and is reported as "png".
    if (!file.getChar(&first))
        return QStringLiteral("png");
    switch (static_cast<unsigned char>(first)) {
    case 0x89: return QStringLiteral("png");
    case 0xFF: return QStringLiteral("jpg");
    case 0x49:
    case 0x4D: return QStringLiteral("tiff");
    case 0x47: return QStringLiteral("gif");
    default: return QStringLiteral("png");
    }
}

bool isSecretText(const QString& text)
{
    if (!checkSecert())
        return false;
    // The pattern text is fetched at each call, so a changed pattern applies from the next check
    // on.
    const QRegularExpression pattern(Singleton<ConfigureManager>::shared()->secretPattern());
    if (!pattern.isValid())
        return false;
    return pattern.match(text).hasMatch();
}

void setClipboardText(const QString& text, bool noRemember)
{
    Singleton<boardWatcher>::shared()->setClipboardText(text, noRemember);
}

void setClipboardPlainText(const QString& text) { boardWatcher::setClipboardPlainText(text); }

void setClipboardItem(const History& item) { boardWatcher::setClipboardItem(item); }

void resetAndCapture() { Singleton<boardWatcher>::shared()->resetAndCapture(); }

} // namespace clipUtils
