// The guard that keeps the test suites, the fuzz targets, the benchmarks and quarnel-sim off the
// host's /vendor and /dev/block: they work on the phone's absolute paths, which only
// run-in-sandbox lays out.
#pragma once

namespace tree {

// True inside sandbox/run-in-sandbox (its marker set and a tmpfs root).
bool inside_sandbox();
// Aborts with a message unless inside_sandbox().
void require_sandbox();

}  // namespace tree
