// Hostile plug-ins against the engine: scripts that try to outlast or remove their deadline,
// finalizers Lua would run without hooks, precompiled chunks, and an info.lua that reaches
// for the system. Each must fail fast and leave the engine usable; a plug-in that overran
// while loading stays disabled for later scans.
#include "plugins/engine/plugin_engine.h"
#include "tests/plugins/packagebuilder.h"
#include "tests/support/testhome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

namespace {

// Messages captured through plugin_log_hook; cleared in init and again before the second scan, so
// the "is disabled" check only sees what that scan logged.
QStringList g_log;

// Log hook: the level is ignored and the message is read as UTF-8.
void captureLog(int, const char* message) { g_log.append(QString::fromUtf8(message)); }

// lua_Writer for lua_dump: each piece of bytecode is appended to the QByteArray passed as `out`,
// and returning 0 tells lua_dump to keep writing.
int appendChunk(lua_State*, const void* p, size_t size, void* out)
{
    static_cast<QByteArray*>(out)->append(static_cast<const char*>(p), static_cast<qsizetype>(size));
    return 0;
}

// The bytecode of `source`, as luac would write it.
QByteArray precompiled(const QByteArray& source)
{
    lua_State* L = luaL_newstate();
    QByteArray out;
    // If `source` does not compile, nothing is dumped and an empty array is returned; strip is 0,
    // so debug information stays in the chunk.
    if (luaL_loadbuffer(L, source.constData(), static_cast<size_t>(source.size()), "chunk") == LUA_OK)
        lua_dump(L, appendChunk, &out, 0);
    lua_close(L);
    return out;
}

// Engine-wide time limit set in init: hostileMain allows 20 times this (4000 ms) of wall clock,
// and the rescan of a disabled plug-in must finish in under one limit.
constexpr unsigned kLimitMs = 200;

} // namespace

class TestPluginHostile : public QObject {
    Q_OBJECT

private:
    // Recreated in each init and deleted in cleanup, taking the plugins and tmp folders with it.
    QTemporaryDir* m_base = nullptr;
    plugin_context* m_ctx = nullptr;
    QString m_root, m_tmp;

    // Every context gets the same root and tmp folders, so a second one over the same root acts
    // like the next start; the caller frees it with plugin_context_free.
    plugin_context* newContext()
    {
        plugin_context* ctx = plugin_context_new();
        plugin_context_set_dirs(QFile::encodeName(m_root).constData(), QFile::encodeName(m_tmp).constData(), ctx);
        return ctx;
    }

private slots:
    void initTestCase() { testsupport::home(); }

    void init()
    {
        g_log.clear();
        // The hooks are globals that outlive any context, so each test resets them.
        plugin_log_hook = captureLog;
        plugin_open_hook = nullptr;
        // Both limits are engine-wide, which is why cleanup puts the defaults back for the tests
        // that follow.
        plugin_engine_set_time_limit_ms(kLimitMs);
        plugin_engine_set_memory_limit(32u * 1024u * 1024u);
        m_base = new QTemporaryDir;
        QVERIFY(m_base->isValid());
        m_root = m_base->filePath(QStringLiteral("plugins"));
        m_tmp = m_base->filePath(QStringLiteral("tmp"));
        QDir().mkpath(m_root);
        QDir().mkpath(m_tmp);
        m_ctx = newContext();
    }

    void cleanup()
    {
        // The context is freed before the folders it points at are removed.
        plugin_context_free(m_ctx);
        m_ctx = nullptr;
        delete m_base;
        plugin_engine_set_time_limit_ms(PLUGIN_DEFAULT_TIME_LIMIT_MS);
        plugin_engine_set_memory_limit(PLUGIN_DEFAULT_MEMORY_LIMIT);
    }

