// FSG archives and EFS partitions for the sandbox: real gzip files made with zlib under
// /vendor/fsg, and regular files pre-filled with a known byte standing in for the partitions.
#pragma once

#include <gtest/gtest.h>
#include <quarnel.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"
#include "interpose.h"
#include "sandbox.h"
#include "tree.h"

namespace fsg_support {

// The properties of the device profile, as the tests set them: the library's own key list.
inline constexpr const char* kFactory = quarnel::contract::kFactoryKey;
inline constexpr const char* kRadio = quarnel::contract::kRadioKey;
inline constexpr const char* kDevice = quarnel::contract::kDeviceKey;
inline constexpr const char* kHwRev = quarnel::contract::kHwRevKey;
inline constexpr const char* kFsgId = quarnel::contract::kFsgIdKey;
inline constexpr const char* kCarrier = quarnel::contract::kCarrierKey;
inline constexpr const char* kMultisim = quarnel::contract::kMultisimKey;

constexpr char kPartitionA[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_a";
constexpr char kPartitionB[] = "/dev/block/bootdevice/by-name/mdm1m9kefs3_b";
constexpr char kFill = '\xa5';
constexpr std::size_t kPartitionSize = 64 * 1024;
constexpr std::size_t kCopyChunk = 16384;  // the library's read and write size

// Deterministic bytes, different for every seed, that deflate barely shrinks: a byte in the
// wrong place or a missing chunk shows in the partition.
inline std::string content(std::size_t size, std::uint32_t seed = 1) {
    std::string data(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// A complete gzip file: 10-byte header, deflate data, CRC-32 and length.
using tree::gzip;

// One provisioning with a fresh log, the writes it makes recorded (interpose::writes()).
inline int provision_recording_writes() {
    sandbox::clear_log();
    interpose::record_writes(true);
    const int result = kiv_open_and_copy_fsg_to_partition();
    interpose::record_writes(false);
    return result;
}

inline std::string archive_path(const std::string& name) {
    return "/vendor/fsg/" + name;
}

// /vendor/fsg/name holding exactly these bytes (a gzip file or a damaged one).
inline void put_file(const std::string& name, std::string_view bytes) {
    sandbox::write_file(archive_path(name), bytes);
}

inline void put_archive(const std::string& name, std::string_view data) {
    put_file(name, gzip(data));
}

inline void make_partition(const char* path, std::size_t size = kPartitionSize) {
    sandbox::write_file(path, std::string(size, kFill));
}

inline void make_partitions(std::size_t size = kPartitionSize) {
    make_partition(kPartitionA, size);
    make_partition(kPartitionB, size);
}

// data at the start, the old fill after it, and the size unchanged.
inline void expect_partition_holds(const char* path, std::string_view data,
                                   std::size_t size = kPartitionSize) {
    const std::string bytes = sandbox::read_file(path);
    ASSERT_EQ(bytes.size(), size) << path;
    EXPECT_TRUE(std::string_view(bytes).substr(0, data.size()) == data)
        << path << ": the archive's bytes are not at the start";
    EXPECT_EQ(bytes.find_first_not_of(kFill, data.size()), std::string::npos)
        << path << ": bytes past the archive changed";
}

inline void expect_untouched(const char* path, std::size_t size = kPartitionSize) {
    expect_partition_holds(path, "", size);
}

// The lines that follow "Success: opened fsg file: ..." (the copy's own), or all lines when
// no archive opened.
inline std::vector<sandbox::LogLine> copy_lines() {
    const std::vector<sandbox::LogLine> lines = sandbox::log_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.rfind("Success: opened fsg file: ", 0) == 0) {
            return {lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end()};
        }
    }
    return lines;
}

// The profile's messages with every property unset: the four read errors and the summary.
inline std::vector<sandbox::LogLine> unset_profile_lines() {
    return {
        sandbox::E("Error reading Radio system property\n"),
        sandbox::E("Error reading Device system property\n"),
        sandbox::E("Error reading Carrier system property ..Continue with other params\n"),
        sandbox::E("Error reading Multisim system property\n"),
        sandbox::D("open_gzfsg: b_factory=0, b_device=0, b_carrier=0"),
        sandbox::D("open_gzfsg: b_radio=0, b_multisim=0"),
    };
}

// The whole provisioning with every property unset and no archive anywhere.
inline std::vector<sandbox::LogLine> no_archive_lines() {
    std::vector<sandbox::LogLine> lines = unset_profile_lines();
    for (const sandbox::LogLine& line : {
             sandbox::D("GZFSG open /vendor/fsg/0.img.gz\n"),
             sandbox::E("Couldn't open /vendor/fsg/0.img.gz, trying default for product-radio\n"),
             sandbox::E("Couldn't open /vendor/fsg/_.img.gz, trying default for radio\n"),
             sandbox::E("Couldn't open /vendor/fsg/.img.gz, trying default \n"),
             sandbox::E("Couldn't open /vendor/fsg/0.img.gz\n"),
         }) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace fsg_support
