// The plug-in engine on real packages and real folders: installing (codes, bundle-id folders,
// hostile archives), scanning, running scripts, budgets, bounded buffers and removal.
#include "plugins/engine/plugin_engine.h"
#include "tests/plugins/packagebuilder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <lauxlib.h>
#include <lua.h>
#include <sys/stat.h>

using pkgtest::Entries;
using pkgtest::Entry;

namespace {

// Log lines collected by captureLog; global because the engine's log hook is a plain function that
// gets only a level and a message. init() clears it before each test.
QStringList g_log;

// Stores each log call as "<level> <message>", so logContains() can match on any part of the
// message.
void captureLog(int level, const char* message)
{
    g_log.append(QString::number(level) + QLatin1Char(' ') + QString::fromUtf8(message));
}

// The folder name the tests expect an installed package to get: the lowercase hex MD5 of the
// bundle id plus ".cplugin", whatever the folder was called inside the archive.
QString md5Dir(const QByteArray& bundleId)
{
    return QString::fromLatin1(QCryptographicHash::hash(bundleId, QCryptographicHash::Md5).toHex())
        + QStringLiteral(".cplugin");
}

// For example, mainReturning("42") gives a main that ignores its input and returns 42.
QByteArray mainReturning(const QByteArray& value) { return "function main(text) return " + value + " end\n"; }

const QByteArray kGoodMain = "function main(text) return 'got:' .. text end\n";

} // namespace

class TestPluginEngine : public QObject {
    Q_OBJECT

private:
    // Fresh for each test: init() creates the temporary base, the root and tmp folders below it
    // and the context, and cleanup() frees them again.
    QTemporaryDir* m_base = nullptr;
    plugin_context* m_ctx = nullptr;
    QString m_root, m_tmp;

    // Writes the archive inside the temporary base; a failure to build the fixture stops the whole
    // run with qFatal instead of counting as an engine failure.
    QString package(const QString& name, const Entries& entries)
    {
        const QString path = m_base->filePath(name);
        if (!pkgtest::writeZip(path, entries))
            qFatal("cannot write the test package %s", qPrintable(path));
        return path;
    }
    int install(const QString& path) { return plugin_install(QFile::encodeName(path).constData(), m_ctx); }
    // Plug-in names in the order the context holds them, which the scan tests rely on.
    QStringList names() const
    {
        QStringList out;
        for (int i = 0; i < m_ctx->count; ++i)
            out.append(QString::fromUtf8(m_ctx->plugins[i]->name));
        return out;
    }
    bool logContains(const QString& part) const
    {
        for (const QString& l : g_log)
            if (l.contains(part))
                return true;
        return false;
    }

private slots:
    // Hooks and limits are process-wide and some tests change them, so each test starts from the
    // defaults and an empty log.
    void init()
    {
        g_log.clear();
        plugin_log_hook = captureLog;
        plugin_open_hook = nullptr;
        plugin_engine_set_time_limit_ms(PLUGIN_DEFAULT_TIME_LIMIT_MS);
        plugin_engine_set_memory_limit(PLUGIN_DEFAULT_MEMORY_LIMIT);
        m_base = new QTemporaryDir;
        QVERIFY(m_base->isValid());
        m_root = m_base->filePath(QStringLiteral("home/plugins"));
        m_tmp = m_base->filePath(QStringLiteral("home/tmp"));
        QDir().mkpath(m_root);
        QDir().mkpath(m_tmp);
        m_ctx = plugin_context_new();
        QVERIFY(m_ctx);
        // Both folders exist before they are handed over; set_dirs returns nonzero on success, as
        // setDirs checks.
        QVERIFY(plugin_context_set_dirs(
            QFile::encodeName(m_root).constData(), QFile::encodeName(m_tmp).constData(), m_ctx));
    }

    // The context is freed before the folder it points into is removed; the open hook is reset
    // because openHookRunsBeforeStandardLibraries installs one.
    void cleanup()
    {
        plugin_context_free(m_ctx);
        m_ctx = nullptr;
        delete m_base;
        m_base = nullptr;
        plugin_open_hook = nullptr;
    }

    void version() { QCOMPARE(QByteArray(plugin_engine_version()), QByteArray("1.2")); }

