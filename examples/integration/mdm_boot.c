/* mdm_boot: boots the phone's external modem once and exits with the result.
 *
 * init starts it once the persistent properties are loaded, and again after a modem crash
 * (mdm_boot.rc), in its own SELinux domain (sepolicy/). It reads nothing itself: libquarnel
 * reads the device's properties, writes the boot slot's EFS partition, waits for the MHI Sahara
 * port and runs /vendor/bin/ks. The call blocks for the port wait (about 100 s at most) and then
 * for as long as the transfer tool runs.
 *
 * The tool inherits this daemon's standard output and error, which init points at /dev/null.
 * So that what the tool prints reaches logcat, as the platform's logwrapper does for the
 * programs it runs, a forwarder process reads both through a pipe and logs each line under the
 * tag "ks". It is a process of its own, not a thread, so that a log that writes to standard
 * error (a desktop's stand-in liblog) never reads back its own lines; there, the library's
 * lines pass through the pipe too and come out under "ks". */
#define _GNU_SOURCE 1 /* pipe2 */
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <quarnel.h>
#include <stddef.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define TAG "mdm_boot"
#define TOOL_TAG "ks"
#define LINE_MAX_LOGGED 1024 /* a longer line is logged in pieces of this size */

static const char *meaning(int result) {
    switch (result) {
        case 0: return "modem booted";
        case 2: return "the transfer tool exited 11 (Sahara transfer failed)";
        default: return "modem not booted (see the libquarnel lines above)";
    }
}

/* Logs each line read from FD until its end. */
static void forward(int fd) {
    char line[LINE_MAX_LOGGED];
    size_t used = 0;
    char chunk[512];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const int end = chunk[i] == '\n';
            if (!end) line[used++] = chunk[i];
            if (end || used == sizeof line - 1) {
                line[used] = '\0';
                if (used > 0) (void)__android_log_print(ANDROID_LOG_INFO, TOOL_TAG, "%s", line);
                used = 0;
            }
        }
    }
    if (used > 0) {
        line[used] = '\0';
        (void)__android_log_print(ANDROID_LOG_INFO, TOOL_TAG, "%s", line);
    }
}

/* The standard output and error the daemon was started with, put back once the tool is done. */
static int saved_out = -1, saved_err = -1;

/* Points standard output and error at a pipe read by a forwarder process; its pid, or -1 when
 * the streams stay as they were. */
static pid_t start_forwarder(void) {
    int fds[2];
    saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_out < 0 || saved_err < 0 || pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        (void)close(fds[1]);
        forward(fds[0]);
        _exit(0);
    }
    (void)close(fds[0]);
    /* dup2 clears close-on-exec on the copies, so the tool inherits them. */
    if (pid < 0 || dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        (void)close(fds[1]);
        return pid < 0 ? -1 : pid;
    }
    (void)close(fds[1]);
    return pid;
}

/* Puts the daemon's own streams back, which closes its ends of the pipe, so the forwarder
 * reads to the end of the tool's output and exits, and waits for it. */
static void stop_forwarder(pid_t pid) {
    if (pid < 0) return;
    (void)dup2(saved_out, STDOUT_FILENO);
    (void)dup2(saved_err, STDERR_FILENO);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

int main(void) {
    const pid_t forwarder = start_forwarder();
    /* The SDX55M on PCIe at the default MHI instance (/dev/mhi_pipe_2); /data/vendor/mdm is
     * handed to the tool with -w; no -g value and no mode option. */
    const int result = mdm_img_transfer("SDX55M", "PCIe", NULL, "/data/vendor/mdm", NULL, 0);
    stop_forwarder(forwarder);
    (void)__android_log_print(result == 0 ? ANDROID_LOG_INFO : ANDROID_LOG_ERROR, TAG,
                              "mdm_img_transfer returned %d: %s", result, meaning(result));
    return result;
}
