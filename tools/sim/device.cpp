#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "advice.h"
#include "plan.h"
#include "text.h"

namespace sim {
namespace fs = std::filesystem;
namespace {

// Where the sandbox puts things of its own: a device directory there would be hidden.
constexpr std::array<const char*, 5> kSandboxRoots = {"/vendor", "/firmware", "/dev", "/proc",
                                                      "/tmp/quarnel-sim"};

// An existing directory as an absolute path without symbolic links.
std::string existing_dir(const std::string& given, const std::string& what,
                         const std::string& cwd) {
    std::error_code ec;
    const fs::path path = fs::canonical(fs::path(cwd) / given, ec);
    if (ec) throw DeviceError(what + " " + given + ": " + ec.message());
    if (!fs::is_directory(path, ec)) throw DeviceError(what + " " + given + ": not a directory");
    const std::string abs = path.string();
    if (abs == "/") throw DeviceError(what + " " + given + ": the root directory cannot be one");
    for (const char* root : kSandboxRoots) {
        if (abs == root || starts_with(abs, std::string(root) + "/")) {
            throw DeviceError(what + " " + display_path(abs, cwd) + ": lies under " + root +
                              ", which the sandbox lays out itself");
        }
    }
    return abs;
}

// A place in the device layout that, when present, must be a directory.
void expect_dir_if_present(const fs::path& path, const std::string& cwd) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)) && !fs::is_directory(path, ec)) {
        throw DeviceError(display_path(path.string(), cwd) + ": should be a directory");
    }
}

void expect_file(const fs::path& path, const std::string& shown, const char* hint) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw DeviceError(shown + ": " +
                          (fs::exists(path, ec) ? "not a file" : "No such file or directory") +
                          hint);
    }
}

bool gzip_magic(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char magic[2] = {};
    in.read(reinterpret_cast<char*>(magic), 2);
    return in.gcount() == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// The FSG archives of one layer: regular files; ones that are not gzip are copied by the
// library as they stand (zlib reads plain files transparently), which is rarely meant.
void check_archives(const fs::path& layer, const std::string& cwd,
                    std::vector<std::string>* notices) {
    const fs::path fsg = layer / "vendor" / "fsg";
    std::error_code ec;
    if (!fs::is_directory(fsg, ec)) return;
    for (const fs::directory_entry& e : fs::directory_iterator(fsg, ec)) {
        const std::string name = e.path().filename().string();
        if (!ends_with(name, ".img.gz")) continue;
        const std::string shown = display_path(e.path().string(), cwd);
        if (!e.is_regular_file(ec)) throw DeviceError(shown + ": an FSG archive should be a file");
        if (notices != nullptr && !gzip_magic(e.path())) {
            notices->push_back("warning: " + shown +
                               " is not gzip-compressed: the library would copy it into "
                               "the EFS partition as it stands");
        }
    }
}

bool has_tree(const fs::path& layer) {
    std::error_code ec;
    return fs::is_directory(layer / "vendor", ec) || fs::is_directory(layer / "firmware", ec);
}

void check_partitions(const fs::path& dir, const std::string& cwd) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) {
            throw DeviceError(display_path(e.path().string(), cwd) +
                              ": a partition should be a regular file");
        }
    }
}

// The installed example's partitions, which its prefix may not let a user write.
fs::path example_partitions() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache != nullptr && cache[0] == '/')
        return fs::path(cache) / "quarnel-sim" / "example-partitions";
    if (home != nullptr && home[0] == '/')
        return fs::path(home) / ".cache" / "quarnel-sim" / "example-partitions";
    throw DeviceError(
        "neither XDG_CACHE_HOME nor HOME is set: give the example's partitions a "
        "place with --partitions DIR");
}

}  // namespace

