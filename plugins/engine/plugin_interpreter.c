/* Lua interpreters with budgets. Every interpreter gets a memory budget (its allocator) and a
 * wall-clock budget: a count hook installed once with the state, armed around each script run,
 * which reads the clock only when it fires. Every Lua API call that can allocate runs in
 * protected mode: an allocation can run a script's finalizers, and an error outside protection
 * would abort the process (the panic function only logs). */
#define _POSIX_C_SOURCE 200809L

#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <stdlib.h>
#include <time.h>

#include <lauxlib.h>

static unsigned g_time_limit_ms = PLUGIN_DEFAULT_TIME_LIMIT_MS;
static size_t g_memory_limit = PLUGIN_DEFAULT_MEMORY_LIMIT;

void plugin_engine_set_time_limit_ms(unsigned ms) { g_time_limit_ms = ms; }

unsigned plugin_engine_time_limit_ms(void) { return g_time_limit_ms; }

void plugin_engine_set_memory_limit(size_t bytes) { g_memory_limit = bytes; }

/* ---- deadlines ------------------------------------------------------------------------ */

struct timespec plugin_deadline_after(unsigned timeout_ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000u;
    deadline.tv_nsec += (long)(timeout_ms % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

long plugin_remaining_ms(const struct timespec* deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(deadline->tv_sec - now.tv_sec) * 1000L + (deadline->tv_nsec - now.tv_nsec) / 1000000L;
}

static int deadline_passed(const struct timespec* deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

/* ---- one interpreter's budgets -------------------------------------------------------- */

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

/* Fires every ENGINE_HOOK_COUNT instructions. The first firing of a run starts its clock (a
 * run that ends sooner never reads it), later ones compare. */
static void engine_hook(lua_State* L, lua_Debug* ar)
{
    (void)ar;
    engine_state* s = state_of(L);
    if (!s->armed)
        return;
    if (!s->deadline_set) {
        s->deadline = plugin_deadline_after(s->time_limit_ms);
        s->deadline_set = 1;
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

void plugin_state_arm(lua_State* L)
{
    engine_state* s = state_of(L);
    s->time_limit_ms = g_time_limit_ms;
    s->armed = s->time_limit_ms != 0;
    s->deadline_set = 0;
    s->overran = 0;
}

void plugin_state_disarm(lua_State* L)
{
    engine_state* s = state_of(L);
    s->armed = 0;
    if (s->overran) /* back to the normal rate after a stop */
        lua_sethook(L, engine_hook, LUA_MASKCOUNT, ENGINE_HOOK_COUNT);
}

int plugin_state_overran(lua_State* L) { return state_of(L)->overran; }

lua_State* plugin_state_new(void)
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

void plugin_state_close(lua_State* L)
{
    if (!L)
        return;
    engine_state* s = state_of(L);
    lua_close(L);
    free(s);
}

const char* plugin_error_text(lua_State* L)
{
    return lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
}
