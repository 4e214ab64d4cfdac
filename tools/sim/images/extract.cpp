#include "images/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "images/backing.h"
#include "images/disk.h"
#include "images/erofs.h"
#include "images/ext4.h"
#include "images/fat.h"
#include "images/tree.h"

namespace sim::image {
namespace {

// clang-format off
constexpr int         kMaxDepth   = 128;     // directories below an extracted root entry
constexpr int         kMaxHops    = 40;      // symbolic links followed for one name, as Linux
constexpr std::size_t kMaxEntries = 100000;  // files and directories one image may put down
constexpr char        kScratch[]  = ".quarnel-sim-extracting";
constexpr std::uint64_t kReadFactor = 8;     // bytes read, zeros too, against bytes written
constexpr rlim_t      kCpuSeconds = 300;     // a reader that spins is stopped (SIGXCPU)
constexpr unsigned    kHoleThreads = 4;      // threads that make files at their size alone
constexpr std::size_t kHoleBatches = 64;     // directories' batches queued for them at most
// clang-format on

// A name as a message shows it: bytes that are not printable ASCII as \xNN.
std::string shown(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so an escape in a message cannot be confused with the
        // same characters in a name: a\b is shown as a\x5cb, and a newline as \x0a.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", u);
            out += hex;
        }
    }
    return out;
}

// Folds ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 sequences as they
// are.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Names that pass go straight to mkdirat() and openat(). A slash or .. would lead out of the
// directory being filled, and a NUL would cut the name short in c_str().
bool one_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

const char* type_text(Type t) {
    switch (t) {
        case Type::kCharDevice: return "a character device";
        case Type::kBlockDevice: return "a block device";
        case Type::kFifo: return "a FIFO";
        case Type::kSocket: return "a socket";
        default: return "an entry of an unknown type";
    }
}

// Owns one descriptor and closes it when the scope ends, also when an exception passes through.
// Copying is deleted because two owners would close the same number twice; -1 means nothing to
// close.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) (void)close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads errno, so call it directly after the system call that failed, before anything else can
// change the value.
[[noreturn]] void sys_fail(const std::string& what) {
    throw DeviceError(what + ": " + std::strerror(errno));
}

// Files made at their size alone, a hole each, by a few threads: creating a file in a memory
// file system is nearly the whole cost of a firmware tree of tens of thousands, and it runs in
// parallel across directories. Each batch is one directory's, with a descriptor of its own.
class Holes {
  public:
    struct Hole {
        std::string name;
        std::uint64_t size;
    };

    Holes() {
        const unsigned n =
            std::max(1u, std::min(kHoleThreads, std::thread::hardware_concurrency()));
        try {
            for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had (the user's process limit): those started serve, or add()
            // makes each batch itself.
        }
    }
    ~Holes() { stop(); }
    Holes(const Holes&) = delete;
    Holes& operator=(const Holes&) = delete;

    // Takes dir (closed once its batch is made); waits while too many batches are queued.
    void add(int dir, std::string path, std::vector<Hole> files) {
        if (threads_.empty()) {
            make({dir, std::move(path), std::move(files)});
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kHoleBatches; });
        queue_.push_back({dir, std::move(path), std::move(files)});
        ready_.notify_one();
    }

    // Waits for every batch; throws the first failure.
    void finish() {
        stop();
        if (!error_.empty()) throw DeviceError(error_);
    }

