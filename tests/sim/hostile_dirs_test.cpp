// quarnel-sim on device directories and trees as they come from elsewhere: links kept the way an
// extracted or pulled vendor tree keeps them, links and special files planted to reach the host
// or hang the boot, an unreadable directory, output that cannot be written, an empty image.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

extern char** environ;

namespace simtest {
namespace {

// The device directory's vendor/ moved out of it, as `adb pull /vendor` gives it, and given
// with --vendor; the n-th of the case keeps its own place.
fs::path pull_vendor(const fs::path& dev, int n, Args& args) {
    const fs::path pulled = dev.parent_path() / ("pulled" + std::to_string(n)) / "vendor";
    fs::create_directories(pulled.parent_path());
    fs::rename(dev / "vendor", pulled);
    args = {dev.string(), "--vendor", pulled.string()};
    return pulled;
}

constexpr char kChosen[] = "lorimetpvt_dsds_26.img.gz";  // the example's archive
const std::string kSdx55m = "vendor/firmware_mnt/image/sdx55m/";

void symlink_at(const std::string& target, const fs::path& link) {
    fs::remove(link);
    fs::create_symlink(target, link);
}

class HostileDirTest : public SimTest {
  protected:
    // A run whose standard output goes to out (such as /dev/full), standard error to a file.
    SimRun run_to(const Args& args, const std::string& out) {
        const fs::path err = work_ / ("err.to." + std::to_string(runs_++));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0644);
        Args words = {QUARNEL_SIM};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        SimRun run;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = read_file(err);
        return run;
    }

    // A boot that a hang cannot hold: killed after a minute, which a sound run never nears.
    SimRun bounded_boot(const Args& args) {
        Args words = {"timeout", "-s", "KILL", "60", QUARNEL_SIM};
        words.insert(words.end(), args.begin(), args.end());
        words.insert(words.end(), {"--format", "json", "--partitions", partitions().string()});
        return spawn(words);
    }
};

// Links as an extracted or `adb pull`ed vendor tree keeps them: absolute ones name the
// phone's own paths. Each is followed inside the phone's tree, whether the tree is the device
// directory's vendor/, an overlay's or --vendor DIR.
TEST_F(HostileDirTest, LinksResolveAsOnThePhone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& vendor)> make;
        bool as_vendor_option;  // the tree given as --vendor DIR, apart from the device
    };
    const std::string archive = std::string("/vendor/fsg/") + kChosen;
    auto move_archive = [](const fs::path& vendor) {
        fs::create_directories(vendor / "fsg" / "store");
        fs::rename(vendor / "fsg" / kChosen, vendor / "fsg" / "store" / kChosen);
    };
    const Case cases[] = {
        {"an archive linked by the phone's absolute path",
         [&](const fs::path& v) {
             move_archive(v);
             symlink_at("/vendor/fsg/store/" + std::string(kChosen), v / "fsg" / kChosen);
         },
         false},
        {"the same in --vendor DIR",
         [&](const fs::path& v) {
             move_archive(v);
             symlink_at("/vendor/fsg/store/" + std::string(kChosen), v / "fsg" / kChosen);
         },
         true},
        {"a relative link",
         [&](const fs::path& v) {
             move_archive(v);
             symlink_at(std::string("store/") + kChosen, v / "fsg" / kChosen);
         },
         false},
        {"a hard link",
         [&](const fs::path& v) {
             fs::create_directories(v / "fsg" / "store");
             fs::create_hard_link(v / "fsg" / kChosen, v / "fsg" / "store" / kChosen);
         },
         false},
        {"fsg/ itself linked by the phone's path",
         [&](const fs::path& v) {
             fs::rename(v / "fsg", v / "fsg-real");
             symlink_at("/vendor/fsg-real", v / "fsg");
         },
         true},
        {"an image linked by the phone's absolute path",
         [&](const fs::path& v) {
             const fs::path dir = v / "firmware_mnt" / "image" / "sdx55m";
             fs::rename(dir / "sbl1.mbn", v / "firmware_mnt" / "image" / "sbl1.mbn");
             symlink_at("/vendor/firmware_mnt/image/sbl1.mbn", dir / "sbl1.mbn");
         },
         false},
    };
    const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dev = device_copy();
        Args args = {dev.string()};
        const fs::path vendor = c.as_vendor_option ? pull_vendor(dev, n, args) : dev / "vendor";
        c.make(vendor);
        const SimRun run = bounded_boot(args);
        fs::remove_all(dev);
        fs::remove_all(partitions());
        ++n;
        ASSERT_EQ(run.status, 0) << run.err << run.out;
        EXPECT_EQ(run.doc["fsg"]["archive"], archive);
        EXPECT_EQ(run.doc["fsg"]["bytes"], source.size());
        EXPECT_TRUE(run.doc["tool"]["findings"].empty()) << run.doc["tool"]["findings"].dump();
    }
}

