/* plugin_engine: the plug-in engine — unpacks ".cpk" packages (zip archives holding
 * Payload/<name>.cplugin/), installs each plug-in as <root>/<md5(bundle id)>.cplugin, scans the
 * installed plug-ins, reads their info.lua and keeps one Lua 5.3 interpreter per plug-in whose
 * global `main(text)` transforms a text.
 *
 * Rules a maintainer must not break:
 *  - Nothing is ever written outside the tmp directory while unpacking, and nothing is deleted
 *    outside root: archive entry names and removal paths are checked before use.
 *  - Fixed-size buffers stay bounded: texts from info.lua are truncated to their field, paths
 *    that do not fit are refused (a truncated path would name another file).
 * Plain C, no locking: one context is used from one thread only. */
#ifndef NUBO_PLUGIN_ENGINE_H
#define NUBO_PLUGIN_ENGINE_H

#include <stddef.h>

#include <lua.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGIN_PATH_SIZE 2048
#define PLUGIN_NAME_SIZE 1024
#define PLUGIN_DESC_SIZE 2048
#define PLUGIN_VERSION_SIZE 64
#define PLUGIN_AUTHOR_SIZE 2048
#define PLUGIN_BUNDLE_ID_SIZE 1024
#define PLUGIN_CAPACITY 2048

/* Unpacking limits: an archive past either is refused as a whole (install code 2). */
#define PLUGIN_UNZIP_MAX_BYTES (64u * 1024u * 1024u)
#define PLUGIN_UNZIP_MAX_ENTRIES 4096

/* Default wall-clock budget of one script run (info.lua, main.lua's chunk, one `main` call),
 * and memory budget of one plug-in interpreter. */
#define PLUGIN_DEFAULT_TIME_LIMIT_MS 3000u
#define PLUGIN_DEFAULT_MEMORY_LIMIT (256u * 1024u * 1024u)

typedef struct plugin_record {
    char name[PLUGIN_NAME_SIZE];
    char desc[PLUGIN_DESC_SIZE];
    char version[PLUGIN_VERSION_SIZE];
    char path[PLUGIN_PATH_SIZE]; /* the plug-in's directory; ends in "/" once loaded */
    char author[PLUGIN_AUTHOR_SIZE];
    char bundle_id[PLUGIN_BUNDLE_ID_SIZE];
    lua_State* L; /* the plug-in's own interpreter */
    int main_ref; /* registry reference of main.lua's global `main` once loaded */
} plugin_record;

typedef struct plugin_context {
    char root[PLUGIN_PATH_SIZE];
    char tmp[PLUGIN_PATH_SIZE];
    int count;
    plugin_record* plugins[PLUGIN_CAPACITY];
    lua_State* L; /* created with the context, not used for scripts */
    unsigned trial_timeout_ms; /* 0: main.lua loads in this process only (see below) */
} plugin_context;

/* Install return codes. */
enum {
    PLUGIN_INSTALL_OK = 0,
    PLUGIN_INSTALL_UNZIP_FAILED = 2,
    PLUGIN_INSTALL_NO_PAYLOAD = 3,
    PLUGIN_INSTALL_NO_CPLUGIN = 4,
    PLUGIN_INSTALL_BAD_INFO = 5,
    PLUGIN_INSTALL_MOVE_FAILED = 6
};

plugin_context* plugin_context_new(void);
/* Copies both paths when both are non-empty and fit; returns non-zero when set. */
int plugin_context_set_dirs(const char* root, const char* tmp, plugin_context* context);
void plugin_context_load_all(plugin_context* context);
/* With a time-out, every main.lua is first loaded in a child process that is killed after
 * timeout_ms; only one that loaded there is loaded here, and one that overran is disabled. */
void plugin_context_set_trial_load(plugin_context* context, unsigned timeout_ms);
void plugin_context_reload(plugin_context* context);
void plugin_context_free(plugin_context* context);

int plugin_install(const char* package_path, plugin_context* context);
/* `path` must be a plug-in directory directly inside root; anything else is refused. */
void plugin_remove(const char* path, plugin_context* context);
/* The result belongs to the plug-in's interpreter and stays valid until the next call on the
 * same record (or its reload); null when `main` fails or returns neither string nor number. */
const char* plugin_run(plugin_record* record, const char* text);
const char* plugin_engine_version(void);

/* Called with each plug-in's Lua state before its standard libraries are opened; the host
 * uses it to register its own library. Process-wide, initially null. */
typedef void (*plugin_open_hook_fn)(lua_State* L);
extern plugin_open_hook_fn plugin_open_hook;

/* Where the engine's log lines go. Initially null: info lines go to standard output, errors
 * to standard error. `level` is PLUGIN_LOG_INFO or PLUGIN_LOG_ERROR; `message` has no
 * trailing newline. */
enum { PLUGIN_LOG_INFO = 0, PLUGIN_LOG_ERROR = 1 };
typedef void (*plugin_log_hook_fn)(int level, const char* message);
extern plugin_log_hook_fn plugin_log_hook;

/* Budgets of every script run (0 = unlimited). Process-wide. */
void plugin_engine_set_time_limit_ms(unsigned ms);
unsigned plugin_engine_time_limit_ms(void);
void plugin_engine_set_memory_limit(size_t bytes);

/* plugin_run in a child process (a fork of the caller) that is killed when it has not answered
 * within timeout_ms: nothing the script does can hold the caller longer. On PLUGIN_RUN_OK
 * *result is the script's string (free() it). `on_url` receives the URLs the script asked the
 * host to open (plugin_emit_url), in the caller's process. Global changes the script makes
 * during such a run are not kept. */
enum { PLUGIN_RUN_OK = 0, PLUGIN_RUN_FAILED = 1, PLUGIN_RUN_TIMEOUT = 2 };
int plugin_run_isolated(plugin_record* record, const char* text, unsigned timeout_ms, char** result,
    void (*on_url)(const char* url, size_t size, void* user), void* user);
/* In an isolated run, hands a URL to the caller's process and returns 1; elsewhere returns 0
 * (the host opens it itself). */
int plugin_emit_url(const char* url, size_t size);

/* Whether the record's last run (or load) was stopped at its time limit. */
int plugin_record_overran(const plugin_record* record);

/* A plug-in folder holding this file is not loaded (scans skip it) until it is reinstalled:
 * the engine marks a plug-in whose scripts ran past their time limit while loading, the host
 * one that did so while running. The file holds the reason. */
#define PLUGIN_DISABLED_MARK ".disabled"
int plugin_disable(const char* dir, const char* reason);
int plugin_is_disabled(const char* dir);

/* The description of the plug-in inside a package, read without installing it (unpacked into
 * a folder of its own below tmp, removed again); null when the package would not install. */
plugin_record* plugin_package_info(const char* package_path, const char* tmp);

/* Helpers, exposed for the host and the tests. */
void plugin_md5_hex(const void* data, size_t size, char out[33]);
int plugin_unzip(const char* archive_path, const char* dir);
int plugin_remove_dir_recursive(const char* path);
plugin_record* plugin_read_info(const char* dir);
void plugin_record_free(plugin_record* record);

#ifdef __cplusplus
}
#endif

#endif
