// The simulator's line reader on any bytes: every line within its limit and free of line
// ends, numbered one after the other, and text that cannot be decoded refused as DeviceError.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/line_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::require_sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the limit: small ones cut lines at every block boundary.
    const std::size_t limit = 1 + data[0] % 64;
    const int fd = memfd_create("line-reader", MFD_CLOEXEC);
    if (fd < 0) fuzz::fail("memfd_create");
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        fuzz::fail("write");
    }
    (void)lseek(fd, 0, SEEK_SET);
    {
        sim::LineReader reader(fd, "fuzz.txt", limit);
        long long number = 0;
        try {
            for (sim::TextLine line; reader.next(line);) {
                if (line.number != ++number) fuzz::fail("line numbers skip");
                if (line.text.size() > limit) fuzz::fail("a line past the limit");
                if (line.text.size() < limit && line.cut) fuzz::fail("a short line marked cut");
                if (line.text.find('\n') != std::string::npos ||
                    line.text.find('\r') != std::string::npos) {
                    fuzz::fail("a line end inside a line", std::string(line.text));
                }
                if (static_cast<std::size_t>(number) > size) fuzz::fail("more lines than bytes");
            }
        } catch (const sim::DeviceError& e) {
            if (std::string(e.what()).rfind("fuzz.txt: ", 0) != 0) {
                fuzz::fail("an error not naming the file", e.what());
            }
        }
    }
    close(fd);
    return 0;
}
