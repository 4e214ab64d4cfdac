/*
 * Turns the user's options into a Plan and refuses, with a DeviceError, a device directory that
 * cannot be booted as asked. resolve_plan works on this computer's paths: it settles the device
 * directory and its overlay, then the property files, the partitions for a boot or the SKU table
 * for a matrix, and last the plain settings. Passing null for notices drops the warnings and also
 * keeps it from creating the partitions directory. check_phone_trees is the second stage, run on
 * the finished plan inside the sandbox, because links in the phone's tree resolve properly there
 * and not on the host.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "advice.h"
#include "boot.h"
#include "catalogue.h"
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
    // An absolute path given by the user replaces cwd in the join; a relative one is taken from
    // cwd. canonical fails on a missing path, so existence is checked here too, and the tests
    // below see the real location even when the user named a link to it.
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
        // The slash keeps the match to whole path components: /dev and /dev/shm are refused,
        // /devices is not.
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
    // The status is that of the entry itself, so a dangling link counts as present and fails the
    // directory test below, unless phone is set and the link is left for the sandbox walk. With
    // phone false, a link that leads to a directory passes.
    if (!fs::exists(st) || (phone && fs::is_symlink(st))) return;
    if (!fs::is_directory(path, ec)) {
        throw DeviceError(display_path(path.string(), cwd) + ": should be a directory");
    }
}

void expect_file(const fs::path& path, const std::string& shown, const char* hint) {
    std::error_code ec;
    // Follows links, so a link to a regular file is accepted. The second lookup only chooses the
    // message, telling a directory or device from a path that leads to nothing.
    if (!fs::is_regular_file(path, ec)) {
        throw DeviceError(shown + ": " +
                          (fs::exists(path, ec) ? "not a file" : "No such file or directory") +
                          hint);
    }
}

// What the front end can tell of an archive before the boot: that it starts as gzip does, that
// it does not (the library copies such a file as it stands, since zlib reads plain files
// transparently), or that it cannot be read at all, which is another matter.
std::optional<std::string> archive_notice(const fs::path& path, const std::string& shown) {
    // O_NONBLOCK keeps the open from hanging should the path be a FIFO with no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return "warning: " + shown + " cannot be read (" + std::strerror(errno) +
               "): the library cannot open it either, and tries the next name of its ladder";
    }
    unsigned char magic[2] = {};
    const ssize_t got = read(fd, magic, sizeof(magic));
    // Saved at once, since close may overwrite errno before the message is built.
    const int error = errno;
    (void)close(fd);
    if (got < 0) {
        return "warning: " + shown + " cannot be read (" + std::strerror(error) +
               "): the library's copy of it would fail";
    }
    // Both bytes are needed: an empty or one-byte file falls through to the warning that it is not
    // gzip.
    if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) return std::nullopt;
    return "warning: " + shown +
           " is not gzip-compressed: the library would copy it into the EFS partition as it "
           "stands";
}

// The FSG archives of one layer: regular files; ones that are not gzip are copied by the
// library as they stand (zlib reads plain files transparently), which is rarely meant. Links
// are the phone's, never followed here: check_phone_trees resolves them in the sandbox.
void check_archives(const fs::path& layer, const std::string& cwd,
                    std::vector<std::string>* notices) {
    const fs::path fsg = layer / "vendor" / "fsg";
    std::error_code ec;
    // Looks at the entry itself, so a vendor/fsg that is a link is skipped whole, as is a layer
    // without one.
    if (!fs::is_directory(fs::symlink_status(fsg, ec))) return;
    for (const fs::directory_entry& e : fs::directory_iterator(fsg, ec)) {
        const std::string name = e.path().filename().string();
        if (!ends_with(name, ".img.gz") || e.is_symlink(ec)) continue;
        const std::string shown = display_path(e.path().string(), cwd);
        if (!e.is_regular_file(ec)) throw DeviceError(shown + ": an FSG archive should be a file");
        // Without a notices list the type check above still applies, but the archive's content is
        // not opened.
        if (notices == nullptr) continue;
        if (auto notice = archive_notice(e.path(), shown)) notices->push_back(*notice);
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
    // Sees a link in the last component of the path only, so the caller must pass the path as the
    // user named it, before canonical replaces the link by its target and without a trailing
    // slash.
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
        // This test follows links, so a link to a regular file gets past it and is left to the
        // loop below. It covers all entries of the directory, whatever their names, and holds even
        // when following links is allowed.
        if (!e.is_regular_file(ec)) {
            throw DeviceError(display_path(e.path().string(), cwd) +
                              ": a partition should be a regular file");
        }
    }
    if (follow) return;
    // Limited to the names the boot knows as partitions; other files in the directory may be
    // links. A partition that does not exist yet is passed over.
    for (const std::string& name : partition_names()) {
        const fs::path path = dir / name;
        // lstat rather than stat, as stat would report on the target and the link would go
        // unnoticed.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        const std::string shown = display_path(path.string(), cwd);
        if (S_ISLNK(st.st_mode)) {
            throw DeviceError(
                shown + ": a symbolic link to " + fs::read_symlink(path, ec).string() +
                ": writing the partition would change the file it points at" + kFollowLinks);
        }
        // A link count above 1 means the same content is reachable by another name, perhaps
        // outside this directory, and a write here would show up there as well.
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
    // A path ending in a slash has an empty file name, so "parts/" is cut to "parts". The root has
    // no relative part, which ends the loop there instead of running for ever.
    fs::path p = path;
    while (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// The installed example's partitions, which its prefix may not let a user write.
fs::path example_partitions() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty value is passed over and HOME is tried next: with HOME=/root the result
    // is /root/.cache/quarnel-sim/example-partitions.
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
    // Compares the directories on disk, not their spelling, so the example is recognised even when
    // the user names it with --device style options or through a link. An error, such as a missing
    // example, gives false.
    plan.bundled_example = fs::equivalent(plan.device_dir, example, ec);

    // An overlay the user names wins, even for the bundled example. The branch below applies when
    // the example is a link, and an installed example that is a real directory gets no overlay.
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
    // The device comes first and the overlay second; both get the same checks, and a tree in
    // either one, or an image given for it, is enough to satisfy any_tree.
    std::vector<fs::path> layers = {device};
    if (plan.overlay) layers.emplace_back(*plan.overlay);
    plan.images = check_device_images(o.vendor, o.firmware, o.firmware_at, cwd);
    bool any_tree = plan.images.vendor || plan.images.firmware;
    for (const fs::path& layer : layers) {
        for (const char* sub : {"vendor", "firmware", "partitions"}) {
            expect_dir_if_present(layer / sub, cwd, false);
        }
        // The one place where a link is let through here, since it belongs to the phone and its
        // target may not exist on this computer.
        expect_dir_if_present(layer / "vendor" / "fsg", cwd, true);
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
    // The default applies only when no property file is given, so files is never empty after this
    // line and front() below has an element to return.
    if (files.empty()) files.push_back(device / "build.prop");
    std::vector<std::string> shown;
    for (const fs::path& props : files) {
        expect_file(props, display_path(props.lexically_normal(), cwd),
                    o.property_files.empty()
                        ? " (a device directory holds its properties in build.prop)"
                        : "");
        // canonical without an error code throws its own exception on a missing file; expect_file
        // has to run first so that the user gets a DeviceError with a hint instead.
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
    // Other commands skip the whole block, so they neither need a partitions directory nor create
    // one, and plan.partitions keeps its default.
    if (o.command == Command::kBoot) {
        // The first that applies wins: the directory given by the user, the overlay's, the user's
        // cache for the bundled example, then the device's own. A bundled example that has an
        // overlay therefore writes into the overlay and not into the cache.
        const fs::path dir = as_named(o.partitions   ? fs::path(cwd) / *o.partitions
                                      : plan.overlay ? fs::path(*plan.overlay) / "partitions"
                                      : plan.bundled_example ? example_partitions()
                                                             : device / "partitions");
        // Must come before create_directories and existing_dir: the latter returns a path with its
        // links resolved, in which this link could no longer be seen.
        check_partitions_named(dir, o.partitions_follow_links, cwd);
        // A device directory on read-only media (a mounted image, a shared checkout) can still
        // be booted with its partitions elsewhere.
        const auto elsewhere = [&o](int error) {
            // The hint is added for a read-only file system or a lack of permission, and not when
            // --partitions was already given, where it would tell the user nothing new.
            return !o.partitions && (error == EROFS || error == EACCES || error == EPERM)
                       ? std::string("; give --partitions DIR to keep the partitions elsewhere")
                       : std::string();
        };
        // create_directories also returns false when the directory is already there, but then
        // leaves ec clear; only false together with an error is a failure. Without notices nothing
        // is created, and a missing directory is reported by existing_dir below.
        if (notices != nullptr && !fs::create_directories(dir, ec) && ec) {
            throw DeviceError(display_path(dir.string(), cwd) + ": " + ec.message() +
                              elsewhere(ec.value()));
        }
        plan.partitions = existing_dir(dir.string(), "partitions directory", cwd);
        if (notices != nullptr && access(plan.partitions.c_str(), W_OK) != 0) {
            // Kept in a local because building the message calls functions that may change errno.
            const int error = errno;
            throw DeviceError(display_path(plan.partitions, cwd) + ": " + std::strerror(error) +
                              elsewhere(error));
        }
        plan.partitions_follow_links = o.partitions_follow_links;
        check_partitions(plan.partitions, o.partitions_follow_links, cwd);
    }

    if (o.command == Command::kMatrix) {
        // A table named by the user is taken from cwd, while the default lies in the device
        // directory.
        const fs::path skus = o.skus ? fs::path(cwd) / *o.skus : device / "skus.tsv";
        const std::string shown = display_path(skus.lexically_normal(), cwd);
        // Comes before read_sku_table and canonical, so a missing table is reported as a
        // DeviceError under the name shown to the user.
        expect_file(skus, shown, "");
        plan.skus = read_sku_table(skus, shown);
        plan.skus.file = fs::canonical(skus).string();
        if (notices != nullptr) {
            notices->insert(notices->end(), plan.skus.notes.begin(), plan.skus.notes.end());
        }
        // The second field records where the entry came from; entries read from files are appended
        // after these.
        for (const std::string& sku : o.allow) plan.allow.push_back({sku, "--allow"});
        for (const std::string& file : o.allow_files) {
            const fs::path path = fs::path(cwd) / file;
            const std::string allow_shown = display_path(path.lexically_normal(), cwd);
            expect_file(path, allow_shown, "");
            plan.allow_files.push_back(fs::canonical(path).string());
            for (AllowedSku& a : read_allow_file(path, allow_shown)) {
                plan.allow.push_back(std::move(a));
            }
        }
        // Runs once both sources are gathered, so that it has the table and the complete list to
        // work with.
        check_allowed(plan.skus, plan.allow);
    }

    plan.call = o.call;
    if (notices != nullptr && o.command == Command::kBoot) {
        if (const auto notice = record_name_notice(plan.call.mdm)) notices->push_back(*notice);
        // The board is looked up in the merged property layers, and its origin is passed on so
        // that the notice can say which source set the value. A device without the property gets
        // no notice.
        if (const PropertyValue* device =
                plan.property_layers.find(quarnel::contract::kDeviceKey)) {
            if (const auto notice = unknown_board_notice(device->value, device->origin)) {
                notices->push_back(*notice);
            }
        }
    }
    // --no-port wins over any time given and yields -1, which the wait clock takes as never. The
    // added half rounds to the nearest microsecond: a product of 289999.9999999 becomes 290000
    // instead of being cut to 289999.
    plan.port_after_us = o.no_port ? -1 : static_cast<long long>(o.port_after_s * 1e6 + 0.5);
    plan.time_scale = o.time_scale;
    plan.tool_exit = o.tool_exit;
    plan.tool_signal = o.tool_signal;
    plan.absent_partitions = absent_partitions(o.no_partitions);
    plan.no_tool = o.no_tool;
    plan.tool_not_executable = o.tool_not_executable;
    plan.log_format = o.log_format;
    plan.log_clock = o.log_clock;
    // Normalised by text alone, because the log file need not exist yet and canonical would fail
    // on it. The plot file is treated the same way.
    if (o.log_file) plan.log_file = (fs::path(cwd) / *o.log_file).lexically_normal().string();
    if (o.plot_file) plan.plot_file = (fs::path(cwd) / *o.plot_file).lexically_normal().string();
    plan.fail_on = o.fail_on;
    // The comparison is strict: a port due exactly at the last query draws no note.
    if (notices != nullptr && o.command == Command::kBoot && plan.port_after_us > kLastQueryUs) {
        notices->push_back("note: --port-after " + number_text(o.port_after_s) +
                           " is past the library's whole wait (" + std::to_string(kWaitQueries) +
                           " queries, the last " + number_text(kLastQueryUs / 1e6) +
                           " s after the first): the port will appear after the library has "
                           "given up");
    }
    return plan;
}

namespace {

bool in_phone_tree(const std::string& path) {
    // As with the sandbox roots, whole components are compared: /vendor/fsg is inside, /vendor2 is
    // not.
    for (const char* root : {"/vendor", "/firmware"}) {
        if (path == root || starts_with(path, std::string(root) + "/")) return true;
    }
    return false;
}

const char* special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

// Returns an empty string on failure and leaves errno as realpath set it; follow reads it straight
// afterwards to tell a loop from a missing target, so nothing may come between the two.
std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string text = real;
    std::free(real);
    return text;
}

// The trees the library and the transfer tool read, walked in the sandbox, where a symbolic
// link resolves as on the phone: absolute targets against the phone's own /vendor and
// /firmware, relative ones from where the link lies there.
class PhoneTrees {
  public:
    explicit PhoneTrees(const Plan& plan) : plan_(plan) {}

    // What the walk expects at a path: a root must be a directory, an archive a regular file, and
    // an entry may be either of these. Pipes, devices and sockets are refused in all three roles.
    enum Role { kRoot, kArchive, kEntry };

    void walk(const std::string& path, Role role) {
        struct stat st;
        // A path that does not exist is no error, as a phone need not have all the roots.
        if (lstat(path.c_str(), &st) != 0) return;
        const std::string shown = display_path(host_path(plan_, path), plan_.cwd);
        std::string through;  // " (a symbolic link to ...)" for messages
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const std::string target = fs::read_symlink(path, ec).string();
            through = " (a symbolic link to " + target + ")";
            // On success follow has replaced st with the target's, so the tests below judge what
            // the link leads to. A link to nothing inside the phone's tree ends the walk of this
            // entry quietly.
            if (!follow(path, target, shown, st)) return;
        }
        if (const char* kind = special_kind(st.st_mode)) {
            throw DeviceError(shown + through + ": " + kind +
                              ", where the phone keeps its archives and images as files");
        }
        if (role == kRoot && !S_ISDIR(st.st_mode)) {
            throw DeviceError(shown + through + ": should be a directory");
        }
        if (role == kArchive && !S_ISREG(st.st_mode)) {
            throw DeviceError(shown + through + ": an FSG archive should be a file");
        }
        // check_archives passes over links, so a linked archive has its first bytes looked at
        // here, where the target can be reached. No notices list exists at this stage, so the
        // warning goes straight to standard error.
        if (role == kArchive && !through.empty()) {
            if (auto notice = archive_notice(path, shown)) {
                std::fprintf(stderr, "quarnel-sim: %s\n", notice->c_str());
            }
        }
        // A directory is entered once, known by its device and inode numbers. Without this, a link
        // such as /vendor/fsg/up leading to /vendor would send the recursion round without end.
        if (!S_ISDIR(st.st_mode) || !seen_.insert({st.st_dev, st.st_ino}).second) return;
        // The names are collected and the directory closed before recursing, so that a deep tree
        // does not hold one open descriptor per level.
        std::vector<std::string> names;
        if (DIR* dir = opendir(path.c_str())) {
            while (const dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            (void)closedir(dir);
        }
        // Only direct entries of /vendor/fsg ending in .img.gz are held to be archives; the same
        // name deeper down, or under another root, is an ordinary entry.
        const bool fsg = role == kRoot && path == "/vendor/fsg";
        for (const std::string& name : names) {
            walk(path + "/" + name, fsg && ends_with(name, ".img.gz") ? kArchive : kEntry);
        }
    }

  private:
    // Resolves the link at path into st; false when it leads to nothing, as a missing file
    // does on the phone. Throws when it leads out of the phone's tree or round in a loop.
    bool follow(const std::string& path, const std::string& target, const std::string& shown,
                struct stat& st) {
        std::string resolved = real_path(path);
        if (resolved.empty()) {
            if (errno == ELOOP) {
                throw DeviceError(shown + ": a symbolic link to " + target +
                                  " that leads round in a loop");
            }
            // Where it would lead, had its target been there.
            const fs::path from = real_path(fs::path(path).parent_path().string());
            // Worked out by text, as the target does not exist. From /vendor/fsg, "../x/b" gives
            // /vendor/x/b, which is inside the tree and counts as missing, while "../../data/b"
            // gives /data/b and is refused below.
            resolved = (starts_with(target, "/") ? fs::path(target) : from / target)
                           .lexically_normal()
                           .string();
            if (in_phone_tree(resolved)) return false;
        }
        // Applies to targets that exist and to those that do not, so a link leading out of the
        // tree is an error either way. The resolved path is added to the message when it differs
        // from the link's own text.
        if (!in_phone_tree(resolved)) {
            throw DeviceError(shown + ": a symbolic link to " + target +
                              (resolved != target ? " (" + resolved + ")" : "") +
                              ", outside the phone's /vendor and /firmware: the simulator "
                              "does not follow it onto this computer");
        }
        return stat(resolved.c_str(), &st) == 0;
    }

    const Plan& plan_;
    std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

void check_phone_trees(const Plan& plan) {
    PhoneTrees trees(plan);
    // /vendor/fsg goes first: were another root a link to it and walked earlier, seen_ would hold
    // the directory already and its archives would not be checked as archives.
    for (const char* root : {"/vendor/fsg", "/vendor/firmware_mnt", "/firmware"}) {
        trees.walk(root, PhoneTrees::kRoot);
    }
}

}  // namespace sim
