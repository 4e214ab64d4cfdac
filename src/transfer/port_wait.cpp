// Waits for the MHI Sahara port node that the modem's PCIe driver creates once the link is up.
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "transfer.h"

namespace quarnel {
namespace {

// Polled by attempt count, not by clock: 250 x 20 ms, then 950 x 100 ms, about 100 s in all.
constexpr int kQuickAttempts = 250;
constexpr useconds_t kQuickSleepUs = 20000;
constexpr int kSlowAttempts = 950;
constexpr useconds_t kSlowSleepUs = 100000;

// Any successful status query counts: the node may exist before we may open it.
bool appears(const char* path, int attempts, useconds_t sleep_us) {
    for (int i = 0; i < attempts; ++i) {
        struct stat st;
        if (stat(path, &st) == 0) return true;
        (void)usleep(sleep_us);
    }
    return false;
}

}  // namespace

bool wait_for_port(const char* path) {
    QLOGI("Testing if file(port) \"%s\" exists", path);
    bool found = appears(path, kQuickAttempts, kQuickSleepUs);
    if (!found) {
        QLOGE("'%s' was not found in first 5 seconds. Retrying..", path);
        found = appears(path, kSlowAttempts, kSlowSleepUs);
    }
    if (!found) {
        QLOGE("'%s' was not found", path);
        return false;
    }
    QLOGI("File(port) :%s: located", path);
    return true;
}

}  // namespace quarnel

extern "C" int wait_for_com_port(const char* path) {
    return quarnel::wait_for_port(path) ? 1 : 0;
}
