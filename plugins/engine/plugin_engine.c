/* Contexts, plug-in records and their Lua interpreters: scanning, loading, installing,
 * removing and running.
 *
 * Every interpreter gets a memory budget (its allocator) and a wall-clock budget: a count hook
 * installed once with the state, armed around each script run, which reads the clock only when
 * it fires. Scripts cannot take the budget away: debug.sethook is not offered, __gc finalizers
 * (which Lua runs without hooks) cannot be set, and only text chunks load (the VM does not
 * verify bytecode). What a script can still block in is C code it calls (a pattern search, a
 * blocking read of a pipe): the host runs plug-ins in a process of their own for that.
 * Every Lua API call that can allocate runs in protected mode: an allocation can run a
 * script's finalizers, and an error outside protection would abort the process. */
#define _POSIX_C_SOURCE 200809L

#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <lauxlib.h>
#include <lualib.h>

plugin_open_hook_fn plugin_open_hook = NULL;

static unsigned g_time_limit_ms = PLUGIN_DEFAULT_TIME_LIMIT_MS;
static size_t g_memory_limit = PLUGIN_DEFAULT_MEMORY_LIMIT;

void plugin_engine_set_time_limit_ms(unsigned ms) { g_time_limit_ms = ms; }

unsigned plugin_engine_time_limit_ms(void) { return g_time_limit_ms; }

void plugin_engine_set_memory_limit(size_t bytes) { g_memory_limit = bytes; }

const char* plugin_engine_version(void) { return "1.2"; }

/* ---- interpreters with budgets ---------------------------------------------------------- */

typedef struct engine_state {
    size_t used;
    size_t limit;
    int armed;
    int deadline_set; /* the hook has read the clock since the run was armed */
    int overran; /* the last armed run hit its deadline */
    unsigned time_limit_ms;
    struct timespec deadline;
} engine_state;

#define ENGINE_HOOK_COUNT 1000

static void* engine_alloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    engine_state* s = (engine_state*)ud;
    size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        free(ptr);
        s->used -= old;
        return NULL;
    }
    if (s->limit && nsize > old && s->used - old + nsize > s->limit)
        return NULL;
    void* p = realloc(ptr, nsize);
    if (!p)
        return NULL;
    s->used = s->used - old + nsize;
    return p;
}

static int engine_panic(lua_State* L)
{
    const char* msg = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "error object is not a string";
    plugin_log(PLUGIN_LOG_ERROR, "PANIC: unprotected error in call to Lua API (%s)", msg);
    return 0;
}

static engine_state* state_of(lua_State* L)
{
    void* ud = NULL;
    lua_getallocf(L, &ud);
    return (engine_state*)ud;
}