// A link that leaves the phone's tree, or a file where a tree should hold its archives and
// images that the library would wait on for ever: refused before the library opens anything,
// naming the entry and its target, and nothing of the host reaches a partition.
TEST_F(HostileDirTest, LinksOutOfThePhoneAndSpecialFilesAreRefused) {
    // Plantings that several ways of giving the tree meet.
    const auto fsg_to_root = [](const fs::path&, const fs::path& v) {
        fs::remove_all(v / "fsg");
        symlink_at("/", v / "fsg");
    };
    const auto image_as_fifo = [](const fs::path&, const fs::path& v) {
        const fs::path image = v / "firmware_mnt/image/sdx55m/sbl1.mbn";
        fs::remove(image);
        ASSERT_EQ(mkfifo(image.c_str(), 0644), 0);
    };
    const auto image_to_host_file = [](const fs::path&, const fs::path& v) {
        symlink_at("/etc/passwd", v / "firmware_mnt/image/sdx55m/sbl1.mbn");
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& dev, const fs::path& vendor)> make;
        bool as_vendor_option;
        std::vector<std::string> message;  // every part is in the error
        bool as_firmware_option = false;   // firmware_mnt/ given as --firmware DIR
    };
    const Case cases[] = {
        {"an archive linked to a host file",
         [](const fs::path&, const fs::path& v) { symlink_at("/etc/passwd", v / "fsg" / kChosen); },
         false,
         {std::string("vendor/fsg/") + kChosen + ": a symbolic link to /etc/passwd",
          "outside the phone's /vendor and /firmware"}},
        {"an archive linked up and out",
         [](const fs::path&, const fs::path& v) {
             symlink_at("../../../../../../../../etc/shadow", v / "fsg" / kChosen);
         },
         true,
         {std::string("vendor/fsg/") + kChosen +
              ": a symbolic link to ../../../../../../../../etc/shadow (/etc/shadow)",
          "outside the phone's"}},
        {"an image linked to a host file",
         image_to_host_file,
         false,
         {"sdx55m/sbl1.mbn: a symbolic link to /etc/passwd", "outside the phone's"}},
        {"fsg/ linked to the root",
         fsg_to_root,
         false,
         {"vendor/fsg: a symbolic link to /,", "outside the phone's"}},
        {"fsg/ of --vendor DIR linked to the root",
         fsg_to_root,
         true,
         {"vendor/fsg: a symbolic link to /,", "outside the phone's"}},
        {"an archive linked to the device directory by its host path",
         [](const fs::path& dev, const fs::path& v) {
             symlink_at((dev / "build.prop").string(), v / "fsg" / kChosen);
         },
         false,
         {std::string("vendor/fsg/") + kChosen + ": a symbolic link to ", "build.prop"}},
        {"archives linked round in a loop",
         [](const fs::path&, const fs::path& v) {
             symlink_at("0.img.gz", v / "fsg" / kChosen);
             symlink_at(kChosen, v / "fsg" / "0.img.gz");
         },
         false,
         {"leads round in a loop"}},
        {"an archive that is a FIFO in --vendor DIR",
         [](const fs::path&, const fs::path& v) {
             fs::remove(v / "fsg" / kChosen);
             ASSERT_EQ(mkfifo((v / "fsg" / kChosen).c_str(), 0644), 0);
         },
         true,
         {std::string("vendor/fsg/") + kChosen + ": a named pipe (FIFO)"}},
        {"an archive linked to a FIFO in --vendor DIR",
         [](const fs::path&, const fs::path& v) {
             ASSERT_EQ(mkfifo((v / "fsg" / "pipe").c_str(), 0644), 0);
             symlink_at("/vendor/fsg/pipe", v / "fsg" / kChosen);
         },
         true,
         {"vendor/fsg/pipe: a named pipe (FIFO)"}},
        {"an archive linked to standard input",
         [](const fs::path&, const fs::path& v) { symlink_at("/dev/stdin", v / "fsg" / kChosen); },
         true,
         {std::string("vendor/fsg/") + kChosen + ": a symbolic link to /dev/stdin"}},
        {"an image that is a FIFO", image_as_fifo, true, {"sdx55m/sbl1.mbn: a named pipe (FIFO)"}},
        {"an image of --firmware DIR that is a FIFO",
         image_as_fifo,
         false,
         {"firmware/image/sdx55m/sbl1.mbn: a named pipe (FIFO)"},
         true},
        {"an image of --firmware DIR linked to a host file",
         image_to_host_file,
         false,
         {"firmware/image/sdx55m/sbl1.mbn: a symbolic link to /etc/passwd"},
         true},
        {"fsg/ of --vendor DIR a file",
         [](const fs::path&, const fs::path& v) {
             fs::remove_all(v / "fsg");
             write_file(v / "fsg", "x");
         },
         true,
         {"vendor: no fsg/ in it"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dev = device_copy();
        Args args = {dev.string()};
        const fs::path vendor = c.as_vendor_option ? pull_vendor(dev, n, args) : dev / "vendor";
        c.make(dev, vendor);
        if (c.as_firmware_option) {
            const fs::path firmware = work_ / ("pulled" + std::to_string(n)) / "firmware";
            fs::create_directories(firmware.parent_path());
            fs::rename(vendor / "firmware_mnt", firmware);
            args.insert(args.end(), {"--firmware", firmware.string()});
        }
        const SimRun run = bounded_boot(args);
        ++n;
        EXPECT_EQ(run.status, 65) << run.err << run.out;
        for (const std::string& part : c.message) {
            EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
        }
        EXPECT_TRUE(run.out.empty()) << run.out;
        // Nothing of the host was copied into a partition.
        if (fs::exists(partitions())) {
            for (const auto& [name, content] : snapshot(partitions())) {
                EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos) << name;
            }
        }
        fs::remove_all(work_ / ("pulled" + std::to_string(n - 1)));
        fs::remove_all(dev);
        fs::remove_all(partitions());
    }
}

