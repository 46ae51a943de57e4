/* Contexts: the installed plug-ins of one root folder, scanned in byte order of their folder
 * names, each loaded into an interpreter of its own (optionally after a trial load in a child
 * process, plugin_isolated.c). Installing and removing, which rescan, are in plugin_install.c. */
#define _POSIX_C_SOURCE 200809L

#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <lua.h>

const char* plugin_engine_version(void) { return "1.2"; }

/* Allocates a zeroed context, so it starts with no records, an empty root (plugin_context_load_all
   does nothing until plugin_context_set_dirs succeeds) and a zero trial timeout (no trial load);
   if the interpreter cannot be created, the context is freed and NULL returned. */
plugin_context* plugin_context_new(void)
{
    plugin_context* c = calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->L = plugin_state_new();
    if (!c->L) {
        free(c);
        return NULL;
    }
    return c;
}

/* Drops trailing slashes but keeps a lone "/": "/a//" becomes "/a" and "/" stays "/". It fails
   when the rest would leave no byte for the terminator. */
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
    /* Zero turns the trial run in load_main off. */
    if (context)
        context->trial_timeout_ms = timeout_ms;
}

int plugin_context_set_dirs(const char* root, const char* tmp, plugin_context* context)
{
    if (!context || !root || !tmp || !root[0] || !tmp[0])
        return 0;
    char r[PLUGIN_PATH_SIZE], t[PLUGIN_PATH_SIZE];
    /* Both paths are checked into locals before either field is written, so a failure leaves the
       previous root and tmp unchanged. */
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
        /* Slots are cleared and the count reset so a rescan refills the array from index 0. */
        context->plugins[i] = NULL;
    }
    context->count = 0;
}

/* Loads main.lua and adds the record to the context; the record is freed when it does not load
 * (and its folder disabled when it ran past its time limit). */
static int load_main(plugin_context* context, plugin_record* record)
{
    lua_State* L = record->L;
    /* The trial runs first; a timeout leaves a disable mark so later scans skip the folder without
       loading it again. */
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
    /* Read before the record is freed, since freeing the record closes the interpreter that holds
       the flag. */
    int overran = plugin_record_overran(record);
    if (!ok) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s not loaded: %s", record->path, plugin_error_text(L));
        if (overran)
            plugin_disable(record->path, "main.lua ran past its time limit while loading");
        plugin_record_free(record);
        return 0;
    }
    /* Only a record whose main.lua loaded is stored; the caller has already checked that a slot is
       free. */
    lua_settop(L, 0);
    context->plugins[context->count++] = record;
    return 1;
}

void plugin_context_load_all(plugin_context* context)
{
    if (!context || !context->root[0])
        return;
    struct dirent** list = NULL;
    int n = plugin_list_dir(context->root, &list);
    if (n < 0) {
        plugin_log(PLUGIN_LOG_ERROR, "%s: %s", context->root, strerror(errno));
        return;
    }
    char dir[PLUGIN_PATH_SIZE];
    for (int i = 0; i < n; ++i) {
        const char* name = list[i]->d_name;
        /* Keeps only names ending in ".cplugin", which also excludes "." and "..". */
        if (strlen(name) < 8 || !plugin_has_suffix(name, ".cplugin"))
            continue;
        if (!plugin_join(dir, sizeof dir, context->root, "/", name)) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in path too long, skipped: %s/%s", context->root, name);
            continue;
        }
        if (!plugin_is_dir(dir))
            continue;
        /* Checked before info.lua runs, so a full context reads nothing more but still logs each
           extra folder. */
        if (context->count >= PLUGIN_CAPACITY) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in %s ignored: %d plug-ins are loaded already", dir, PLUGIN_CAPACITY);
            continue;
        }
        /* The path is built again and must leave room for the "/" appended below plus the
           terminator: a length of PLUGIN_PATH_SIZE - 2 passes and ends at PLUGIN_PATH_SIZE - 1
           bytes with its terminator. */
        if (!plugin_join(dir, sizeof dir, context->root, "/", name) || strlen(dir) + 1 >= sizeof dir) {
            plugin_log(PLUGIN_LOG_ERROR, "plug-in path too long, skipped: %s", dir);
            continue;
        }
        /* The stored record path ends in "/", which the loader relies on when it adds the folder
           to package.path. */
        strcat(dir, "/");
        if (plugin_is_disabled(dir)) {
            plugin_log(PLUGIN_LOG_INFO, "plug-in %s is disabled, not loaded", dir);
            continue;
        }
        int info_overran = 0;
        /* The flag separates an info.lua stopped at its deadline, which disables the folder, from
           one that is missing or invalid, which is only skipped. */
        plugin_record* record = plugin_read_info_timed(dir, &info_overran);
        if (record)
            load_main(context, record);
        else if (info_overran)
            plugin_disable(dir, "info.lua ran past its time limit");
    }
    plugin_free_list(list, n);
}

void plugin_context_reload(plugin_context* context)
{
    if (!context)
        return;
    /* Every record is freed before the rescan, so records or results taken from the old ones must
       not be used afterwards. */
    free_plugins(context);
    plugin_context_load_all(context);
}

void plugin_context_free(plugin_context* context)
{
    if (!context)
        return;
    free_plugins(context);
    /* The context's own interpreter is closed only after all plug-in records are freed. */
    plugin_state_close(context->L);
    free(context);
}
