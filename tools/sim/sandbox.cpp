#include "sandbox.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "text.h"

namespace sim {
namespace fs = std::filesystem;
namespace {

constexpr long kTmpfsMagic = 0x01021994;

// Everything the host keeps under these is visible in the sandbox already.
bool host_visible(const std::string& path) {
    for (const char* root : {"/usr/", "/etc/", "/lib/", "/lib64/", "/bin/", "/sbin/"}) {
        if (starts_with(path, root)) return true;
    }
    return false;
}

int collect_object_dir(dl_phdr_info* info, size_t, void* data) {
    auto* dirs = static_cast<std::set<std::string>*>(data);
    const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (!name.empty() && name[0] == '/' && !host_visible(name)) {
        dirs->insert(fs::canonical(name).parent_path().string());
    }
    return 0;
}

class Layout {
  public:
    explicit Layout(Plan& plan) : plan_(plan) {}

    void add(std::initializer_list<std::string> words) {
        args_.insert(args_.end(), words.begin(), words.end());
    }

    // A directory or a file, read-only, unless the sandbox shows it already.
    void bind_own_path(const std::string& path) {
        if (host_visible(path + "/") || !own_.insert(path).second) return;
        for (const std::string& dir : own_) {
            if (dir != path && starts_with(path, dir + "/")) return;
        }
        add({"--ro-bind", path, path});
    }

    // Lays the same relative place of several layers over each other at target: a place that
    // only one layer has is bound whole, directories that several have are merged entry by
    // entry, and between a file and anything else the last layer wins.
    void lay(const std::string& target, const std::vector<fs::path>& sources) {
        std::error_code ec;
        std::vector<fs::path> present;
        for (const fs::path& s : sources) {
            if (fs::exists(s, ec)) present.push_back(s);
        }
        if (present.empty()) return;
        const fs::path& last = present.back();
        if (present.size() == 1 || !fs::is_directory(last, ec)) {
            add({"--ro-bind", last.string(), target});
            plan_.mounts.push_back({target, last.string()});
            return;
        }
        add({"--dir", target});
        std::map<std::string, std::vector<fs::path>> children;
        for (const fs::path& s : present) {
            if (!fs::is_directory(s, ec)) continue;
            for (const fs::directory_entry& e : fs::directory_iterator(s, ec)) {
                children[e.path().filename().string()].push_back(e.path());
            }
        }
        for (const auto& [name, paths] : children) lay(target + "/" + name, paths);
    }

    std::vector<std::string>& args() { return args_; }

  private:
    Plan& plan_;
    std::vector<std::string> args_;
    std::set<std::string> own_;
};

std::string self_path() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw SandboxError("cannot find this program: /proc/self/exe: " + ec.message());
    return p.string();
}

bool in_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = colon + 1;
    }
    return false;
}

