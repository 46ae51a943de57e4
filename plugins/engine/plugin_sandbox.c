/* The library tables scripts get. Scripts cannot take the time budget away: debug.sethook is not
 * offered, __gc finalizers (which Lua runs without hooks) cannot be set, and only text chunks
 * load (the VM does not verify bytecode); os.exit fails, since a plug-in must not end the whole
 * program. What a script can still block in is C code it calls (a pattern search, a blocking
 * read of a pipe): the host runs plug-ins in a process of their own for that. */
#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <lauxlib.h>
#include <lualib.h>

static int no_exit(lua_State* L) { return luaL_error(L, "os.exit is not available to plug-ins"); }

/* Calls the wrapped original (upvalue 1) with the arguments as they stand now. */
static int call_original(lua_State* L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

/* Argument `index` becomes "t" (text mode) whatever the script passed there. */
static void force_text_mode(lua_State* L, int index)
{
    if (lua_gettop(L) < index)
        lua_settop(L, index);
    lua_pushliteral(L, "t");
    lua_replace(L, index);
}

/* setmetatable and debug.setmetatable without __gc: Lua runs finalizers with hooks off, so a
 * looping finalizer could never be stopped. */
static int no_gc_setmetatable(lua_State* L)
{
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL)
            return luaL_error(L, "plug-ins cannot set __gc finalizers");
        lua_pop(L, 1);
    }
    return call_original(L);
}

/* load(chunk [, chunkname [, mode [, env]]]) in text mode whatever mode the script asks for. */
static int text_load(lua_State* L)
{
    force_text_mode(L, 3);
    return call_original(L);
}

/* loadfile(filename [, mode [, env]]): a file name is required (none would read the host's
 * standard input), text mode always. */
static int text_loadfile(lua_State* L)
{
    luaL_checkstring(L, 1);
    force_text_mode(L, 2);
    return call_original(L);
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

/* table[name] = wrapper with the original as its upvalue; 0 (nothing changed) when the table
 * has no such field. */
static int wrap_field(lua_State* L, int table, const char* name, lua_CFunction wrapper)
{
    if (lua_getfield(L, table, name) == LUA_TNIL) {
        lua_pop(L, 1);
        return 0;
    }
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, table, name);
    return 1;
}

static void set_function(lua_State* L, int table, const char* name, lua_CFunction function)
{
    lua_pushcfunction(L, function);
    lua_setfield(L, table, name);
}

/* table[name] = nil for each name of the null-terminated list. */
static void clear_fields(lua_State* L, int table, const char* const* names)
{
    for (; *names; ++names) {
        lua_pushnil(L);
        lua_setfield(L, table, *names);
    }
}

/* require finds Lua files only, in text mode: the preload searcher and text_searcher. */
static void restrict_require(lua_State* L, int package)
{
    static const char* const native[] = {"loadlib", NULL};
    clear_fields(L, package, native);
    lua_pushliteral(L, "");
    lua_setfield(L, package, "cpath");
    lua_createtable(L, 2, 0);
    lua_getfield(L, package, "searchers");
    lua_rawgeti(L, -1, 1); /* preload */
    lua_rawseti(L, -3, 1);
    lua_pop(L, 1);
    lua_pushcfunction(L, text_searcher);
    lua_rawseti(L, -2, 2);
    lua_setfield(L, package, "searchers");
}

/* Text chunks only, no native libraries, no finalizers, no way to remove the deadline hook. */
static void restrict_libs(lua_State* L)
{
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const int g = lua_gettop(L);
    wrap_field(L, g, "setmetatable", no_gc_setmetatable);
    wrap_field(L, g, "load", text_load);
    if (wrap_field(L, g, "loadfile", text_loadfile))
        set_function(L, g, "dofile", text_dofile);
    if (lua_getfield(L, g, "debug") == LUA_TTABLE) {
        static const char* const hooks[] = {"sethook", NULL};
        clear_fields(L, g + 1, hooks);
        wrap_field(L, g + 1, "setmetatable", no_gc_setmetatable);
    }
    lua_pop(L, 1);
    if (lua_getfield(L, g, "package") == LUA_TTABLE)
        restrict_require(L, g + 1);
    lua_pop(L, 1);
    if (lua_getfield(L, g, "os") == LUA_TTABLE)
        set_function(L, g + 1, "exit", no_exit);
    lua_pop(L, 2);
}

void plugin_open_run_libs(lua_State* L)
{
    luaL_openlibs(L);
    restrict_libs(L);
}

void plugin_open_info_libs(lua_State* L)
{
    static const luaL_Reg libs[]
        = {{"_G", luaopen_base}, {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
            {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8}, {NULL, NULL}};
    for (const luaL_Reg* lib = libs; lib->func; ++lib) {
        luaL_requiref(L, lib->name, lib->func, 1);
        lua_pop(L, 1);
    }
    static const char* const loaders[] = {"dofile", "loadfile", "load", "require", "collectgarbage", NULL};
    static const char* const patterns[] = {"find", "match", "gmatch", "gsub", "dump", NULL};
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    clear_fields(L, lua_gettop(L), loaders);
    lua_getfield(L, -1, LUA_STRLIBNAME);
    clear_fields(L, lua_gettop(L), patterns);
    lua_pop(L, 2);
    restrict_libs(L);
}
