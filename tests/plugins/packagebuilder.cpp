/*
 * Builds the fixtures the plug-in tests use: Lua info text, lists of archive entries, zip files,
 * plug-in folders on disk and sorted listings of a folder. plugin() yields Entries, writeZip()
 * stores them in list order with libzip, and zipNames() reads the stored names back to show they
 * were kept unchanged. writePluginDir() and tree() work on plain folders: the first writes files
 * below a root, the second lists what ended up there.
 */
#include "tests/plugins/packagebuilder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

namespace pkgtest {

QByteArray infoLua(const QByteArray& name, const QByteArray& bundleId, const QByteArray& version,
    const QByteArray& desc, const QByteArray& author)
{
    // Values go between double quotes with no escaping, so a value holding a quote or a newline
    // changes the Lua text around it.
    return "plugin_name = \"" + name + "\"\nplugin_desc = \"" + desc + "\"\nplugin_version = \"" + version
        + "\"\nplugin_author = \"" + author + "\"\nplugin_bundle_id = \"" + bundleId + "\"\n";
}

Entries plugin(const QByteArray& dir, const QByteArray& info, const QByteArray& main, bool withDirs)
{
    Entries e;
    if (withDirs) {
        // Directory entries come first, so the archive holds Payload/, then Payload/<dir>/, then
        // the two files.
        e.append(std::make_pair(QByteArray("Payload/"), QByteArray()));
        e.append(std::make_pair("Payload/" + dir + "/", QByteArray()));
    }
    e.append(std::make_pair("Payload/" + dir + "/info.lua", info));
    e.append(std::make_pair("Payload/" + dir + "/main.lua", main));
    return e;
}

bool writeZip(const QString& path, const Entries& entries)
{
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        return false;
    for (const auto& [name, data] : entries) {
        if (name.endsWith('/')) {
            // A name ending in "/" becomes a directory entry with no data.
            if (zip_dir_add(za, name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                return zip_discard(za), false;
            continue;
        }
        // The entries outlive zip_close, so libzip may read the buffers there.
        zip_source_t* src = zip_source_buffer(za, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
        // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry instead of failing; on
        // failure the source is freed here because a failed add leaves it with the caller.
        if (!src || zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
    }
    // The data are read and the file is written only here, so a failure can still show up at
    // close.
    return zip_close(za) == 0;
}

QList<QByteArray> zipNames(const QString& path)
{
    QList<QByteArray> names;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, nullptr);
    if (!za)
        return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.append(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_discard(za);
    return names;
}

static void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

void writePluginDir(
    const QString& root, const QString& dir, const QByteArray& info, const QByteArray& main, const Entries& extra)
{
    const QString base = root + QLatin1Char('/') + dir;
    QDir().mkpath(base);
    // A null array leaves the file out, while an empty but not null one writes an empty file.
    if (!info.isNull())
        writeFile(base + QStringLiteral("/info.lua"), info);
    if (!main.isNull())
        writeFile(base + QStringLiteral("/main.lua"), main);
    for (const auto& [name, data] : extra)
        writeFile(base + QLatin1Char('/') + QString::fromUtf8(name), data);
}

QStringList tree(const QString& dir)
{
    QStringList out;
    QDirIterator it(
        dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(dir).relativeFilePath(it.next()));
    // Sorted, so comparisons do not depend on the order the iterator happens to visit entries.
    out.sort();
    return out;
}

} // namespace pkgtest
