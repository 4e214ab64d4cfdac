// The bubblewrap sandbox the simulator's second half runs in: a fresh tmpfs root with the
// host's /usr and /etc read-only, and the phone's paths laid out from the device directory.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "plan.h"

namespace sim {

class SandboxError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Lays out the sandbox (filling plan.mounts), runs this program's sandboxed half in it with
// the plan, and returns that half's exit status. Throws SandboxError when bwrap is missing
// or could not set the sandbox up.
int run_in_sandbox(Plan& plan);

// Arguments of the sandboxed half: the descriptors of the plan and of the started signal.
inline constexpr char kSandboxedFlag[] = "--sandboxed";

// Marks a process as the sandboxed half, with QUARNEL_SANDBOX=1 and a tmpfs root; anything
// else aborts, since that half writes /dev and /dev/block.
void require_sandbox();

}  // namespace sim