static int deadline_passed(const struct timespec* deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

static void set_deadline(engine_state* s)
{
    clock_gettime(CLOCK_MONOTONIC, &s->deadline);
    s->deadline.tv_sec += s->time_limit_ms / 1000u;
    s->deadline.tv_nsec += (long)(s->time_limit_ms % 1000u) * 1000000L;
    if (s->deadline.tv_nsec >= 1000000000L) {
        s->deadline.tv_sec += 1;
        s->deadline.tv_nsec -= 1000000000L;
    }
    s->deadline_set = 1;
}

/* Fires every ENGINE_HOOK_COUNT instructions. The first firing of a run starts its clock (a
 * run that ends sooner never reads it), later ones compare. */
static void engine_hook(lua_State* L, lua_Debug* ar)
{
    (void)ar;
    engine_state* s = state_of(L);
    if (!s->armed)
        return;
    if (!s->deadline_set) {
        set_deadline(s);
        return;
    }
    if (deadline_passed(&s->deadline)) {
        /* From now on every instruction fails: a script that catches the error with pcall
         * cannot loop on, since the instructions around its pcall fail too. */
        s->overran = 1;
        lua_sethook(L, engine_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "plug-in script stopped: it ran longer than %d ms", (int)s->time_limit_ms);
    }
}

static void arm(lua_State* L)
{
    engine_state* s = state_of(L);
    s->time_limit_ms = g_time_limit_ms;
    s->armed = s->time_limit_ms != 0;
    s->deadline_set = 0;
    s->overran = 0;
}

static void disarm(lua_State* L)
{
    engine_state* s = state_of(L);
    s->armed = 0;
    if (s->overran) /* back to the normal rate after a stop */
        lua_sethook(L, engine_hook, LUA_MASKCOUNT, ENGINE_HOOK_COUNT);
}

static lua_State* engine_new_state(void)
{
    engine_state* s = calloc(1, sizeof *s);
    if (!s)
        return NULL;
    s->limit = g_memory_limit;
    lua_State* L = lua_newstate(engine_alloc, s);
    if (!L) {
        free(s);
        return NULL;
    }
    lua_atpanic(L, engine_panic);
    lua_sethook(L, engine_hook, LUA_MASKCOUNT, ENGINE_HOOK_COUNT);
    return L;
}

static void engine_close_state(lua_State* L)
{
    if (!L)
        return;
    engine_state* s = state_of(L);
    lua_close(L);
    free(s);
}

static const char* error_text(lua_State* L)
{
    return lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
}

static int no_exit(lua_State* L) { return luaL_error(L, "os.exit is not available to plug-ins"); }

/* ---- what scripts may not do ---------------------------------------------------------- */

/* setmetatable and debug.setmetatable without __gc: Lua runs finalizers with hooks off, so a
 * looping finalizer could never be stopped. The original function is upvalue 1. */
static int no_gc_setmetatable(lua_State* L)
{
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL)
            return luaL_error(L, "plug-ins cannot set __gc finalizers");
        lua_pop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

/* load(chunk [, chunkname [, mode [, env]]]) in text mode whatever mode the script asks for. */
static int text_load(lua_State* L)
{
    if (lua_gettop(L) < 3)
        lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

/* loadfile(filename [, mode [, env]]): a file name is required (none would read the host's
 * standard input), text mode always. */
static int text_loadfile(lua_State* L)
{
    luaL_checkstring(L, 1);
    if (lua_gettop(L) < 2)
        lua_settop(L, 2);
    lua_pushliteral(L, "t");
    lua_replace(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

static int text_dofile(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    lua_settop(L, 1);
    if (luaL_loadfilex(L, name, "t") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

/* The Lua-file searcher of require, in text mode. */
static int text_searcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_getfield(L, -1, LUA_LOADLIBNAME);
    lua_getfield(L, -1, "searchpath");
    lua_pushstring(L, name);
    lua_getfield(L, -3, "path");
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2))
        return 1; /* the error text: where it looked */
    lua_pop(L, 1);
    const char* file = lua_tostring(L, -1);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    lua_pushstring(L, file);
    return 2;
}

static void wrap_global(lua_State* L, int table, const char* name, lua_CFunction wrapper)
{
    lua_getfield(L, table, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, table, name);
}

/* Text chunks only, no native libraries, no finalizers, no way to remove the deadline hook. */
static void restrict_libs(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    int g = lua_gettop(L);
    wrap_global(L, g, "setmetatable", no_gc_setmetatable);
    if (lua_getfield(L, g, "load") != LUA_TNIL) {
        lua_pop(L, 1);
        wrap_global(L, g, "load", text_load);
    } else {
        lua_pop(L, 1);
    }
    if (lua_getfield(L, g, "loadfile") != LUA_TNIL) {
        lua_pop(L, 1);
        wrap_global(L, g, "loadfile", text_loadfile);
        lua_pushcfunction(L, text_dofile);
        lua_setfield(L, g, "dofile");
    } else {
        lua_pop(L, 1);
    }
    if (lua_getfield(L, g, "debug") == LUA_TTABLE) {
        lua_pushnil(L);
        lua_setfield(L, -2, "sethook");
        wrap_global(L, lua_gettop(L), "setmetatable", no_gc_setmetatable);
    }
    lua_pop(L, 1);
    if (lua_getfield(L, g, "package") == LUA_TTABLE) {
        int pkg = lua_gettop(L);
        lua_pushnil(L);
        lua_setfield(L, pkg, "loadlib");
        lua_pushliteral(L, "");
        lua_setfield(L, pkg, "cpath");
        lua_createtable(L, 2, 0);
        lua_getfield(L, pkg, "searchers");
        lua_rawgeti(L, -1, 1); /* preload */
        lua_rawseti(L, -3, 1);
        lua_pop(L, 1);
        lua_pushcfunction(L, text_searcher);
        lua_rawseti(L, -2, 2);
        lua_setfield(L, pkg, "searchers");
    }
    lua_pop(L, 1);
    if (lua_getfield(L, g, "os") == LUA_TTABLE) {
        lua_pushcfunction(L, no_exit);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 2);
}

/* The standard libraries for running, restricted as above; os.exit fails (a plug-in must not
 * end the whole program). */
static void open_libs(lua_State* L)
{
    luaL_openlibs(L);
    restrict_libs(L);
}

/* For info.lua, which only assigns a few strings: no os, io, package, debug, coroutine, and no
 * pattern functions (a pathological pattern runs in C, where no hook can stop it). */
static void open_info_libs(lua_State* L)
{
    const luaL_Reg libs[] = {{"_G", luaopen_base}, {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
        {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8}, {NULL, NULL}};
    for (const luaL_Reg* lib = libs; lib->func; ++lib) {
        luaL_requiref(L, lib->name, lib->func, 1);
        lua_pop(L, 1);
    }
    const char* removed[] = {"dofile", "loadfile", "load", "require", "collectgarbage", NULL};
    for (const char** name = removed; *name; ++name) {
        lua_pushnil(L);
        lua_setglobal(L, *name);
    }
    lua_getglobal(L, LUA_STRLIBNAME);
    const char* patterns[] = {"find", "match", "gmatch", "gsub", "dump", NULL};
    for (const char** name = patterns; *name; ++name) {
        lua_pushnil(L);
        lua_setfield(L, -2, *name);
    }
    lua_pop(L, 1);
    restrict_libs(L);
}

/* ---- records -------------------------------------------------------------------------- */

static plugin_record* record_new(void)
{
    plugin_record* r = calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->L = engine_new_state();
    if (!r->L) {
        free(r);
        return NULL;
    }
    r->main_ref = LUA_NOREF;
    return r;
}

void plugin_record_free(plugin_record* record)
{
    if (!record)
        return;
    engine_close_state(record->L);
    free(record);
}

/* Copies at most size - 1 bytes, cutting before a UTF-8 sequence that would not fit whole. */
static void copy_text(char* dst, size_t size, const char* src, size_t len)
{
    if (len >= size) {
        len = size - 1;
        while (len > 0 && ((unsigned char)src[len] & 0xC0u) == 0x80u)
            --len;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

static int run_info_protected(lua_State* L)
{
    const char* file = (const char*)lua_touserdata(L, 1);
    lua_settop(L, 0);
    open_info_libs(L);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, 0);
    return 0;
}

typedef struct info_fields {
    plugin_record* record;
    int has_name;
    int has_bundle_id;
} info_fields;

/* Raw reads: a metatable set on _G by info.lua must not run code here. */
static int read_info_protected(lua_State* L)
{
    info_fields* f = (info_fields*)lua_touserdata(L, 1);
    plugin_record* r = f->record;
    struct {
        const char* global;
        char* field;
        size_t size;
        int* present;
    } const map[] = {
        {"plugin_name", r->name, sizeof r->name, &f->has_name},
        {"plugin_desc", r->desc, sizeof r->desc, NULL},
        {"plugin_version", r->version, sizeof r->version, NULL},
        {"plugin_author", r->author, sizeof r->author, NULL},
        {"plugin_bundle_id", r->bundle_id, sizeof r->bundle_id, &f->has_bundle_id},
    };
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i) {
        lua_pushstring(L, map[i].global);
        lua_rawget(L, 1);
        int t = lua_type(L, -1);
        if (t == LUA_TSTRING || t == LUA_TNUMBER) {
            size_t len = 0;
            const char* s = lua_tolstring(L, -1, &len);
            copy_text(map[i].field, map[i].size, s, len);
            if (map[i].present)
                *map[i].present = 1;
        }
        lua_pop(L, 1);
    }
    return 0;
}

/* Whether the last plugin_read_info stopped info.lua at its deadline. */
static int g_info_overran = 0;

plugin_record* plugin_read_info(const char* dir)
{
    g_info_overran = 0;
    if (!dir)
        return NULL;
    char file[PLUGIN_PATH_SIZE];
    if (!plugin_join(file, sizeof file, dir, "/", "info.lua")) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in path too long, skipped: %s", dir);
        return NULL;
    }
    struct stat st;
    if (stat(file, &st) != 0)
        return NULL;

    plugin_record* r = record_new();
    if (!r)
        return NULL;
    copy_text(r->path, sizeof r->path, dir, strlen(dir));

    lua_State* I = engine_new_state();
    if (!I) {
        plugin_record_free(r);
        return NULL;
    }
    arm(I);
    lua_pushcfunction(I, run_info_protected);
    lua_pushlightuserdata(I, file);
    int ran = lua_pcall(I, 1, 0, 0) == LUA_OK;
    if (!ran)
        plugin_log(PLUGIN_LOG_ERROR, "%s: %s", file, error_text(I));
    info_fields f = {r, 0, 0};
    lua_settop(I, 0);
    lua_pushcfunction(I, read_info_protected);
    lua_pushlightuserdata(I, &f);
    int read = lua_pcall(I, 1, 0, 0) == LUA_OK;
    g_info_overran = state_of(I)->overran;
    disarm(I);
    engine_close_state(I);

    if (!ran || !read || !f.has_name || !f.has_bundle_id) {
        if (ran && read)
            plugin_log(PLUGIN_LOG_ERROR, "%s: plugin_name and plugin_bundle_id must be strings", file);
        plugin_record_free(r);
        return NULL;
    }
    return r;
}

/* ---- loading and running -------------------------------------------------------------- */

static int load_main_protected(lua_State* L)
{
    plugin_record* r = (plugin_record*)lua_touserdata(L, 1);
    lua_settop(L, 0);
    if (plugin_open_hook)
        plugin_open_hook(L);
    open_libs(L);
    lua_settop(L, 0);
    /* Modules next to main.lua are found by name: the record path ends in "/". */
    lua_getglobal(L, "package");
    lua_getfield(L, 1, "path");
    lua_pushfstring(L, "%s;%s?.lua", lua_tostring(L, 2), r->path);
    lua_setfield(L, 1, "path");
    lua_settop(L, 0);
    lua_pushfstring(L, "%s%s%s", r->path, plugin_has_suffix(r->path, "/") ? "" : "/", "main.lua");
    const char* main_path = lua_tostring(L, 1);
    if (luaL_loadfilex(L, main_path, "t") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, 0);
    /* Kept by reference: a run needs no lookup by name. */
    lua_getglobal(L, "main");
    r->main_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

int plugin_load_main_state(plugin_record* record)
{
    lua_State* L = record->L;
    arm(L);
    lua_pushcfunction(L, load_main_protected);
    lua_pushlightuserdata(L, record);
    int ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
    disarm(L);
    return ok;
}

static int plugin_load_main(plugin_context* context, plugin_record* record)
{
    lua_State* L = record->L;
    if (context->trial_timeout_ms) {
        int trial = plugin_trial_load(record, context->trial_timeout_ms);
        if (trial != PLUGIN_RUN_OK) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in %s not loaded: main.lua %s in a trial run", record->path,
                trial == PLUGIN_RUN_TIMEOUT ? "ran past its time limit" : "failed");
            if (trial == PLUGIN_RUN_TIMEOUT)
                plugin_disable(record->path, "main.lua ran past its time limit while loading");
            plugin_record_free(record);
            return 0;
        }
    }
    int ok = plugin_load_main_state(record);
    int overran = state_of(L)->overran;
    if (!ok) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s not loaded: %s", record->path, error_text(L));
        if (overran)
            plugin_disable(record->path, "main.lua ran past its time limit while loading");
        plugin_record_free(record);
        return 0;
    }
    lua_settop(L, 0);
    context->plugins[context->count++] = record;
    return 1;
}

static int run_main_protected(lua_State* L)
{
    const char* text = (const char*)lua_touserdata(L, 1);
    const plugin_record* r = (const plugin_record*)lua_touserdata(L, 2);
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->main_ref);
    lua_pushstring(L, text);
    lua_call(L, 1, 1);
    int t = lua_type(L, -1);
    if (t == LUA_TNUMBER)
        lua_tostring(L, -1); /* converted here, where an allocation failure is caught */
    else if (t != LUA_TSTRING)
        lua_pushnil(L);
    return 1;
}

