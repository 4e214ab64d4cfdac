// The call a device directory keeps (DEVICE_DIR/call.conf): the arguments of mdm_img_transfer
// its phone's caller passes, so that the board boots as it is without them on every command
// line. One "key=value" a line, '#' comments; the keys are the options' names without their
// dashes (mdm, link, mhi-instance, w, g, mode). The command line wins over the file.
#pragma once

#include <string>
#include <vector>

#include "cli/options.h"

namespace sim {

inline constexpr char kCallFileName[] = "call.conf";

// Where one argument of the call came from: "examples/device/call.conf:3", "--mdm" (with the
// file's line it won over in over), or "" for its default.
struct CallOrigin {
    std::string key;
    std::string origin;
    std::string over;
};

// Reads the file into call, leaving the arguments in given (the command line's) as they are,
// and returns each argument's origin in kCallArguments' order. shown names the file in
// messages. Throws DeviceError "SHOWN:LINE: ..." for a line that is no argument, a key set
// twice, or a value the call cannot take.
std::vector<CallOrigin> read_call_file(const std::string& path, const std::string& shown,
                                       const std::vector<std::string>& given, TransferCall& call);

// The origins when no file is read: the command line's arguments, the others their defaults.
std::vector<CallOrigin> call_origins(const std::vector<std::string>& given);

}  // namespace sim