Plan resolve_plan(const Options& o, const std::string& cwd, std::vector<std::string>* notices) {
    Plan plan;
    plan.command = o.command;
    plan.format = o.format;
    plan.cwd = cwd;

    const fs::path example = own_part(kOwnData, "example");
    plan.device_dir = existing_dir(o.device_dir.value_or(example), "device directory", cwd);
    std::error_code ec;
    plan.bundled_example = fs::equivalent(plan.device_dir, example, ec);

    if (o.overlay) {
        plan.overlay = existing_dir(*o.overlay, "overlay", cwd);
    } else if (plan.bundled_example && fs::is_symlink(example, ec)) {
        // In a build tree, the example's archives are built from text sources beside it.
        const fs::path built = own_part(kOwnData, "example-overlay");
        if (!fs::is_directory(built, ec)) {
            throw DeviceError("the bundled example's archives are not built (" + built.string() +
                              "): run the build first");
        }
        plan.overlay = existing_dir(built, "overlay", cwd);
    }

    const fs::path device = plan.device_dir;
    std::vector<fs::path> layers = {device};
    if (plan.overlay) layers.emplace_back(*plan.overlay);
    plan.images = check_device_images(o.vendor, o.firmware, o.firmware_at, cwd);
    bool any_tree = plan.images.vendor || plan.images.firmware;
    for (const fs::path& layer : layers) {
        for (const char* sub : {"vendor", "firmware", "partitions", "vendor/fsg"}) {
            expect_dir_if_present(layer / sub, cwd);
        }
        check_archives(layer, cwd, notices);
        any_tree = any_tree || has_tree(layer);
    }
    if (!any_tree) {
        throw DeviceError("device directory " + display_path(plan.device_dir, cwd) +
                          " holds neither vendor/ nor firmware/: is it a device directory? "
                          "(see quarnel-sim --help)");
    }

    // The property files, build.prop first, then what lies over it (a getprop dump).
    std::vector<fs::path> files(o.property_files.begin(), o.property_files.end());
    for (fs::path& file : files) file = fs::path(cwd) / file;
    if (files.empty()) files.push_back(device / "build.prop");
    std::vector<std::string> shown;
    for (const fs::path& props : files) {
        expect_file(props, display_path(props.lexically_normal(), cwd),
                    o.property_files.empty()
                        ? " (a device directory holds its properties in build.prop)"
                        : "");
        plan.property_files.push_back(fs::canonical(props).string());
        shown.push_back(display_path(plan.property_files.back(), cwd));
    }
    plan.property_file = plan.property_files.front();
    plan.property_layers = read_property_layers(plan.property_files, shown, o.properties);
    if (notices != nullptr) {
        notices->insert(notices->end(), plan.property_layers.notes.begin(),
                        plan.property_layers.notes.end());
    }
    plan.properties = o.properties;

    plan.partition_size = o.partition_size;
    if (o.command == Command::kBoot) {
        const fs::path dir = o.partitions           ? fs::path(cwd) / *o.partitions
                             : plan.overlay         ? fs::path(*plan.overlay) / "partitions"
                             : plan.bundled_example ? example_partitions()
                                                    : device / "partitions";
        if (notices != nullptr && !fs::create_directories(dir, ec) && ec) {
            throw DeviceError(display_path(dir.string(), cwd) + ": " + ec.message());
        }
        plan.partitions = existing_dir(dir.string(), "partitions directory", cwd);
        if (notices != nullptr && access(plan.partitions.c_str(), W_OK) != 0) {
            throw DeviceError(display_path(plan.partitions, cwd) + ": " + std::strerror(errno));
        }
        check_partitions(plan.partitions, cwd);
    }

    if (o.command == Command::kMatrix) {
        const fs::path skus = o.skus ? fs::path(cwd) / *o.skus : device / "skus.tsv";
        const std::string shown = display_path(skus.lexically_normal(), cwd);
        expect_file(skus, shown, "");
        plan.skus = read_sku_table(skus, shown);
        plan.skus.file = fs::canonical(skus).string();
        if (notices != nullptr) {
            notices->insert(notices->end(), plan.skus.notes.begin(), plan.skus.notes.end());
        }
    }

    plan.call = o.call;
    if (notices != nullptr && o.command == Command::kBoot) {
        if (const auto notice = record_name_notice(plan.call.mdm)) notices->push_back(*notice);
    }
    plan.port_after_us = o.no_port ? -1 : static_cast<long long>(o.port_after_s * 1e6 + 0.5);
    plan.time_scale = o.time_scale;
    plan.tool_exit = o.tool_exit;
    plan.tool_signal = o.tool_signal;
    plan.log_format = o.log_format;
    plan.log_clock = o.log_clock;
    if (o.log_file) plan.log_file = (fs::path(cwd) / *o.log_file).lexically_normal().string();
    plan.fail_on = o.fail_on;
    if (notices != nullptr && o.command == Command::kBoot && plan.port_after_us > kLastQueryUs) {
        notices->push_back("note: --port-after " + number_text(o.port_after_s) +
                           " is past the library's whole wait (" + std::to_string(kWaitQueries) +
                           " queries, the last " + number_text(kLastQueryUs / 1e6) +
                           " s after the first): the port will appear after the library has "
                           "given up");
    }
    return plan;
}

}  // namespace sim