int plugin_record_overran(const plugin_record* record)
{
    return record && record->L ? state_of(record->L)->overran : 0;
}

const char* plugin_run(plugin_record* record, const char* text)
{
    if (!record || !record->L || !text)
        return NULL;
    lua_State* L = record->L;
    /* Drops the previous result: it was the caller's until now. */
    lua_settop(L, 0);
    arm(L);
    lua_pushcfunction(L, run_main_protected);
    lua_pushlightuserdata(L, (void*)text);
    lua_pushlightuserdata(L, record);
    int status = lua_pcall(L, 2, 1, 0);
    disarm(L);
    if (status != LUA_OK) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s: main failed: %s", record->path, error_text(L));
        return NULL;
    }
    if (lua_type(L, -1) != LUA_TSTRING)
        return NULL;
    return lua_tostring(L, -1);
}

/* ---- contexts ------------------------------------------------------------------------- */

plugin_context* plugin_context_new(void)
{
    plugin_context* c = calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->L = engine_new_state();
    if (!c->L) {
        free(c);
        return NULL;
    }
    return c;
}

static int copy_dir(char* dst, const char* src)
{
    size_t n = strlen(src);
    while (n > 1 && src[n - 1] == '/')
        --n;
    if (n >= PLUGIN_PATH_SIZE)
        return 0;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return 1;
}