    // MD5 pads each message with the byte 0x80 and an eight-byte length into 64-byte blocks: 55
    // bytes plus those 9 fill one block exactly, while 56 bytes need a second block, so both sides
    // of that edge are checked.
    void md5_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("abc") << QByteArray("abc");
        QTest::newRow("55 bytes") << QByteArray(55, 'x');
        QTest::newRow("56 bytes, padding spills") << QByteArray(56, 'x');
        QTest::newRow("64 bytes") << QByteArray(64, 'y');
        QTest::newRow("1000 bytes") << QByteArray(1000, 'z');
        QTest::newRow("bundle id in UTF-8") << QStringLiteral("com.例子.插件").toUtf8();
        QTest::newRow("high bytes") << QByteArray("\xff\xfe\x80\x00\x01", 5);
    }
    void md5()
    {
        QFETCH(QByteArray, input);
        // 32 hex digits and the terminator.
        char out[33];
        plugin_md5_hex(input.constData(), static_cast<size_t>(input.size()), out);
        QCOMPARE(QByteArray(out), QCryptographicHash::hash(input, QCryptographicHash::Md5).toHex());
    }

    void setDirs_data()
    {
        QTest::addColumn<QByteArray>("root");
        QTest::addColumn<QByteArray>("tmp");
        QTest::addColumn<bool>("set");
        QTest::newRow("both") << QByteArray("/a/root") << QByteArray("/a/tmp") << true;
        QTest::newRow("empty root") << QByteArray("") << QByteArray("/a/tmp") << false;
        QTest::newRow("empty tmp") << QByteArray("/a/root") << QByteArray("") << false;
        // A slash plus PLUGIN_PATH_SIZE characters is already one byte more than the buffer holds,
        // before the terminator is counted.
        QTest::newRow("root too long") << QByteArray("/" + QByteArray(PLUGIN_PATH_SIZE, 'r')) << QByteArray("/a/tmp")
                                       << false;
        QTest::newRow("tmp too long") << QByteArray("/a/root") << QByteArray("/" + QByteArray(PLUGIN_PATH_SIZE, 't'))
                                      << false;
    }
    void setDirs()
    {
        QFETCH(QByteArray, root);
        QFETCH(QByteArray, tmp);
        QFETCH(bool, set);
        const QByteArray oldRoot(m_ctx->root);
        QCOMPARE(plugin_context_set_dirs(root.constData(), tmp.constData(), m_ctx) != 0, set);
        // A refused call leaves the earlier root untouched.
        QCOMPARE(QByteArray(m_ctx->root), set ? root : oldRoot);
        // A null root is refused whatever tmp is, and loading with a null context must simply
        // return.
        QCOMPARE(plugin_context_set_dirs(nullptr, tmp.constData(), m_ctx), 0);
        plugin_context_load_all(nullptr); // ignored
    }

    void install_data()
    {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("bundle"); // installed bundle id, when code is 0
        QTest::addColumn<QStringList>("listed"); // names loaded afterwards

        const QByteArray info = pkgtest::infoLua("Good", "com.test.good");
        QTest::newRow("good") << pkgtest::plugin("good.cplugin", info, kGoodMain) << 0 << QByteArray("com.test.good")
                              << QStringList{"Good"};
        QTest::newRow("no directory entries") << pkgtest::plugin("good.cplugin", info, kGoodMain, false) << 0
                                              << QByteArray("com.test.good") << QStringList{"Good"};
        // "b" comes first in the archive, "a" first by name: the folder order decides.
        Entries two = pkgtest::plugin("b.cplugin", pkgtest::infoLua("Second", "com.test.b"), kGoodMain);
        // a.cplugin is added without directory entries, after all of b's entries.
        two += pkgtest::plugin("a.cplugin", pkgtest::infoLua("First", "com.test.a"), kGoodMain, false);
        QTest::newRow("two .cplugin folders, first wins")
            << two << 0 << QByteArray("com.test.a") << QStringList{"First"};
        // A plain file with the suffix comes first in the archive; the row expects it passed over
        // and b.cplugin installed.
        Entries fileFirst = {{"Payload/a.cplugin", "not a folder"}};
        fileFirst += pkgtest::plugin("b.cplugin", info, kGoodMain, false);
        QTest::newRow("a file named .cplugin is passed over")
            << fileFirst << 0 << QByteArray("com.test.good") << QStringList{"Good"};
        // The bundle id 12345 is a Lua number; the row expects it stored as the text "12345",
        // while a table further down is refused with code 5.
        QTest::newRow("number as bundle id")
            << pkgtest::plugin("n.cplugin", "plugin_name = 'Num'\nplugin_bundle_id = 12345\n", kGoodMain) << 0
            << QByteArray("12345") << QStringList{"Num"};
        // Code 0 with an empty list: the package lands in root, but the broken or missing main.lua
        // keeps it from loading.
        QTest::newRow("main.lua broken: installed, not listed") << pkgtest::plugin("m.cplugin", info, "function main(")
                                                                << 0 << QByteArray("com.test.good") << QStringList{};
        QTest::newRow("main.lua missing: installed, not listed")
            << Entries{{"Payload/m.cplugin/info.lua", info}} << 0 << QByteArray("com.test.good") << QStringList{};

        QTest::newRow("missing Payload") << Entries{{"Other/x.cplugin/info.lua", info},
            {"Other/x.cplugin/main.lua", kGoodMain}}
                                         << 3 << QByteArray() << QStringList{};
        QTest::newRow("Payload is a file") << Entries{{"Payload", "file"}} << 3 << QByteArray() << QStringList{};
        QTest::newRow("no .cplugin") << pkgtest::plugin("plugin", info, kGoodMain) << 4 << QByteArray()
                                     << QStringList{};
        QTest::newRow("info.lua missing")
            << Entries{{"Payload/x.cplugin/main.lua", kGoodMain}} << 5 << QByteArray() << QStringList{};
        QTest::newRow("info.lua syntax error")
            << pkgtest::plugin("x.cplugin", "plugin_name = ", kGoodMain) << 5 << QByteArray() << QStringList{};
        QTest::newRow("info.lua raises") << pkgtest::plugin("x.cplugin", info + "error('no')", kGoodMain) << 5
                                         << QByteArray() << QStringList{};
        QTest::newRow("no bundle id") << pkgtest::plugin("x.cplugin", "plugin_name = 'X'", kGoodMain) << 5
                                      << QByteArray() << QStringList{};
        QTest::newRow("no name") << pkgtest::plugin("x.cplugin", "plugin_bundle_id = 'x'", kGoodMain) << 5
                                 << QByteArray() << QStringList{};
        QTest::newRow("bundle id a table") << pkgtest::plugin("x.cplugin", "plugin_name = 'X'\nplugin_bundle_id = {}",
            kGoodMain) << 5 << QByteArray() << QStringList{};
        // The absent optional fields would run the looping __index on an ordinary global lookup;
        // the row expects installation to finish and the plug-in to be listed.
        QTest::newRow("_G with a metatable that loops") << pkgtest::plugin("x.cplugin",
            "plugin_name = 'Meta'\nplugin_bundle_id = 'com.test.meta'\n"
            "setmetatable(_G, {__index = function() while true do end end})",
            kGoodMain) << 0 << QByteArray("com.test.meta")
                                                        << QStringList{"Meta"};
    }
    void install()
    {
        QFETCH(Entries, entries);
        QFETCH(int, code);
        QFETCH(QByteArray, bundle);
        QFETCH(QStringList, listed);

        // Every row writes its package as p.cpk inside its own fresh temporary base, so rows share
        // no files.
        QCOMPARE(install(package(QStringLiteral("p.cpk"), entries)), code);
        QCOMPARE(names(), listed);
        const QStringList installed = QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // On success root holds exactly one folder, named after the bundle id; on failure it stays
        // empty.
        QCOMPARE(installed, code == 0 ? QStringList{md5Dir(bundle)} : QStringList{});
        QCOMPARE(pkgtest::tree(m_tmp), QStringList{}); // nothing left behind, whatever the outcome
    }

    void installUnreadableArchive_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a zip") << QByteArray("this is not a zip archive");
        QTest::newRow("missing file") << QByteArray();
    }
    void installUnreadableArchive()
    {
        QFETCH(QByteArray, content);
        const QString path = m_base->filePath(QStringLiteral("bad.cpk"));
        // The "missing file" row has a null array, so no file is written and the path does not
        // exist.
        if (!content.isNull()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QCOMPARE(install(path), 2);
        QVERIFY(logContains(QStringLiteral("can't open zip archive")));
        QCOMPARE(pkgtest::tree(m_root), QStringList{});
        QCOMPARE(pkgtest::tree(m_tmp), QStringList{});
        // A null path or a null context gets the same code 2 as an unreadable archive.
        QCOMPARE(plugin_install(nullptr, m_ctx), 2);
        QCOMPARE(plugin_install(QFile::encodeName(path).constData(), nullptr), 2);
    }

    void hostileEntriesStayInside()
    {
        // A unique absolute path outside the base, so a file extracted there could be detected and
        // could not clash with another run.
        const QString absolute
            = QDir::tempPath() + QStringLiteral("/nubo-abs-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        Entries entries = pkgtest::plugin("good.cplugin", pkgtest::infoLua("Good", "com.test.good"), kGoodMain);
        entries.append(Entry{"Payload/../../escape", "climbed out"});
        entries.append(Entry{"Payload/good.cplugin/../../../../escape2", "climbed out"});
        // A directory entry whose name climbs above the top of the archive.
        entries.append(Entry{"../escape3/", {}});
        entries.append(Entry{absolute.toUtf8(), "absolute"});
        const QString path = package(QStringLiteral("hostile.cpk"), entries);
        // The names reach the archive unchanged.
        QVERIFY(pkgtest::zipNames(path).contains("Payload/../../escape"));
        QVERIFY(pkgtest::zipNames(path).contains(absolute.toUtf8()));

        QCOMPARE(install(path), 0);
        QCOMPARE(names(), QStringList{"Good"});
        // Checks the absolute target, every escape* name anywhere under the base, and one directly
        // under the system temporary folder.
        QVERIFY(!QFileInfo::exists(absolute));
        for (const QString& p : pkgtest::tree(m_base->path()))
            QVERIFY2(!QFileInfo(p).fileName().startsWith(QLatin1String("escape")), qPrintable(p));
        QVERIFY(!QFileInfo::exists(QDir::tempPath() + QStringLiteral("/escape")));
        QVERIFY(logContains(QStringLiteral("entry `Payload/../../escape' skipped")));
        QVERIFY(logContains(QStringLiteral("entry `") + absolute + QStringLiteral("' skipped")));
    }

    void oversizedArchivesRefused_data()
    {
        QTest::addColumn<Entries>("entries");
        Entries big = pkgtest::plugin("good.cplugin", pkgtest::infoLua("Good", "com.test.good"), kGoodMain);
        // Zeros compress very well, so the archive stays small while its expanded size passes the
        // limit by one byte.
        big.append(Entry{"Payload/good.cplugin/zeros.bin", QByteArray(PLUGIN_UNZIP_MAX_BYTES + 1, '\0')});
        QTest::newRow("expands past the size limit") << big;
        Entries many = pkgtest::plugin("good.cplugin", pkgtest::infoLua("Good", "com.test.good"), kGoodMain);
        // plugin() already gives four entries, so adding PLUGIN_UNZIP_MAX_ENTRIES more leaves the
        // archive four over the limit.
        for (int i = 0; i < PLUGIN_UNZIP_MAX_ENTRIES; ++i)
            many.append(Entry{"Payload/good.cplugin/f" + QByteArray::number(i), "x"});
        QTest::newRow("more entries than the limit") << many;
    }
    void oversizedArchivesRefused()
    {
        QFETCH(Entries, entries);
        QCOMPARE(install(package(QStringLiteral("big.cpk"), entries)), 2);
        // Refused outright: nothing reaches root, and tmp is left empty.
        QVERIFY(logContains(QStringLiteral("refused")));
        QCOMPARE(pkgtest::tree(m_root), QStringList{});
        QCOMPARE(pkgtest::tree(m_tmp), QStringList{});
    }

    void sameBundleTwiceReplaces()
    {
        const QByteArray info1 = pkgtest::infoLua("Tool", "com.test.same", "1.0");
        const QByteArray info2 = pkgtest::infoLua("Tool", "com.test.same", "2.0");
        QCOMPARE(
            install(package(QStringLiteral("v1.cpk"), pkgtest::plugin("one.cplugin", info1, mainReturning("'v1'")))),
            0);
        // A different folder name with the same bundle id: the MD5 folder is replaced, so v2's
        // extra.lua is there and one plug-in is loaded, running v2.
        QCOMPARE(install(package(QStringLiteral("v2.cpk"),
                     pkgtest::plugin("two.cplugin", info2, mainReturning("'v2'"))
                         + Entries{{"Payload/two.cplugin/extra.lua", "return 1"}})),
            0);
        QCOMPARE(pkgtest::tree(m_root),
            (QStringList{md5Dir("com.test.same"), md5Dir("com.test.same") + "/extra.lua",
                md5Dir("com.test.same") + "/info.lua", md5Dir("com.test.same") + "/main.lua"}));
        QCOMPARE(m_ctx->count, 1);
        QCOMPARE(QByteArray(m_ctx->plugins[0]->version), QByteArray("2.0"));
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "x")), QByteArray("v2"));
    }

    void failedMoveKeepsEarlierInstallation()
    {
        // A tmp folder on another file system makes the final rename fail.
        struct stat a, b;
        // Skips unless root and /dev/shm report different st_dev values, since only a move across
        // file systems makes the rename fail here.
        if (stat("/dev/shm", &b) != 0 || stat(QFile::encodeName(m_root).constData(), &a) != 0 || a.st_dev == b.st_dev)
            QSKIP("needs /dev/shm on a file system of its own");
        QTemporaryDir otherTmp(QStringLiteral("/dev/shm/nubo-plugin-test-XXXXXX"));
        QVERIFY(otherTmp.isValid());
        const QByteArray info = pkgtest::infoLua("Tool", "com.test.keep");
        QCOMPARE(
            install(package(QStringLiteral("v1.cpk"), pkgtest::plugin("t.cplugin", info, mainReturning("'v1'")))), 0);

        QVERIFY(plugin_context_set_dirs(
            QFile::encodeName(m_root).constData(), QFile::encodeName(otherTmp.path()).constData(), m_ctx));
        // Code 6: the package was unpacked into the other tmp, but moving it into root failed.
        QCOMPARE(
            install(package(QStringLiteral("v2.cpk"), pkgtest::plugin("t.cplugin", info, mainReturning("'v2'")))), 6);
        QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{md5Dir("com.test.keep")});
        QCOMPARE(m_ctx->count, 1);
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "x")), QByteArray("v1"));
        // Even after a reload from disk v1 is what runs, so the failed install left the earlier
        // folder as it was.
        plugin_context_reload(m_ctx);
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "x")), QByteArray("v1"));
        // The unpacked copy is cleared out of tmp even on this failure.
        QCOMPARE(pkgtest::tree(otherTmp.path()), QStringList{});
    }

    void scan()
    {
        const QByteArray main = kGoodMain;
        pkgtest::writePluginDir(m_root, "b.cplugin", pkgtest::infoLua("B", "b"), main);
        pkgtest::writePluginDir(m_root, "a.cplugin", pkgtest::infoLua("A", "a"), main);
        // The list expected below keeps only folders ending in ".cplugin" whose info.lua gives a
        // name and a bundle id and whose main.lua loads; ".cplugin" counts, while "plugin",
        // "c.cplugin.old" and the file f.cplugin do not.
        pkgtest::writePluginDir(m_root, ".cplugin", pkgtest::infoLua("Dot", "dot"), main);
        pkgtest::writePluginDir(m_root, "plugin", pkgtest::infoLua("NoSuffix", "n"), main);
        pkgtest::writePluginDir(m_root, "c.cplugin.old", pkgtest::infoLua("Old", "o"), main);
        pkgtest::writePluginDir(m_root, "noinfo.cplugin", QByteArray(), main);
        pkgtest::writePluginDir(m_root, "badmain.cplugin", pkgtest::infoLua("BadMain", "bm"), "error('load')");
        pkgtest::writePluginDir(m_root, "nomain.cplugin", pkgtest::infoLua("NoMain", "nm"), QByteArray());
        pkgtest::writePluginDir(m_root, "nobundle.cplugin", "plugin_name = 'NoBundle'", main);
        QFile file(m_root + QStringLiteral("/f.cplugin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        plugin_context_load_all(m_ctx);
        // Folder-name order: ".cplugin" sorts before "a.cplugin" and "b.cplugin", although b was
        // written first.
        QCOMPARE(names(), (QStringList{"Dot", "A", "B"}));
        // The stored path keeps a trailing slash.
        QCOMPARE(QByteArray(m_ctx->plugins[1]->path), QFile::encodeName(m_root) + "/a.cplugin/");
        QCOMPARE(QByteArray(m_ctx->plugins[1]->desc), QByteArray("a test plug-in"));
        QCOMPARE(QByteArray(m_ctx->plugins[1]->author), QByteArray("tester"));

        plugin_context_reload(m_ctx);
        QCOMPARE(names(), (QStringList{"Dot", "A", "B"}));
    }

    void optionalFieldsEmpty()
    {
        // desc is a table and version is absent; both end up as empty strings, and the plug-in
        // still loads.
        pkgtest::writePluginDir(
            m_root, "x.cplugin", "plugin_name = 'X'\nplugin_bundle_id = 'x'\nplugin_desc = {}\n", kGoodMain);
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 1);
        QCOMPARE(QByteArray(m_ctx->plugins[0]->desc), QByteArray());
        QCOMPARE(QByteArray(m_ctx->plugins[0]->version), QByteArray());
    }

    void run_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("result"); // null: plugin_run returns null

        QTest::newRow("string") << kGoodMain << QByteArray("abc") << QByteArray("got:abc");
        // An empty string is a real result: QByteArray("") is empty but not null, unlike the
        // QByteArray() rows, which expect plugin_run to return null.
        QTest::newRow("empty string") << mainReturning("''") << QByteArray("abc") << QByteArray("");
        QTest::newRow("UTF-8 round trip") << mainReturning("text:upper()") << QStringLiteral("中文 abc").toUtf8()
                                          << QStringLiteral("中文 ABC").toUtf8();
        QTest::newRow("integer") << mainReturning("42") << QByteArray("x") << QByteArray("42");
        QTest::newRow("float") << mainReturning("1.5") << QByteArray("x") << QByteArray("1.5");
        QTest::newRow("nil") << mainReturning("nil") << QByteArray("x") << QByteArray();
        QTest::newRow("no value") << QByteArray("function main(text) end") << QByteArray("x") << QByteArray();
        QTest::newRow("table") << mainReturning("{}") << QByteArray("x") << QByteArray();
        QTest::newRow("boolean") << mainReturning("true") << QByteArray("x") << QByteArray();
        QTest::newRow("raises") << QByteArray("function main(text) error('boom') end") << QByteArray("x")
                                << QByteArray();
        QTest::newRow("raises a table") << QByteArray("function main(text) error({}) end") << QByteArray("x")
                                        << QByteArray();
        QTest::newRow("no main") << QByteArray("x = 1") << QByteArray("x") << QByteArray();
        QTest::newRow("main not a function") << QByteArray("main = 3") << QByteArray("x") << QByteArray();
        // Getting null back here also shows that the test process itself is still running.
        QTest::newRow("os.exit refused") << QByteArray("function main(text) os.exit(3) end") << QByteArray("x")
                                         << QByteArray();
    }
    void run()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, result);
        pkgtest::writePluginDir(m_root, "r.cplugin", pkgtest::infoLua("R", "r"), script);
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 1);
        for (int round = 0; round < 3; ++round) { // the state stays usable after a failure
            const char* out = plugin_run(m_ctx->plugins[0], input.constData());
            QCOMPARE(out == nullptr, result.isNull());
            if (out)
                QCOMPARE(QByteArray(out), result);
        }
        // After three calls at most one value is left on the Lua stack.
        QCOMPARE(lua_gettop(m_ctx->plugins[0]->L) <= 1, true); // results do not pile up
        // A null plug-in and a null input both give null.
        QCOMPARE(plugin_run(nullptr, "x"), nullptr);
        QCOMPARE(plugin_run(m_ctx->plugins[0], nullptr), nullptr);
    }

    void globalsPersistAcrossCalls()
    {
        pkgtest::writePluginDir(m_root, "g.cplugin", pkgtest::infoLua("G", "g"),
            "count = 0\nfunction main(text) count = count + 1; return text .. count end\n");
        plugin_context_load_all(m_ctx);
        // One interpreter per plug-in keeps its globals, so count goes 1, 2, 3 across the calls.
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "a")), QByteArray("a1"));
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "b")), QByteArray("b2"));
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "c")), QByteArray("c3"));
        plugin_context_reload(m_ctx); // a reload starts every interpreter afresh
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "d")), QByteArray("d1"));
    }

    void modulesNextToMainAreFound()
    {
        pkgtest::writePluginDir(m_root, "m.cplugin", pkgtest::infoLua("M", "m"),
            "local helper = require('helper')\nfunction main(text) return helper.wrap(text) end\n",
            {{"helper.lua", "return { wrap = function(t) return '[' .. t .. ']' end }"}});
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 1);
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "x")), QByteArray("[x]"));
    }

    void openHookRunsBeforeStandardLibraries()
    {
        // Static because the hook has to be a lambda without captures; it starts true so the final
        // check fails unless the hook ran and found no string global.
        static bool sawStringLibrary = true;
        plugin_open_hook = [](lua_State* L) {
            // lua_getglobal pushes the value and returns its type, so the pop below is needed
            // whatever was found.
            sawStringLibrary = lua_getglobal(L, "string") != LUA_TNIL;
            lua_pop(L, 1);
            lua_pushstring(L, "from host");
            lua_setglobal(L, "host_value");
        };
        pkgtest::writePluginDir(m_root, "h.cplugin", pkgtest::infoLua("H", "h"), mainReturning("host_value"));
        plugin_context_load_all(m_ctx);
        QCOMPARE(QByteArray(plugin_run(m_ctx->plugins[0], "x")), QByteArray("from host"));
        QVERIFY(!sawStringLibrary);
    }

    void runawayScriptsAreStopped_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("loads");
        QTest::newRow("endless main") << QByteArray("function main(t) while true do end end") << true;
        // pcall would catch an ordinary error and loop again; the row expects main still to end
        // with no result.
        QTest::newRow("main catches the stop and goes on")
            << QByteArray("function main(t) while true do pcall(function() while true do end end) end end") << true;
        QTest::newRow("endless coroutine")
            << QByteArray("function main(t) local co = coroutine.wrap(function() while true do end end) co() end")
            << true;
        // 'x' doubled 24 times is 16,777,216 bytes, the 16 MiB set below, so the memory limit
        // stops it unless the time limit comes first.
        QTest::newRow("memory bomb") << QByteArray("function main(t) local s = 'x' while true do s = s .. s end end")
                                     << true;
        // Here the loop runs while main.lua is being loaded, so the plug-in is never listed.
        QTest::newRow("endless main.lua") << QByteArray("while true do end") << false;
    }
    void runawayScriptsAreStopped()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, loads);
        // Tight limits so each case ends quickly; init() restores the defaults for the next test.
        plugin_engine_set_time_limit_ms(200);
        plugin_engine_set_memory_limit(16u * 1024u * 1024u);
        pkgtest::writePluginDir(m_root, "loop.cplugin", pkgtest::infoLua("Loop", "loop"), script);
        QElapsedTimer timer;
        timer.start();
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, loads ? 1 : 0);
        if (loads) {
            QCOMPARE(plugin_run(m_ctx->plugins[0], "x"), nullptr);
            QCOMPARE(plugin_run(m_ctx->plugins[0], "x"), nullptr); // stopped again, not stuck
            QVERIFY(logContains(QStringLiteral("main failed")));
        }
        // A loose bound that catches a script left running, not the exact limit.
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    }

    void longTextsAreTruncated()
    {
        const QByteArray longName = QStringLiteral("é").toUtf8().repeated(3000); // 6000 bytes, 2 per character
        const QByteArray info = "plugin_name = '" + longName + "'\nplugin_desc = '" + QByteArray(5000, 'd')
            + "'\nplugin_version = '" + QByteArray(500, 'v') + "'\nplugin_author = '" + QByteArray(5000, 'a')
            + "'\nplugin_bundle_id = '" + QByteArray(3000, 'b') + "'\n";
        pkgtest::writePluginDir(m_root, "long.cplugin", info, kGoodMain);
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 1);
        const plugin_record* r = m_ctx->plugins[0];
        QCOMPARE(qstrlen(r->name), size_t(PLUGIN_NAME_SIZE - 2)); // cut before a split character
        // 511 é are 1022 bytes; the single byte left before the terminator cannot hold half an é,
        // so the name stops there.
        QVERIFY(QString::fromUtf8(r->name) == QString(1022 / 2, QChar(0xe9)));
        // These fields are ASCII, with no character to split, so they fill their buffers up to the
        // terminator.
        QCOMPARE(qstrlen(r->desc), size_t(PLUGIN_DESC_SIZE - 1));
        QCOMPARE(qstrlen(r->version), size_t(PLUGIN_VERSION_SIZE - 1));
        QCOMPARE(qstrlen(r->author), size_t(PLUGIN_AUTHOR_SIZE - 1));
        QCOMPARE(qstrlen(r->bundle_id), size_t(PLUGIN_BUNDLE_ID_SIZE - 1));
    }

    void longPathsAreSkipped()
    {
        // Root plus entry name no longer fits the path buffer: skipped with a log line.
        QString deep = m_root;
        // Adds 201-character steps until the path is at least PLUGIN_PATH_SIZE - 300 long; each
        // step, like the 248-character folder name, stays under the usual 255-byte limit for one
        // name, so mkpath can create them.
        while (deep.size() < PLUGIN_PATH_SIZE - 300)
            deep += QStringLiteral("/") + QString(200, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(deep));
        const QString name = QString(240, QLatin1Char('n')) + QStringLiteral(".cplugin");
        pkgtest::writePluginDir(deep, name, pkgtest::infoLua("Deep", "deep"), kGoodMain);
        // The root itself is accepted; the folder below it is what the test expects to be logged
        // as too long and skipped.
        QVERIFY(
            plugin_context_set_dirs(QFile::encodeName(deep).constData(), QFile::encodeName(m_tmp).constData(), m_ctx));
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 0);
        QVERIFY(logContains(QStringLiteral("too long")));
    }

    void capacityIsBounded()
    {
        const int total = PLUGIN_CAPACITY + 2;
        for (int i = 0; i < total; ++i)
            pkgtest::writePluginDir(m_root, QStringLiteral("p%1.cplugin").arg(i, 5, 10, QLatin1Char('0')),
                "plugin_name = 'P'\nplugin_bundle_id = 'p'", "function main(t) return t end");
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, PLUGIN_CAPACITY);
        // The two extra folders are each logged once as ignored, and the first one logged is
        // p02048.
        QCOMPARE(g_log.filter(QStringLiteral("ignored")).size(), 2);
        QVERIFY(g_log.filter(QStringLiteral("ignored")).first().contains(QStringLiteral("p02048.cplugin")));
    }

    void removeDeletesAndReloads()
    {
        pkgtest::writePluginDir(
            m_root, "a.cplugin", pkgtest::infoLua("A", "a"), kGoodMain, {{"sub/deeper/module.lua", "return 1"}});
        pkgtest::writePluginDir(m_root, "b.cplugin", pkgtest::infoLua("B", "b"), kGoodMain);
        plugin_context_load_all(m_ctx);
        QCOMPARE(names(), (QStringList{"A", "B"}));
        plugin_remove(m_ctx->plugins[0]->path, m_ctx);
        QCOMPARE(names(), QStringList{"B"});
        // a.cplugin, with its nested sub/deeper folders, is gone from disk.
        QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"b.cplugin"});
        // A null path changes nothing.
        plugin_remove(nullptr, m_ctx);
        QCOMPARE(names(), QStringList{"B"});
    }

    void removeRefusesPathsOutsideRoot_data()
    {
        QTest::addColumn<QString>("relative"); // to the test base
        // Each row names a folder outside root, root itself, a folder nested inside a plug-in, or
        // a path that only starts with the text of the root.
        QTest::newRow("folder elsewhere") << QStringLiteral("victim.cplugin");
        QTest::newRow("climbing out of root") << QStringLiteral("home/plugins/../victim.cplugin");
        QTest::newRow("root itself") << QStringLiteral("home/plugins");
        QTest::newRow("nested below a plug-in") << QStringLiteral("home/plugins/a.cplugin/victim.cplugin");
        // This path begins with the root's text but is not inside it; a plain prefix comparison
        // would take it for a folder below root.
        QTest::newRow("root as a prefix") << QStringLiteral("home/pluginsvictim.cplugin");
    }
    void removeRefusesPathsOutsideRoot()
    {
        QFETCH(QString, relative);
        pkgtest::writePluginDir(m_root, "a.cplugin", pkgtest::infoLua("A", "a"), kGoodMain);
        pkgtest::writePluginDir(m_base->path(), "victim.cplugin", pkgtest::infoLua("V", "v"), kGoodMain);
        pkgtest::writePluginDir(m_base->path(), "home/pluginsvictim.cplugin", pkgtest::infoLua("V", "v"), kGoodMain);
        // A victim nested inside a.cplugin, for the row that targets it.
        pkgtest::writePluginDir(m_root, "a.cplugin/victim.cplugin", pkgtest::infoLua("V", "v"), kGoodMain);
        plugin_context_load_all(m_ctx);
        // A snapshot of the whole base: a refused removal must leave every file, inside root or
        // not, as it was.
        const QStringList before = pkgtest::tree(m_base->path());
        plugin_remove(QFile::encodeName(m_base->filePath(relative)).constData(), m_ctx);
        QCOMPARE(pkgtest::tree(m_base->path()), before);
        QVERIFY(logContains(QStringLiteral("refused")));
        QCOMPARE(names(), QStringList{"A"});
    }

    void removeDoesNotFollowLinks()
    {
        pkgtest::writePluginDir(m_base->path(), "outside", QByteArray("keep me"), QByteArray());
        pkgtest::writePluginDir(m_root, "a.cplugin", pkgtest::infoLua("A", "a"), kGoodMain);
        // A symbolic link inside the plug-in, pointing to a folder in the base outside root.
        QVERIFY(QFile::link(m_base->filePath(QStringLiteral("outside")), m_root + QStringLiteral("/a.cplugin/link")));
        plugin_context_load_all(m_ctx);
        plugin_remove(m_ctx->plugins[0]->path, m_ctx);
        QCOMPARE(m_ctx->count, 0);
        QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/a.cplugin")));
        // The removal deleted the link itself, not the folder it points to.
        QVERIFY(QFileInfo::exists(m_base->filePath(QStringLiteral("outside/info.lua"))));
    }
};

QTEST_GUILESS_MAIN(TestPluginEngine)
#include "tst_pluginengine.moc"
