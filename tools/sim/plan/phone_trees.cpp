/*
 * Checks what the phone's firmware directories hold and stops with a DeviceError at an entry that
 * must not be opened. Each root goes through PhoneTrees::walk, which stats an entry, has follow()
 * swap a link's stat for its target's, checks the type against the role and recurses into
 * directories. One PhoneTrees serves all the roots, so they share the record of directories
 * already walked. An archive reached through a link also gets archive_notice's warning on stderr.
 */
#include "plan/phone_trees.h"

#include <catalogue.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

// Compares text by whole components, so "/vendor/fsg" passes and "/vendor2/fsg" does not. Links
// and ".." have to be resolved beforehand.
bool in_phone_tree(const std::string& path) {
    for (const char* root : {"/vendor", "/firmware"}) {
        if (path == root || starts_with(path, std::string(root) + "/")) return true;
    }
    return false;
}

const char* special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

// Empty when the path cannot be resolved, with errno as realpath left it: follow() reads it to
// tell a loop from a missing target.
std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string text = real;
    std::free(real);
    return text;
}

// The trees the library and the transfer tool read, walked in the sandbox, where a symbolic
// link resolves as on the phone: absolute targets against the phone's own /vendor and
// /firmware, relative ones from where the link lies there.
class PhoneTrees {
  public:
    explicit PhoneTrees(const Places& places) : places_(places) {}

    enum Role { kRoot, kArchive, kEntry };

    void walk(const std::string& path, Role role) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        const std::string shown = display_path(host_path(places_, path), places_.cwd);
        std::string through;  // " (a symbolic link to ...)" for messages
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const std::string target = fs::read_symlink(path, ec).string();
            through = " (a symbolic link to " + target + ")";
            // From here on st describes the link's target, so the checks below judge what would be
            // opened, not the link.
            if (!follow(path, target, shown, st)) return;
        }
        if (const char* kind = special_kind(st.st_mode)) {
            throw DeviceError(shown + through + ": " + kind +
                              ", where the phone keeps its archives and images as files");
        }
        if (role == kRoot && !S_ISDIR(st.st_mode)) {
            throw DeviceError(shown + through + ": should be a directory");
        }
        if (role == kArchive && !S_ISREG(st.st_mode)) {
            throw DeviceError(shown + through + ": an FSG archive should be a file");
        }
        if (role == kArchive && !through.empty()) {
            if (auto notice = archive_notice(path, shown)) {
                std::fprintf(stderr, "quarnel-sim: %s\n", notice->c_str());
            }
        }
        // After a link the device and inode are the target's: a link at /firmware/a back to
        // /firmware finds its pair already present and ends there instead of recursing without
        // end.
        if (!S_ISDIR(st.st_mode) || !seen_.insert({st.st_dev, st.st_ino}).second) return;
        // The names are gathered and the directory closed before recursing, so depth does not pile
        // up open descriptors.
        std::vector<std::string> names;
        if (DIR* dir = opendir(path.c_str())) {
            while (const dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            (void)closedir(dir);
        }
        // Only names directly under the FSG root are archives; the same name deeper down is a
        // plain entry.
        const bool fsg = role == kRoot && path == quarnel::contract::kFsgDir;
        for (const std::string& name : names) {
            walk(path + "/" + name, fsg && ends_with(name, ".img.gz") ? kArchive : kEntry);
        }
    }

  private:
    // Resolves the link at path into st; false when it leads to nothing, as a missing file
    // does on the phone. Throws when it leads out of the phone's tree or round in a loop.
    bool follow(const std::string& path, const std::string& target, const std::string& shown,
                struct stat& st) {
        std::string resolved = real_path(path);
        if (resolved.empty()) {
            if (errno == ELOOP) {
                throw DeviceError(shown + ": a symbolic link to " + target +
                                  " that leads round in a loop");
            }
            // Where it would lead, had its target been there.
            const fs::path from = real_path(fs::path(path).parent_path().string());
            // With the target missing, only the text can tell: "../../etc/x" in /vendor/fsg
            // becomes /etc/x and is refused below, while "b.img.gz" stays in the tree and returns
            // false.
            resolved = (starts_with(target, "/") ? fs::path(target) : from / target)
                           .lexically_normal()
                           .string();
            if (in_phone_tree(resolved)) return false;
        }
        if (!in_phone_tree(resolved)) {
            throw DeviceError(shown + ": a symbolic link to " + target +
                              (resolved != target ? " (" + resolved + ")" : "") +
                              ", outside the phone's /vendor and /firmware: the simulator "
                              "does not follow it onto this computer");
        }
        return stat(resolved.c_str(), &st) == 0;
    }

    const Places& places_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

std::optional<std::string> archive_notice(const std::string& path, const std::string& shown) {
    // O_NONBLOCK keeps open() from waiting for a writer if the path is a named pipe.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "warning: " + shown + " cannot be read (" + std::strerror(errno) +
               "): the library cannot open it either, and tries the next name of its ladder";
    }
    unsigned char magic[2] = {};
    const ssize_t got = read(fd, magic, sizeof(magic));
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    (void)close(fd);
    if (got < 0) {
        return "warning: " + shown + " cannot be read (" + std::strerror(error) +
               "): the library's copy of it would fail";
    }
    // A file shorter than two bytes, even an empty one, cannot match and gets the warning below.
    if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) return std::nullopt;
    return "warning: " + shown +
           " is not gzip-compressed: the library would copy it into the EFS partition as it "
           "stands";
}

void check_phone_trees(const Places& places) {
    PhoneTrees trees(places);
    // The FSG root goes first: were its directory already seen through another root, its .img.gz
    // files would miss the archive checks.
    for (const char* root : {quarnel::contract::kFsgDir, "/vendor/firmware_mnt", "/firmware"}) {
        trees.walk(root, PhoneTrees::kRoot);
    }
}

}  // namespace sim