void plugin_context_set_trial_load(plugin_context* context, unsigned timeout_ms)
{
    if (context)
        context->trial_timeout_ms = timeout_ms;
}

int plugin_context_set_dirs(const char* root, const char* tmp, plugin_context* context)
{
    if (!context || !root || !tmp || !root[0] || !tmp[0])
        return 0;
    char r[PLUGIN_PATH_SIZE], t[PLUGIN_PATH_SIZE];
    if (!copy_dir(r, root) || !copy_dir(t, tmp)) {
        plugin_log(
            PLUGIN_LOG_ERROR, "plug-in directories not set: a path is longer than %d bytes", PLUGIN_PATH_SIZE - 1);
        return 0;
    }
    memcpy(context->root, r, sizeof r);
    memcpy(context->tmp, t, sizeof t);
    return 1;
}

static void free_plugins(plugin_context* context)
{
    for (int i = 0; i < context->count; ++i) {
        plugin_record_free(context->plugins[i]);
        context->plugins[i] = NULL;
    }
    context->count = 0;
}

/* Byte order of names, so that "directory order" is the same on every file system. */
static int by_name(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

static int list_dir(const char* path, struct dirent*** list) { return scandir(path, list, NULL, by_name); }

static void free_list(struct dirent** list, int n)
{
    for (int i = 0; i < n; ++i)
        free(list[i]);
    free(list);
}

void plugin_context_load_all(plugin_context* context)
{
    if (!context || !context->root[0])
        return;
    struct dirent** list = NULL;
    int n = list_dir(context->root, &list);
    if (n < 0) {
        plugin_log(PLUGIN_LOG_ERROR, "%s: %s", context->root, strerror(errno));
        return;
    }
    char dir[PLUGIN_PATH_SIZE];
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (strlen(name) < 8 || !plugin_has_suffix(name, ".cplugin"))
            continue;
        if (!plugin_join(dir, sizeof dir, context->root, "/", name)) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in path too long, skipped: %s/%s", context->root, name);
            continue;
        }
        if (!plugin_is_dir(dir))
            continue;
        if (context->count >= PLUGIN_CAPACITY) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in %s ignored: %d plug-ins are loaded already", dir, PLUGIN_CAPACITY);
            continue;
        }
        if (!plugin_join(dir, sizeof dir, context->root, "/", name) || strlen(dir) + 1 >= sizeof dir) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in path too long, skipped: %s", dir);
            continue;
        }
        strcat(dir, "/");
        if (plugin_is_disabled(dir)) {
            plugin_log(PLUGIN_LOG_INFO, "plug-in %s is disabled, not loaded", dir);
            continue;
        }
        plugin_record* record = plugin_read_info(dir);
        if (record)
            plugin_load_main(context, record);
        else if (g_info_overran)
            plugin_disable(dir, "info.lua ran past its time limit");
    }
    free_list(list, n);
}

