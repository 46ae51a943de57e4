/* Installing a ".cpk" package (a zip archive holding Payload/<name>.cplugin/) as
 * <root>/<md5(bundle id)>.cplugin, reading a package's description without installing it, and
 * removing an installed plug-in. Every install unpacks into a fresh folder below tmp that is
 * removed afterwards; nothing outside root is ever deleted. */
#define _POSIX_C_SOURCE 200809L

#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Unpacks the package into `work` and finds its plug-in folder: src, and its Payload folder. */
static int unpack_plugin(const char* package_path, const char* work, char* payload, char* src)
{
    if (plugin_unzip(package_path, work) != 0)
        return PLUGIN_INSTALL_UNZIP_FAILED;

    if (!plugin_join(payload, PLUGIN_PATH_SIZE, work, "/", "Payload") || !plugin_is_dir(payload))
        return PLUGIN_INSTALL_NO_PAYLOAD;

    src[0] = '\0';
    struct dirent** list = NULL;
    int n = plugin_list_dir(payload, &list);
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
        plugin_free_list(list, n);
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
    if (plugin_path_exists(backup))
        plugin_remove_dir_recursive(backup);
    int had_old = plugin_path_exists(target);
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
