// Waits for the MHI Sahara port node that the modem's PCIe driver creates once the link is up.
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "platform.h"
#include "transfer.h"

namespace quarnel {
namespace {

using contract::WaitPhase;
static_assert(std::size(contract::kPortWait) == 2, "a quick phase, then a slow one");

// Any successful status query counts: the node may exist before we may open it.
bool appears(const char* path, const WaitPhase& phase) {
    for (int i = 0; i < phase.attempts; ++i) {
        struct stat st;
        if (stat(path, &st) == 0) return true;
        (void)usleep(phase.pause_us);
    }
    return false;
}

}  // namespace

bool wait_for_port(const char* path) {
    const auto& [quick, slow] = contract::kPortWait;
    QLOG(PORT_TESTING, path);
    bool found = appears(path, quick);
    if (!found) {
        QLOG(PORT_RETRYING, path);
        found = appears(path, slow);
    }
    if (!found) {
        QLOG(PORT_NOT_FOUND, path);
        return false;
    }
    QLOG(PORT_LOCATED, path);
    return true;
}

}  // namespace quarnel

extern "C" int wait_for_com_port(const char* path) {
    return quarnel::wait_for_port(path) ? 1 : 0;
}
