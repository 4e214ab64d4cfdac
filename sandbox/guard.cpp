/*
 * Recognises the sandbox by its environment marker and the root's file system type together; a
 * failed statfs counts as outside, where require_sandbox aborts instead of returning.
 */
#include "guard.h"

#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tree {
namespace {

constexpr long kTmpfsMagic = 0x01021994;

}  // namespace

bool inside_sandbox() {
    struct statfs fs;
    const char* flag = std::getenv("QUARNEL_SANDBOX");
    return flag != nullptr && std::strcmp(flag, "1") == 0 && statfs("/", &fs) == 0 &&
           fs.f_type == kTmpfsMagic;
}

void require_sandbox() {
    if (inside_sandbox()) return;
    std::fprintf(stderr, "refusing to run outside sandbox/run-in-sandbox\n");
    std::abort();
}

}  // namespace tree
