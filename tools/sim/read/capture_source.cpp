#include "read/capture_source.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace sim {
namespace {

// clang-format off
// What one zip may cost, whatever it holds: libzip reads it with its own checks (the records'
// bounds, each entry's checksum), these bound what a zip may ask of memory and time.
constexpr zip_uint64_t kMaxEntries    = 1u << 18;    // of a zip's central directory
constexpr std::size_t kMaxMainEntry   = 4096;        // main_entry.txt
constexpr unsigned long long kMaxRatio  = 200;       // inflated to compressed, for entries
constexpr unsigned long long kRatioFrom = 16u << 20; // past 16 MiB (text deflates to 1/10)
// clang-format on

constexpr char kZipMagic[] = "PK\x03\x04";  // a local header's signature, at a zip's start

// What libzip's error says of the zip, in the words of the rest of the reader. entry: the
// error came of opening an entry, whose local header libzip reads then.
std::string zip_problem(zip_error_t* e, bool entry = false) {
    const int code = zip_error_code_zip(e);
    if (entry && (code == ZIP_ER_NOZIP || code == ZIP_ER_INVAL || code == ZIP_ER_INCONS))
        return "a damaged zip: no local header where its directory says";
    switch (code) {
        case ZIP_ER_NOZIP: return "a damaged zip: no end of central directory";
        case ZIP_ER_CRC: return "a damaged zip: its checksum does not match";
        case ZIP_ER_INCONS:
            return "a damaged zip: its directory contradicts its records or its size";
        case ZIP_ER_MULTIDISK: return "a zip spanning several disks is not read";
        case ZIP_ER_MEMORY: return "out of memory";
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD: return "encrypted, not read";
        default: break;
    }
    if (zip_error_system_type(e) == ZIP_ET_SYS) return std::strerror(zip_error_code_system(e));
    std::string text = zip_error_strerror(e);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "a damaged zip: " + text;
}

std::string zip_problem(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_problem(&e);
    zip_error_fini(&e);
    return text;
}

struct ZipEntry {
    zip_uint64_t index = 0;
    std::string name;  // the bytes the zip holds, not recoded
    bool encrypted = false;
    unsigned method = 0;
    unsigned long long packed = 0, size = 0;
};

// The bytes an entry inflated to so far, held to the size its directory declares (libzip
// checks the checksum).
class Inflated {
  public:
    Inflated(const ZipEntry& z, const std::string& what) : z_(z), what_(what) {}

    // Throws as soon as the entry inflates past its declared size.
    void add(std::size_t size) {
        made_ += size;
        if (made_ > z_.size) {
            throw DeviceError(what_ + ": inflates past the " + std::to_string(z_.size) +
                              " bytes its directory declares: a damaged zip or a bomb, not read");
        }
    }

    // At the entry's end: all of it, the bytes it declared.
    void check() const {
        if (made_ != z_.size)
            throw DeviceError(what_ + ": a damaged zip: " + std::to_string(made_) +
                              " bytes, not the " + std::to_string(z_.size) + " declared");
    }

  private:
    const ZipEntry& z_;
    const std::string& what_;
    unsigned long long made_ = 0;
};

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
    void operator()(zip_file_t* f) const { (void)zip_fclose(f); }
};

}  // namespace

// One entry of a zip inflated as it is read, onto a socket that a LineReader reads: memory is
// a block and libzip's window, whatever the entry's size.
class ZipStream {
  public:
    ZipStream(int fd, const std::string& name) : name_(name) {
        // libzip owns the descriptor it is given and closes it.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) throw DeviceError(name + ": " + std::strerror(errno));
        struct stat st {};
        if (fstat(fd, &st) != 0) throw DeviceError(name + ": " + std::strerror(errno));
        file_size_ = static_cast<unsigned long long>(st.st_size);
        int code = 0;
        zip_.reset(zip_fdopen(own, ZIP_RDONLY, &code));
        if (!zip_) {
            (void)close(own);
            throw DeviceError(name + ": " + zip_problem(code));
        }
        const std::vector<ZipEntry> entries = directory();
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
            throw DeviceError(name + ": main_entry.txt names " + escaped(main) +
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
    // The entry read, as messages show it.
    std::string entry() const { return escaped(entry_.name); }

    // Once the reader met the end: throws what stopped the inflation, if anything did.
    void finish() {
        if (pump_.joinable()) pump_.join();
        if (!error_.empty()) throw DeviceError(error_);
    }

  private:
    // The entries of the zip's central directory, as it declares them.
    std::vector<ZipEntry> directory() const {
        const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
        if (count < 0) throw DeviceError(name_ + ": " + zip_problem(zip_get_error(zip_.get())));
        const zip_uint64_t entries = static_cast<zip_uint64_t>(count);
        if (entries > kMaxEntries) {
            throw DeviceError(name_ + ": a zip of " + std::to_string(entries) +
                              " entries, past the " + std::to_string(kMaxEntries) + " read");
        }
        std::vector<ZipEntry> out;
        out.reserve(static_cast<std::size_t>(entries));
        for (zip_uint64_t i = 0; i < entries; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                                             ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
            if (zip_stat_index(zip_.get(), i, ZIP_FL_ENC_RAW, &st) != 0 ||
                (st.valid & kNeeded) != kNeeded) {
                throw DeviceError(name_ + ": a damaged zip: entry " + std::to_string(i + 1) +
                                  " of its directory");
            }
            ZipEntry z;
            z.index = i;
            z.name = st.name;
            z.encrypted = st.encryption_method != ZIP_EM_NONE;
            z.method = st.comp_method;
            z.packed = st.comp_size;
            z.size = st.size;
            out.push_back(std::move(z));
        }
        return out;
    }

    void check(const ZipEntry& z) const {
        const std::string what = name_ + ": " + escaped(z.name);
        if (z.encrypted) throw DeviceError(what + ": encrypted, not read");
        if (z.method != ZIP_CM_STORE && z.method != ZIP_CM_DEFLATE)
            throw DeviceError(what + ": compressed with method " + std::to_string(z.method) +
                              ", not read (only stored and deflated)");
        if (z.packed > file_size_) {
            throw DeviceError(what + ": a damaged zip: its directory declares " +
                              std::to_string(z.packed) + " compressed bytes, more than the zip's " +
                              std::to_string(file_size_));
        }
        if (z.method == ZIP_CM_STORE && z.packed != z.size)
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
        const std::string what = name_ + ": " + escaped(z.name);
        std::unique_ptr<zip_file_t, ZipCloser> file(zip_fopen_index(zip_.get(), z.index, 0));
        if (!file) throw DeviceError(what + ": " + zip_problem(zip_get_error(zip_.get()), true));
        std::vector<char> block(LineReader::kBlock);
        Inflated made(z, what);
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
            if (n < 0)
                throw DeviceError(what + ": " + zip_problem(zip_file_get_error(file.get()), true));
            if (n == 0) break;
            made.add(static_cast<std::size_t>(n));
            if (!take(block.data(), static_cast<std::size_t>(n))) return;
        }
        made.check();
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

    std::string name_;
    unsigned long long file_size_ = 0;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    ZipEntry entry_;
    int read_fd_ = -1, write_fd_ = -1;
    std::thread pump_;
    std::string error_;
};

bool starts_as_zip(std::string_view head) {
    return starts_with(head, std::string_view(kZipMagic, sizeof(kZipMagic) - 1));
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