  private:
    struct Batch {
        int dir = -1;
        std::string path;  // the directory's, shown, ending in '/'
        std::vector<Hole> files;
    };

    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (const Batch& b : queue_) (void)close(b.dir);
        queue_.clear();
    }

    void work() {
        for (;;) {
            Batch b;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            make(std::move(b));
        }
    }

    void make(Batch b) {
        const Fd dir(b.dir);
        for (const Hole& h : b.files) {
            const int fd = openat(dir.get(), h.name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            const bool made =
                fd >= 0 && (h.size == 0 || ftruncate(fd, static_cast<off_t>(h.size)) == 0);
            const int error = errno;
            if (fd >= 0) (void)close(fd);
            if (!made) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (error_.empty()) error_ = b.path + shown(h.name) + ": " + std::strerror(error);
                return;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Batch> queue_;
    std::vector<std::thread> threads_;
    bool done_ = false;
    std::string error_;  // the first failure
};

// The child's walk of the image: what the boot needs, checked entry by entry.
class Walk {
  public:
    Walk(Tree& tree, std::uint64_t held, int scratch, const Job& job)
        : tree_(tree), held_(held), scratch_(scratch), job_(job) {}

    void run() {
        walk();
        holes_.finish();
    }

  private:
    void walk() {
        const std::vector<Entry>& root = listing(tree_.root()).entries;
        const std::vector<std::uint64_t> top = {tree_.root()};
        std::set<std::string> seen;
        bool required_found = job_.required.empty();
        for (const Entry& e : root) {
            const bool all = job_.wanted.empty();
            bool wanted = all;
            for (const std::string& w : job_.wanted) wanted = wanted || same(e.name, w);
            if (!wanted) continue;
            check_name(e.name, "", seen);
            if (!job_.required.empty() && same(e.name, job_.required)) {
                required_found = true;
                require_directory(e, top);
            }
            bool data = false;
            for (const std::string& d : job_.data) data = data || same(e.name, d);
            data_ = data;
            entry(scratch_, "", e.name, e.node, top, 0);
        }
        if (!required_found) throw DeviceError(job_.missing);
    }

    // The trail of directories is kept with the node because .. in a link is resolved by stepping
    // back along it; the Tree is not asked for a parent.
    struct Resolved {
        bool found = false;
        std::uint64_t node = 0;
        std::vector<std::uint64_t> dirs;  // the directories from the root to it (to it too)
    };

    bool same(const std::string& a, const std::string& b) const {
        return tree_.folds_case() ? lower(a) == lower(b) : a == b;
    }

    // A directory's entries, listed once: a link's every hop looks its name up in the index of
    // what was read instead of listing the directory again.
    struct Listing {
        std::vector<Entry> entries;
        std::unordered_map<std::string, std::uint64_t> by_name;  // the first entry of a name
        bool indexed = false;
    };

    Listing& listing(std::uint64_t dir) {
        const auto it = listings_.find(dir);
        if (it != listings_.end()) return it->second;
        Listing& l = listings_[dir];
        l.entries = tree_.list(dir);
        return l;
    }

    bool lookup(std::uint64_t dir, const std::string& name, std::uint64_t& node) {
        Listing& l = listing(dir);
        if (!l.indexed) {
            for (const Entry& e : l.entries) {
                (void)l.by_name.emplace(tree_.folds_case() ? lower(e.name) : e.name, e.node);
            }
            l.indexed = true;
        }
        const auto it = l.by_name.find(tree_.folds_case() ? lower(name) : name);
        if (it == l.by_name.end()) return false;
        node = it->second;
        return true;
    }

    void check_name(const std::string& name, const std::string& parent,
                    std::set<std::string>& seen) {
        if (!one_component(name)) {
            throw DeviceError(parent + shown(name) +
                              ": a name that is not one path component (it holds a slash or "
                              "is . or ..): refused");
        }
        // The set holds folded names where the file system folds case, so Lib and lib clash on FAT
        // but are two entries on a file system that does not fold. The caller passes one set per
        // directory.
        if (!seen.insert(tree_.folds_case() ? lower(name) : name).second) {
            throw DeviceError(parent + shown(name) +
                              ": two entries of this name in one "
                              "directory: refused");
        }
    }

    void require_directory(const Entry& e, const std::vector<std::uint64_t>& top) {
        Type t = tree_.type(e.node);
        if (t == Type::kSymlink) {
            // A link to a directory satisfies the requirement too. One that leads nowhere is
            // reported with the same message as an entry that is absent.
            const Resolved r = follow(e.name, e.node, top, 0);
            if (!r.found) throw DeviceError(job_.missing);
            t = tree_.type(r.node);
        }
        if (t != Type::kDirectory) {
            throw DeviceError(shown(e.name) +
                              ": not a directory in the image, where the boot needs one");
        }
    }

    std::string outside(const std::string& path, const std::string& target) const {
        return path + ": a symbolic link to " + shown(target) + ", outside the phone's " +
               job_.phone_root;
    }

    // The link at path (in the directories dirs) followed inside the image, as the phone
    // would follow it inside its own tree: never up past the image's root, never elsewhere.
    Resolved follow(const std::string& path, std::uint64_t link, std::vector<std::uint64_t> dirs,
                    int hops) {
        if (++hops > kMaxHops) {
            throw DeviceError(path + ": more than " + std::to_string(kMaxHops) +
                              " symbolic links to follow: refused");
        }
        const std::string target = tree_.link_target(link);
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= target.size();) {
            std::size_t slash = target.find('/', start);
            if (slash == std::string::npos) slash = target.size();
            const std::string part = target.substr(start, slash - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = slash + 1;
        }
        std::size_t i = 0;
        if (!target.empty() && target[0] == '/') {
            std::vector<std::string> root;
            for (std::size_t start = 1; start < job_.phone_root.size();) {
                std::size_t slash = job_.phone_root.find('/', start);
                if (slash == std::string::npos) slash = job_.phone_root.size();
                root.push_back(job_.phone_root.substr(start, slash - start));
                start = slash + 1;
            }
            for (const std::string& r : root) {
                if (i >= parts.size() || parts[i] != r) throw DeviceError(outside(path, target));
                ++i;
            }
            dirs.resize(1);
        }
        Resolved r;
        for (; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            if (part == "..") {
                if (dirs.size() <= 1) throw DeviceError(outside(path, target));
                dirs.pop_back();
                continue;
            }
            std::uint64_t node = 0;
            if (!lookup(dirs.back(), part, node)) return r;
            Type t = tree_.type(node);
            if (t == Type::kSymlink) {
                const Resolved next = follow(path, node, dirs, hops);
                if (!next.found) return r;
                node = next.node;
                t = tree_.type(node);
                if (t == Type::kDirectory) dirs = next.dirs;
            } else if (t == Type::kDirectory) {
                dirs.push_back(node);
            }
            if (t != Type::kDirectory) {
                if (i + 1 != parts.size()) return r;
                r.found = true;
                r.node = node;
                r.dirs = dirs;
                return r;
            }
        }
        r.found = true;
        r.node = dirs.back();
        r.dirs = dirs;
        return r;
    }

    void entry(int parent_fd, const std::string& parent, const std::string& name,
               std::uint64_t node, const std::vector<std::uint64_t>& dirs, int depth) {
        const std::string path = parent + shown(name);
        // Counted before the type is looked at, so links that turn out to dangle use up the
        // allowance as well. Entry 100000 passes and entry 100001 throws.
        if (++entries_ > kMaxEntries) {
            throw DeviceError(path + ": more than " + std::to_string(kMaxEntries) +
                              " files and directories to extract: refused");
        }
        Type t = tree_.type(node);
        std::vector<std::uint64_t> inside = dirs;
        if (t == Type::kSymlink) {
            const Resolved r = follow(path, node, dirs, 0);
            if (!r.found) return;  // dangling on the phone too: the lookup finds nothing
            node = r.node;
            t = tree_.type(node);
            inside = r.dirs;
            // The trail of a resolved directory already ends with that directory, and directory()
            // appends the node itself. Without this step it would be there twice, and a .. inside
            // it would stay in place.
            if (t == Type::kDirectory) inside.pop_back();
        }
        if (t == Type::kFile) {
            file(parent_fd, parent, name, node);
        } else if (t == Type::kDirectory) {
            directory(parent_fd, parent, name, node, inside, depth);
        } else {
            throw DeviceError(path + ": " + type_text(t) +
                              " in the image: only files, directories and symbolic links are "
                              "extracted: refused");
        }
    }

    void directory(int parent_fd, const std::string& parent, const std::string& name,
                   std::uint64_t node, std::vector<std::uint64_t> dirs, int depth) {
        const std::string path = parent + shown(name);
        if (std::find(walking_.begin(), walking_.end(), node) != walking_.end()) {
            throw DeviceError(path +
                              ": a directory loop (it holds a directory above it): "
                              "refused");
        }
        if (depth >= kMaxDepth) {
            throw DeviceError(path + ": directories nested deeper than " +
                              std::to_string(kMaxDepth) + ": refused");
        }
        if (mkdirat(parent_fd, name.c_str(), 0755) != 0) sys_fail(path);
        const Fd fd(
            openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) sys_fail(path);
        walking_.push_back(node);
        real_.push_back(name);
        dirs.push_back(node);
        batches_.emplace_back();
        std::set<std::string> seen;
        for (const Entry& e : listing(node).entries) {
            check_name(e.name, path + "/", seen);
            entry(fd.get(), path + "/", e.name, e.node, dirs, depth + 1);
        }
        std::vector<Holes::Hole> batch = std::move(batches_.back());
        batches_.pop_back();
        if (!batch.empty()) {
            const int dir = dup(fd.get());
            if (dir < 0) sys_fail(path);
            holes_.add(dir, path + "/", std::move(batch));
        }
        walking_.pop_back();
        real_.pop_back();
    }

    void file(int parent_fd, const std::string& parent, const std::string& name,
              std::uint64_t node) {
        const std::string path = parent + shown(name);
        // A file met again (a hard link, or a link to it) is linked, not written twice.
        const auto done = files_.find(node);
        if (data_ && done != files_.end()) {
            if (linkat(scratch_, done->second.c_str(), parent_fd, name.c_str(), 0) != 0) {
                sys_fail(path);
            }
            return;
        }
        // Only its size is wanted: a hole made apart (while the walk goes on), counted once.
        const auto sized = sized_.find(node);
        if (!data_ && sized != sized_.end()) {
            hole(parent_fd, path, name, sized->second);
            return;
        }
        // A file counts by the size it declares, holes too: the library reads an archive to
        // its end, so a small image that claims a terabyte must not get that far. What the
        // image can hold is its file system's extent, or the limit on what it writes.
        const std::uint64_t size = tree_.size(node);
        const std::uint64_t holds = std::max(job_.limit, held_);
        if (size > holds - declared_) {
            throw DeviceError(path + ": a file of " + std::to_string(size) +
                              " bytes, more than the image can hold (" + std::to_string(holds) +
                              " bytes, with the files before it): refused");
        }
        declared_ += size;
        if (!data_) {
            sized_[node] = size;
            hole(parent_fd, path, name, size);
            return;
        }
        const Fd fd(openat(parent_fd, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) sys_fail(path);
        tree_.read(node, [&](std::uint64_t at, const char* data, std::size_t n) {
            put(fd.get(), path, at, data, n);
        });
        if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) sys_fail(path);
        std::string real;
        for (const std::string& d : real_) real += d + "/";
        files_[node] = real + name;
    }

    void hole(int parent_fd, const std::string& path, const std::string& name, std::uint64_t size) {
        if (!batches_.empty()) {
            batches_.back().push_back({name, size});
            return;
        }
        const Fd fd(openat(parent_fd, name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) sys_fail(path);
    }

    // One stretch of a file's data into its copy: runs of nonzero 4 KiB pieces in one write
    // each, pieces of zeros left a hole (a sparse file costs the memory file system nothing).
    void put(int fd, const std::string& path, std::uint64_t at, const char* data, std::size_t n) {
        // Zeros cost reading too: what a damaged image can make the reader go through is
        // bounded as well as what it writes.
        read_ += n;
        if (read_ > kReadFactor * job_.limit) {
            throw DeviceError(path + ": the files to extract read more than " +
                              std::to_string(kReadFactor * job_.limit) +
                              " bytes (eight times the limit for this image): refused");
        }
        constexpr std::size_t kPiece = 4096;
        auto zeros = [&](std::size_t k) {
            const std::size_t m = std::min(kPiece, n - k);
            return data[k] == 0 && std::memcmp(data + k, data + k + 1, m - 1) == 0;
        };
        for (std::size_t k = 0; k < n;) {
            if (zeros(k)) {
                k += kPiece;
                continue;
            }
            std::size_t end = k + kPiece;
            while (end < n && !zeros(end)) end += kPiece;
            end = std::min(end, n);
            written_ += end - k;
            if (written_ > job_.limit) {
                throw DeviceError(path + ": the files to extract hold more than " +
                                  std::to_string(job_.limit) +
                                  " bytes, the limit for this image (its own size and 64 "
                                  "MiB more): refused");
            }
            for (std::size_t w = k; w < end;) {
                const ssize_t r = pwrite(fd, data + w, end - w, static_cast<off_t>(at + w));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) sys_fail(path);
                w += static_cast<std::size_t>(r);
            }
            k = end;
        }
    }

    Tree& tree_;
    std::uint64_t held_;  // the bytes of the file system, a sparse image's expanded
    int scratch_;
    const Job& job_;
    std::vector<std::uint64_t> walking_;
    std::vector<std::string> real_;  // the names of the directories being walked, as written
    std::map<std::uint64_t, std::string> files_;  // node: its path below the scratch directory
    std::unordered_map<std::uint64_t, std::uint64_t> sized_;  // node: size, of files made holes
    std::vector<std::vector<Holes::Hole>> batches_;  // the directories being walked: their holes
    Holes holes_;
    std::unordered_map<std::uint64_t, Listing> listings_;
    bool data_ = true;  // whether the root entry being walked is one whose bytes are read
    std::size_t entries_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t declared_ = 0;  // the sizes of the files written, holes included
    std::uint64_t read_ = 0;
};

// No capabilities, no way to gain one, and, when the simulator runs as root, the unprivileged
// user: what a hostile image can make its parser do stays within the scratch directory.
void drop_privileges() {
    if (geteuid() == 0) {
        // The bounding set must be emptied while still root, as dropping from it needs a
        // capability. Numbers the kernel does not know just fail, which is why the results are
        // ignored.
        for (int cap = 0; cap <= 63; ++cap) (void)prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        // The order matters: groups first, then the group ID, then the user ID, since after the
        // last step the process may no longer change the others. Setting real, effective and saved
        // IDs together leaves no saved root to return to.
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            sys_fail("cannot become the unprivileged user " + std::to_string(kNobody) +
                     " to read it");
        }
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads its 64 capability bits over two structures. Left zero,
    // they clear the effective, permitted and inheritable sets.
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0) sys_fail("capset");
    // From here on, execve() cannot raise privileges through set-user-ID programs or file
    // capabilities.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) sys_fail("PR_SET_NO_NEW_PRIVS");
}

std::unique_ptr<Tree> open_tree(const Job& job, std::unique_ptr<Backing>& backing) {
    backing = job.kind == ImageKind::kSparse ? sparse_backing(job.image) : plain_backing(job.image);
    if (job.kind == ImageKind::kFat) return fat_tree(*backing);
    if (job.kind == ImageKind::kExt4) return ext4_tree(*backing);
    if (job.kind == ImageKind::kErofs) return erofs_tree(*backing);
    // A sparse image says nothing of the file system it holds: its superblock does.
    if (backing->size() >= kExt4Super + sizeof(Ext4SuperHead) &&
        backing->read<Ext4SuperHead>(kExt4Super).s_magic == kExt4Magic) {
        return ext4_tree(*backing);
    }
    if (backing->size() >= kErofsSuper + sizeof(ErofsSuper) &&
        backing->read<ErofsSuper>(kErofsSuper).magic == kErofsMagic) {
        return erofs_tree(*backing);
    }
    throw DeviceError("the sparse image holds neither an ext4 nor an EROFS file system");
}

// In the child: all but the descriptors it works with closed, standard ones on /dev/null.
void child(const Job& job, int scratch, int message) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd) (void)dup2(null, fd);
    std::vector<int> keep = {job.image, scratch, message};
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int k : keep) {
        if (static_cast<unsigned>(k) > from) (void)syscall(SYS_close_range, from, k - 1, 0);
        from = static_cast<unsigned>(k) + 1;
    }
    (void)syscall(SYS_close_range, from, ~0u, 0);
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    const struct rlimit cpu = {kCpuSeconds, kCpuSeconds + 1};
    (void)setrlimit(RLIMIT_CPU, &cpu);
    std::string error;
    try {
        drop_privileges();
        umask(022);
        std::unique_ptr<Backing> backing;
        const std::unique_ptr<Tree> tree = open_tree(job, backing);
        Walk(*tree, backing->size(), scratch, job).run();
        _exit(0);
    } catch (const DeviceError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = std::string("reading it failed: ") + e.what();
    }
    (void)!write(message, error.data(), error.size());
    _exit(65);
}

