// quarnel-sim writes the partitions the user named, and only those: made whole once however
// many simulators start on a fresh directory, and never through a link to a file elsewhere
// unless the user says so.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

constexpr char kEfs[] = "mdm1m9kefs3_b";  // the example's slot B EFS partition

// Sixteen simulators started at once on a fresh directory: each sees every partition there,
// at its full size, and each partition is made by exactly one of them.
TEST_F(SimTest, SimulatorsStartedTogetherShareFreshPartitions) {
    constexpr int kRuns = 16;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path dir = work_ / ("round" + std::to_string(round)) / "a" / "parts";
        std::vector<pid_t> pids;
        for (int i = 0; i < kRuns; ++i) {
            const std::string out = (work_ / ("out." + std::to_string(i))).string();
            const std::string err = (work_ / ("err." + std::to_string(i))).string();
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) {
                    _exit(127);
                }
                execl(QUARNEL_SIM, QUARNEL_SIM, "--format", "json", "--partitions", dir.c_str(),
                      "--partition-size", "64K", static_cast<char*>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        std::map<std::string, int> made;
        for (int i = 0; i < kRuns; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            const std::string err = read_file(work_ / ("err." + std::to_string(i)));
            const json doc =
                json::parse(read_file(work_ / ("out." + std::to_string(i))), nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << err;
            EXPECT_EQ(doc["result"], 0) << err;
            ASSERT_EQ(doc["partitions"].size(), 5u);
            for (const json& p : doc["partitions"]) {
                EXPECT_EQ(p["size"], 64 * 1024) << p.dump();
                if (p["created"]) ++made[p["name"]];
            }
        }
        ASSERT_EQ(made.size(), 5u);
        for (const auto& [name, count] : made) EXPECT_EQ(count, 1) << name;
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            EXPECT_EQ(fs::file_size(e.path()), 64u * 1024u) << e.path();
            ++files;
        }
        EXPECT_EQ(files, 5u);  // no scratch file left beside them
        fs::remove_all(work_ / ("round" + std::to_string(round)));
    }
}

// Writing through a link changes a file elsewhere: refused with exit 65, naming the link, and
// nothing written, unless --partitions-follow-links; then the boot writes through it.
TEST_F(SimTest, LinkedPartitionsAreWrittenOnlyWhenTheUserSaysSo) {
    struct Case {
        const char* name;
        // Lays out the case below work and returns the directory named to the simulator; the
        // boot then writes the EFS partition into elsewhere/.
        std::function<fs::path(const fs::path& work, const fs::path& elsewhere)> make;
        bool default_dir;  // the device directory's partitions/, not --partitions
        std::string message;
        bool can_follow = true;  // the link leads to elsewhere/
    };
    const Case cases[] = {
        {"a linked directory",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, work / "linked");
             return work / "linked";
         },
         false, "linked: the partitions directory is a symbolic link to "},
        {"a linked directory named with a slash",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, work / "linked");
             return fs::path((work / "linked").string() + "/");
         },
         false, "linked: the partitions directory is a symbolic link to "},
        {"a link to a directory not yet there",
         [](const fs::path& work, const fs::path&) {
             fs::create_symlink("nowhere", work / "linked");
             return work / "linked";
         },
         false, "linked: the partitions directory is a symbolic link to nowhere", false},
        {"the device directory's partitions/ linked",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, work / "device" / "partitions");
             return work / "device" / "partitions";
         },
         true, "device/partitions: the partitions directory is a symbolic link to "},
        {"a linked partition",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_directories(work / "parts");
             fs::create_symlink(elsewhere / kEfs, work / "parts" / kEfs);
             return work / "parts";
         },
         false, std::string("parts/") + kEfs + ": a symbolic link to "},
        {"a partition with a second hard link",
         [](const fs::path& work, const fs::path& elsewhere) {
             fs::create_directories(work / "parts");
             fs::create_hard_link(elsewhere / kEfs, work / "parts" / kEfs);
             return work / "parts";
         },
         false, std::string("parts/") + kEfs + ": a file with 2 hard links"},
    };
    const std::string source = read_file(kExample / "fsg-sources" / "lorimetpvt_dsds_26.txt");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool follow : {false, true}) {
            if (follow && !c.can_follow) continue;
            SCOPED_TRACE(follow ? "followed" : "refused");
            const fs::path work = work_ / ("case" + std::to_string(n++));
            const fs::path elsewhere = work / "elsewhere";
            fs::create_directories(elsewhere);
            const std::string precious(64 * 1024, '\0');
            write_file(elsewhere / kEfs, precious);
            fs::copy(device_copy(), work / "device", fs::copy_options::recursive);
            fs::remove_all(work_ / "device");
            const fs::path named = c.make(work, elsewhere);
            Args args = {QUARNEL_SIM, (work / "device").string(), "--format", "json"};
            if (!c.default_dir) args.insert(args.end(), {"--partitions", named.string()});
            if (follow) args.push_back("--partitions-follow-links");
            const SimRun run = spawn(args, work);
            const std::string written = read_file(elsewhere / kEfs);
            if (!follow) {
                EXPECT_EQ(run.status, 65) << run.err;
                EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("--partitions-follow-links"), std::string::npos);
                EXPECT_EQ(written, precious);
                EXPECT_TRUE(run.out.empty()) << run.out;
            } else {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(written.substr(0, source.size()), source);
            }
        }
    }
}

}  // namespace
}  // namespace simtest
