// Writes the chosen FSG archive, decompressed, to the start of the boot slot's EFS partition.
#include <fcntl.h>
#include <linux/fs.h>
#include <quarnel.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fsg.h"
#include "platform.h"
#include "text.h"

namespace quarnel {
namespace {

using ByteCount = long;  // logged with "%ld"
using CopyBuffer = std::array<char, kCopyChunk>;
static_assert(sizeof(ByteCount) == sizeof(std::int64_t), "the device is LP64");

// zlib's text for the archive's state, without the "path: " it puts in front: our messages
// name the archive already.
const char* archive_error(gzFile file, const char* path) {
    int code = Z_OK;
    const char* text = gzerror(file, &code);
    const std::string_view message(text);
    const std::string_view prefix(path);
    if (message.size() > prefix.size() + 2 && starts_with(message, prefix) &&
        text[prefix.size()] == ':' && text[prefix.size() + 1] == ' ') {
        return text + prefix.size() + 2;
    }
    return message.empty() ? "read failed" : text;
}

struct InflateTraits {
    using Handle = z_stream*;
    static constexpr z_stream* kNone = nullptr;
    static int close(z_stream* stream) noexcept { return inflateEnd(stream); }
};
using Inflater = UniqueHandle<InflateTraits>;

constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};

// What the check learned of an archive: its decompressed size, or that it holds more than
// the limit (size is then the bytes seen so far), or why it is damaged.
struct ArchiveCheck {
    ByteCount size = 0;
    bool too_large = false;
    const char* damage = nullptr;
};

// Decodes the archive file itself, member by member, with zlib's inflate, which reports the end
// of a member only after its trailer's CRC-32 and length have matched. gzread cannot be asked
// that: it hands out a member's data before it checks the trailer, and when the content ends on
// a chunk boundary it ends a file cut in its trailer exactly like a complete one. After the last
// member only zero bytes may follow (the padding of a block-sized image), which gzread skips as
// well. With a limit the check stops as soon as the content exceeds it, so a small file that
// inflates to gigabytes costs no more than the partition's size; padding longer than the
// partition is damage too (no image holding the archive needs more), so a file whose size
// claims a terabyte of zeros behind its member is never read to its end.
ArchiveCheck check_archive(const char* path, CopyBuffer& buffer, bool bounded, ByteCount limit) {
    ArchiveCheck check;
    const UniqueFd in(open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        check.damage = std::strerror(errno);
        return check;
    }
    // Half the copy buffer takes the file, half the content.
    const std::size_t half = buffer.size() / 2;
    unsigned char* const input = reinterpret_cast<unsigned char*>(buffer.data());
    unsigned char* const output = input + half;
    z_stream stream = {};
    bool at_eof = false;
    auto refill = [&]() -> bool {  // false on a read error, check.damage set
        if (stream.avail_in > 0 || at_eof) return true;
        ssize_t n;
        do {
            n = read(in.get(), input, half);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            check.damage = std::strerror(errno);
            return false;
        }
        stream.next_in = input;
        stream.avail_in = static_cast<uInt>(n);
        at_eof = n == 0;
        return true;
    };

    if (!refill()) return check;
    if (stream.avail_in < sizeof(kGzipMagic) ||
        std::memcmp(stream.next_in, kGzipMagic, sizeof(kGzipMagic)) != 0) {
        check.damage = stream.avail_in == 0 ? "empty file" : "not a gzip archive";
        return check;
    }
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {  // gzip only, the largest window
        check.damage = "out of memory";
        return check;
    }
    const Inflater inflater(&stream);
    bool in_member = true;
    ByteCount padding = 0;
    for (;;) {
        if (!refill()) return check;
        if (!in_member) {
            // Between members: another member, or zero padding up to the end of the file.
            if (stream.avail_in == 0) return check;
            uInt zeros = 0;
            while (zeros < stream.avail_in && stream.next_in[zeros] == 0) ++zeros;
            if (zeros > 0) {
                padding += static_cast<ByteCount>(zeros);
                if (bounded && padding > limit) {
                    check.damage = "zero padding longer than the partition";
                    return check;
                }
                stream.next_in += zeros;
                stream.avail_in -= zeros;
                continue;
            }
            if (padding > 0 || stream.next_in[0] != kGzipMagic[0]) {
                check.damage = "data after the last member";
                return check;
            }
            (void)inflateReset(&stream);  // the next member's header is the inflater's to judge
            in_member = true;
        }
        stream.next_out = output;
        stream.avail_out = static_cast<uInt>(half);
        const int ret = inflate(&stream, Z_NO_FLUSH);
        check.size += static_cast<ByteCount>(half - stream.avail_out);
        if (bounded && check.size > limit) {
            check.too_large = true;
            return check;
        }
        if (ret == Z_STREAM_END) {
            in_member = false;
        } else if (ret == Z_BUF_ERROR) {
            // No progress: the inflater wants more of the file than there is.
            if (at_eof && stream.avail_in == 0) {
                check.damage = "unexpected end of file";
                return check;
            }
        } else if (ret != Z_OK) {
            check.damage = stream.msg != nullptr ? stream.msg : "invalid data";
            return check;
        }
    }
}

// The bytes the partition can take: a block device's size, or a regular file's current one
// (a stand-in partition must not grow). Anything else has no size to compare: known is false.
bool partition_size(int fd, ByteCount& size, bool& known) {
    struct stat st;
    std::uint64_t bytes = 0;
    known = false;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
        size = static_cast<ByteCount>(bytes);
        known = true;
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<ByteCount>(st.st_size);
        known = true;
    }
    return true;
}

