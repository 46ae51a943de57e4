/* Plug-in records in this process: reading info.lua into a record, loading main.lua into the
 * record's own interpreter and running its `main`. Each script run is armed with the time budget
 * (plugin_interpreter.c) and gets the restricted libraries (plugin_sandbox.c). */
#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <lauxlib.h>

/* Null unless the host sets it; load_main_protected calls it before plugin_open_run_libs, so
   whatever it registers exists before main.lua runs. */
plugin_open_hook_fn plugin_open_hook = NULL;

/* Returns NULL if either the struct or its interpreter cannot be made, freeing the struct in the
   second case; main_ref starts as LUA_NOREF until plugin_load_main_state stores a real reference. */
static plugin_record* record_new(void)
{
    plugin_record* r = calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->L = plugin_state_new();
    if (!r->L) {
        free(r);
        return NULL;
    }
    r->main_ref = LUA_NOREF;
    return r;
}

/* Accepts NULL; the registry reference in main_ref needs no release because the whole interpreter
   is closed. */
void plugin_record_free(plugin_record* record)
{
    if (!record)
        return;
    plugin_state_close(record->L);
    free(record);
}

/* Reports 0 for a null record or a record without an interpreter. */
int plugin_record_overran(const plugin_record* record)
{
    return record && record->L ? plugin_state_overran(record->L) : 0;
}

/* ---- info.lua ------------------------------------------------------------------------- */

/* Copies at most size - 1 bytes, cutting before a UTF-8 sequence that would not fit whole. */
static void copy_text(char* dst, size_t size, const char* src, size_t len)
{
    /* Only an over-long input is cut, and size must be at least 1. Example: size 4, bytes 'a' 'b'
       C3 A9: len becomes 3, src[3] is a continuation byte so len drops to 2, and "ab" is copied
       without the half of the two-byte character. */
    if (len >= size) {
        len = size - 1;
        while (len > 0 && ((unsigned char)src[len] & 0xC0u) == 0x80u)
            --len;
    }
    memcpy(dst, src, len);
    dst[len] = '\0';
}

/* Runs inside the throwaway interpreter of plugin_read_info_timed; any load or runtime error
   propagates to that lua_pcall, which logs it. */
static int run_info_protected(lua_State* L)
{
    const char* file = (const char*)lua_touserdata(L, 1);
    lua_settop(L, 0);
    plugin_open_info_libs(L);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, 0);
    return 0;
}

/* The two flags are set only when the matching global held a string or number, which is what
   plugin_read_info_timed requires. */
typedef struct info_fields {
    plugin_record* record;
    int has_name;
    int has_bundle_id;
} info_fields;

