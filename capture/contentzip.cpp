/*
 * Writes, checks and reads single-entry zip archives with libzip, using zlib's CRC-32 to compare
 * an archive's entry with the bytes it should hold. Readers open the archive read-only with
 * consistency checks and release it through ZipPtr; holds() and read() both go through
 * statEntry(), so an archive with more than one entry counts as holding nothing.
 */
#include "capture/contentzip.h"

#include <QFile>
#include <QStringList>

#include <zip.h>
#include <zlib.h>

#include <memory>

namespace contentzip {

namespace {

struct ZipCloser {
    // zip_discard releases the archive without writing anything, which is all a read-only handle
    // needs.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr openForReading(const QString& zipPath)
{
    int error = 0;
    const QByteArray path = QFile::encodeName(zipPath);
    return ZipPtr(zip_open(path.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
}

bool statEntry(zip_t* z, const QString& entryName, zip_stat_t* st)
{
    // An archive whose entry count is not exactly one is refused before the name is even looked
    // up.
    if (zip_get_num_entries(z, 0) != 1)
        return false;
    zip_stat_init(st);
    const QByteArray name = entryName.toUtf8();
    // Both size and CRC must be reported, since holds() and read() compare both.
    return zip_stat(z, name.constData(), ZIP_FL_ENC_GUESS, st) == 0 && (st->valid & ZIP_STAT_SIZE)
        && (st->valid & ZIP_STAT_CRC);
}

quint32 crcOf(const QByteArray& data)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // crc32 takes a uInt length, so the data is fed in pieces of at most 1 GiB; a 3 GiB array
        // takes three calls.
        const uInt n = uInt(std::min<qsizetype>(left, 1 << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(p), n);
        p += n;
        left -= n;
    }
    return quint32(crc);
}

} // namespace

bool write(const QString& zipPath, const QString& entryName, const QByteArray& content, int level)
{
    // libzip writes the archive to a temporary file beside the target and renames it on close.
    int error = 0;
    const QByteArray path = QFile::encodeName(zipPath);
    zip_t* z = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        qWarning("zip: cannot create %s: %s", qPrintable(zipPath), zip_error_strerror(&e));
        zip_error_fini(&e);
        return false;
    }
    // The buffer source neither copies nor frees `content` (last argument 0), so the bytes must
    // stay alive until zip_close below, which happens within this call.
    zip_source_t* source = zip_source_buffer(z, content.constData(), zip_uint64_t(content.size()), 0);
    const QByteArray name = entryName.toUtf8();
    zip_int64_t index = source ? zip_file_add(z, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
        // On success zip_file_add owns the source; only on failure is it freed here.
        if (source)
            zip_source_free(source);
        qWarning("zip: cannot add %s to %s: %s", qPrintable(entryName), qPrintable(zipPath), zip_strerror(z));
        zip_discard(z);
        return false;
    }
    zip_set_file_compression(z, zip_uint64_t(index), ZIP_CM_DEFLATE, zip_uint32_t(level));
    if (zip_close(z) != 0) {
        qWarning("zip: cannot write %s: %s", qPrintable(zipPath), zip_strerror(z));
        // After a failed close the handle is still open and is discarded, so no partial archive
        // replaces the target.
        zip_discard(z);
        return false;
    }
    return true;
}

bool holds(const QString& zipPath, const QString& entryName, const QByteArray& content)
{
    ZipPtr z = openForReading(zipPath);
    zip_stat_t st;
    return z && statEntry(z.get(), entryName, &st) && st.size == zip_uint64_t(content.size())
        && st.crc == crcOf(content);
}

QByteArray read(const QString& zipPath, const QString& entryName, qint64 maxBytes)
{
    ZipPtr z = openForReading(zipPath);
    zip_stat_t st;
    if (!z || !statEntry(z.get(), entryName, &st) || st.size > zip_uint64_t(maxBytes))
        return {};
    const QByteArray name = entryName.toUtf8();
    zip_file_t* file = zip_fopen(z.get(), name.constData(), ZIP_FL_ENC_GUESS);
    if (!file)
        return {};
    QByteArray data(qsizetype(st.size), Qt::Uninitialized);
    const zip_int64_t n = zip_fread(file, data.data(), st.size);
    // The last read reports a CRC mismatch as an error.
    char extra;
    // Asking for one more byte after the whole entry must return 0; anything else means more data
    // than the stat said or a failed end-of-entry check.
    const zip_int64_t tail = zip_fread(file, &extra, 1);
    zip_fclose(file);
    if (n != zip_int64_t(st.size) || tail != 0 || crcOf(data) != st.crc)
        return {};
    // An empty entry could come back as a null array, which callers take as a fault; an empty
    // non-null array keeps the two apart.
    if (data.isNull())
        data = QByteArray("");
    return data;
}

QStringList entries(const QString& zipPath)
{
    QStringList names;
    ZipPtr z = openForReading(zipPath);
    if (!z)
        return names;
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i)
        if (const char* name = zip_get_name(z.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS))
            names << QString::fromUtf8(name);
    return names;
}

} // namespace contentzip
