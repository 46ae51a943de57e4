// Test fixtures for plug-in packages: zip archives written with libzip entry by entry (so that
// hostile names reach the archive unchanged) and plug-in folders written straight into a root.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <utility>

namespace pkgtest {

// (name, data) in archive order; a name ending in "/" is a directory entry.
using Entry = std::pair<QByteArray, QByteArray>;
using Entries = QList<Entry>;

QByteArray infoLua(const QByteArray& name, const QByteArray& bundleId, const QByteArray& version = "1.0",
    const QByteArray& desc = "a test plug-in", const QByteArray& author = "tester");

// Payload/<dir>/info.lua and main.lua, with directory entries when `withDirs`.
Entries plugin(const QByteArray& dir, const QByteArray& info, const QByteArray& main, bool withDirs = true);

bool writeZip(const QString& path, const Entries& entries);
QList<QByteArray> zipNames(const QString& path);

// <root>/<dir>/ with info.lua (when not null), main.lua (when not null) and further files.
void writePluginDir(
    const QString& root, const QString& dir, const QByteArray& info, const QByteArray& main, const Entries& extra = {});

// Every path below `dir` (files and folders), relative, sorted.
QStringList tree(const QString& dir);

} // namespace pkgtest

Q_DECLARE_METATYPE(pkgtest::Entries)
