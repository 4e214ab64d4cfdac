/*
 * Walks the library's image map for the by-name partitions its records mention, then makes sure
 * that each exists as a file. The name list is rebuilt from the map on every call, so the map
 * alone decides what is made and in which order. Files already there keep their contents and size.
 */
#include <fcntl.h>
#include <quarnel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "boot.h"

namespace sim {
namespace {

// Several records may name one partition; the linear search drops repeats while keeping first-seen
// order, which a sorted set would lose.
std::vector<std::string> partition_names() {
    const std::vector<std::string> ab = ab_partition_names();
    std::vector<std::string> names;
    auto add = [&names](const std::string& name) {
        for (const std::string& n : names) {
            if (n == name) return;
        }
        names.push_back(name);
    };
    for (const sahara_map_entry& record : sahara_map_arr) {
        for (const char* arg : record.ks_args) {
            if (arg == nullptr) break;
            const std::string_view value = arg;
            const std::size_t at = value.find(kByName);
            if (at == std::string_view::npos) continue;
            // The name runs to the end of the argument: kByName followed by "x" gives "x", or
            // "x_a" and "x_b" when ab_partitions lists "x".
            const std::string name(value.substr(at + std::strlen(kByName)));
            if (std::find(ab.begin(), ab.end(), name) != ab.end()) {
                add(name + "_a");
                add(name + "_b");
            } else {
                add(name);
            }
        }
    }
    return names;
}

}  // namespace

std::vector<std::string> ab_partition_names() {
    std::vector<std::string> names;
    for (const char* name : ab_partitions) {
        if (name == nullptr) break;
        names.emplace_back(name);
    }
    return names;
}

std::vector<Partition> prepare_partitions(unsigned long long size) {
    std::vector<Partition> partitions;
    for (const std::string& name : partition_names()) {
        const std::string path = kByName + name;
        Partition p{name, 0, false};
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            p.size = static_cast<unsigned long long>(st.st_size);
        } else {
            // O_EXCL makes this fail, not resize a file that appeared since lstat.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                // Taken before close, which may overwrite errno.
                const std::string reason = std::strerror(errno);
                if (fd >= 0) (void)close(fd);
                throw std::runtime_error("cannot make partition " + path + ": " + reason);
            }
            (void)close(fd);
            p.size = size;
            p.created = true;
        }
        partitions.push_back(p);
    }
    return partitions;
}

}  // namespace sim
