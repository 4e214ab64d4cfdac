// The simulator's image readers on any bytes, as each kind of image the front end tells: the
// sparse chunk map, ext4 through libext2fs, EROFS and FAT. A reader may refuse the image
// (DeviceError) but never crash, throw anything else, or hand out data outside the file it
// reads or past the size that file declares.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors.h"
#include "fuzz_support.h"
#include "images/backing.h"
#include "images/erofs.h"
#include "images/ext4.h"
#include "images/fat.h"
#include "images/tree.h"

namespace {

using sim::image::Tree;
using sim::image::Type;

std::string g_path;
constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxEntries = 2000;

// Every entry below dir, as the extraction would meet them.
void walk(Tree& tree, std::uint64_t dir, int depth, std::size_t& entries) {
    if (depth > kMaxDepth) return;
    for (const sim::image::Entry& e : tree.list(dir)) {
        if (++entries > kMaxEntries) return;
        const Type t = tree.type(e.node);
        if (t == Type::kDirectory) {
            if (e.node != dir) walk(tree, e.node, depth + 1, entries);
        } else if (t == Type::kSymlink) {
            if (tree.link_target(e.node).size() > 4096) fuzz::fail("a link target past 4096 bytes");
        } else if (t == Type::kFile) {
            const std::uint64_t size = tree.size(e.node);
            std::uint64_t last = 0;
            tree.read(e.node, [&](std::uint64_t at, const char*, std::size_t n) {
                if (at > size || n > size - at) fuzz::fail("data past the file's size");
                if (at < last) fuzz::fail("stretches out of order");
                last = at + n;
            });
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    g_path = "/tmp/image-fuzz." + std::to_string(getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange<int>(0, 5);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    fuzz::write_file(g_path, bytes);
    const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fuzz::fail("open", g_path);
    try {
        // 0-2 read the file itself, 3-5 the same through the sparse chunk map.
        const std::unique_ptr<sim::image::Backing> backing =
            kind < 3 ? sim::image::plain_backing(fd) : sim::image::sparse_backing(fd);
        std::unique_ptr<Tree> tree;
        switch (kind % 3) {
            case 0: tree = sim::image::ext4_tree(*backing); break;
            case 1: tree = sim::image::erofs_tree(*backing); break;
            default: tree = sim::image::fat_tree(*backing); break;
        }
        std::size_t entries = 0;
        walk(*tree, tree->root(), 0, entries);
    } catch (const sim::DeviceError&) {
        // Refused: what a damaged image must get.
    }
    (void)close(fd);
    return 0;
}
