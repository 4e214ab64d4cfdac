// The FSG copy with any bytes as the archive and partitions of many sizes: the partition is
// either untouched or holds exactly the archive's whole decompressed content followed by its
// old bytes; the other slot's partition is never written.
#include <fuzzer/FuzzedDataProvider.h>
#include <quarnel.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue.h"
#include "fuzz_support.h"
#include "path_watch.h"

namespace {

constexpr char kArchive[] = "/vendor/fsg/0.img.gz";
constexpr char kSlotA[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_a";
constexpr char kSlotB[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_b";
constexpr char kFill = '\xa5';
constexpr std::size_t kMaxContent = 1 << 22;  // more than any partition here can take

// A strict reader of gzip files, written from the file format rather than with zlib's gzip
// layer: zlib's raw inflate only for the deflate data, the header parsed and the trailer's
// CRC-32 and length compared here. The file must be one or more complete members, followed by
// nothing but zero padding, whose length is left in padding. False for anything else.
bool gunzip(std::string_view bytes, std::string& out, std::size_t& padding) {
    out.clear();
    padding = 0;
    auto byte = [&bytes](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    std::size_t at = 0;
    bool any = false;
    while (at < bytes.size()) {
        if (byte(at) == 0 && any) {  // padding, to the very end
            for (; at < bytes.size(); ++at, ++padding) {
                if (byte(at) != 0) return false;
            }
            break;
        }
        // Header: magic, method 8, flags (no reserved bits), mtime, xfl, os, then the optional
        // extra field, name, comment and header CRC.
        const std::size_t start = at;
        if (bytes.size() - at < 10 || byte(at) != 0x1f || byte(at + 1) != 0x8b ||
            byte(at + 2) != 8 || (byte(at + 3) & 0xe0) != 0) {
            return false;
        }
        const unsigned flags = byte(at + 3);
        at += 10;
        if (flags & 4) {
            if (bytes.size() - at < 2) return false;
            const std::size_t extra = byte(at) | byte(at + 1) << 8;
            at += 2;
            if (bytes.size() - at < extra) return false;
            at += extra;
        }
        for (unsigned field : {8u, 16u}) {  // name, comment: NUL-terminated
            if ((flags & field) == 0) continue;
            const std::size_t end = bytes.find('\0', at);
            if (end == std::string_view::npos) return false;
            at = end + 1;
        }
        if (flags & 2) {
            if (bytes.size() - at < 2) return false;
            const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + start),
                                    static_cast<uInt>(at - start));
            if ((crc & 0xffff) != (byte(at) | byte(at + 1) << 8)) return false;
            at += 2;
        }
        // Deflate data, run to its end.
        z_stream s = {};
        if (inflateInit2(&s, -15) != Z_OK) fuzz::fail("inflateInit2");
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
        s.avail_in = static_cast<uInt>(bytes.size() - at);
        const std::size_t member_start = out.size();
        int rc = Z_OK;
        char chunk[16384];
        while (rc == Z_OK) {
            s.next_out = reinterpret_cast<Bytef*>(chunk);
            s.avail_out = sizeof(chunk);
            rc = inflate(&s, Z_NO_FLUSH);
            out.append(chunk, sizeof(chunk) - s.avail_out);
            if (out.size() > kMaxContent) rc = Z_MEM_ERROR;
        }
        at += s.total_in;
        (void)inflateEnd(&s);
        if (rc != Z_STREAM_END) return false;
        // Trailer: CRC-32 and length (modulo 2^32) of this member's content, little-endian.
        if (bytes.size() - at < 8) return false;
        auto le32 = [&byte](std::size_t p) {
            return static_cast<std::uint32_t>(byte(p) | byte(p + 1) << 8 | byte(p + 2) << 16 |
                                              static_cast<std::uint32_t>(byte(p + 3)) << 24);
        };
        const std::string_view content = std::string_view(out).substr(member_start);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                static_cast<uInt>(content.size()));
        if (le32(at) != crc || le32(at + 4) != static_cast<std::uint32_t>(content.size())) {
            return false;
        }
        at += 8;
        any = true;
    }
    return any;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::reset_platform();
    const bool slot_b = in.ConsumeBool();
    if (slot_b) (void)fuzz::set_property(quarnel::contract::kSlotSuffixKey, "_b");
    const std::size_t partition_size = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 17);
    // Most inputs are well-formed archives of the rest, possibly cut, with one byte changed,
    // or with their content grown to a multiple of the library's 16 KiB chunk and their trailer
    // cut (where zlib's gzread cannot tell a cut file from a whole one); the others are the raw
    // bytes, or two members one after the other.
    const int shape = in.ConsumeIntegralInRange<int>(0, 6);
    const std::size_t edit = in.ConsumeIntegral<std::uint16_t>();
    std::string bytes = in.ConsumeRemainingBytesAsString();
    if (shape == 5 && !bytes.empty()) {
        const std::size_t chunks = 1 + edit / 256 % 4;
        std::string grown;
        while (grown.size() < chunks * 16384) grown += bytes;
        grown.resize(chunks * 16384);
        bytes = grown;
    }
    if (shape == 6) {
        const std::size_t half = bytes.size() / 2;
        bytes = fuzz::gzip(bytes.substr(0, half)) + fuzz::gzip(bytes.substr(half));
    } else if (shape >= 1) {
        bytes = fuzz::gzip(bytes);
    }
    if (shape == 2 && !bytes.empty()) bytes.resize(edit % bytes.size());
    if (shape == 3 && !bytes.empty())
        bytes[edit % bytes.size()] ^= static_cast<char>(1 + edit / 256 % 255);
    if ((shape == 4 || shape == 5 || shape == 6) && bytes.size() > 10) {
        bytes.resize(bytes.size() - edit % 10);  // 0 to 9 bytes off the end
    }

    const std::string old(partition_size, kFill);
    fuzz::write_file(kArchive, bytes);
    fuzz::write_file(kSlotA, old);
    fuzz::write_file(kSlotB, old);
    const char* target = slot_b ? kSlotB : kSlotA;
    const char* other = slot_b ? kSlotA : kSlotB;

    fuzz::watch_paths(true);
    const int result = kiv_open_and_copy_fsg_to_partition();
    fuzz::watch_paths(false);

    std::string content;
    std::size_t padding = 0;
    const bool sound = gunzip(bytes, content, padding);
    // Padding longer than the partition is damage: no image holding the archive needs it.
    const bool fits = content.size() <= partition_size && padding <= partition_size;
    const std::string now = fuzz::read_file(target);
    if (fuzz::read_file(other) != old) fuzz::fail("the other slot's partition was written");
    if (now.size() != partition_size) fuzz::fail("the partition changed its size");
    if (result == 0) {
        if (!sound || !fits) fuzz::fail("copied an archive it should have refused");
        if (now.compare(0, content.size(), content) != 0) fuzz::fail("wrong bytes written");
        if (now.compare(content.size(), std::string::npos, old, content.size(),
                        std::string::npos) != 0) {
            fuzz::fail("bytes past the archive changed");
        }
    } else {
        if (result != 1) fuzz::fail("result other than 0 and 1");
        if (sound && fits) fuzz::fail("refused a sound archive that fits");
        if (now != old) fuzz::fail("a refused archive reached the partition");
    }
    for (const fuzz::Opened& o : fuzz::opened_paths()) {
        if (o.path != kArchive && o.path != target) fuzz::fail("opened another file", o.path);
    }
    return 0;
}
