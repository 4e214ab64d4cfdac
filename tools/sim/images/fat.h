// The files of a FAT (vfat) firmware image.
#pragma once

#include <memory>

#include "images/backing.h"
#include "images/tree.h"

namespace sim::image {

// Throws DeviceError naming what in the image is wrong.
std::unique_ptr<Tree> fat_tree(const Backing& image);

}  // namespace sim::image