void plugin_context_reload(plugin_context* context)
{
    if (!context)
        return;
    free_plugins(context);
    plugin_context_load_all(context);
}

void plugin_context_free(plugin_context* context)
{
    if (!context)
        return;
    free_plugins(context);
    engine_close_state(context->L);
    free(context);
}

/* ---- install and remove --------------------------------------------------------------- */

static int path_exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

/* Unpacks the package into `work` and finds its plug-in folder: src, and its Payload folder. */
static int unpack_plugin(const char* package_path, const char* work, char* payload, char* src)
{
    if (plugin_unzip(package_path, work) != 0)
        return PLUGIN_INSTALL_UNZIP_FAILED;

    if (!plugin_join(payload, PLUGIN_PATH_SIZE, work, "/", "Payload") || !plugin_is_dir(payload))
        return PLUGIN_INSTALL_NO_PAYLOAD;

    src[0] = '\0';
    struct dirent** list = NULL;
    int n = list_dir(payload, &list);
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        if (!plugin_has_suffix(name, ".cplugin"))
            continue;
        char candidate[PLUGIN_PATH_SIZE];
        if (plugin_join(candidate, sizeof candidate, payload, "/", name) && plugin_is_dir(candidate)) {
            memcpy(src, candidate, sizeof candidate);
            break;
        }
    }
    if (n >= 0)
        free_list(list, n);
    return src[0] ? PLUGIN_INSTALL_OK : PLUGIN_INSTALL_NO_CPLUGIN;
}

