/* The engine's file work: unpacking a package with libzip, recursive removal, folder listings,
 * the disabled marks and the small path helpers. Unpacking trusts nothing in the archive: entry names that are absolute
 * or climb out with ".." are skipped, and archives past the size or entry limits are refused. */
#define _POSIX_C_SOURCE 200809L

#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

/* Process-wide; when set, plugin_log hands every line to it instead of printing it. */
plugin_log_hook_fn plugin_log_hook = NULL;

/* Formats into a fixed 4096-byte line, so longer messages are cut to 4095 bytes. Trailing newlines
   and carriage returns are stripped, so the hook gets bare text and the fallback adds exactly one
   newline. */
void plugin_log(int level, const char* fmt, ...)
{
    char line[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    if (plugin_log_hook) {
        plugin_log_hook(level, line);
        return;
    }
    FILE* out = level == PLUGIN_LOG_ERROR ? stderr : stdout;
    fprintf(out, "%s\n", line);
    fflush(out);
}

/* snprintf returns the length the full text needed, so a result equal to or past size means
   truncation. With size 8, "abc" + "/" + "defg" needs 9 bytes and is refused with out emptied,
   rather than cut to "abc/def". */
int plugin_join(char* out, size_t size, const char* a, const char* b, const char* c)
{
    int n = snprintf(out, size, "%s%s%s", a, b, c);
    if (n < 0 || (size_t)n >= size) {
        if (size)
            out[0] = '\0';
        return 0;
    }
    return 1;
}

int plugin_is_dir(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int plugin_has_suffix(const char* s, const char* suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

/* Returns 0 only when the whole tree is gone; a null or missing path counts as failure. The loop
   stops at the first child that fails, and the directory itself is then left in place. */
int plugin_remove_dir_recursive(const char* path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return -1;
    /* lstat, not stat: a symbolic link is removed itself, never followed out of the tree. */
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0 ? 0 : -1;

    DIR* dir = opendir(path);
    if (!dir)
        return -1;
    /* On the heap: nested archives can make the tree deep, and this may run on a worker
     * thread with a small stack. */
    char* child = malloc(PLUGIN_PATH_SIZE);
    int rc = child ? 0 : -1;
    struct dirent* e;
    while (rc == 0 && (e = readdir(dir)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (!plugin_join(child, PLUGIN_PATH_SIZE, path, "/", e->d_name) || plugin_remove_dir_recursive(child) != 0)
            rc = -1;
    }
    closedir(dir);
    free(child);
    /* rmdir runs only after closedir and after every child was removed, since it fails on a
       directory that still has entries. */
    if (rc == 0 && rmdir(path) != 0)
        rc = -1;
    return rc;
}

int plugin_path_exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

/* Byte order of names, so that "directory order" is the same on every file system. */
static int by_name(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

/* Returns the entry count, or -1 when the folder cannot be read; in that case there is no list to
   free. */
int plugin_list_dir(const char* path, struct dirent*** list) { return scandir(path, list, NULL, by_name); }

void plugin_free_list(struct dirent** list, int n)
{
    for (int i = 0; i < n; ++i)
        free(list[i]);
    free(list);
}

/* ---- disabled plug-ins ---------------------------------------------------------------- */

/* <dir>/.disabled, whether dir ends in "/" or not; 0 when it does not fit. */
static int disabled_mark(char* mark, size_t size, const char* dir)
{
    /* "x" and "x/" both give "x/.disabled", so callers may pass a plug-in path with or without its
       trailing slash. */
    return dir && plugin_join(mark, size, dir, plugin_has_suffix(dir, "/") ? "" : "/", PLUGIN_DISABLED_MARK);
}

/* Creates or overwrites the mark with the reason on one line (an empty line for a null reason) and
   returns 1 once it is written. */
int plugin_disable(const char* dir, const char* reason)
{
    char mark[PLUGIN_PATH_SIZE];
    if (!disabled_mark(mark, sizeof mark, dir))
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
    return disabled_mark(mark, sizeof mark, dir) && plugin_path_exists(mark);
}

/* ---- unpacking ------------------------------------------------------------------------ */

/* An entry may only name something below the target directory. */
static int entry_name_is_safe(const char* name)
{
    /* Rejects empty and absolute names, then any component that is exactly "..". For example,
       "a/../b" fails, while "a..b", "..." and "./a" pass. Empty components as in "a//b" are
       allowed because they stay below the target. */
    if (name[0] == '\0' || name[0] == '/')
        return 0;
    const char* p = name;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        if (!end)
            break;
        p = end + 1;
    }
    return 1;
}

/* Creates the directories of `rel` below `dir`: every component when `last_too`, else all
 * but the last (the parents of a file entry). */
static int make_dirs_below(const char* dir, const char* rel, int last_too)
{
    char path[PLUGIN_PATH_SIZE];
    if (!plugin_join(path, sizeof path, dir, "/", rel))
        return -1;
    /* base is the index just past dir and its slash, so only components of rel are created, never
       dir or its parents. For dir "/t", rel "a/b/c.txt" and last_too 0, "/t/a" and "/t/a/b" are
       made and the loop stops before "c.txt". */
    size_t base = strlen(dir) + 1;
    size_t n = strlen(path);
    /* Trailing slashes of a directory entry are dropped so that its last component ends at n like
       any other. */
    while (n > base && path[n - 1] == '/')
        path[--n] = '\0';
    for (size_t i = base; i <= n; ++i) {
        int at_end = i == n;
        if (!at_end && path[i] != '/')
            continue;
        if (at_end && !last_too)
            break;
        char saved = path[i];
        path[i] = '\0';
        /* When the previous byte is '/', the component is empty (as in "a//b") and is skipped. An
           existing directory is accepted, and the check below rejects a file already standing in
           the way. */
        if (i > base && path[i - 1] != '/' && mkdir(path, 0755) != 0 && errno != EEXIST) {
            int e = errno;
            plugin_log(PLUGIN_LOG_ERROR, "%s: %s", path, strerror(e));
            return -1;
        }
        if (i > base && !plugin_is_dir(path)) {
            plugin_log(PLUGIN_LOG_ERROR, "%s: not a directory", path);
            return -1;
        }
        path[i] = saved;
    }
    return 0;
}

static int write_all(int fd, const char* data, size_t size)
{
    /* Short writes and EINTR are retried until every byte is out; any other error returns -1,
       possibly after part of the data was written. */
    while (size > 0) {
        ssize_t w = write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += w;
        size -= (size_t)w;
    }
    return 0;
}

/* Returns 1 on failure after zip_discard releases the handle, so za is gone after this call either
   way. */
static int close_archive(zip_t* za, const char* archive_path)
{
    if (zip_close(za) != 0) {
        plugin_log(PLUGIN_LOG_ERROR, "can't close zip archive `%s'", archive_path);
        zip_discard(za);
        return 1;
    }
    return 0;
}

int plugin_unzip(const char* archive_path, const char* dir)
{
    if (!archive_path || !dir)
        return 1;
    int err = 0;
    zip_t* za = zip_open(archive_path, ZIP_RDONLY, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        char text[100];
        snprintf(text, sizeof text, "%s", zip_error_strerror(&ze));
        zip_error_fini(&ze);
        plugin_log(PLUGIN_LOG_ERROR, "can't open zip archive `%s': %s", archive_path, text);
        return 1;
    }

    zip_int64_t entries = zip_get_num_entries(za, 0);
    /* An empty archive, or one whose entry count cannot be read, is only closed; it counts as
       unpacked with nothing written. */
    if (entries <= 0)
        return close_archive(za, archive_path);
    if (entries > PLUGIN_UNZIP_MAX_ENTRIES) {
        plugin_log(PLUGIN_LOG_ERROR, "zip archive `%s' refused: %" PRId64 " entries, more than %d", archive_path,
            (int64_t)entries, PLUGIN_UNZIP_MAX_ENTRIES);
        zip_discard(za);
        return 1;
    }

    /* Refuse an archive whose declared content is too large before writing anything; the
     * bytes actually written are counted too, in case the directory lies. */
    uint64_t declared = 0;
    /* Entries whose stat fails or carries no size add nothing to the declared total. The check
       follows each addition, so refusal comes as soon as the sum passes the limit, before any file
       is created. */
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, (zip_uint64_t)i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            declared += st.size;
        if (declared > PLUGIN_UNZIP_MAX_BYTES) {
            plugin_log(PLUGIN_LOG_ERROR, "zip archive `%s' refused: it expands to more than %u bytes", archive_path,
                PLUGIN_UNZIP_MAX_BYTES);
            zip_discard(za);
            return 1;
        }
    }

    /* written_total spans all entries, while sum below counts one entry only. */
    uint64_t written_total = 0;
    char target[PLUGIN_PATH_SIZE];
    char buf[16384];
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, (zip_uint64_t)i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            plugin_log(PLUGIN_LOG_INFO, "File[%s] Line[%d]", __FILE__, __LINE__);
            continue;
        }
        /* Skipped entries are logged but do not fail the archive; the return value reflects only
           the limits and closing. */
        const char* name = st.name;
        if (!entry_name_is_safe(name)) {
            plugin_log(PLUGIN_LOG_ERROR, "zip archive `%s': entry `%s' skipped, it points outside the target directory",
                archive_path, name);
            continue;
        }
        if (!plugin_join(target, sizeof target, dir, "/", name)) {
            plugin_log(
                PLUGIN_LOG_ERROR, "zip archive `%s': entry `%s' skipped, its path is too long", archive_path, name);
            continue;
        }
        plugin_log(PLUGIN_LOG_INFO, "target_path is %s", target);
        plugin_log(PLUGIN_LOG_INFO, "Name: [%s]", name);
        plugin_log(PLUGIN_LOG_INFO, "Size: [%llu]", (unsigned long long)st.size);
        plugin_log(PLUGIN_LOG_INFO, "mtime: [%u]", (unsigned)st.mtime);

        /* A name ending in "/" is a directory entry: all of its components are created and nothing
           is opened. */
        if (plugin_has_suffix(name, "/")) {
            make_dirs_below(dir, name, 1);
            continue;
        }
        /* Archives need not carry entries for the folders of their files. */
        if (make_dirs_below(dir, name, 0) != 0)
            continue;

        zip_file_t* zf = zip_fopen_index(za, (zip_uint64_t)i, 0);
        if (!zf) {
            plugin_log(PLUGIN_LOG_ERROR, "boese, boese");
            continue;
        }
        /* O_NOFOLLOW refuses a target whose last component is a symbolic link, so a link left by
           an earlier entry cannot redirect this write. O_TRUNC lets a later entry with the same
           name replace the earlier one's content. */
        int fd = open(target, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            plugin_log(PLUGIN_LOG_ERROR, "boese, boese");
            zip_fclose(zf);
            continue;
        }
        uint64_t sum = 0;
        int too_big = 0;
        /* Reading ends at the entry's declared size or at the end of its data. A read or write
           error leaves a partly written file and moves on to the next entry. */
        while (sum < st.size) {
            zip_int64_t r = zip_fread(zf, buf, sizeof buf);
            if (r < 0) {
                plugin_log(PLUGIN_LOG_ERROR, "boese, boese");
                break;
            }
            if (r == 0)
                break;
            written_total += (uint64_t)r;
            if (written_total > PLUGIN_UNZIP_MAX_BYTES) {
                too_big = 1;
                break;
            }
            if (write_all(fd, buf, (size_t)r) != 0) {
                plugin_log(PLUGIN_LOG_ERROR, "boese, boese");
                break;
            }
            sum += (uint64_t)r;
        }
        close(fd);
        zip_fclose(zf);
        /* Passing the byte limit refuses the whole archive, and files already written stay in dir
           because nothing here removes them. */
        if (too_big) {
            plugin_log(PLUGIN_LOG_ERROR, "zip archive `%s' refused: it expands to more than %u bytes", archive_path,
                PLUGIN_UNZIP_MAX_BYTES);
            zip_discard(za);
            return 1;
        }
    }
    return close_archive(za, archive_path);
}
