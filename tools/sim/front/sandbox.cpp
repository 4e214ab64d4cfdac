// The sandbox is sandbox/run-in-sandbox's, the one the test suites run in, with the
// phone's paths laid over it from the device directory.
#include "front/sandbox.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/text.h"
#include "phone/image_map.h"

namespace sim {
namespace fs = std::filesystem;
namespace {

bool tool_rehearsed(const Options& o) {
    return o.command == Command::kBoot && (o.no_tool || o.tool_not_executable);
}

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
    Layout(const Options& options, Places& places) : options_(options), places_(places) {}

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
        // A rehearsed tool failure lays /vendor/bin on its own, writable (tool_bin).
        if (target == "/vendor/bin" && tool_rehearsed(options_)) return;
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
            places_.mounts.push_back({target, last.string()});
            return;
        }
        if (present.size() == 1 || !fs::is_directory(last_status)) {
            add({"--ro-bind", last.string(), target});
            places_.mounts.push_back({target, last.string()});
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
        places_.mounts.push_back({target, sources.back().string()});
    }

    // /vendor/bin as lay_bin makes it, but with a memory file system over it in place of
    // read-only, for the sandboxed half to remove the tool or take its execute bits before the
    // call: the layers stay as they are.
    void tool_bin(const std::vector<fs::path>& vendors) {
        std::error_code ec;
        std::vector<fs::path> bins;
        for (const fs::path& v : vendors) {
            if (fs::is_directory(fs::symlink_status(v / "bin", ec))) bins.push_back(v / "bin");
        }
        for (const fs::path& b : bins) add({"--overlay-src", b.string()});
        add({"--tmp-overlay", "/vendor/bin"});
        places_.mounts.push_back({"/vendor/bin", bins.back().string()});
    }

    std::vector<std::string>& args() { return args_; }

