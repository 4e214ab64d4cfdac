// One process of a benchmark run: the harness times whole processes of this program, so
// every figure includes process start, dynamic loading and exit, as on the phone.
//
//   bench_driver transfer             one mdm_img_transfer of SDX55M over PCIe
//   bench_driver spawn ARGV_FILE      the same tool with the same argv, fork/exec/wait only
//                                     (both print how long the caller was blocked, in ns)
//   bench_driver fsg                  one kiv_open_and_copy_fsg_to_partition
//   bench_driver gzloop ARCHIVE PART  a minimal gzread/write copy with synchronous writes
//   bench_driver port PATH            wait_for_com_port; prints the return time and the CPU
//                                     time of the wait
#include <android/log.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <quarnel.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long cpu_us() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

// The caller is a long-running daemon that has logged and read properties long before it
// boots the modem: pay the platform's first-use costs before anything is timed.
void act_as_running_caller() {
    char value[PROPERTY_VALUE_MAX];
    (void)property_get("ro.boot.slot_suffix", value, "");
    (void)__android_log_print(ANDROID_LOG_INFO, "bench", "caller running");
}

// The argv that the library handed the tool, recorded by the stand-in tool.
std::vector<std::string> load_argv(const char* argv_file) {
    std::vector<std::string> args{"/vendor/bin/ks"};
    FILE* f = std::fopen(argv_file, "rb");
    if (f == nullptr) return {};
    std::string raw;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;) raw.append(chunk, n);
    std::fclose(f);
    for (std::size_t start = 0, i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\0') {
            args.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

int spawn(char* const* argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int gzloop(const char* archive, const char* partition) {
    gzFile in = gzopen(archive, "r");
    if (in == nullptr) return 3;
    const int out = open(partition, O_WRONLY | O_SYNC);
    if (out < 0) {
        gzclose(in);
        return 3;
    }
    static char buffer[16384];
    int rc = 0;
    for (int n; (n = gzread(in, buffer, sizeof(buffer))) > 0;) {
        if (write(out, buffer, static_cast<std::size_t>(n)) != n) {
            rc = 1;
            break;
        }
    }
    gzclose(in);
    close(out);
    return rc;
}

int port(const char* path) {
    std::printf("ready\n");
    std::fflush(stdout);
    const long long cpu_before = cpu_us();
    const int found = wait_for_com_port(path);
    const long long returned = now_ns();
    const long long cpu = cpu_us() - cpu_before;
    std::printf("%lld %lld\n", returned, cpu);
    return found == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "transfer" || (mode == "spawn" && argc == 3)) {
        act_as_running_caller();
        std::vector<std::string> args;
        std::vector<char*> tool_argv;
        if (mode == "spawn") {
            args = load_argv(argv[2]);
            if (args.size() < 2) return 3;
            for (std::string& a : args) tool_argv.push_back(&a[0]);
            tool_argv.push_back(nullptr);
        }
        const long long start = now_ns();
        const int rc = mode == "spawn" ? spawn(tool_argv.data())
                                       : mdm_img_transfer("SDX55M", "PCIe", nullptr,
                                                          "/data/vendor/mdm", nullptr, 0);
        std::printf("%lld\n", now_ns() - start);
        return rc;
    }
    if (mode == "fsg") return kiv_open_and_copy_fsg_to_partition();
    if (mode == "gzloop" && argc == 4) return gzloop(argv[2], argv[3]);
    if (mode == "port" && argc == 3) return port(argv[2]);
    std::fprintf(stderr, "usage: bench_driver transfer|spawn FILE|fsg|gzloop A P|port PATH\n");
    return 2;
}
