#include "read/capture_source.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace sim {
namespace {

// clang-format off
// What one zip may cost, whatever it holds.
constexpr std::size_t kMaxDirectory   = 16u << 20;   // a zip's central directory
constexpr std::size_t kMaxMainEntry   = 4096;        // main_entry.txt
constexpr unsigned long long kMaxRatio  = 200;       // inflated to compressed, for entries
constexpr unsigned long long kRatioFrom = 16u << 20; // past 16 MiB (text deflates to 1/10)
// clang-format on

std::uint32_t le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void read_at(int fd, unsigned char* data, std::size_t size, off_t at, const std::string& name) {
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DeviceError(name + ": " + std::strerror(errno));
        if (n == 0) throw DeviceError(name + ": a damaged zip: it ends inside its own records");
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
}

struct ZipEntry {
    std::string name;
    unsigned flags = 0, method = 0;
    std::uint32_t crc = 0;
    unsigned long long packed = 0, size = 0, local = 0;
};

// The entries of a zip's central directory, found from its end record.
std::vector<ZipEntry> zip_directory(int fd, unsigned long long file_size, const std::string& name,
                                    unsigned long long& directory_at) {
    const std::size_t tail =
        static_cast<std::size_t>(std::min<unsigned long long>(file_size, 22 + 65535));
    std::vector<unsigned char> end(tail);
    read_at(fd, end.data(), tail, static_cast<off_t>(file_size - tail), name);
    std::size_t at = std::string::npos;
    for (std::size_t i = tail >= 22 ? tail - 22 + 1 : 0; i-- > 0;) {
        if (le32(&end[i]) == 0x06054b50 && i + 22 + le16(&end[i + 20]) <= tail) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos)
        throw DeviceError(name + ": a damaged zip: no end of central directory");
    const unsigned char* e = &end[at];
    const unsigned entries = le16(e + 10);
    const unsigned long long size = le32(e + 12), offset = le32(e + 16);
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != entries)
        throw DeviceError(name + ": a zip spanning several disks is not read");
    if (entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF)
        throw DeviceError(name + ": a zip64 archive is not read (a bugreport zip is under 4 GiB)");
    const unsigned long long end_at = file_size - tail + at;
    if (offset + size > end_at)
        throw DeviceError(name + ": a damaged zip: its directory lies past its end");
    if (size > kMaxDirectory) {
        throw DeviceError(name + ": a zip directory of " + std::to_string(size) +
                          " bytes, past the " + human_size(kMaxDirectory) + " read");
    }
    std::vector<unsigned char> dir(static_cast<std::size_t>(size));
    read_at(fd, dir.data(), dir.size(), static_cast<off_t>(offset), name);
    directory_at = offset;
    std::vector<ZipEntry> out;
    std::size_t p = 0;
    for (unsigned i = 0; i < entries; ++i) {
        if (p + 46 > dir.size() || le32(&dir[p]) != 0x02014b50)
            throw DeviceError(name + ": a damaged zip: entry " + std::to_string(i + 1) +
                              " of its directory");
        const unsigned char* h = &dir[p];
        const std::size_t name_size = le16(h + 28), extra = le16(h + 30), comment = le16(h + 32);
        if (p + 46 + name_size + extra + comment > dir.size())
            throw DeviceError(name + ": a damaged zip: entry " + std::to_string(i + 1) +
                              " of its directory");
        ZipEntry z;
        z.flags = le16(h + 8);
        z.method = le16(h + 10);
        z.crc = le32(h + 16);
        z.packed = le32(h + 20);
        z.size = le32(h + 24);
        z.local = le32(h + 42);
        z.name.assign(reinterpret_cast<const char*>(h + 46), name_size);
        out.push_back(std::move(z));
        p += 46 + name_size + extra + comment;
    }
    return out;
}

// The bytes an entry inflated to so far, held to the size and checksum its directory declares.
class Inflated {
  public:
    Inflated(const ZipEntry& z, const std::string& what) : z_(z), what_(what) {}

    // Throws as soon as the entry inflates past its declared size.
    void add(const unsigned char* data, std::size_t size) {
        made_ += size;
        if (made_ > z_.size) {
            throw DeviceError(what_ + ": inflates past the " + std::to_string(z_.size) +
                              " bytes its directory declares: a damaged zip or a bomb, not read");
        }
        crc_ = crc32(crc_, data, static_cast<uInt>(size));
    }

