// The FSG copy with any bytes as the archive and partitions of many sizes: the partition is
// either untouched or holds exactly the archive's whole decompressed content followed by its
// old bytes; the other slot's partition is never written.
#include <fuzzer/FuzzedDataProvider.h>
#include <quarnel.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "path_watch.h"

namespace {

constexpr char kArchive[] = "/vendor/fsg/0.img.gz";
constexpr char kSlotA[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_a";
constexpr char kSlotB[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_b";
constexpr char kFill = '\xa5';
constexpr std::size_t kMaxContent = 1 << 22;  // more than any partition here can take

// What a reader of gzip files gets out of bytes, told independently of zlib's gz* layer:
// complete members one after another, up to bytes that do not begin another member (ignored,
// as gunzip ignores trailing garbage). False for a damaged or truncated member, and for bytes
// that are no gzip file at all.
bool gunzip(std::string_view bytes, std::string& out) {
    out.clear();
    std::size_t at = 0;
    bool any = false;
    while (bytes.size() - at >= 2 && static_cast<unsigned char>(bytes[at]) == 0x1f &&
           static_cast<unsigned char>(bytes[at + 1]) == 0x8b) {
        z_stream s = {};
        if (inflateInit2(&s, 15 + 16) != Z_OK) fuzz::fail("inflateInit2");
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
        s.avail_in = static_cast<uInt>(bytes.size() - at);
        int rc = Z_OK;
        char chunk[16384];
        while (rc == Z_OK) {
            s.next_out = reinterpret_cast<Bytef*>(chunk);
            s.avail_out = sizeof(chunk);
            rc = inflate(&s, Z_NO_FLUSH);
            out.append(chunk, sizeof(chunk) - s.avail_out);
            if (out.size() > kMaxContent) rc = Z_MEM_ERROR;
            if (rc == Z_BUF_ERROR && s.avail_in == 0) break;  // truncated
        }
        at += s.total_in;
        (void)inflateEnd(&s);
        if (rc != Z_STREAM_END) return false;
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
    if (slot_b) (void)fuzz::set_property("ro.boot.slot_suffix", "_b");
    const std::size_t partition_size = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 17);
    // Half the inputs are well-formed archives of the rest, possibly cut or with one byte
    // changed; the other half are the raw bytes.
    const int shape = in.ConsumeIntegralInRange<int>(0, 3);
    const std::size_t edit = in.ConsumeIntegral<std::uint16_t>();
    std::string bytes = in.ConsumeRemainingBytesAsString();
    if (shape >= 1) bytes = fuzz::gzip(bytes);
    if (shape == 2 && !bytes.empty()) bytes.resize(edit % bytes.size());
    if (shape == 3 && !bytes.empty()) bytes[edit % bytes.size()] ^= static_cast<char>(1 + edit / 256 % 255);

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
    const bool sound = gunzip(bytes, content);
    const bool fits = content.size() <= partition_size;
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
