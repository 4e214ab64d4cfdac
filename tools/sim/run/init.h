// quarnel-sim init DIR --mdm RECORD: a new device directory ready to fill, laid out as the
// library's tables and catalogue lay the phone out, so nothing of it is typed by hand.
#pragma once

#include "cli/options.h"

namespace sim {

// Writes the directory options.init_dir names (absent or empty) and says what it wrote on
// standard output. Returns the exit status; throws UsageError for a record the image map does
// not hold, DeviceError for a directory that is not empty, WriteError when a file cannot be
// written.
int run_init(const Options& options);

}  // namespace sim
