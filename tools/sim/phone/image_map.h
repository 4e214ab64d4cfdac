// The phone as the library's own tables and catalogue lay it out, for the simulator to build
// and read it the same way: the partitions its image map names under by-name, the records'
// image directories, the node its port wait looks for.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

inline constexpr char kByName[] = "/dev/block/bootdevice/by-name/";
// Where the partitions directory is bound when some partitions are left out of by-name, which
// then holds a link to each of the others there, as a phone's by-name links to its block
// devices.
inline constexpr char kPartitionStore[] = "/tmp/quarnel-sim/partitions/";

// The partitions the library's image map names under kByName, the A/B ones once per slot, in
// map order.
std::vector<std::string> partition_names();

// The library's ab_partitions, the partitions that the image map suffixes with the boot slot.
std::vector<std::string> ab_partition_names();

// The partitions that --no-partition NAME... leaves out of by-name, in map order: each NAME one
// of partition_names(), or an A/B partition's own name for both slots. Throws UsageError,
// with the names it could be, for any other.
std::vector<std::string> absent_partitions(const std::vector<std::string>& names);

// The image directory of the image map's record named name; empty when none is.
std::string record_image_dir(const std::string& name);

// The names of the image map's records, in map order.
std::vector<std::string> record_names();

// The "-s ID:PATH" images of the record named name that are files (not by-name partitions),
// as {ID, PATH}, in map order.
std::vector<std::pair<std::string, std::string>> record_images(const std::string& name);

// The node the modem's MHI driver creates once the PCIe link is up, named as the library names
// it from mdm_img_transfer's mhi_instance, cut where its buffer cuts it.
std::string port_path(const std::optional<std::string>& mhi_instance);

}  // namespace sim
