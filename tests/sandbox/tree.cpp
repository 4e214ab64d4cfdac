/*
 * Builds and clears the files a case works on, through plain system calls and zlib. write_file
 * makes the parent directories and replaces what stood at the path; reset_tree empties the fixed
 * places with remove_tree and deletes the tool's two files in /tmp. The tool script and the tests
 * talk only through those two files: the control file says how to end, the argument file says what
 * was passed.
 */
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace tree {

// In a raw string \0 stays two characters, which the shell's printf turns into a NUL. printf
// repeats its format for each argument, so each one ends in its own NUL.
const char kToolScript[] = R"(#!/bin/sh
# Stand-in transfer tool: records its arguments, then ends as the test asked.
printf '%s\0' "$@" > /tmp/ks.argv
how=exit
value=0
if [ -f /tmp/ks.control ]; then read -r how value < /tmp/ks.control; fi
if [ "$how" = signal ]; then kill -s "$value" $$; fi
exit "$value"
)";

void make_dirs(const std::string& path) {
    // Makes each level in turn: /vendor/bin gives /vendor, then, when find returns npos, the whole
    // path. Errors are ignored, since a level that exists already is the usual case.
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        (void)mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

bool write_file(const std::string& path, std::string_view content, mode_t mode,
                std::string* error) {
    // The old entry is unlinked before the open, so a symbolic link at path is replaced rather
    // than written through.
    make_dirs(path.substr(0, path.rfind('/')));
    (void)unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        // A short write goes on from done; a result of 0 counts as failure, which keeps the loop
        // from spinning.
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && fchmod(fd, mode) == 0;  // exactly mode, whatever the umask
    // Read before close, which may change errno.
    if (!ok && error != nullptr) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) (void)close(fd);
    return ok;
}

std::string read_file(const std::string& path) {
    std::string data;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        data.append(chunk, static_cast<std::size_t>(n));
    (void)close(fd);
    return data;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link exists too.
    return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path, bool keep_top) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    // Because of lstat above, a symbolic link to a directory is unlinked as a link and its target
    // is left alone. keep_top spares only a directory, and only the outermost one.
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

void reset_tree() {
    remove_tree("/vendor", true);
    remove_tree("/firmware", true);
    remove_tree("/dev/block/bootdevice/by-name", true);
    if (DIR* dir = opendir("/dev")) {
        while (dirent* entry = readdir(dir)) {
            // The other nodes of /dev stay, so /dev itself cannot go through remove_tree.
            if (std::strncmp(entry->d_name, "mhi", 3) == 0) {
                remove_tree(std::string("/dev/") + entry->d_name, false);
            }
        }
        (void)closedir(dir);
    }
    (void)unlink(kToolArgs);
    (void)unlink(kToolControl);
}

std::string gzip(std::string_view data) {
    z_stream stream = {};
    // 15 is the largest window; adding 16 asks zlib for a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return "";
    }
    // deflateBound gives room for the whole result, so a single deflate call with Z_FINISH can
    // complete it.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    // Anything but a finished stream gives an empty string, never a partial archive.
    out.resize(rc == Z_STREAM_END ? stream.total_out : 0);
    (void)deflateEnd(&stream);
    return out;
}

}  // namespace tree