static int make_work_dir(const char* tmp, char* work)
{
    if (!plugin_join(work, PLUGIN_PATH_SIZE, tmp, "/", "cpk-XXXXXX") || !mkdtemp(work)) {
        plugin_log(PLUGIN_LOG_ERROR, "cannot create an unpacking folder in %s: %s", tmp, strerror(errno));
        return 0;
    }
    return 1;
}

plugin_record* plugin_package_info(const char* package_path, const char* tmp)
{
    char work[PLUGIN_PATH_SIZE], payload[PLUGIN_PATH_SIZE], src[PLUGIN_PATH_SIZE];
    if (!package_path || !tmp || !tmp[0] || !make_work_dir(tmp, work))
        return NULL;
    plugin_record* record = NULL;
    if (unpack_plugin(package_path, work, payload, src) == PLUGIN_INSTALL_OK)
        record = plugin_read_info(src);
    if (plugin_remove_dir_recursive(work) != 0)
        plugin_log(PLUGIN_LOG_ERROR, "cannot remove %s", work);
    return record;
}

static int install_from(const char* package_path, const char* work, plugin_context* context)
{
    char payload[PLUGIN_PATH_SIZE], src[PLUGIN_PATH_SIZE];
    int unpacked = unpack_plugin(package_path, work, payload, src);
    if (unpacked != PLUGIN_INSTALL_OK)
        return unpacked;

    plugin_record* record = plugin_read_info(src);
    if (!record)
        return PLUGIN_INSTALL_BAD_INFO;
    char hash[33];
    plugin_md5_hex(record->bundle_id, strlen(record->bundle_id), hash);
    plugin_record_free(record);

    char target[PLUGIN_PATH_SIZE], backup[PLUGIN_PATH_SIZE];
    if (!plugin_join(target, sizeof target, context->root, "/", hash) || strlen(target) + 12 >= sizeof target) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in root path too long: %s", context->root);
        return PLUGIN_INSTALL_MOVE_FAILED;
    }
    strcat(target, ".cplugin");
    plugin_join(backup, sizeof backup, target, ".old", "");
    plugin_log(PLUGIN_LOG_INFO, "src is %s \ntarget is %s", src, target);

    /* The earlier installation is moved aside, not deleted, until the new one is in place:
     * a failed move must not lose it. */
    if (path_exists(backup))
        plugin_remove_dir_recursive(backup);
    int had_old = path_exists(target);
    if (had_old && rename(target, backup) != 0) {
        plugin_log(PLUGIN_LOG_ERROR, "cannot move %s aside: %s", target, strerror(errno));
        return PLUGIN_INSTALL_MOVE_FAILED;
    }
    plugin_log(PLUGIN_LOG_INFO, "%s|%s", src, target);
    if (rename(src, target) != 0) {
        plugin_log(PLUGIN_LOG_ERROR, "cannot move %s to %s: %s", src, target, strerror(errno));
        if (had_old && rename(backup, target) != 0)
            plugin_log(PLUGIN_LOG_ERROR, "cannot restore %s from %s: %s", target, backup, strerror(errno));
        return PLUGIN_INSTALL_MOVE_FAILED;
    }
    if (had_old && plugin_remove_dir_recursive(backup) != 0)
        plugin_log(PLUGIN_LOG_ERROR, "cannot remove %s", backup);

    plugin_log(PLUGIN_LOG_INFO, "remove dir %s", payload);
    plugin_remove_dir_recursive(payload);
    plugin_context_reload(context);
    return PLUGIN_INSTALL_OK;
}

