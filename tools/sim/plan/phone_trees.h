// The phone's trees as the library and the transfer tool will see them in the sandbox, checked
// before either opens a file there.
#pragma once

#include <optional>
#include <string>

#include "plan/places.h"

namespace sim {

// Walks the phone's /vendor/fsg, /vendor/firmware_mnt and /firmware. Refuses, naming the entry
// as the user would (places' mounts, cwd), a symbolic link that leads out of the phone's
// /vendor and /firmware (or round in a loop), a named pipe, device or socket, and a root of
// these trees or an archive that is not a directory or a file. Throws DeviceError.
void check_phone_trees(const Places& places);

// What can be told of an FSG archive before the boot: nothing when it starts as gzip does; a
// warning when it does not (the library copies such a file as it stands, since zlib reads
// plain files transparently) or cannot be read at all, which is another matter.
std::optional<std::string> archive_notice(const std::string& path, const std::string& shown);

}  // namespace sim
