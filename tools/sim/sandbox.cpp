// The sandbox is tests/sandbox/run-in-sandbox's, the one the test suites run in, with the
// phone's paths laid over it from the device directory.
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "boot.h"
#include "plan.h"
#include "text.h"

namespace sim {
namespace fs = std::filesystem;
namespace {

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
    // entry, and between a file and anything else the last layer wins. A symbolic link is laid
    // as the same link, never followed here: in the sandbox it resolves as on the phone.
    void lay(const std::string& target, const std::vector<fs::path>& sources) {
        std::error_code ec;
        std::vector<fs::path> present;
        for (const fs::path& s : sources) {
            if (fs::exists(fs::symlink_status(s, ec))) present.push_back(s);
        }
        if (present.empty()) return;
        const fs::path& last = present.back();
        const fs::file_status last_status = fs::symlink_status(last, ec);
        if (fs::is_symlink(last_status)) {
            add({"--symlink", fs::read_symlink(last, ec).string(), target});
            plan_.mounts.push_back({target, last.string()});
            return;
        }
        if (present.size() == 1 || !fs::is_directory(last_status)) {
            add({"--ro-bind", last.string(), target});
            plan_.mounts.push_back({target, last.string()});
            return;
        }
        if (target == "/vendor/bin") return lay_bin(target, present);
        add({"--dir", target});
        std::map<std::string, std::vector<fs::path>> children;
        for (const fs::path& s : present) {
            if (!fs::is_directory(fs::symlink_status(s, ec))) continue;
            for (const fs::directory_entry& e : fs::directory_iterator(s, ec)) {
                children[e.path().filename().string()].push_back(e.path());
            }
        }
        for (const auto& [name, paths] : children) lay(target + "/" + name, paths);
    }

