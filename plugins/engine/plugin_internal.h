/* What the engine's source files share, by file, from the lowest up:
 *   plugin_digest.c       the MD5 name of an installed plug-in's folder (public header only)
 *   plugin_files.c        log lines, bounded path joins, file tests, listings, disabled marks
 *   plugin_interpreter.c  interpreters with memory and time budgets, deadlines
 *   plugin_sandbox.c      the restricted library tables scripts get
 *   plugin_record.c       info.lua, main.lua and `main` runs in this process
 *   plugin_isolated.c     the same in a child process (uses plugin_record.c, never the reverse)
 *   plugin_context.c      contexts: scanning and loading the installed plug-ins
 *   plugin_install.c      installing, package descriptions, removal (rescans the context)
 * A file calls only files listed before it. Paths are never truncated: a join that does
 * not fit reports failure and the caller skips. */
#ifndef NUBO_PLUGIN_INTERNAL_H
#define NUBO_PLUGIN_INTERNAL_H

#include <stddef.h>
#include <time.h>

#include <lua.h>

#if defined(__GNUC__)
#define PLUGIN_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define PLUGIN_PRINTF(a, b)
#endif

struct dirent;
struct plugin_record;

/* ---- plugin_files.c ---- */
void plugin_log(int level, const char* fmt, ...) PLUGIN_PRINTF(2, 3);
/* out = a + b + c; returns 1 when it fits in `size` bytes, 0 otherwise (out is then empty). */
int plugin_join(char* out, size_t size, const char* a, const char* b, const char* c);
int plugin_is_dir(const char* path);
int plugin_has_suffix(const char* s, const char* suffix);
/* lstat: a dangling link exists too. */
int plugin_path_exists(const char* path);
/* scandir in byte order of the names; free the list with plugin_free_list. */
int plugin_list_dir(const char* path, struct dirent*** list);
void plugin_free_list(struct dirent** list, int n);

/* ---- plugin_interpreter.c ---- */
/* A state with the memory budget and the deadline hook; close it with plugin_state_close. */
lua_State* plugin_state_new(void);
void plugin_state_close(lua_State* L);
/* Around each script run: arm starts the time budget, disarm ends it. */
void plugin_state_arm(lua_State* L);
void plugin_state_disarm(lua_State* L);
/* Whether the last armed run was stopped at its deadline. */
int plugin_state_overran(lua_State* L);
/* The error object on top of the stack as text. */
const char* plugin_error_text(lua_State* L);
/* The monotonic time timeout_ms from now, and the milliseconds left until a deadline. */
struct timespec plugin_deadline_after(unsigned timeout_ms);
long plugin_remaining_ms(const struct timespec* deadline);

/* ---- plugin_sandbox.c ---- */
/* The standard libraries for running main.lua, restricted. */
void plugin_open_run_libs(lua_State* L);
/* For info.lua, which only assigns a few strings: no os, io, package, debug, coroutine, and no
 * pattern functions (a pathological pattern runs in C, where no hook can stop it). */
void plugin_open_info_libs(lua_State* L);

/* ---- plugin_record.c ---- */
/* plugin_read_info that also tells whether info.lua was stopped at its deadline. */
struct plugin_record* plugin_read_info_timed(const char* dir, int* overran);
/* Runs main.lua in the record's own state; 1 when it loaded. */
int plugin_load_main_state(struct plugin_record* record);

/* ---- plugin_isolated.c ---- */
/* plugin_load_main_state in a child process first: PLUGIN_RUN_OK, _FAILED or _TIMEOUT (the
 * child did not answer within timeout_ms and was killed). */
int plugin_trial_load(struct plugin_record* record, unsigned timeout_ms);

#endif
