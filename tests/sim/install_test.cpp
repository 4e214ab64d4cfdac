// quarnel-sim: the version and the installed simulator.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "fixture.h"

namespace simtest {
namespace {

// Checks the version line first, three dotted numbers such as 1.4.0, then takes the library path
// out of the output and looks it up on disk. A path that is well formed but names no file fails
// the test.
TEST_F(SimTest, VersionNamesTheLibraryItRuns) {
    const SimRun run = sim({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(^quarnel-sim \d+\.\d+\.\d+\n)")))
        << run.out;
    std::smatch library;
    // Group 1 captures an absolute path without blanks. Fatal, because library[1] is used next;
    // the match points into run.out, which must outlive it.
    ASSERT_TRUE(std::regex_search(run.out, library,
                                  std::regex(R"(\nlibrary +(/\S+) \(SONAME libquarnel\.so\)\n)")))
        << run.out;
    EXPECT_TRUE(fs::exists(library[1].str())) << library[1];
}

// Installs the build into a fresh prefix and runs only the installed program from there: the
// version, a text boot, a JSON boot, and last the installed man page.
TEST_F(SimTest, InstalledSimulatorBootsItsExampleFromAnywhere) {
    // The prefix and the working directory lie outside the source and build trees.
    char dir[] = "/tmp/quarnel-sim-install.XXXXXX";
    // mkdtemp replaces the X characters in place, so dir must be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Resolves symbolic links, so the paths built from it can match those the simulator prints
    // even where /tmp is a link.
    const fs::path outside = fs::canonical(dir);
    const fs::path prefix = outside / "prefix";
    const SimRun install =
        spawn({QUARNEL_CMAKE, "--install", QUARNEL_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    // Hides the fixture's sim for the rest of this test; the runs below go through spawn with the
    // installed program's path.
    const std::string sim = (prefix / "bin" / "quarnel-sim").string();
    // Keeps the example's partitions inside the temporary tree instead of the user's own cache,
    // and lets the final remove_all take them away.
    const Args cache = {"XDG_CACHE_HOME=" + (outside / "cache").string()};

    const SimRun version = spawn({sim, "--version"}, outside);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("\nlibrary     " + (prefix / "lib" / "libquarnel.so").string() +
                               " (SONAME libquarnel.so)\n"),
              std::string::npos)
        << version.out;

    // Run without arguments, it picks the bundled example. The working directory is the parent of
    // the prefix, so the text shows a relative path, while the JSON below holds the absolute one.
    const SimRun text = spawn({sim}, outside, cache);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("quarnel-sim: booting prefix/share/quarnel-sim/example (the bundled "
                             "example): SDX55M over PCIe\n",
                             0),
              0u)
        << text.out;
    EXPECT_NE(text.out.find("\nresult      0: booted"), std::string::npos) << text.out;

    const SimRun boot = spawn({sim, "--format", "json"}, outside, cache);
    EXPECT_EQ(boot.status, 0) << boot.err;
    // A discarded document means the output did not parse as JSON; stop before indexing into it.
    ASSERT_FALSE(boot.doc.is_discarded()) << boot.out;
    EXPECT_EQ(boot.doc["device_dir"], (prefix / "share" / "quarnel-sim" / "example").string());
    EXPECT_EQ(boot.doc["partitions_dir"],
              (outside / "cache" / "quarnel-sim" / "example-partitions").string());
    EXPECT_EQ(boot.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_dsds_26.img.gz");

    const std::string man = read_file(prefix / "share" / "man" / "man1" / "quarnel-sim.1");
    EXPECT_NE(man.find(".TH QUARNEL-SIM \"1\""), std::string::npos) << man.substr(0, 400);
    // The page is searched as roff source, where the hyphen of the option is written with a
    // backslash.
    EXPECT_NE(man.find("fail\\-on"), std::string::npos);
    // The sections a man page reader looks for, and the device directory's entries as a list.
    for (const char* section : {"\n.SH \"EXIT STATUS\"\n", "\n.SH FILES\n", "\n.SH EXAMPLES\n",
                                "\n.SH \"SEE ALSO\"\n", "\n.TP\nvendor/firmware_mnt/...\n"}) {
        // The newlines around each pattern make it match whole lines, so the same words within a
        // paragraph do not count.
        EXPECT_NE(man.find(section), std::string::npos) << section;
    }
    fs::remove_all(outside);
}

}  // namespace
}  // namespace simtest
