#include "run/partitions.h"

#include <fcntl.h>
#include <quarnel.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "phone/image_map.h"

namespace sim {
namespace {

[[noreturn]] void cannot_make(const std::string& path) {
    throw std::runtime_error("cannot make partition " + path + ": " + std::strerror(errno));
}

// Makes the partition whole, at its full size, before it appears under its name: a simulator
// started beside this one on the same directory sees either no partition or a finished one.
// False when another made it first; that one is kept.
bool make_partition(const std::string& path, unsigned long long size) {
    const std::string dir = path.substr(0, path.rfind('/'));
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    std::string temp;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a name of this process's own, renamed.
        temp =
            dir + "/." + path.substr(dir.size() + 1) + ".quarnel-sim-" + std::to_string(getpid());
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) cannot_make(path);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int saved = errno;
        (void)close(fd);
        if (!temp.empty()) (void)unlink(temp.c_str());
        errno = saved;
        cannot_make(path);
    }
    int rc;
    if (temp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        rc = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            rc = link(temp.c_str(), path.c_str());
            const int saved = errno;
            (void)unlink(temp.c_str());
            errno = saved;
        }
    }
    const int saved = errno;
    (void)close(fd);
    if (rc == 0) return true;
    if (!temp.empty()) (void)unlink(temp.c_str());
    errno = saved;
    if (errno == EEXIST) return false;
    cannot_make(path);
}

}  // namespace

std::vector<Partition> prepare_partitions(unsigned long long size,
                                          const std::vector<std::string>& absent) {
    std::vector<Partition> partitions;
    const std::string dir = absent.empty() ? kByName : kPartitionStore;
    for (const std::string& name : partition_names()) {
        if (std::find(absent.begin(), absent.end(), name) != absent.end()) continue;
        const std::string path = dir + name;
        Partition p{name, 0, false};
        struct stat st;
        if (stat(path.c_str(), &st) != 0) p.created = make_partition(path, size);
        if (p.created) {
            p.size = size;
        } else if (stat(path.c_str(), &st) == 0) {
            p.size = static_cast<unsigned long long>(st.st_size);
        } else {
            throw std::runtime_error("cannot make partition " + path + ": " + std::strerror(errno));
        }
        partitions.push_back(p);
    }
    return partitions;
}

}  // namespace sim