    // At the entry's end: all of it, and the bytes it declared.
    void check() const {
        if (made_ != z_.size)
            throw DeviceError(what_ + ": a damaged zip: " + std::to_string(made_) +
                              " bytes, not the " + std::to_string(z_.size) + " declared");
        if (crc_ != z_.crc)
            throw DeviceError(what_ + ": a damaged zip: its checksum does not match");
    }

  private:
    const ZipEntry& z_;
    const std::string& what_;
    unsigned long long made_ = 0;
    uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

// One entry of a zip inflated as it is read, onto a socket that a LineReader reads: memory is
// two blocks, whatever the entry's size.
class ZipStream {
  public:
    ZipStream(int fd, const std::string& name) : fd_(fd), name_(name) {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw DeviceError(name + ": " + std::strerror(errno));
        const unsigned long long file_size = static_cast<unsigned long long>(st.st_size);
        std::vector<ZipEntry> entries = zip_directory(fd, file_size, name, directory_at_);
        // adb bugreport's zip names its report in main_entry.txt.
        std::string main;
        for (const ZipEntry& z : entries) {
            if (z.name != "main_entry.txt") continue;
            if (z.size > kMaxMainEntry)
                throw DeviceError(name + ": main_entry.txt: past " + human_size(kMaxMainEntry));
            check(z);
            std::string text;
            inflate_entry(z, [&](const char* data, std::size_t size) {
                text.append(data, size);
                return true;
            });
            main = trim(text.substr(0, text.find('\n')));
        }
        const ZipEntry* chosen = nullptr;
        std::vector<const ZipEntry*> reports;
        for (const ZipEntry& z : entries) {
            if (!main.empty() && z.name == main) chosen = &z;
            if (starts_with(z.name, "bugreport") && ends_with(z.name, ".txt") &&
                z.name.find('/') == std::string::npos) {
                reports.push_back(&z);
            }
        }
        if (!main.empty() && chosen == nullptr)
            throw DeviceError(name + ": main_entry.txt names " + main +
                              ", which the zip does not hold");
        if (chosen == nullptr && reports.size() == 1) chosen = reports[0];
        if (chosen == nullptr) {
            throw DeviceError(name + ": a zip without main_entry.txt and with " +
                              std::to_string(reports.size()) +
                              " entries named bugreport*.txt: not a bugreport of adb bugreport");
        }
        entry_ = *chosen;
        check(entry_);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw DeviceError(name + ": " + std::strerror(errno));
        read_fd_ = pair[0];
        write_fd_ = pair[1];
        pump_ = std::thread([this] { pump(); });
    }
    ~ZipStream() {
        if (read_fd_ >= 0) (void)shutdown(read_fd_, SHUT_RDWR);
        if (pump_.joinable()) pump_.join();
        if (read_fd_ >= 0) (void)close(read_fd_);
    }
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    int fd() const { return read_fd_; }
    const std::string& entry() const { return entry_.name; }

    // Once the reader met the end: throws what stopped the inflation, if anything did.
    void finish() {
        if (pump_.joinable()) pump_.join();
        if (!error_.empty()) throw DeviceError(error_);
    }

  private:
    void check(const ZipEntry& z) const {
        const std::string what = name_ + ": " + z.name;
        if (z.flags & 1) throw DeviceError(what + ": encrypted, not read");
        if (z.method != 0 && z.method != 8)
            throw DeviceError(what + ": compressed with method " + std::to_string(z.method) +
                              ", not read (only stored and deflated)");
        if (z.method == 0 && z.packed != z.size)
            throw DeviceError(what + ": a damaged zip: stored sizes differ");
        if (z.size > kRatioFrom && z.size > z.packed * kMaxRatio) {
            throw DeviceError(what + ": would inflate " + std::to_string(z.packed) + " bytes to " +
                              std::to_string(z.size) + " (" +
                              std::to_string(z.size / std::max(1ULL, z.packed)) + ":1), past the " +
                              std::to_string(kMaxRatio) + ":1 of any text: a zip bomb, not read");
        }
    }