/* Raw reads: a metatable set on _G by info.lua must not run code here. */
static int read_info_protected(lua_State* L)
{
    /* Globals that are absent or of another type leave the field as calloc left it, an empty
       string; numbers are converted by lua_tolstring inside this protected call, so an allocation
       failure is caught. */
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
    /* Clears the userdata so the globals table lands at index 1, which lua_rawget(L, 1) relies on. */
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

/* Returns NULL without logging when info.lua does not exist; a too-long path, a script error or a
   missing name or bundle id are logged. *overran reports whether the budget ran out in either
   protected call. */
plugin_record* plugin_read_info_timed(const char* dir, int* overran)
{
    if (overran)
        *overran = 0;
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
    /* Later read by load_main_protected to find main.lua and its modules. */
    copy_text(r->path, sizeof r->path, dir, strlen(dir));

    /* info.lua runs in its own interpreter, not r->L, so nothing it defines reaches the state
       main.lua later runs in. */
    lua_State* I = plugin_state_new();
    if (!I) {
        plugin_record_free(r);
        return NULL;
    }
    /* Armed once for both protected calls, so running info.lua and reading its globals share one
       budget. */
    plugin_state_arm(I);
    lua_pushcfunction(I, run_info_protected);
    lua_pushlightuserdata(I, file);
    int ran = lua_pcall(I, 1, 0, 0) == LUA_OK;
    if (!ran)
        plugin_log(PLUGIN_LOG_ERROR, "%s: %s", file, plugin_error_text(I));
    info_fields f = {r, 0, 0};
    lua_settop(I, 0);
    lua_pushcfunction(I, read_info_protected);
    lua_pushlightuserdata(I, &f);
    int read = lua_pcall(I, 1, 0, 0) == LUA_OK;
    if (overran)
        *overran = plugin_state_overran(I);
    plugin_state_disarm(I);
    plugin_state_close(I);

    /* The field message is logged only when both calls succeeded; a failed info.lua run was
       already logged above. */
    if (!ran || !read || !f.has_name || !f.has_bundle_id) {
        if (ran && read)
            plugin_log(PLUGIN_LOG_ERROR, "%s: plugin_name and plugin_bundle_id must be strings", file);
        plugin_record_free(r);
        return NULL;
    }
    return r;
}

/* Same as the timed variant, with no overrun report. */
plugin_record* plugin_read_info(const char* dir) { return plugin_read_info_timed(dir, NULL); }

/* ---- main.lua ------------------------------------------------------------------------- */

static int load_main_protected(lua_State* L)
{
    /* Runs in the record's own interpreter. The host hook goes first, then the restricted run
       libraries; the following settop clears whatever those openers left, so package is at index 1
       and its old path at index 2. Example: old path "P" and record path "/p/x/" give
       "P;/p/x/?.lua". */
    plugin_record* r = (plugin_record*)lua_touserdata(L, 1);
    lua_settop(L, 0);
    if (plugin_open_hook)
        plugin_open_hook(L);
    plugin_open_run_libs(L);
    lua_settop(L, 0);
    /* Modules next to main.lua are found by name: the record path ends in "/". */
    lua_getglobal(L, "package");
    lua_getfield(L, 1, "path");
    lua_pushfstring(L, "%s;%s?.lua", lua_tostring(L, 2), r->path);
    lua_setfield(L, 1, "path");
    lua_settop(L, 0);
    /* A slash is inserted only when the record path lacks one; the joined string stays at index 1
       so main_path remains valid while the file loads. */
    lua_pushfstring(L, "%s%s%s", r->path, plugin_has_suffix(r->path, "/") ? "" : "/", "main.lua");
    const char* main_path = lua_tostring(L, 1);
    if (luaL_loadfilex(L, main_path, "t") != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, 0);
    /* Kept by reference: a run needs no lookup by name. */
    lua_getglobal(L, "main");
    /* If main.lua defined no main, luaL_ref stores nil as LUA_REFNIL, and a later run fails with a
       call error caught in plugin_run. */
    r->main_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

/* Requires a non-null record with an interpreter. Returns 1 or 0 and logs nothing; on failure the
   error value stays on the stack. plugin_trial_load calls it in a child and reads overran to tell
   a time-out from other failures. */
int plugin_load_main_state(plugin_record* record)
{
    lua_State* L = record->L;
    plugin_state_arm(L);
    lua_pushcfunction(L, load_main_protected);
    lua_pushlightuserdata(L, record);
    int ok = lua_pcall(L, 1, 0, 0) == LUA_OK;
    plugin_state_disarm(L);
    return ok;
}

/* Arguments arrive as text then record. A number result is turned into a string in place, anything
   other than a string becomes nil, and only the top value is returned to plugin_run. */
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

/* The returned pointer refers to a Lua string on the record's stack: it stays valid until the next
   plugin_run on this record clears the stack, or the record is freed. */
const char* plugin_run(plugin_record* record, const char* text)
{
    if (!record || !record->L || !text)
        return NULL;
    lua_State* L = record->L;
    /* Drops the previous result: it was the caller's until now. */
    lua_settop(L, 0);
    plugin_state_arm(L);
    lua_pushcfunction(L, run_main_protected);
    lua_pushlightuserdata(L, (void*)text);
    lua_pushlightuserdata(L, record);
    int status = lua_pcall(L, 2, 1, 0);
    plugin_state_disarm(L);
    if (status != LUA_OK) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s: main failed: %s", record->path, plugin_error_text(L));
        return NULL;
    }
    /* A nil result (main returned neither string nor number) yields NULL without a log line. */
    if (lua_type(L, -1) != LUA_TSTRING)
        return NULL;
    return lua_tostring(L, -1);
}
