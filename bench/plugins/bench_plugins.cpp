// Prints: the time of one plugin_run on a 1 KiB text next to a bare lua_pcall of the same
// `main` in a plain state (and their ratio), for an identity and a white-space collapsing
// `main`; and the time of plugin_context_load_all with 50 installed plug-ins.
//   build/bench/plugins/bench_plugins [iterations]
#include "plugins/engine/plugin_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Failures to open or write are silent; the load check in measureRun catches a plug-in that did
// not land.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each plug-in is a directory holding info.lua, whose name and bundle id are the directory name,
// and main.lua with the given source.
void writePlugin(const fs::path& root, const std::string& dir, const std::string& main)
{
    fs::create_directories(root / dir);
    writeFile(root / dir / "info.lua",
        "plugin_name = '" + dir + "'\nplugin_bundle_id = '" + dir
            + "'\nplugin_desc = 'bench'\nplugin_version = '1.0'\n");
    writeFile(root / dir / "main.lua", main);
}

// Cycles five words until at least 1024 bytes, then cuts to 1024.
std::string sampleText()
{
    std::string s;
    const std::string words[] = {"clip  ", "board\t", "history ", "中文 ", " sync\n"};
    for (int i = 0; s.size() < 1024; ++i)
        s += words[i % 5];
    s.resize(1024);
    // Drops trailing continuation and lead bytes so a character cut by resize leaves no partial
    // sequence; a whole multi-byte character at the end is dropped too, so the text can be a few
    // bytes short of 1024.
    while ((static_cast<unsigned char>(s.back()) & 0xC0u) == 0x80u || static_cast<unsigned char>(s.back()) >= 0xC0u)
        s.pop_back(); // keep it valid UTF-8
    return s;
}

double nsPer(Clock::duration d, long n)
{
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

// Each label gets its own plug-in root; engine and bare Lua run the same main source, each after a
// warm-up of a tenth of the iterations, and sink keeps every result in use, printed as a checksum.
void measureRun(const char* label, const std::string& main, const fs::path& base, long iterations)
{
    const std::string text = sampleText();
    const fs::path root = base / (std::string("run-") + label);
    fs::create_directories(root);
    writePlugin(root, "bench.cplugin", main);

    plugin_context* ctx = plugin_context_new();
    plugin_context_set_dirs(root.c_str(), (base / "tmp").c_str(), ctx);
    plugin_context_load_all(ctx);
    // ctx->plugins[0] is used next, so a failed load must stop here.
    if (ctx->count != 1) {
        std::fprintf(stderr, "plug-in did not load\n");
        std::exit(1);
    }
    plugin_record* record = ctx->plugins[0];
    size_t sink = 0;
    for (long i = 0; i < iterations / 10; ++i) // warm-up
        sink += std::strlen(plugin_run(record, text.c_str()));
    auto t0 = Clock::now();
    for (long i = 0; i < iterations; ++i)
        sink += std::strlen(plugin_run(record, text.c_str()));
    const double engine = nsPer(Clock::now() - t0, iterations);
    plugin_context_free(ctx);

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, main.c_str()) != LUA_OK) {
        std::fprintf(stderr, "bare state: %s\n", lua_tostring(L, -1));
        std::exit(1);
    }
    auto bareCall = [&] {
        lua_getglobal(L, "main");
        lua_pushstring(L, text.c_str());
        // The call's status is not checked; settop(0) clears the stack after each call so it does
        // not grow.
        lua_pcall(L, 1, 1, 0);
        sink += std::strlen(lua_tostring(L, -1));
        lua_settop(L, 0);
    };
    for (long i = 0; i < iterations / 10; ++i)
        bareCall();
    t0 = Clock::now();
    for (long i = 0; i < iterations; ++i)
        bareCall();
    const double bare = nsPer(Clock::now() - t0, iterations);
    lua_close(L);

    std::printf("plugin_run, 1 KiB text, main = %-10s  engine %8.0f ns/call   bare lua_pcall %8.0f ns/call   "
                "ratio %.2f   (%ld calls, checksum %zu)\n",
        label, engine, bare, engine / bare, iterations, sink % 1000);
}

// Fifty plug-ins, plugin00 to plugin49, each with a collapsing main and a counter.
void measureLoadAll(const fs::path& base, int rounds)
{
    const fs::path root = base / "load";
    for (int i = 0; i < 50; ++i) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "plugin%02d.cplugin", i);
        writePlugin(root, dir,
            "local count = 0\nfunction main(text)\n  count = count + 1\n"
            "  return (text:gsub('%s+', ' '))\nend\n");
    }
    plugin_context* ctx = plugin_context_new();
    plugin_context_set_dirs(root.c_str(), (base / "tmp").c_str(), ctx);
    // The untimed first load fills the file cache and gives the loaded count shown in the output.
    plugin_context_load_all(ctx); // warm the file cache
    const int loaded = ctx->count;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
        plugin_context_reload(ctx); // frees all, then the same scan as load_all
    // 100 rounds taking 150 ms give 1.5 ms per scan and 30 us per plug-in, always dividing by 50
    // rather than by the loaded count.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
    plugin_context_free(ctx);
    std::printf("plugin_context_load_all, 50 installed plug-ins: %.2f ms per scan (%.1f us per plug-in, %d loaded, "
                "%d rounds)\n",
        ms, ms * 1000.0 / 50.0, loaded, rounds);
}

} // namespace

int main(int argc, char** argv)
{
    // 200000 calls by default; the collapse case uses a tenth of them.
    const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
    // A no-op log hook keeps plug-in logging out of the timings.
    plugin_log_hook = [](int, const char*) {};
    // mkdtemp fills in the XXXXXX in place; base/tmp is the engine's second directory.
    char pattern[] = "/tmp/nubo-bench-plugins-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path base(pattern);
    fs::create_directories(base / "tmp");

    measureRun("identity", "function main(text) return text end", base, iterations);
    measureRun("collapse", "function main(text) return (text:gsub('%s+', ' ')) end", base, iterations / 10);
    measureLoadAll(base, 100);

    // Removes every plug-in directory and the temporary directory.
    fs::remove_all(base);
    return 0;
}
