#include "partitions.h"

#include <fcntl.h>
#include <quarnel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "text.h"

namespace sim {
namespace {

bool is_ab(const std::string& name) {
    for (std::size_t i = 0; i < std::size(ab_partitions) && ab_partitions[i] != nullptr; ++i) {
        if (name == ab_partitions[i]) return true;
    }
    return false;
}

std::vector<std::string> partition_names() {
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
            const std::string name(value.substr(at + std::strlen(kByName)));
            if (is_ab(name)) {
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

std::vector<Partition> prepare_partitions(unsigned long long size) {
    std::vector<Partition> partitions;
    for (const std::string& name : partition_names()) {
        const std::string path = kByName + name;
        Partition p{name, 0, false};
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            p.size = static_cast<unsigned long long>(st.st_size);
        } else {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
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
