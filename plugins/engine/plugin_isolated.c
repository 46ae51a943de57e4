/* Running a plug-in's `main` in a child process: the caller's deadline holds whatever the
 * script does, including what no hook can stop (a blocking read, a sleeping command, a
 * pathological pattern search in C). The child is a fork of the caller, so it has the loaded
 * interpreter already; it sends its answer through a pipe and ends with _exit, and a child that
 * has not answered by the deadline is killed. Global changes a script makes during the run stay
 * in the child. */
#define _POSIX_C_SOURCE 200809L

#include "plugins/engine/plugin_engine.h"
#include "plugins/engine/plugin_internal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int g_child_fd = -1; /* the pipe to the parent, in a child only */

static int write_all(int fd, const void* data, size_t size)
{
    const char* p = (const char*)data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        p += n;
        size -= (size_t)n;
    }
    return 1;
}

static int write_record(int fd, char tag, const char* data, size_t size)
{
    uint32_t length = (uint32_t)size;
    return write_all(fd, &tag, 1) && write_all(fd, &length, sizeof length) && (size == 0 || write_all(fd, data, size));
}

int plugin_emit_url(const char* url, size_t size)
{
    if (g_child_fd < 0)
        return 0;
    write_record(g_child_fd, 'U', url, size);
    return 1;
}

/* Reads exactly `size` bytes before the deadline; 0 on end of file, error or time-out
 * (*timed_out set then). */
static int read_exact(int fd, void* out, size_t size, const struct timespec* deadline, int* timed_out)
{
    char* p = (char*)out;
    while (size > 0) {
        long left = plugin_remaining_ms(deadline);
        if (left <= 0) {
            *timed_out = 1;
            return 0;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, (int)left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            *timed_out = 1;
            return 0;
        }
        if (ready < 0)
            return 0;
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        p += n;
        size -= (size_t)n;
    }
    return 1;
}

int plugin_run_isolated(plugin_record* record, const char* text, unsigned timeout_ms, char** result,
    void (*on_url)(const char* url, size_t size, void* user), void* user)
{
    *result = NULL;
    if (!record || !record->L || !text)
        return PLUGIN_RUN_FAILED;
    int fds[2];
    if (pipe(fds) != 0) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s: no pipe for the run: %s", record->path, strerror(errno));
        return PLUGIN_RUN_FAILED;
    }
    pid_t pid = fork();
    if (pid < 0) {
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s: cannot start the run: %s", record->path, strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return PLUGIN_RUN_FAILED;
    }
    if (pid == 0) {
        setpgid(0, 0); /* its own group: a command the script started dies with it */
        close(fds[0]);
        g_child_fd = fds[1];
        const char* out = plugin_run(record, text);
        if (plugin_record_overran(record))
            write_record(fds[1], 'T', NULL, 0);
        else if (out)
            write_record(fds[1], 'R', out, strlen(out));
        else
            write_record(fds[1], 'N', NULL, 0);
        _exit(0);
    }
    setpgid(pid, pid);
    close(fds[1]);

    const struct timespec deadline = plugin_deadline_after(timeout_ms);
    int status = PLUGIN_RUN_FAILED;
    int timed_out = 0;
    for (;;) {
        char tag = 0;
        uint32_t length = 0;
        if (!read_exact(fds[0], &tag, 1, &deadline, &timed_out)
            || !read_exact(fds[0], &length, sizeof length, &deadline, &timed_out))
            break;
        if (length > 256u * 1024u * 1024u)
            break;
        char* data = malloc((size_t)length + 1);
        if (!data)
            break;
        if (length && !read_exact(fds[0], data, length, &deadline, &timed_out)) {
            free(data);
            break;
        }
        data[length] = '\0';
        if (tag == 'U') {
            if (on_url)
                on_url(data, length, user);
            free(data);
            continue;
        }
        if (tag == 'R') {
            *result = data;
            status = PLUGIN_RUN_OK;
        } else {
            free(data);
            status = tag == 'T' ? PLUGIN_RUN_TIMEOUT : PLUGIN_RUN_FAILED;
        }
        break;
    }
    close(fds[0]);
    if (timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        status = PLUGIN_RUN_TIMEOUT;
        plugin_log(PLUGIN_LOG_ERROR, "plug-in %s: main stopped after %u ms", record->path, timeout_ms);
    }
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) { }
    return status;
}

int plugin_trial_load(plugin_record* record, unsigned timeout_ms)
{
    int fds[2];
    if (pipe(fds) != 0)
        return PLUGIN_RUN_FAILED;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return PLUGIN_RUN_FAILED;
    }
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        int ok = plugin_load_main_state(record);
        char tag = ok ? 'O' : (plugin_record_overran(record) ? 'T' : 'F');
        write_all(fds[1], &tag, 1);
        _exit(0);
    }
    setpgid(pid, pid);
    close(fds[1]);
    const struct timespec deadline = plugin_deadline_after(timeout_ms);
    char tag = 0;
    int timed_out = 0;
    int status = PLUGIN_RUN_FAILED;
    if (read_exact(fds[0], &tag, 1, &deadline, &timed_out))
        status = tag == 'O' ? PLUGIN_RUN_OK : tag == 'T' ? PLUGIN_RUN_TIMEOUT : PLUGIN_RUN_FAILED;
    close(fds[0]);
    if (timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        status = PLUGIN_RUN_TIMEOUT;
    }
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) { }
    return status;
}