// Slot B only for a suffix that begins with "_b"; everything else, unset included, is A.
const char* choose_partition() {
    PropertyValue slot;
    if (read_property(contract::kSlotSuffixKey, slot, nullptr) >= 1 && slot[0] == '_' &&
        slot[1] == 'b') {
        QLOG(SLOT_B);
        return contract::kEfsPartitionB;
    }
    return contract::kEfsPartitionA;
}

}  // namespace

int copy_fsg_to_partition() {
    struct stat st = {};
    CopyBuffer buffer = {};
    FsgPath path = {};

    GzArchive archive = open_gzfsg(path);
    if (!archive) return 1;
    if (stat(path, &st) != 0) {
        QLOG(ARCHIVE_STAT, path);
        return 1;
    }

    const char* const partition = choose_partition();
    QLOG(OPENING_PARTITION, partition);
    // Synchronous writes into the existing node: the partition is never created or truncated,
    // and bytes past the archive keep what they held.
    const UniqueFd out(open(partition, O_WRONLY | O_SYNC));
    if (out.get() < 0) {
        const int error = errno;
        QLOG(PARTITION_OPEN, partition);
        QLOG(ERRNO, std::strerror(error));
        return 1;
    }
    ByteCount capacity = 0;
    bool known = false;
    if (!partition_size(out.get(), capacity, known)) {
        const int error = errno;
        QLOG(PARTITION_SIZE, partition);
        QLOG(ERRNO, std::strerror(error));
        return 1;
    }
    // The whole archive is checked before the partition holds any of it.
    const ArchiveCheck check = check_archive(path, buffer, known, capacity);
    if (check.too_large) {
        QLOG(ARCHIVE_TOO_LARGE, path, capacity, partition);
        return 1;
    }
    if (check.damage != nullptr) {
        QLOG(ARCHIVE_DAMAGED, path, check.damage);
        return 1;
    }
    const ByteCount size = check.size;

    ByteCount written = 0;
    int n;
    while ((n = gzread(archive.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        // The archive was sound a moment ago; one that changes now must not overrun the size
        // that was checked.
        if (written + n > size) break;
        if (write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
            QLOG(PARTITION_WRITE, partition);
            return 1;
        }
        written += n;
    }
    if (n < 0) {
        QLOG(ARCHIVE_DAMAGED, path, archive_error(archive.get(), path));
        return 1;
    }
    if (n > 0 || written != size) {
        QLOG(ARCHIVE_CHANGED, path, written + n, size);
        return 1;
    }
    QLOG(COPY_DONE, written, partition);
    return 0;
}

}  // namespace quarnel

extern "C" int kiv_open_and_copy_fsg_to_partition(void) {
    return quarnel::copy_fsg_to_partition();
}