    // The phone's /vendor/bin with the stand-in tool in it: the layers' bin/ directories as one
    // read-only overlay, the stand-in layer's on top. One mount whatever the number of entries,
    // where a mount per entry would cost bwrap time that grows as the square of their number.
    void lay_bin(const std::string& target, const std::vector<fs::path>& sources) {
        std::error_code ec;
        for (const fs::path& s : sources) {
            if (fs::is_directory(fs::symlink_status(s, ec))) add({"--overlay-src", s.string()});
        }
        add({"--ro-overlay", target});
        plan_.mounts.push_back({target, sources.back().string()});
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

// A helper of the simulator; throws when it is missing.
fs::path helper(const std::string& name) {
    const fs::path path = own_part(kOwnHelpers, name);
    std::error_code ec;
    if (!fs::exists(path, ec))
        throw SandboxError("a part of quarnel-sim is missing: " + path.string());
    return path;
}

// A descriptor reading the words NUL-separated from the start, for bwrap's --args.
int words_descriptor(const std::vector<std::string>& words) {
    const int fd = memfd_create("quarnel-sim-layout", 0);
    if (fd < 0) throw SandboxError(std::string("memfd_create: ") + std::strerror(errno));
    std::string text;
    for (const std::string& w : words) text.append(w).push_back('\0');
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SandboxError(std::string("writing the layout: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    (void)lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

std::string own_part(OwnPart part, const std::string& name) {
    const fs::path dir = fs::path(self_path()).parent_path();
    const fs::path installed =
        dir / (part == kOwnHelpers ? QUARNEL_SIM_HELPERS_FROM_BIN : QUARNEL_SIM_DATA_FROM_BIN);
    std::error_code ec;
    return ((fs::is_directory(installed, ec) ? installed : dir) / name).lexically_normal().string();
}

std::vector<std::string> sandbox_layout(Plan& plan) {
    const fs::path layer = helper("layer");
    helper("layer/vendor/bin/ks");
    plan.mounts.clear();
    Layout l(plan);
    l.add({"--unshare-net", "--dir", "/tmp/quarnel-sim"});

    // This program, its libraries and the user's files, each at its own path.
    std::set<std::string> object_dirs;
    dl_iterate_phdr(collect_object_dir, &object_dirs);
    l.bind_own_path(fs::path(self_path()).parent_path().string());
    l.bind_own_path(layer.parent_path().string());
    for (const std::string& dir : object_dirs) l.bind_own_path(dir);
    l.bind_own_path(plan.device_dir);
    if (plan.overlay) l.bind_own_path(*plan.overlay);
    for (const std::string& file : plan.property_files) l.bind_own_path(file);
    if (plan.images.vendor) l.bind_own_path(*plan.images.vendor);
    if (plan.images.firmware) l.bind_own_path(*plan.images.firmware);
    if (plan.command == Command::kBoot) l.bind_own_path(plan.partitions);
    if (plan.command == Command::kMatrix) l.bind_own_path(plan.skus.file);
    for (const std::string& file : plan.allow_files) l.bind_own_path(file);

    // The phone's paths.
    std::vector<fs::path> layers = {plan.device_dir};
    if (plan.overlay) layers.emplace_back(*plan.overlay);
    layers.push_back(layer);
    // A layer's vendor/ and firmware/ are the user's to place (a link to an extracted tree);
    // what lies inside them is the phone's.
    auto placed = [](const fs::path& p) {
        std::error_code ec;
        const fs::path real = fs::canonical(p, ec);
        return ec ? p : real;
    };
    std::vector<fs::path> vendor, firmware;
    for (const fs::path& p : layers) {
        vendor.push_back(placed(p / "vendor"));
        firmware.push_back(placed(p / "firmware"));
    }
    // --vendor stands for the device directory's vendor/; an image's files are extracted in
    // the sandbox into a memory file system at /vendor, with the stand-in tool bound at bin.
    const DeviceImages& images = plan.images;
    if (images.vendor) vendor = {*images.vendor, layer / "vendor"};
    if (images.vendor && images.vendor_kind != ImageKind::kDirectory) {
        l.add({"--tmpfs", "/vendor"});
        l.lay("/vendor/bin", {layer / "vendor" / "bin"});
    } else {
        l.lay("/vendor", vendor);
    }
    l.lay("/firmware", firmware);
    if (images.firmware && images.firmware_kind == ImageKind::kDirectory) {
        l.add({"--ro-bind", *images.firmware, images.firmware_at});
        plan.mounts.push_back({images.firmware_at, *images.firmware});
    } else if (images.firmware) {
        l.add({"--tmpfs", images.firmware_at});
    }
    if (plan.command == Command::kBoot) {
        l.add({"--bind", plan.partitions, "/dev/block/bootdevice/by-name"});
        plan.mounts.push_back({"/dev/block/bootdevice/by-name", plan.partitions});
        // The directory as the front end found it, for the sandboxed half, which may not see
        // the link the user named it by.
        l.add({"--setenv", kPartitionsEnv, plan.partitions});
        // A partition linked elsewhere, as --partitions-follow-links allows, is written where
        // its link leads: that file is bound at its own path, for the link to reach it.
        for (const std::string& name :
             plan.partitions_follow_links ? partition_names() : std::vector<std::string>()) {
            std::error_code ec;
            const fs::path link = fs::path(plan.partitions) / name;
            if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
            const fs::path target = fs::canonical(link, ec);
            if (ec) continue;
            l.add({"--bind", target.string(), target.string()});
        }
    }
    l.add({"--unsetenv", "QUARNEL_PROPERTY_FILE", "--chdir", "/"});
    return l.args();
}

int run_in_sandbox(Plan& plan, const std::vector<std::string>& arguments) {
    const int layout_fd = words_descriptor(sandbox_layout(plan));
    int log_fd = -1;
    if (plan.log_file) {
        log_fd = open(plan.log_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            throw DeviceError("log file " + display_path(*plan.log_file, plan.cwd) + ": " +
                              std::strerror(errno));
        }
    }
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) {
        throw SandboxError(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> words = {helper("run-in-sandbox").string(),
                                      "--args",
                                      std::to_string(layout_fd),
                                      "--",
                                      self_path(),
                                      kSandboxedFlag,
                                      std::to_string(started[1]),
                                      std::to_string(log_fd),
                                      plan.cwd};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw SandboxError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        (void)fcntl(started[1], F_SETFD, 0);
        if (log_fd >= 0) (void)fcntl(log_fd, F_SETFD, 0);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "quarnel-sim: %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    (void)close(started[1]);
    (void)close(layout_fd);
    if (log_fd >= 0) (void)close(log_fd);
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

std::string host_path(const Plan& plan, const std::string& sandbox_path) {
    const Mount* best = nullptr;
    for (const Mount& m : plan.mounts) {
        const bool holds = sandbox_path == m.sandbox || (starts_with(sandbox_path, m.sandbox) &&
                                                         sandbox_path[m.sandbox.size()] == '/');
        if (holds && (best == nullptr || m.sandbox.size() > best->sandbox.size())) best = &m;
    }
    if (best == nullptr) return sandbox_path;
    return best->host + sandbox_path.substr(best->sandbox.size());
}

}  // namespace sim