// The child wrote through the same open file, so the shared offset stands after its text and must
// go back to the start before reading.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    (void)lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Removes what it can and reports nothing. A name that does not exist is no error, so it also
// serves to clear the way before a first extraction. Symbolic links are removed and not entered.
void remove_tree(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = fdopendir(fd);
        if (dir != nullptr) {
            // Names are gathered before anything is removed, because changing a directory while
            // reading it can make readdir() miss entries.
            std::vector<std::string> names;
            while (const struct dirent* d = readdir(dir)) {
                const std::string n = d->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            for (const std::string& n : names) {
                // Plain unlinking fails on a directory, and that failure is what leads into it.
                // The descriptor stays valid during this loop, as closedir() closes it only
                // afterwards.
                if (unlinkat(fd, n.c_str(), 0) != 0) remove_tree(fd, n.c_str());
            }
            (void)closedir(dir);
        } else {
            (void)close(fd);
        }
    }
    (void)unlinkat(parent, name, AT_REMOVEDIR);
}

// On a file system that folds case, each name the library looks up that is there in another
// case is made to resolve as it is written: a file by a hard link, a directory by a link to its
// sibling.
void add_lookups(int dest, const std::vector<std::string>& lookups) {
    for (const std::string& path : lookups) {
        // A duplicate, so each directory can be closed on the way down while the caller's
        // descriptor stays open.
        int dir = dup(dest);
        for (std::size_t start = 0; start < path.size() && dir >= 0;) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            const std::string part = path.substr(start, slash - start);
            const bool last = slash == path.size();
            start = slash + 1;
            if (part.empty()) continue;
            struct stat st;
            std::string found = part;
            if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                found.clear();
                const int list = dup(dir);
                DIR* d = list >= 0 ? fdopendir(list) : nullptr;
                while (d != nullptr) {
                    const struct dirent* e = readdir(d);
                    if (e == nullptr) break;
                    if (lower(e->d_name) == lower(part)) found = e->d_name;
                }
                if (d != nullptr) (void)closedir(d);
                if (found.empty() || fstatat(dir, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    break;
                }
                if (S_ISDIR(st.st_mode)) {
                    (void)symlinkat(found.c_str(), dir, part.c_str());
                } else if (S_ISREG(st.st_mode)) {
                    (void)linkat(dir, found.c_str(), dir, part.c_str(), 0);
                }
            }
            if (last || !S_ISDIR(st.st_mode)) break;
            const int next =
                openat(dir, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            (void)close(dir);
            dir = next;
        }
        if (dir >= 0) (void)close(dir);
    }
}

}  // namespace