    // main.lua's `main` run on "x": the expected result (null: plugin_run gives null).
    void hostileMain_data()
    {
        // `script` is main.lua; a null `result` means plugin_run must return null; `overran` is
        // the expected plugin_record_overran flag.
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("overran");
        // pcall keeps a refused or missing debug.sethook from raising, so the loop is reached and
        // must still be cut off and flagged as an overrun.
        QTest::newRow("removes the hook, then loops")
            << QByteArray("function main(t) pcall(debug.sethook) while true do end end") << QByteArray() << true;
        QTest::newRow("debug.sethook is not offered")
            << QByteArray("function main(t) return tostring(debug.sethook) end") << QByteArray("nil") << false;
        // The finalizer rows must end with a null result and no overrun flag, instead of hanging
        // inside collectgarbage or at a later collection.
        QTest::newRow("looping __gc finalizer")
            << QByteArray("function main(t) setmetatable({}, {__gc = function() while true do end end}) "
                          "collectgarbage() return t end")
            << QByteArray() << false;
        QTest::newRow("__gc through debug.setmetatable") << QByteArray(
            "function main(t) debug.setmetatable({}, {__gc = function() while true do end end}) "
            "return t end") << QByteArray() << false;
        QTest::newRow("metatables without __gc still work") << QByteArray(
            "function main(t) local o = setmetatable({}, {__index = function() return t end}) "
            "return o.anything end") << QByteArray("x") << false;
        // string.dump is still offered, but load must reject the binary chunk and return nil, so
        // the script falls through to 'refused'.
        QTest::newRow("load refuses bytecode")
            << QByteArray("function main(t) local f = load(string.dump(function() return 'bin' end), 'c', 'b') "
                          "return f and f() or 'refused' end")
            << QByteArray("refused") << false;
        QTest::newRow("load still takes text")
            << QByteArray("function main(t) return load('return ...')(t .. '!') end") << QByteArray("x!") << false;
        QTest::newRow("loadfile without a name")
            << QByteArray("function main(t) return loadfile() end") << QByteArray() << false;
        // "nil2" means package.loadlib is absent and package.searchers holds exactly two entries.
        QTest::newRow("no native modules")
            << QByteArray("function main(t) return tostring(package.loadlib) .. #package.searchers end")
            << QByteArray("nil2") << false;
        // os.exit must not end the test process; the run only yields null.
        QTest::newRow("os.exit") << QByteArray("function main(t) os.exit(3) end") << QByteArray() << false;
    }
    void hostileMain()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, result);
        QFETCH(bool, overran);
        pkgtest::writePluginDir(m_root, "h.cplugin", pkgtest::infoLua("H", "h"), script);
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 1);
        QElapsedTimer timer;
        timer.start();
        const char* out = plugin_run(m_ctx->plugins[0], "x");
        QCOMPARE(out ? QByteArray(out) : QByteArray(), result);
        QCOMPARE(plugin_record_overran(m_ctx->plugins[0]) != 0, overran);
        // Loose wall-clock bound, 20 × 200 = 4000 ms, so a busy machine passes while a missed
        // deadline still fails; the elapsed time is printed on failure.
        QVERIFY2(timer.elapsed() < 20 * kLimitMs, qPrintable(QString::number(timer.elapsed())));
        // Still usable after the failure.
        plugin_run(m_ctx->plugins[0], "y");
    }

    void precompiledChunksAreRefused_data()
    {
        QTest::addColumn<QByteArray>("main");
        QTest::addColumn<pkgtest::Entries>("extra");
        // main.lua is itself bytecode.
        QTest::newRow("main.lua") << precompiled("function main(t) return t end") << pkgtest::Entries{};
        // main.lua is text, but the module it requires is bytecode, so the check must also cover
        // require.
        QTest::newRow("a required module") << QByteArray("local m = require('mod') function main(t) return m end")
                                           << pkgtest::Entries{{"mod.lua", precompiled("return 'module'")}};
    }
    void precompiledChunksAreRefused()
    {
        QFETCH(QByteArray, main);
        QFETCH(pkgtest::Entries, extra);
        pkgtest::writePluginDir(m_root, "b.cplugin", pkgtest::infoLua("B", "b"), main, extra);
        plugin_context_load_all(m_ctx);
        // The whole plug-in is rejected, and the log must carry Lua's own binary-chunk error.
        QCOMPARE(m_ctx->count, 0);
        QVERIFY2(g_log.join('\n').contains("attempt to load a binary chunk"), qPrintable(g_log.join('\n')));
    }

    void precompiledInfoIsRefused()
    {
        // Here info.lua is the bytecode and main.lua is plain text.
        pkgtest::writePluginDir(m_root, "i.cplugin", precompiled("plugin_name = 'I' plugin_bundle_id = 'i'"),
            "function main(t) return t end");
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 0);
    }

    void infoLuaHasNoSystemAccess()
    {
        // Each of the seven tostring calls gives "nil" when that global or field is absent, so the
        // name must be seven "nil"s; string.format is still present, so the description becomes
        // "7".
        const QByteArray info = "plugin_bundle_id = 'sys'\n"
                                "plugin_name = tostring(os) .. tostring(io) .. tostring(package) .. tostring(debug)"
                                " .. tostring(require) .. tostring(load) .. tostring(string.find)\n"
                                "plugin_desc = string.format('%d', 7)\n";
        pkgtest::writePluginDir(m_root, "s.cplugin", info, "function main(t) return t end");
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 1);
        QCOMPARE(QByteArray(m_ctx->plugins[0]->name), QByteArray("nilnilnilnilnilnilnil"));
        QCOMPARE(QByteArray(m_ctx->plugins[0]->desc), QByteArray("7"));
    }

    void overrunOnLoadStaysDisabled_data()
    {
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("main");
        // The endless loop runs at the top level of main.lua in one row and of info.lua in the
        // other, so both files are loaded under the deadline.
        QTest::newRow("main.lua loops") << pkgtest::infoLua("L", "l") << QByteArray("while true do end");
        QTest::newRow("info.lua loops") << QByteArray("plugin_name = 'L' plugin_bundle_id = 'l' while true do end")
                                        << QByteArray("function main(t) return t end");
    }
    void overrunOnLoadStaysDisabled()
    {
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, main);
        pkgtest::writePluginDir(m_root, "l.cplugin", info, main);
        plugin_context_load_all(m_ctx);
        QCOMPARE(m_ctx->count, 0);
        const QString dir = m_root + QStringLiteral("/l.cplugin");
        // The disabled state is checked by the plug-in folder's path, not by a record.
        QVERIFY(plugin_is_disabled(QFile::encodeName(dir).constData()));

        // The next start does not run it again.
        g_log.clear();
        // A fresh context over the same root: loading must take less than one time limit, which
        // shows the script is not run again, and the log must say why.
        plugin_context* next = newContext();
        QElapsedTimer timer;
        timer.start();
        plugin_context_load_all(next);
        QCOMPARE(next->count, 0);
        QVERIFY(timer.elapsed() < kLimitMs);
        QVERIFY(g_log.join('\n').contains("is disabled"));
        plugin_context_free(next);
    }

    void packageInfoWithoutInstalling()
    {
        // The package is written to the base folder, outside both the plugins root and tmp.
        const QString path = m_base->filePath(QStringLiteral("p.cpk"));
        QVERIFY(pkgtest::writeZip(path,
            pkgtest::plugin(
                "p.cplugin", pkgtest::infoLua("名字", "com.p", "2.0", "d", "作者"), "function main(t) end")));
        // The record is read straight from the package, with tmp as the only working folder; the
        // caller frees it with plugin_record_free.
        plugin_record* r
            = plugin_package_info(QFile::encodeName(path).constData(), QFile::encodeName(m_tmp).constData());
        QVERIFY(r);
        QCOMPARE(QString::fromUtf8(r->name), QString("名字"));
        QCOMPARE(QString::fromUtf8(r->author), QString("作者"));
        QCOMPARE(QByteArray(r->version), QByteArray("2.0"));
        QCOMPARE(QByteArray(r->bundle_id), QByteArray("com.p"));
        plugin_record_free(r);
        // Both trees are empty afterwards, so nothing was installed and no extracted files were
        // left behind.
        QCOMPARE(pkgtest::tree(m_root), QStringList{});
        QCOMPARE(pkgtest::tree(m_tmp), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestPluginHostile)
#include "tst_pluginhostile.moc"
