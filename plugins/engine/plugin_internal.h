/* Helpers shared by the engine's source files: log lines, bounded path joins and file tests.
 * Paths are never truncated: a join that does not fit reports failure and the caller skips. */
#ifndef NUBO_PLUGIN_INTERNAL_H
#define NUBO_PLUGIN_INTERNAL_H

#include <stddef.h>

#if defined(__GNUC__)
#define PLUGIN_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define PLUGIN_PRINTF(a, b)
/* Runs main.lua in the record's own state (plugin_engine.c); 1 when it loaded. */
int plugin_load_main_state(struct plugin_record* record);
/* plugin_load_main_state in a child process first (plugin_isolated.c): PLUGIN_RUN_OK, _FAILED
 * or _TIMEOUT (the child did not answer within timeout_ms and was killed). */
int plugin_trial_load(struct plugin_record* record, unsigned timeout_ms);

#endif

void plugin_log(int level, const char* fmt, ...) PLUGIN_PRINTF(2, 3);

/* out = a + b + c; returns 1 when it fits in `size` bytes, 0 otherwise (out is then empty). */
int plugin_join(char* out, size_t size, const char* a, const char* b, const char* c);
int plugin_is_dir(const char* path);
int plugin_has_suffix(const char* s, const char* suffix);

/* Runs main.lua in the record's own state (plugin_engine.c); 1 when it loaded. */
int plugin_load_main_state(struct plugin_record* record);
/* plugin_load_main_state in a child process first (plugin_isolated.c): PLUGIN_RUN_OK, _FAILED
 * or _TIMEOUT (the child did not answer within timeout_ms and was killed). */
int plugin_trial_load(struct plugin_record* record, unsigned timeout_ms);

#endif
