// The sandbox a run's second half works in: sandbox/run-in-sandbox's, the one the test suites
// run in, with the phone's paths laid over it from the places the front end found.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "plan/places.h"

namespace sim {

// quarnel-sim's own parts, found relative to the program: beside it in a build tree, under the
// prefix it is installed in (libexec/quarnel-sim, share/quarnel-sim), so that the prefix can
// move. Helpers: run-in-sandbox, and the tree holding the stand-in transfer tool at
// layer/vendor/bin/ks. Data: the bundled example, and in a build tree its built archives.
enum OwnPart { kOwnHelpers, kOwnData };
std::string own_part(OwnPart part, const std::string& name);

// The first argument of the sandboxed half; then the descriptors of its started signal and of
// the handover (the parsed command line and the places), and nothing else.
inline constexpr char kSandboxedFlag[] = "--sandboxed";

// The bubblewrap options that lay the phone's paths out over the base layout of
// sandbox/run-in-sandbox; fills places.mounts. Throws SandboxError.
std::vector<std::string> sandbox_layout(const Options& options, Places& places);

// Opens the --log and --plot files, lays the sandbox out and runs this program's sandboxed
// half in it, handing it the options as parsed and the places; returns
// its exit status. Throws DeviceError for a file that cannot be opened, SandboxError when
// bwrap could not set the sandbox up.
int run_in_sandbox(const Options& options, Places& places);

}  // namespace sim
