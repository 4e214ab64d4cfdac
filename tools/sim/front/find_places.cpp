#include "front/find_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/text.h"
#include "front/sandbox.h"
#include "phone/image_map.h"
#include "plan/call_file.h"
#include "plan/phone_trees.h"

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
    // Unreadable, it would look empty to every check below.
    DIR* listing = opendir(abs.c_str());
    if (listing == nullptr) {
        throw DeviceError(what + " " + given + ": " + std::strerror(errno) +
                          " (the simulator cannot read it)");
    }
    (void)closedir(listing);
    if (abs == "/") throw DeviceError(what + " " + given + ": the root directory cannot be one");
    for (const char* root : kSandboxRoots) {
        if (abs == root || starts_with(abs, std::string(root) + "/")) {
            throw DeviceError(what + " " + display_path(abs, cwd) + ": lies under " + root +
                              ", which the sandbox lays out itself");
        }
    }
    return abs;
}

// A place in the device layout that, when present, must be a directory. A symbolic link in the
// phone's tree (vendor/fsg) is the phone's: it is resolved in the sandbox, as the phone would,
// by check_phone_trees.
void expect_dir_if_present(const fs::path& path, const std::string& cwd, bool phone) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st) || (phone && fs::is_symlink(st))) return;
    if (!fs::is_directory(path, ec)) {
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

// The FSG archives of one layer: regular files; ones that are not gzip are copied by the
// library as they stand (zlib reads plain files transparently), which is rarely meant. Links
// are the phone's, never followed here: check_phone_trees resolves them in the sandbox.
void check_archives(const fs::path& layer, const std::string& cwd,
                    std::vector<std::string>* notices) {
    const fs::path fsg = layer / "vendor" / "fsg";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(fsg, ec))) return;
    for (const fs::directory_entry& e : fs::directory_iterator(fsg, ec)) {
        const std::string name = e.path().filename().string();
        if (!ends_with(name, ".img.gz") || e.is_symlink(ec)) continue;
        const std::string shown = display_path(e.path().string(), cwd);
        if (!e.is_regular_file(ec)) throw DeviceError(shown + ": an FSG archive should be a file");
        if (auto notice = archive_notice(e.path().string(), shown)) notices->push_back(*notice);
    }
}

bool has_tree(const fs::path& layer) {
    std::error_code ec;
    return fs::is_directory(layer / "vendor", ec) || fs::is_directory(layer / "firmware", ec);
}

constexpr char kFollowLinks[] = " (give --partitions-follow-links to write there all the same)";

// The boot writes its partitions: a link in the way would have it change a file elsewhere.
void check_partitions_named(const fs::path& named, bool follow, const std::string& cwd) {
    std::error_code ec;
    if (!follow && fs::is_symlink(fs::symlink_status(named, ec))) {
        throw DeviceError(display_path(named.string(), cwd) +
                          ": the partitions directory is a symbolic link to " +
                          fs::read_symlink(named, ec).string() +
                          ": writing through it changes files elsewhere" + kFollowLinks);
    }
}

void check_partitions(const fs::path& dir, bool follow, const std::string& cwd) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) {
            throw DeviceError(display_path(e.path().string(), cwd) +
                              ": a partition should be a regular file");
        }
    }
    if (follow) return;
    for (const std::string& name : partition_names()) {
        const fs::path path = dir / name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        const std::string shown = display_path(path.string(), cwd);
        if (S_ISLNK(st.st_mode)) {
            throw DeviceError(
                shown + ": a symbolic link to " + fs::read_symlink(path, ec).string() +
                ": writing the partition would change the file it points at" + kFollowLinks);
        }
        if (st.st_nlink > 1) {
            throw DeviceError(shown + ": a file with " + std::to_string(st.st_nlink) +
                              " hard links: writing the partition would change it under its "
                              "other names too" +
                              kFollowLinks);
        }
    }
}

