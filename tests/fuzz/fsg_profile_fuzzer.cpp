// The device profile and the archive ladder driven by any property values: every archive the
// library tries is a file name directly inside /vendor/fsg, every file it opens is such an
// archive or the slot's EFS partition, and the ladder takes at most four tries. ASan guards
// the fixed buffers the values pass through.
#include <fuzzer/FuzzedDataProvider.h>
#include <quarnel.h>

#include <string>
#include <string_view>

#include "catalogue.h"
#include "fuzz_support.h"
#include "path_watch.h"

namespace {

constexpr std::string_view kFsgDir = "/vendor/fsg/";
constexpr std::string_view kSuffix = ".img.gz";
constexpr std::string_view kPartitions[] = {"/dev/block/bootdevice/by-name/mdm1m9kefs3_a",
                                            "/dev/block/bootdevice/by-name/mdm1m9kefs3_b"};
bool inside_fsg_dir(std::string_view path) {
    if (path.size() >= 1024 || path.substr(0, kFsgDir.size()) != kFsgDir) return false;
    const std::string_view name = path.substr(kFsgDir.size());
    return name.find('/') == std::string_view::npos && name.size() >= kSuffix.size() &&
           name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool is_partition(std::string_view path) {
    return path == kPartitions[0] || path == kPartitions[1];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    for (std::string_view p : kPartitions) fuzz::write_file(std::string(p), std::string(64, 'x'));
    fuzz::make_dirs("/vendor/fsg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::reset_platform();
    // Every key the library reads, a little past the longest value the platform stores.
    for (const quarnel::contract::PropertyKey& row : quarnel::contract::kPropertyKeys) {
        if (in.ConsumeBool()) (void)fuzz::set_property(row.key, in.ConsumeRandomLengthString(100));
    }
    // Sometimes the default archive exists, so the copy runs too.
    const bool with_default = in.ConsumeBool();
    if (with_default) {
        static const std::string archive = fuzz::gzip("efs\n");
        fuzz::write_file("/vendor/fsg/0.img.gz", archive);
    } else {
        fuzz::remove_tree("/vendor/fsg", true);
    }

    fuzz::watch_paths(true);
    const int result = kiv_open_and_copy_fsg_to_partition();
    fuzz::watch_paths(false);

    int tries = 0;
    for (const fuzz::Opened& o : fuzz::opened_paths()) {
        if (o.gz) {
            ++tries;
            if (!inside_fsg_dir(o.path)) fuzz::fail("archive path outside /vendor/fsg", o.path);
        } else if (!inside_fsg_dir(o.path) && !is_partition(o.path)) {
            fuzz::fail("opened a file that is neither an archive nor the partition", o.path);
        }
    }
    if (tries < 1 || tries > 4) fuzz::fail("ladder tries", std::to_string(tries));
    if (with_default && result != 0) fuzz::fail("the default archive exists but was not written");
    if (!with_default && result != 1) fuzz::fail("no archive but success");
    return 0;
}