  private:
    const Options& options_;
    Places& places_;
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

// A descriptor reading text from the start: the layout's words, NUL-separated, for bwrap's
// --args; the command line and places, for the sandboxed half.
int memory_file(const char* name, const std::string& text) {
    const int fd = memfd_create(name, 0);
    if (fd < 0) throw SandboxError(std::string("memfd_create: ") + std::strerror(errno));
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            (void)close(fd);
            throw SandboxError(std::string("writing the ") + name + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    (void)lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string nul_separated(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text.append(w).push_back('\0');
    return text;
}

// Opens a file the front end writes for the sandboxed half; what names it in a message.
int open_output(const std::string& path, const std::string& what, const std::string& cwd) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw DeviceError(what + display_path(path, cwd) + ": " + std::strerror(errno));
    return fd;
}

// A file the sandboxed half writes that replaces its name only once the run has finished
// (--write-allow): written beside it under a scratch name, so that a run that stops half way
// leaves the old file, and the file may be one of the run's own --allow-file inputs.
class PendingFile {
  public:
    PendingFile() = default;
    PendingFile(const std::string& path, const std::string& what, const std::string& cwd)
        : path_(path), scratch_(path + ".XXXXXX") {
        fd_ = mkostemp(scratch_.data(), O_CLOEXEC);
        if (fd_ < 0) {
            throw DeviceError(what + display_path(path, cwd) + ": " + std::strerror(errno));
        }
        (void)fchmod(fd_, 0644);
    }
    ~PendingFile() {
        if (fd_ >= 0) (void)close(fd_);
        if (!scratch_.empty()) (void)unlink(scratch_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_; }
    // The parent's copy of the descriptor, once the child holds its own.
    void close_fd() {
        if (fd_ >= 0) (void)close(fd_);
        fd_ = -1;
    }
    // The scratch file takes the name; false (the scratch file removed) when it cannot.
    bool commit() {
        close_fd();
        if (std::rename(scratch_.c_str(), path_.c_str()) != 0) {
            std::fprintf(stderr, "quarnel-sim: %s: %s\n", path_.c_str(), std::strerror(errno));
            return false;
        }
        scratch_.clear();
        return true;
    }

  private:
    std::string path_, scratch_;
    int fd_ = -1;
};

// This program, its libraries and the user's files, each at its own path.
void bind_own_paths(Layout& l, const Options& options, const Places& places,
                    const fs::path& layer) {
    std::set<std::string> object_dirs;
    dl_iterate_phdr(collect_object_dir, &object_dirs);
    l.bind_own_path(fs::path(self_path()).parent_path().string());
    l.bind_own_path(layer.parent_path().string());
    for (const std::string& dir : object_dirs) l.bind_own_path(dir);
    l.bind_own_path(places.device_dir);
    if (places.overlay) l.bind_own_path(*places.overlay);
    for (const PlacedFile& file : places.property_files) l.bind_own_path(file.path);
    if (places.call_file) l.bind_own_path(places.call_file->path);
    if (places.images.vendor) l.bind_own_path(*places.images.vendor);
    if (places.images.firmware) l.bind_own_path(*places.images.firmware);
    if (options.command == Command::kBoot) l.bind_own_path(places.partitions);
    if (options.command == Command::kMatrix) l.bind_own_path(places.skus.path);
    for (const PlacedFile& file : places.allow_files) l.bind_own_path(file.path);
    if (places.baseline) l.bind_own_path(places.baseline->path);
}

// The phone's /vendor and /firmware from the layers (the device directory, its overlay, the
// stand-in tool's layer) or the images given for them.
void lay_phone_trees(Layout& l, const Options& options, Places& places, const fs::path& layer) {
    std::vector<fs::path> layers = {places.device_dir};
    if (places.overlay) layers.emplace_back(*places.overlay);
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
    const DeviceImages& images = places.images;
    if (images.vendor) vendor = {*images.vendor, layer / "vendor"};
    if (images.vendor && images.vendor_kind != ImageKind::kDirectory) {
        l.add({"--tmpfs", "/vendor"});
        l.lay("/vendor/bin", {layer / "vendor" / "bin"});
        if (tool_rehearsed(options)) l.tool_bin({layer / "vendor"});
    } else {
        l.lay("/vendor", vendor);
        if (tool_rehearsed(options)) l.tool_bin(vendor);
    }
    l.lay("/firmware", firmware);
    if (images.firmware && images.firmware_kind == ImageKind::kDirectory) {
        l.add({"--ro-bind", *images.firmware, images.firmware_at});
        places.mounts.push_back({images.firmware_at, *images.firmware});
    } else if (images.firmware) {
        l.add({"--tmpfs", images.firmware_at});
    }
}

// A boot's by-name: the partitions directory, or links into it for all but the partitions
// rehearsed as absent.
void lay_partitions(Layout& l, const Options& options, Places& places) {
    const std::string by_name = fs::path(kByName).parent_path().string();
    if (places.absent_partitions.empty()) {
        l.add({"--bind", places.partitions, by_name});
        places.mounts.push_back({by_name, places.partitions});
    } else {
        const std::string store = fs::path(kPartitionStore).parent_path().string();
        l.add({"--bind", places.partitions, store});
        for (const std::string& name : partition_names()) {
            const auto& absent = places.absent_partitions;
            if (std::find(absent.begin(), absent.end(), name) != absent.end()) continue;
            l.add({"--symlink", kPartitionStore + name, kByName + name});
        }
        places.mounts.push_back({store, places.partitions});
        places.mounts.push_back({by_name, places.partitions});
    }
    // A partition linked elsewhere, as --partitions-follow-links allows, is written where its
    // link leads: that file is bound at its own path, for the link to reach it.
    if (!options.partitions_follow_links) return;
    for (const std::string& name : partition_names()) {
        std::error_code ec;
        const fs::path link = fs::path(places.partitions) / name;
        if (!fs::is_symlink(fs::symlink_status(link, ec))) continue;
        const fs::path target = fs::canonical(link, ec);
        if (ec) continue;
        l.add({"--bind", target.string(), target.string()});
    }
}

}  // namespace

std::string own_part(OwnPart part, const std::string& name) {
    const fs::path dir = fs::path(self_path()).parent_path();
    const fs::path installed =
        dir / (part == kOwnHelpers ? QUARNEL_SIM_HELPERS_FROM_BIN : QUARNEL_SIM_DATA_FROM_BIN);
    std::error_code ec;
    return ((fs::is_directory(installed, ec) ? installed : dir) / name).lexically_normal().string();
}

std::vector<std::string> sandbox_layout(const Options& options, Places& places) {
    const fs::path layer = helper("layer");
    helper("layer/vendor/bin/ks");
    places.mounts.clear();
    Layout l(options, places);
    l.add({"--unshare-net", "--dir", "/tmp/quarnel-sim"});
    bind_own_paths(l, options, places, layer);
    lay_phone_trees(l, options, places, layer);
    if (options.command == Command::kBoot) lay_partitions(l, options, places);
    l.add({"--unsetenv", "QUARNEL_PROPERTY_FILE", "--chdir", "/"});
    return l.args();
}

int run_in_sandbox(const Options& options, Places& places) {
    const std::string layout = nul_separated(sandbox_layout(options, places));
    if (places.log_file) places.log_fd = open_output(*places.log_file, "log file ", places.cwd);
    if (places.plot_file) {
        try {
            places.plot_fd = open_output(*places.plot_file, "--plot ", places.cwd);
        } catch (...) {
            if (places.log_fd >= 0) (void)close(places.log_fd);
            throw;
        }
    }
    std::optional<PendingFile> allow_file;
    if (places.write_allow_file) {
        try {
            allow_file.emplace(*places.write_allow_file, "--write-allow ", places.cwd);
        } catch (...) {
            if (places.log_fd >= 0) (void)close(places.log_fd);
            if (places.plot_fd >= 0) (void)close(places.plot_fd);
            throw;
        }
        places.write_allow_fd = allow_file->fd();
    }
    const int log_fd = places.log_fd;
    const int plot_fd = places.plot_fd;
    const int allow_fd = places.write_allow_fd;
    const int layout_fd = memory_file("quarnel-sim-layout", layout);
    const int places_fd = memory_file("quarnel-sim-handover", handover_text(options, places));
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
                                      std::to_string(places_fd)};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw SandboxError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        (void)fcntl(started[1], F_SETFD, 0);
        (void)fcntl(places_fd, F_SETFD, 0);
        if (log_fd >= 0) (void)fcntl(log_fd, F_SETFD, 0);
        if (plot_fd >= 0) (void)fcntl(plot_fd, F_SETFD, 0);
        if (allow_fd >= 0) (void)fcntl(allow_fd, F_SETFD, 0);
        execv(argv[0], argv.data());
        std::fprintf(stderr, "quarnel-sim: %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    (void)close(started[1]);
    (void)close(layout_fd);
    (void)close(places_fd);
    if (log_fd >= 0) (void)close(log_fd);
    if (plot_fd >= 0) (void)close(plot_fd);
    if (allow_file) allow_file->close_fd();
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
    // A matrix that ran (passing its gate or not) wrote the whole allow file.
    const int exit_status = WEXITSTATUS(status);
    if (allow_file && (exit_status == 0 || exit_status == 1) && !allow_file->commit())
        return EX_IOERR;
    return exit_status;
}

}  // namespace sim