// The directory's own permissions stop the simulator, and it says so: as an ordinary user
// (root reads any directory, so a root run drops to nobody for the case).
TEST_F(HostileDirTest, UnreadableDeviceDirectoryIsNamedAsSuch) {
    const fs::path dev = device_copy();
    fs::permissions(work_, fs::perms::all);  // nobody must reach dev to be stopped by it
    fs::permissions(dev, fs::perms::none);
    Args words = {QUARNEL_SIM, dev.string(), "--partitions", partitions().string()};
    if (geteuid() == 0) {
        if (const fs::path closed = closed_to_nobody(work_); !closed.empty()) {
            fs::permissions(dev, fs::perms::owner_all);
            GTEST_SKIP() << closed << " cannot be searched by nobody";
        }
        words.insert(words.begin(), kAsNobody.begin(), kAsNobody.end());
    }
    const SimRun run = spawn(words);
    fs::permissions(dev, fs::perms::owner_all);
    EXPECT_EQ(run.status, 65) << run.err;
    EXPECT_NE(run.err.find("device directory " + dev.string() + ": Permission denied"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("holds neither"), std::string::npos) << run.err;
}

// A device directory the user cannot write (a shared checkout, a mounted image) still boots,
// with the partitions elsewhere: the refusal says how.
TEST_F(HostileDirTest, ReadOnlyDeviceDirectorySuggestsPartitionsElsewhere) {
    const fs::path dev = device_copy();
    fs::permissions(work_, fs::perms::all);
    fs::permissions(dev, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be a user who cannot write it";
    if (const fs::path closed = closed_to_nobody(work_); !closed.empty()) {
        GTEST_SKIP() << closed << " cannot be searched by nobody";
    }
    fs::create_directories(partitions());
    fs::permissions(partitions(), fs::perms::all);
    Args words = kAsNobody;
    words.insert(words.end(), {QUARNEL_SIM, dev.string()});
    const SimRun refused = spawn(words);
    EXPECT_EQ(refused.status, 65) << refused.err;
    EXPECT_NE(refused.err.find("/partitions: Permission denied; give --partitions DIR to keep the "
                               "partitions elsewhere"),
              std::string::npos)
        << refused.err;
    words.insert(words.end(), {"--partitions", partitions().string()});
    const SimRun elsewhere = spawn(words);
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
}

// An archive the user cannot read is named as such, not as "not gzip-compressed"; the library,
// which cannot open it either, takes the next name of its ladder.
TEST_F(HostileDirTest, UnreadableArchiveIsNamedAsSuch) {
    const fs::path dev = device_copy();
    const fs::path archive = dev / "vendor" / "fsg" / "lorimetpvt_dsds_26.img.gz";
    fs::permissions(work_, fs::perms::all);
    fs::create_directories(partitions());
    fs::permissions(partitions(), fs::perms::all);
    fs::permissions(archive, fs::perms::none);
    Args words = {QUARNEL_SIM,           dev.string(), "--partitions",
                  partitions().string(), "--format",   "json"};
    if (geteuid() == 0) {
        if (const fs::path closed = closed_to_nobody(work_); !closed.empty()) {
            GTEST_SKIP() << closed << " cannot be searched by nobody";
        }
        words.insert(words.begin(), kAsNobody.begin(), kAsNobody.end());
    }
    const SimRun run = spawn(words);
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(run.err.find("lorimetpvt_dsds_26.img.gz cannot be read (Permission denied)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("not gzip-compressed"), std::string::npos) << run.err;
    ASSERT_FALSE(run.doc.is_discarded()) << run.out << run.err;
    EXPECT_EQ(run.doc["fsg"]["archive"], "/vendor/fsg/0.img.gz");  // past it: radio, then default
}

// Output on a full disk is a write error, as coreutils report it, never exit 0 with the output
// lost: for every command, on standard output and in --log FILE.
TEST_F(HostileDirTest, OutputThatCannotBeWrittenIsAWriteError) {
    const std::string capture = (work_ / "boot.log").string();
    ASSERT_EQ(sim({"--partitions", partitions().string(), "--log", capture}).status, 0);
    struct Case {
        const char* name;
        Args args;
        std::string out;  // where standard output goes
        std::string error;
    };
    const std::string parts = partitions().string();
    const Case cases[] = {
        {"boot text", {"--partitions", parts}, "/dev/full", "write error: standard output"},
        {"boot json",
         {"--partitions", parts, "--format", "json"},
         "/dev/full",
         "write error: standard output"},
        {"log file",
         {"--partitions", parts, "--log", "/dev/full"},
         "/dev/null",
         "write error: --log"},
        {"matrix", {"matrix"}, "/dev/full", "write error: standard output"},
        {"matrix json",
         {"matrix", "--format", "json"},
         "/dev/full",
         "write error: standard output"},
        {"explain", {"explain", capture}, "/dev/full", "write error: standard output"},
        {"help", {"--help"}, "/dev/full", "write error: standard output"},
        {"version", {"--version"}, "/dev/full", "write error: standard output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = run_to(c.args, c.out);
        EXPECT_EQ(run.status, 74) << run.err;
        EXPECT_NE(run.err.find("quarnel-sim: " + c.error), std::string::npos) << run.err;
    }
}

// The modem refuses an image of no bytes as it refuses a missing one; so does the stand-in.
TEST_F(HostileDirTest, EmptyImageIsAFindingAndTheBootFails) {
    const fs::path dev = device_copy();
    const fs::path image = dev / kSdx55m / "sbl1.mbn";
    fs::resize_file(image, 0);
    const SimRun run = bounded_boot({dev.string()});
    EXPECT_EQ(run.status, 1) << run.err;
    const json& findings = run.doc["tool"]["findings"];
    ASSERT_EQ(findings.size(), 1u) << findings.dump();
    EXPECT_EQ(findings[0]["kind"], "empty");
    EXPECT_EQ(findings[0]["text"],
              "21:/vendor/firmware_mnt/image/sdx55m/sbl1.mbn: an empty file, no image");
}

// The stand-in tool takes /vendor/bin/ks's place in a /vendor/bin of the device's many entries,
// which stay there: the archive the library copies is read through one of them.
TEST_F(HostileDirTest, StandInToolServesInTheDevicesOwnBin) {
    const fs::path dev = device_copy();
    const fs::path bin = dev / "vendor" / "bin";
    for (int i = 0; i < 300; ++i) write_file(bin / ("tool" + std::to_string(i)), "x");
    write_file(bin / "ks", "#!/bin/sh\nexit 99\n");
    fs::permissions(bin / "ks", fs::perms::owner_all);
    fs::create_symlink("/system/bin/toybox", bin / "ls");
    fs::rename(dev / "vendor" / "fsg" / kChosen, bin / "tool7");
    fs::create_symlink("/vendor/bin/tool7", dev / "vendor" / "fsg" / kChosen);
    const SimRun run = bounded_boot({dev.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.doc["tool"]["ran"]);
    EXPECT_TRUE(run.doc["tool"]["findings"].empty()) << run.doc["tool"]["findings"].dump();
    const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
    EXPECT_EQ(run.doc["fsg"]["bytes"], source.size());
    EXPECT_EQ(read_file(partitions() / "mdm1m9kefs3_b").substr(0, source.size()), source);
}

// Names as older file systems, zip archives and Windows code pages leave them, in Latin-1 or
// other bytes that are no UTF-8: the device directory, a property file, the partitions, the log
// and the plot are found and written where the user put them, and named as every name from an
// input is shown, each byte that is not printable ASCII as \xNN (a raw 0x80-0x9f is a control
// code to a terminal).
TEST_F(HostileDirTest, NamesThatAreNotUtf8AreFilesLikeAnyOther) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"caf\xe9", "caf\\xe9"},
        {"\xff\xfe-bom", "\\xff\\xfe-bom"},
        {"dir\x80\xc3", "dir\\x80\\xc3"},
    };
    for (const Case& c : cases) {
        const std::string& name = c.name;
        SCOPED_TRACE(testing::PrintToString(name));
        const fs::path root = work_ / ("odd" + std::to_string(runs_++)) / name;
        fs::create_directories(root);
        const fs::path dev = root / name;
        fs::rename(device_copy(), dev);
        const fs::path props = root / (name + ".prop");
        write_file(props, read_file(dev / "build.prop"));
        const fs::path parts = root / (name + "-partitions");
        const fs::path log = root / (name + ".log");
        const fs::path plot = root / (name + ".svg");
        const SimRun run = sim({dev.string(), "--property-file", props.string(), "--partitions",
                                parts.string(), "--log", log.string(), "--plot", plot.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
        EXPECT_EQ(read_file(parts / "mdm1m9kefs3_b").substr(0, source.size()), source);
        EXPECT_NE(read_file(log).find("Sahara transfer completed successfully"), std::string::npos);
        EXPECT_NE(read_file(plot).find("<svg"), std::string::npos);
        EXPECT_NE(run.out.find("/" + c.shown + "/" + c.shown + ": SDX55M over PCIe"),
                  std::string::npos)
            << run.out;
    }
}

}  // namespace
}  // namespace simtest