    // Calls take(data, size) with the entry's bytes; stops when it returns false.
    template <typename Take>
    void inflate_entry(const ZipEntry& z, Take take) const {
        const std::string what = name_ + ": " + z.name;
        const unsigned long long data_at = data_of(z, what);
        z_stream s{};
        if (z.method == 8 && inflateInit2(&s, -MAX_WBITS) != Z_OK)
            throw DeviceError(what + ": zlib: out of memory");
        struct End {
            z_stream* s;
            bool on;
            ~End() {
                if (on) (void)inflateEnd(s);
            }
        } end{&s, z.method == 8};
        std::vector<unsigned char> in(LineReader::kBlock), out(LineReader::kBlock);
        unsigned long long read = 0;
        Inflated made(z, what);
        auto give = [&](const unsigned char* data, std::size_t size) {
            made.add(data, size);
            return size == 0 || take(reinterpret_cast<const char*>(data), size);
        };
        for (;;) {
            if ((z.method == 0 || s.avail_in == 0) && read < z.packed) {
                const std::size_t want = static_cast<std::size_t>(
                    std::min<unsigned long long>(in.size(), z.packed - read));
                read_at(fd_, in.data(), want, static_cast<off_t>(data_at + read), name_);
                read += want;
                s.next_in = in.data();
                s.avail_in = static_cast<uInt>(want);
            }
            if (z.method == 0) {
                if (s.avail_in == 0) break;
                if (!give(in.data(), s.avail_in)) return;
                s.avail_in = 0;
                continue;
            }
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                throw DeviceError(what + ": a damaged zip: " +
                                  (s.msg != nullptr ? s.msg : "its data does not inflate"));
            }
            if (!give(out.data(), out.size() - s.avail_out)) return;
            if (rc == Z_STREAM_END) break;
            if (rc == Z_BUF_ERROR && s.avail_in == 0 && read == z.packed)
                throw DeviceError(what + ": a damaged zip: the entry ends before its data does");
        }
        made.check();
    }

    // Where z's data begins, after its local header, which must be there, and before the
    // directory. what: the entry as messages name it.
    unsigned long long data_of(const ZipEntry& z, const std::string& what) const {
        unsigned char local[30];
        read_at(fd_, local, sizeof(local), static_cast<off_t>(z.local), name_);
        if (le32(local) != 0x04034b50) throw DeviceError(what + ": a damaged zip: no local header");
        const unsigned long long data_at = z.local + 30 + le16(local + 26) + le16(local + 28);
        if (data_at + z.packed > directory_at_)
            throw DeviceError(what + ": a damaged zip: the entry runs into the directory");
        return data_at;
    }

    void pump() {
        try {
            inflate_entry(entry_, [this](const char* data, std::size_t size) {
                while (size > 0) {
                    const ssize_t n = send(write_fd_, data, size, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return false;  // the reader stopped
                    data += n;
                    size -= static_cast<std::size_t>(n);
                }
                return true;
            });
        } catch (const std::exception& e) {
            error_ = e.what();
        }
        (void)close(write_fd_);
    }

    int fd_;
    std::string name_;
    unsigned long long directory_at_ = 0;
    ZipEntry entry_;
    int read_fd_ = -1, write_fd_ = -1;
    std::thread pump_;
    std::string error_;
};

bool starts_as_zip(std::string_view head) {
    return head.size() >= 4 &&
           le32(reinterpret_cast<const unsigned char*>(head.data())) == 0x04034b50;
}

CaptureSource::CaptureSource(const std::string& capture, const std::string& name) {
    if (capture == "-") {
        fd_ = STDIN_FILENO;
    } else {
        fd_ = open(capture.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw DeviceError(name + ": " + std::strerror(errno));
        owned_ = true;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) fail(name + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) fail(name + ": a directory, not a capture");
    char magic[4] = {};
    if (S_ISREG(st.st_mode) && st.st_size >= 4 && pread(fd_, magic, 4, 0) == 4 &&
        starts_as_zip(std::string_view(magic, sizeof(magic)))) {
        try {
            zip_ = std::make_unique<ZipStream>(fd_, name);
        } catch (...) {
            if (owned_) (void)close(fd_);
            throw;
        }
        reader_ = std::make_unique<LineReader>(zip_->fd(), name + ": " + zip_->entry());
    } else {
        reader_ = std::make_unique<LineReader>(fd_, name);
    }
}

CaptureSource::~CaptureSource() {
    reader_.reset();
    zip_.reset();
    if (owned_) (void)close(fd_);
}

std::string CaptureSource::entry() const {
    return zip_ ? zip_->entry() : "";
}

void CaptureSource::finish() {
    if (zip_) zip_->finish();
}

void CaptureSource::fail(const std::string& message) {
    if (owned_) (void)close(fd_);
    throw DeviceError(message);
}

}  // namespace sim
