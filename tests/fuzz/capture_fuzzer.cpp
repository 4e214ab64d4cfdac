// quarnel-sim explain's capture reader on any bytes: a logcat capture in any layout, a
// dumpstate bugreport, its zip, UTF-16, CR CR LF, junk. It may refuse the input (DeviceError)
// but never crash, throw anything else, or hand on a boot out of bounds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "base/errors.h"
#include "fuzz_support.h"
#include "read/capture.h"

namespace {

std::string g_path;

template <typename T>
void check_listed(const std::vector<T>& list, const char* what) {
    if (list.size() > sim::kCaptureListed) fuzz::fail("a list past its bound", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    g_path = "/tmp/capture-fuzz." + std::to_string(getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file(g_path, std::string_view(reinterpret_cast<const char*>(data), size));
    std::set<std::size_t> numbers;
    std::vector<std::pair<long long, long long>> ranges;
    try {
        const sim::CaptureTotals t =
            sim::read_capture(g_path, "capture", [&](sim::CapturedBoot&& b) {
                if (b.number == 0 || !numbers.insert(b.number).second)
                    fuzz::fail("a boot handed on twice, or numbered 0");
                if (b.first_line < 1 || b.first_line > b.last_line)
                    fuzz::fail("a boot's lines out of order");
                ranges.emplace_back(b.first_line, b.last_line);
                check_listed(b.fsg.errors, "fsg errors");
                check_listed(b.fsg.profile_errors, "profile errors");
                check_listed(b.fsg.attempts, "archives tried");
                check_listed(b.transfer.map_misses, "map misses");
                check_listed(b.transfer.fuse_updates, "fuse updates");
                if (b.transfer.command && b.transfer.command->size() > sim::kCaptureKeptText)
                    fuzz::fail("a message past its bound");
            });
        if (numbers.size() != t.boots || (t.boots > 0 && *numbers.rbegin() != t.boots))
            fuzz::fail("boots counted and handed on differ");
        for (const auto& [first, last] : ranges) {
            if (last > t.lines) fuzz::fail("a boot past the capture's last line");
        }
        if (t.foreign > t.lines) fuzz::fail("more foreign lines than lines");
    } catch (const sim::DeviceError&) {
        // Refused: binary data, a damaged zip, text that does not decode.
    }
    try {
        (void)sim::bugreport_properties(g_path, "capture");
    } catch (const sim::DeviceError&) {
    }
    return 0;
}