void extract(const Job& job) {
    const Fd dest(open(job.dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dest.get() < 0) sys_fail(job.dest);
    // Clears what an extraction that did not finish may have left; otherwise mkdirat() would fail
    // on the existing name.
    remove_tree(dest.get(), kScratch);
    if (mkdirat(dest.get(), kScratch, 0700) != 0) sys_fail(job.dest + "/" + kScratch);
    const Fd scratch(openat(dest.get(), kScratch, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (scratch.get() < 0) sys_fail(job.dest + "/" + kScratch);
    // The directory has mode 0700 and belongs to root at this point, so the child could not write
    // to it after changing user.
    if (geteuid() == 0 && fchown(scratch.get(), kNobody, kNobody) != 0) {
        sys_fail(job.dest + "/" + kScratch);
    }
    // A memory file and not a pipe: the parent reads only after the child has ended, and a long
    // message cannot block the child on a full pipe.
    const Fd message(memfd_create("quarnel-sim-image-reader", MFD_CLOEXEC));
    if (message.get() < 0) sys_fail("memfd_create");
    // Output still buffered would be copied into the child along with the rest of memory, so it is
    // written out before the fork.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) sys_fail("fork");
    if (pid == 0) child(job, scratch.get(), message.get());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) sys_fail("waitpid");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        remove_tree(dest.get(), kScratch);
        if (WIFSIGNALED(status)) {
            throw DeviceError(job.name + ": its reader was killed by " +
                              signal_name(WTERMSIG(status)));
        }
        const std::string why = drain(message.get());
        throw DeviceError(job.name + ": " +
                          (why.empty() ? "its reader failed with exit status " +
                                             std::to_string(WEXITSTATUS(status))
                                       : why));
    }
    // Into place: the scratch directory's entries become the destination's.
    const int list = dup(scratch.get());
    DIR* d = list >= 0 ? fdopendir(list) : nullptr;
    // The list is completed before the first rename, since moving entries out while reading could
    // make readdir() skip some.
    std::vector<std::string> names;
    while (d != nullptr) {
        const struct dirent* e = readdir(d);
        if (e == nullptr) break;
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    if (d != nullptr) (void)closedir(d);
    for (const std::string& n : names) {
        // Only what was asked for, as a directory or a file, whatever the child left.
        struct stat st;
        const bool asked = job.wanted.empty() ||
                           std::find(job.wanted.begin(), job.wanted.end(), n) != job.wanted.end();
        if (!asked || fstatat(scratch.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
            remove_tree(dest.get(), kScratch);
            throw DeviceError(job.name + ": its reader left " + shown(n) +
                              ", which it was not asked for");
        }
        if (syscall(SYS_renameat2, scratch.get(), n.c_str(), dest.get(), n.c_str(), 1) != 0) {
            sys_fail(job.dest + "/" + n);
        }
    }
    remove_tree(dest.get(), kScratch);
    add_lookups(dest.get(), job.lookups);
}

}  // namespace sim::image