// The place named, without a trailing slash, so that a link there is seen as a link.
fs::path as_named(const fs::path& path) {
    fs::path p = path;
    while (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    return p;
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

// A file named on the command line (or the device directory's default), checked to be one.
PlacedFile placed_file(const fs::path& given, const std::string& cwd, const char* hint) {
    const std::string shown = display_path(given.lexically_normal().string(), cwd);
    expect_file(given, shown, hint);
    return {fs::canonical(given).string(), shown};
}

// Where a boot's partitions live: made when absent, checked to be writable and free of links
// that would have the boot write elsewhere.
std::string partitions_dir(const Options& o, const Places& places) {
    const std::string& cwd = places.cwd;
    const fs::path device = places.device_dir;
    const fs::path dir = as_named(o.partitions     ? fs::path(cwd) / *o.partitions
                                  : places.overlay ? fs::path(*places.overlay) / "partitions"
                                  : places.bundled_example ? example_partitions()
                                                           : device / "partitions");
    check_partitions_named(dir, o.partitions_follow_links, cwd);
    // A device directory on read-only media (a mounted image, a shared checkout) can still be
    // booted with its partitions elsewhere.
    const auto elsewhere = [&o](int error) {
        return !o.partitions && (error == EROFS || error == EACCES || error == EPERM)
                   ? std::string("; give --partitions DIR to keep the partitions elsewhere")
                   : std::string();
    };
    std::error_code ec;
    if (!fs::create_directories(dir, ec) && ec) {
        throw DeviceError(display_path(dir.string(), cwd) + ": " + ec.message() +
                          elsewhere(ec.value()));
    }
    const std::string partitions = existing_dir(dir.string(), "partitions directory", cwd);
    if (access(partitions.c_str(), W_OK) != 0) {
        const int error = errno;
        throw DeviceError(display_path(partitions, cwd) + ": " + std::strerror(error) +
                          elsewhere(error));
    }
    check_partitions(partitions, o.partitions_follow_links, cwd);
    return partitions;
}

}  // namespace

Places find_places(const Options& o, const std::string& cwd) {
    Places places;
    places.cwd = cwd;

    const fs::path example = own_part(kOwnData, "example");
    places.device_dir = existing_dir(o.device_dir.value_or(example), "device directory", cwd);
    std::error_code ec;
    places.bundled_example = fs::equivalent(places.device_dir, example, ec);

    if (o.overlay) {
        places.overlay = existing_dir(*o.overlay, "overlay", cwd);
    } else if (places.bundled_example && fs::is_symlink(example, ec)) {
        // In a build tree, the example's archives are built from text sources beside it.
        const fs::path built = own_part(kOwnData, "example-overlay");
        if (!fs::is_directory(built, ec)) {
            throw DeviceError("the bundled example's archives are not built (" + built.string() +
                              "): run the build first");
        }
        places.overlay = existing_dir(built, "overlay", cwd);
    }

    const fs::path device = places.device_dir;
    std::vector<fs::path> layers = {device};
    if (places.overlay) layers.emplace_back(*places.overlay);
    places.images = check_device_images(o.vendor, o.firmware, o.firmware_at, cwd);
    bool any_tree = places.images.vendor || places.images.firmware;
    for (const fs::path& layer : layers) {
        for (const char* sub : {"vendor", "firmware", "partitions"}) {
            expect_dir_if_present(layer / sub, cwd, false);
        }
        expect_dir_if_present(layer / "vendor" / "fsg", cwd, true);
        check_archives(layer, cwd, &places.notices);
        any_tree = any_tree || has_tree(layer);
    }
    if (!any_tree) {
        throw DeviceError("device directory " + display_path(places.device_dir, cwd) +
                          " holds neither vendor/ nor firmware/: is it a device directory? "
                          "(see quarnel-sim --help)");
    }

    // The property files, build.prop first, then what lies over it (a getprop dump).
    for (const std::string& file : o.property_files) {
        places.property_files.push_back(placed_file(fs::path(cwd) / file, cwd, ""));
    }
    if (o.property_files.empty()) {
        places.property_files.push_back(
            placed_file(device / "build.prop", cwd,
                        " (a device directory holds its properties in build.prop)"));
    }

    // The call the device directory keeps, when it keeps one.
    const fs::path call = device / kCallFileName;
    if (fs::exists(fs::symlink_status(call, ec))) {
        places.call_file =
            placed_file(call, cwd, " (a device directory keeps the call's arguments in call.conf)");
    }

    if (o.command == Command::kBoot) places.partitions = partitions_dir(o, places);
    if (o.command == Command::kMatrix) {
        places.skus = placed_file(o.skus ? fs::path(cwd) / *o.skus : device / "skus.tsv", cwd, "");
        for (const std::string& file : o.allow_files) {
            places.allow_files.push_back(placed_file(fs::path(cwd) / file, cwd, ""));
        }
        if (o.baseline) places.baseline = placed_file(fs::path(cwd) / *o.baseline, cwd, "");
        if (o.write_allow) {
            places.write_allow_file = (fs::path(cwd) / *o.write_allow).lexically_normal().string();
        }
    }
    places.absent_partitions = absent_partitions(o.no_partitions);
    if (o.log_file) places.log_file = (fs::path(cwd) / *o.log_file).lexically_normal().string();
    if (o.plot_file) places.plot_file = (fs::path(cwd) / *o.plot_file).lexically_normal().string();
    return places;
}

}  // namespace sim