int plan_descriptor(const Plan& plan) {
    const int fd = memfd_create("quarnel-sim-plan", 0);
    if (fd < 0) throw SandboxError(std::string("memfd_create: ") + std::strerror(errno));
    const std::string text = plan_to_json(plan);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SandboxError(std::string("writing the plan: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

void require_sandbox() {
    struct statfs st;
    const char* flag = std::getenv("QUARNEL_SANDBOX");
    if (flag == nullptr || std::strcmp(flag, "1") != 0 || statfs("/", &st) != 0 ||
        st.f_type != kTmpfsMagic) {
        std::fprintf(stderr, "quarnel-sim: the %s half runs only inside its own sandbox\n",
                     kSandboxedFlag);
        std::abort();
    }
}

int run_in_sandbox(Plan& plan) {
    const std::string self = self_path();
    const fs::path tools = fs::path(self).parent_path();
    const fs::path layer = tools / "layer";  // the stand-in transfer tool at vendor/bin/ks
    std::error_code ec;
    if (!in_path("bwrap")) {
        throw SandboxError("bubblewrap (bwrap) is not installed: apt-get install bubblewrap");
    }
    if (!fs::exists(layer / "vendor" / "bin" / "ks", ec)) {
        throw SandboxError("the stand-in transfer tool is missing: " +
                           (layer / "vendor" / "bin" / "ks").string());
    }

    Layout l(plan);
    l.add({"bwrap",         "--die-with-parent",
           "--unshare-pid", "--unshare-ipc",
           "--unshare-uts", "--unshare-net",
           "--tmpfs",       "/",
           "--ro-bind",     "/usr",
           "/usr",          "--ro-bind",
           "/etc",          "/etc",
           "--symlink",     "usr/bin",
           "/bin",          "--symlink",
           "usr/sbin",      "/sbin",
           "--symlink",     "usr/lib",
           "/lib",          "--symlink",
           "usr/lib64",     "/lib64",
           "--proc",        "/proc",
           "--dev",         "/dev",
           "--tmpfs",       "/tmp",
           "--dir",         "/tmp/quarnel-sim"});

    // This program, its libraries and the user's files, each at its own path.
    std::set<std::string> object_dirs;
    dl_iterate_phdr(collect_object_dir, &object_dirs);
    l.bind_own_path(tools.string());
    for (const std::string& dir : object_dirs) l.bind_own_path(dir);
    l.bind_own_path(plan.device_dir);
    if (plan.overlay) l.bind_own_path(*plan.overlay);
    for (const std::string& file : plan.property_files) l.bind_own_path(file);

    // The phone's paths.
    std::vector<fs::path> layers = {plan.device_dir};
    if (plan.overlay) layers.emplace_back(*plan.overlay);
    layers.push_back(layer);
    std::vector<fs::path> vendor, firmware;
    for (const fs::path& p : layers) {
        vendor.push_back(p / "vendor");
        firmware.push_back(p / "firmware");
    }
    // --vendor stands for the device directory's vendor/; an image's files are extracted in
    // the sandbox into a memory file system at /vendor, with the stand-in tool bound at bin.
    const DeviceImages& images = plan.images;
    if (images.vendor) vendor = {*images.vendor, layer / "vendor"};
    if (images.vendor && images.vendor_kind != ImageKind::kDirectory) {
        l.add({"--ro-bind", *images.vendor, *images.vendor, "--tmpfs", "/vendor"});
        l.lay("/vendor/bin", {layer / "vendor" / "bin"});
    } else {
        l.lay("/vendor", vendor);
    }
    l.lay("/firmware", firmware);
    if (images.firmware && images.firmware_kind == ImageKind::kDirectory) {
        l.add({"--ro-bind", *images.firmware, images.firmware_at});
        plan.mounts.push_back({images.firmware_at, *images.firmware});
    } else if (images.firmware) {
        l.add({"--ro-bind", *images.firmware, *images.firmware, "--tmpfs", images.firmware_at});
    }
    if (plan.command == Command::kBoot) {
        l.add({"--bind", plan.partitions, "/dev/block/bootdevice/by-name"});
        plan.mounts.push_back({"/dev/block/bootdevice/by-name", plan.partitions});
    } else {
        l.add({"--dir", "/dev/block/bootdevice/by-name"});
    }

    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) {
        throw SandboxError(std::string("pipe: ") + std::strerror(errno));
    }
    const int plan_fd = plan_descriptor(plan);
    l.add({"--unsetenv", "QUARNEL_PROPERTY_FILE", "--setenv", "QUARNEL_SANDBOX", "1", "--chdir",
           "/", "--", self, kSandboxedFlag, std::to_string(plan_fd), std::to_string(started[1])});

    std::vector<char*> argv;
    for (std::string& a : l.args()) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw SandboxError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        (void)fcntl(started[1], F_SETFD, 0);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "quarnel-sim: bwrap: %s\n", std::strerror(errno));
        _exit(127);
    }
    (void)close(started[1]);
    (void)close(plan_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw SandboxError(std::string("waitpid: ") + std::strerror(errno));
    }
    char mark = 0;
    ssize_t n;
    do {
        n = read(started[0], &mark, 1);
    } while (n < 0 && errno == EINTR);
    (void)close(started[0]);
    if (n != 1) {
        throw SandboxError("bwrap could not set up the sandbox (see its message above)");
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace sim