int plugin_install(const char* package_path, plugin_context* context)
{
    if (!context || !package_path || !context->root[0] || !context->tmp[0]) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in install without package or directories");
        return PLUGIN_INSTALL_UNZIP_FAILED;
    }
    /* Each install unpacks into a fresh folder of its own below tmp, removed afterwards
     * whatever the outcome, so leftovers of an earlier package can never be installed. */
    char work[PLUGIN_PATH_SIZE];
    if (!make_work_dir(context->tmp, work))
        return PLUGIN_INSTALL_UNZIP_FAILED;
    int code = install_from(package_path, work, context);
    if (plugin_remove_dir_recursive(work) != 0)
        plugin_log(PLUGIN_LOG_ERROR, "cannot remove %s", work);
    return code;
}

/* A removable path names one entry directly inside root ending in ".cplugin". */
static int is_plugin_dir_of(const plugin_context* context, const char* path)
{
    size_t root_len = strlen(context->root);
    if (!root_len || strncmp(path, context->root, root_len) != 0)
        return 0;
    const char* rest = path + root_len;
    if (*rest != '/')
        return 0;
    while (*rest == '/')
        ++rest;
    size_t len = strlen(rest);
    while (len > 0 && rest[len - 1] == '/')
        --len;
    if (len < 8 || memchr(rest, '/', len))
        return 0;
    return len >= 8 && memcmp(rest + len - 8, ".cplugin", 8) == 0;
}

void plugin_remove(const char* path, plugin_context* context)
{
    if (!path)
        return;
    if (!context || !is_plugin_dir_of(context, path)) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in removal refused: %s is not a plug-in directory", path);
        return;
    }
    if (plugin_remove_dir_recursive(path) != 0)
        plugin_log(PLUGIN_LOG_ERROR, "cannot remove plug-in %s", path);
    plugin_context_reload(context);
}

/* ---- disabled plug-ins ---------------------------------------------------------------- */

int plugin_disable(const char* dir, const char* reason)
{
    char mark[PLUGIN_PATH_SIZE];
    if (!dir || !plugin_join(mark, sizeof mark, dir, plugin_has_suffix(dir, "/") ? "" : "/", PLUGIN_DISABLED_MARK))
        return 0;
    FILE* f = fopen(mark, "w");
    if (!f) {
        plugin_log(PLUGIN_LOG_ERROR, "cannot disable plug-in %s: %s", dir, strerror(errno));
        return 0;
    }
    fprintf(f, "%s\n", reason ? reason : "");
    fclose(f);
    plugin_log(PLUGIN_LOG_ERROR, "plug-in %s disabled: %s", dir, reason ? reason : "");
    return 1;
}

int plugin_is_disabled(const char* dir)
{
    char mark[PLUGIN_PATH_SIZE];
    if (!dir || !plugin_join(mark, sizeof mark, dir, plugin_has_suffix(dir, "/") ? "" : "/", PLUGIN_DISABLED_MARK))
        return 0;
    return path_exists(mark);
}
