// The files of an ext4 image, read with e2fsprogs' library.
#pragma once

#include <memory>

#include "images/backing.h"
#include "images/tree.h"

namespace sim::image {

// Throws DeviceError naming what in the image is wrong.
std::unique_ptr<Tree> ext4_tree(const Backing& image);

}  // namespace sim::image
