/*
 * Produces small images in several formats for capture tests, along with damaged copies: one whose
 * header claims another width and height, one cut in half, and one with a band of scrambled bytes.
 * The byte helpers write big- or little-endian values in place. withClaimedSize uses them to patch
 * each format's own size fields, recomputing the PNG header checksum. The file also reads and
 * resets the process's peak resident memory through Linux /proc. LoopWatch measures the longest
 * gap between ticks of a 2 ms timer, that is, how long the event loop was held.
 */
#include "tests/capture/hostilefixtures.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <cstring>

namespace hostile {

namespace {

// Bitwise CRC-32 with the reflected polynomial PNG uses; 0u - (crc & 1) is all ones when the low
// bit is set, so the polynomial is xored in only then.
quint32 crc32(const char* data, qsizetype size)
{
    quint32 crc = 0xffffffffu;
    for (qsizetype i = 0; i < size; ++i) {
        crc ^= quint8(data[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBe16(QByteArray& b, qsizetype at, quint16 v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}
void putLe16(QByteArray& b, qsizetype at, quint16 v)
{
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
}
void putBe32(QByteArray& b, qsizetype at, quint32 v)
{
    putBe16(b, at, quint16(v >> 16));
    putBe16(b, at + 2, quint16(v));
}
void putLe32(QByteArray& b, qsizetype at, quint32 v)
{
    putLe16(b, at, quint16(v));
    putLe16(b, at + 2, quint16(v >> 16));
}
// Reads little-endian values from b at the given offset.
quint16 le16(const QByteArray& b, qsizetype at) { return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8); }
quint32 le32(const QByteArray& b, qsizetype at) { return le16(b, at) | quint32(le16(b, at + 2)) << 16; }

// A 1 × 1 GIF (Qt reads GIF but does not write it).
const char kGif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                    "D\x01\x00;";

} // namespace

// Every format but gif is encoded by Qt from a 64 × 48 image with a filled rectangle; gif returns
// the fixed bytes without their terminating NUL.
QByteArray smallImage(const char* format)
{
    if (qstrcmp(format, "gif") == 0)
        return QByteArray(kGif, sizeof kGif - 1);
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QPainter(&image).fillRect(10, 10, 30, 20, QColor(220, 80, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray withClaimedSize(const char* format, int width, int height)
{
    QByteArray b = smallImage(format);
    if (qstrcmp(format, "png") == 0) {
        // PNG: after the 8-byte signature and 4-byte length, 'IHDR' sits at 12, width at 16 and
        // height at 20; the CRC after the 13 data bytes is at 29.
        putBe32(b, 16, quint32(width));
        putBe32(b, 20, quint32(height));
        putBe32(b, 29, crc32(b.constData() + 12, 17)); // "IHDR" and its 13 bytes
    } else if (qstrcmp(format, "bmp") == 0) {
        // BMP: width and height are little-endian at 18 and 22 in the info header.
        putLe32(b, 18, quint32(width));
        putLe32(b, 22, quint32(height));
    } else if (qstrcmp(format, "jpg") == 0) {
        // JPEG: after the SOF0 marker come a 2-byte length and a 1-byte precision, so height is at
        // +5 and width at +7, both big-endian.
        const qsizetype sof = b.indexOf(QByteArray("\xff\xc0", 2));
        putBe16(b, sof + 5, quint16(height));
        putBe16(b, sof + 7, quint16(width));
    } else if (qstrcmp(format, "gif") == 0) {
        // GIF: the logical screen size is at 6 and 8; the first ',' is taken as the image
        // descriptor, whose width and height are at +5 and +7.
        putLe16(b, 6, quint16(width));
        putLe16(b, 8, quint16(height));
        const qsizetype descriptor = b.indexOf(',');
        putLe16(b, descriptor + 5, quint16(width));
        putLe16(b, descriptor + 7, quint16(height));
    } else if (qstrcmp(format, "tiff") == 0) {
        // TIFF, read little-endian: the IFD offset is at 4, and after its 2-byte count each
        // 12-byte entry holds tag, type and count, then the value at +8; tags 256 and 257 are
        // width and height.
        const quint32 ifd = le32(b, 4);
        const quint16 count = le16(b, ifd);
        for (quint16 i = 0; i < count; ++i) {
            const qsizetype entry = ifd + 2 + i * 12;
            const quint16 tag = le16(b, entry);
            const quint16 type = le16(b, entry + 2);
            if (tag != 256 && tag != 257)
                continue;
            const quint32 value = quint32(tag == 256 ? width : height);
            // Type 3 holds a 16-bit value, so a width above 65535 keeps only its low 16 bits.
            if (type == 3)
                putLe16(b, entry + 8, quint16(value));
            else
                putLe32(b, entry + 8, value);
        }
    }
    return b;
}

QByteArray truncated(const char* format)
{
    const QByteArray b = smallImage(format);
    // Half the bytes, rounded down: a 101-byte file keeps 50.
    return b.left(b.size() / 2);
}

QByteArray corrupted(const char* format)
{
    QByteArray b = smallImage(format);
    // XORs up to 48 bytes from the middle with 0x5a; an 80-byte file flips bytes 40 to 79, only 40
    // of them.
    for (qsizetype i = b.size() / 2; i < std::min(b.size(), b.size() / 2 + 48); ++i)
        b[i] = char(b[i] ^ 0x5a);
    return b;
}

// Parses the VmHWM line, given in kB, into megabytes, so 'VmHWM: 20480 kB' gives 20.0; the result
// is -1 when the file or line is missing.
double peakRssMb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

void resetPeakRss()
{
    // Writing 5 to clear_refs resets the kernel's peak RSS to the current RSS, so the next
    // peakRssMb() measures from here; a failed open is ignored.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

LoopWatch::LoopWatch()
{
    // Each tick records the gap since the previous one, so with ticks at 2, 4 and 54 ms, m_longest
    // ends at 50.
    m_timer.setInterval(2);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    });
}

void LoopWatch::start()
{
    // Restarts the clock and clears the previous result; stop() reports only what happened after
    // this call.
    m_clock.start();
    m_last = 0;
    m_longest = 0;
    m_timer.start();
}

// Returns the longest gap in ms since start(), or 0 if no tick came.
qint64 LoopWatch::stop()
{
    m_timer.stop();
    return m_longest;
}

} // namespace hostile
