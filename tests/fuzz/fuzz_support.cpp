#include "fuzz_support.h"

#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <quarnel_host.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {

constexpr long kTmpfsMagic = 0x01021994;

}  // namespace

void require_sandbox() {
    struct statfs fs;
    const char* flag = std::getenv("QUARNEL_SANDBOX");
    if (flag == nullptr || std::strcmp(flag, "1") != 0 || statfs("/", &fs) != 0 ||
        fs.f_type != kTmpfsMagic) {
        std::fprintf(stderr, "refusing to run outside tests/sandbox/run-in-sandbox\n");
        std::abort();
    }
}

void reset_platform() {
    quarnel_property_reset();
    quarnel_log_set_echo(0);
    quarnel_log_clear();
}

bool set_property(const char* key, const std::string& value) {
    return quarnel_property_set(key, value.c_str()) == 0;
}

std::string property_value(const char* key) {
    char value[PROPERTY_VALUE_MAX] = {};
    return property_get(key, value, nullptr) > 0 ? value : "";
}

void make_dirs(const std::string& path) {
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        (void)mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

void write_file(const std::string& path, std::string_view content, unsigned mode) {
    make_dirs(path.substr(0, path.rfind('/')));
    (void)unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create", path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) fail("cannot write", path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    (void)close(fd);
}

std::string read_file(const std::string& path) {
    std::string data;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) data.append(chunk, static_cast<std::size_t>(n));
    (void)close(fd);
    return data;
}

void remove_tree(const std::string& path, bool keep_top) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                remove_tree(path + "/" + name, false);
            }
            (void)closedir(dir);
        }
        if (!keep_top) (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

std::string gzip(std::string_view data) {
    z_stream stream = {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        fail("deflateInit2");
    }
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate");
    out.resize(stream.total_out);
    (void)deflateEnd(&stream);
    return out;
}

void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz oracle failed: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace fuzz
