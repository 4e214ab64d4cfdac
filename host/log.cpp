// Host stand-in for liblog's __android_log_print: logcat "threadtime" lines on standard error,
// and every message kept in order for tests and tools.
#include <android/log.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quarnel_host.h"

namespace {

constexpr size_t kTextMax = 4096;
constexpr size_t kTagMax = 64;

struct Record {
    int priority;
    char tag[kTagMax];
    char* text;
};

Record* g_records;
size_t g_count;
size_t g_capacity;
bool g_echo_off;
quarnel_log_sink g_sink;
void* g_sink_context;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

char priority_letter(int priority) {
    static const char kLetters[] = "??VDIWEFS";
    return priority >= 0 && priority <= ANDROID_LOG_SILENT ? kLetters[priority] : '?';
}

void keep_locked(int priority, const char* tag, const char* text) {
    if (g_count == g_capacity) {
        size_t capacity = g_capacity == 0 ? 64 : g_capacity * 2;
        void* grown = std::realloc(g_records, capacity * sizeof(Record));
        if (grown == nullptr) return;
        g_records = static_cast<Record*>(grown);
        g_capacity = capacity;
    }
    char* copy = strdup(text);
    if (copy == nullptr) return;
    Record& r = g_records[g_count++];
    r.priority = priority;
    std::snprintf(r.tag, sizeof(r.tag), "%s", tag);
    r.text = copy;
}

// The device's C library keeps its pid and tid at hand; so does this echo, instead of two
// system calls per message. A forked child starts afresh.
thread_local int t_pid;
thread_local int t_tid;

void forget_ids() {
    t_pid = t_tid = 0;
}

void ids(int& pid, int& tid) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    (void)pthread_once(&once, [] { (void)pthread_atfork(nullptr, nullptr, forget_ids); });
    if (t_pid == 0) {
        t_pid = static_cast<int>(getpid());
        t_tid = static_cast<int>(syscall(SYS_gettid));
    }
    pid = t_pid;
    tid = t_tid;
}

// One line per text line, as logcat shows a message with embedded newlines; a trailing
// newline of the format makes no empty line. The whole message leaves in one write, so lines
// of concurrent writers never interleave and the echo costs one system call.
void echo(int priority, const char* tag, const char* text) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm;
    localtime_r(&now.tv_sec, &tm);
    int pid = 0;
    int tid = 0;
    ids(pid, tid);
    char prefix[160];
    const int prefix_len = std::snprintf(
        prefix, sizeof(prefix), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %-8s: ", tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, now.tv_nsec / 1000000L, pid, tid,
        priority_letter(priority), tag);
    if (prefix_len < 0) return;
    char out[2 * kTextMax];
    std::size_t used = 0;
    const char* line = text;
    do {
        const char* end = std::strchr(line, '\n');
        const int len = static_cast<int>(end != nullptr ? end - line : std::strlen(line));
        const int n = std::snprintf(out + used, sizeof(out) - used, "%s%.*s\n", prefix, len, line);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof(out) - used) break;
        used += static_cast<std::size_t>(n);
        line = end != nullptr ? end + 1 : nullptr;
    } while (line != nullptr && *line != '\0');
    for (std::size_t done = 0; done < used;) {
        const ssize_t n = write(STDERR_FILENO, out + done, used - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    // Callers log right before they report errno's text; the echo must not change it.
    const int saved_errno = errno;
    char text[kTextMax];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (tag == nullptr) tag = "";
    pthread_mutex_lock(&g_lock);
    keep_locked(prio, tag, text);
    if (g_sink != nullptr) {
        g_sink(g_sink_context, prio, tag, text);
    } else if (!g_echo_off) {
        echo(prio, tag, text);
    }
    pthread_mutex_unlock(&g_lock);
    errno = saved_errno;
    return n;
}

extern "C" void quarnel_log_set_echo(int on) {
    pthread_mutex_lock(&g_lock);
    g_echo_off = on == 0;
    pthread_mutex_unlock(&g_lock);
}

extern "C" void quarnel_log_set_sink(quarnel_log_sink sink, void* context) {
    pthread_mutex_lock(&g_lock);
    g_sink = sink;
    g_sink_context = context;
    pthread_mutex_unlock(&g_lock);
}

extern "C" void quarnel_log_clear(void) {
    pthread_mutex_lock(&g_lock);
    for (size_t i = 0; i < g_count; ++i) std::free(g_records[i].text);
    // Nothing kept after a clear, so a leak check at exit sees only what its program holds.
    std::free(g_records);
    g_records = nullptr;
    g_count = 0;
    g_capacity = 0;
    pthread_mutex_unlock(&g_lock);
}

extern "C" size_t quarnel_log_count(void) {
    pthread_mutex_lock(&g_lock);
    size_t n = g_count;
    pthread_mutex_unlock(&g_lock);
    return n;
}

extern "C" int quarnel_log_get(size_t index, int* priority, const char** tag, const char** text) {
    pthread_mutex_lock(&g_lock);
    int rc = -1;
    if (index < g_count) {
        if (priority) *priority = g_records[index].priority;
        if (tag) *tag = g_records[index].tag;
        if (text) *text = g_records[index].text;
        rc = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return rc;
}
