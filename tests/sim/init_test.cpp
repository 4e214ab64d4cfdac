// quarnel-sim init: a new device directory for a record of the image map, which boots without
// a flag once filled, its first boot naming every placeholder still empty.
#include <gtest/gtest.h>
#include <quarnel.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fixture.h"

namespace simtest {
namespace {

namespace contract = quarnel::contract;

// The "-s ID:PATH" images of a record that are files, as the tool's -s values.
std::vector<std::string> images_of(const sahara_map_entry& r) {
    std::vector<std::string> images;
    // ks_args alternates option and value and ends at a null pointer. The bound keeps the value's
    // index at 39 or below, so the last pair looked at is 38 and 39.
    for (std::size_t i = 0; i + 1 < 40 && r.ks_args[i] != nullptr; i += 2) {
        const std::string value = r.ks_args[i + 1];
        // A value under kByName is a partition and not a file of the firmware tree, so init lays
        // out no placeholder for it.
        if (value.find(kByName) == std::string::npos) images.push_back(value);
    }
    return images;
}

// The properties a build.prop sets, and those it names on a commented line, in order.
std::pair<std::vector<std::string>, std::vector<std::string>> keys_in(const std::string& prop) {
    // set gets whole lines, named gets keys. "ro.carrier=retus" goes to set as it stands and to
    // named as "ro.carrier"; "# ro.carrier=" goes to named alone.
    std::vector<std::string> set, named;
    for (const std::string& l : lines_of(prop)) {
        const std::size_t eq = l.find('=');
        // Also drops empty lines, which the l[0] below relies on.
        if (eq == std::string::npos) continue;
        // A commented line names a key when no blank stands between "# " and the '='. In "# set
        // a=b" the blank at 5 comes before the '=' at 7, so it is taken as prose. With no further
        // blank, find gives npos, which is greater than any position.
        if (l.rfind("# ", 0) == 0 && l.find(' ', 2) > eq) {
            named.push_back(l.substr(2, eq - 2));
        } else if (l[0] != '#') {
            set.push_back(l);
            named.push_back(l.substr(0, eq));
        }
    }
    return {set, named};
}

class InitTest : public SimTest {
  protected:
    SimRun init(const Args& args) {
        Args words = {"init"};
        words.insert(words.end(), args.begin(), args.end());
        return sim(words);
    }
    // A boot of dir as a user types it: no option but the format.
    SimRun plain_boot(const fs::path& dir) { return sim({dir.string(), "--format", "json"}); }
};

TEST_F(InitTest, EveryRecordsDirectoryFirstBootsNamingEachPlaceholderEmpty) {
    for (const sahara_map_entry& r : sahara_map_arr) {
        // The name is a fixed-size array that may be filled to its last byte with no terminator,
        // so the length is bounded by the array.
        const std::string name(r.mdm_name, strnlen(r.mdm_name, sizeof(r.mdm_name)));
        SCOPED_TRACE(name);
        const fs::path dir = work_ / ("board-" + name);
        // A slot, or the library names the EFS partition without its suffix, which no phone has.
        const SimRun made = init({dir.string(), "--mdm", name, "--slot", "b"});
        ASSERT_EQ(made.status, 0) << made.err;
        const SimRun run = plain_boot(dir);
        // Exit 1 and not 0: the placeholders are there but empty, and each of them is a finding.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.doc["image_map"]["record"], name);
        EXPECT_EQ(run.doc["call"]["mdm"], name);
        std::vector<std::string> empty;
        for (const json& f : run.doc["tool"]["findings"]) {
            EXPECT_EQ(f["kind"], "empty") << f.dump();
            const std::string text = f["text"];
            // A finding's text starts with the image it is about, up to the first ": ".
            empty.push_back(text.substr(0, text.find(": ")));
        }
        // Compares vectors, so the findings have to come in the record's own order, with no image
        // missing or named twice.
        EXPECT_EQ(empty, images_of(r));
    }
}

TEST_F(InitTest, ABoardMadeByInitAndFilledBootsWithoutFlags) {
    const fs::path dir = work_ / "boards" / "kestrel";
    // The test makes neither "boards" nor "kestrel", so init has to create the parent as well.
    const SimRun made = init({dir.string(), "--mdm", "SDX50M", "--board", "lorimet", "--revision",
                              "B2B0", "--slot", "a", "--carrier", "retus", "--mode", "1"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("next        fill in what " + dir.string() + "/README.md lists"),
              std::string::npos)
        << made.out;
    // build.prop: every key the library reads, in the catalogue's order; the four given set.
    const auto [set, named] = keys_in(read_file(dir / "build.prop"));
    std::vector<std::string> keys;
    for (const contract::PropertyKey& k : contract::kPropertyKeys) keys.emplace_back(k.key);
    EXPECT_EQ(named, keys);
    // Four of the options land in build.prop: the slot as _a, the board, the revision and the
    // carrier. The record and the mode are settings of the call and are looked for in call.conf
    // below.
    EXPECT_EQ(set,
              (std::vector<std::string>{"ro.boot.slot_suffix=_a", "ro.vendor.hw.device=lorimet",
                                        "ro.vendor.hw.hwrev=B2B0", "ro.carrier=retus"}));
    const std::vector<std::string> call = lines_of(read_file(dir / "call.conf"));
    EXPECT_NE(std::find(call.begin(), call.end(), "mdm=SDX50M"), call.end());
    EXPECT_NE(std::find(call.begin(), call.end(), "mode=1"), call.end());
    EXPECT_EQ(lines_of(read_file(dir / "skus.tsv"))[0].rfind("sku\tro.vendor.hw.device\t", 0), 0u);
    const std::string readme = read_file(dir / "README.md");
    EXPECT_NE(readme.find("`vendor/firmware_mnt/image/sdx50m/sbl1.mbn`"), std::string::npos);

    // Filled: the images, an archive for the profile, the radio and multi-SIM lines.
    for (const auto& e : fs::recursive_directory_iterator(dir / "vendor" / "firmware_mnt")) {
        // Overwrites files that are already there and adds none, so the directory does not change
        // under the iterator.
        if (e.is_regular_file()) write_file(e.path(), "image " + e.path().filename().string());
    }
    // The new name is the one expected for this board: lorimet with pvt, the carrier retus, dsds
    // from the multi-SIM line and 26, which is 0x1A in decimal.
    fs::copy_file(kExampleArchives / "lorimetpvt_dsds_26.img.gz",
                  dir / "vendor" / "fsg" / "lorimetpvt_retus_dsds_26.img.gz");
    std::string prop = read_file(dir / "build.prop");
    for (const char* line :
         {"ro.vendor.hw.radio=0x1A", "persist.vendor.radio.multisim.config=dsds"}) {
        const std::string key = std::string(line).substr(0, std::string(line).find('='));
        // Finds the commented line that init left for the key. The three extra characters replaced
        // are "# " and "="; anything after the '=' would stay behind the new value, so the line
        // has to end there.
        const std::size_t at = prop.find("# " + key + "=");
        // replace throws on npos, so a key that is not found has to end the test here.
        ASSERT_NE(at, std::string::npos) << key;
        prop.replace(at, key.size() + 3, line);
    }
    write_file(dir / "build.prop", prop);
    const SimRun run = plain_boot(dir);
    ASSERT_EQ(run.status, 0) << run.err << run.doc["tool"]["findings"].dump();
    EXPECT_EQ(run.doc["image_map"]["record"], "SDX50M");
    EXPECT_EQ(run.doc["fsg"]["archive"], "/vendor/fsg/lorimetpvt_retus_dsds_26.img.gz");
    EXPECT_EQ(run.doc["fsg"]["partition"], std::string(kByName) + "mdm1m9kefs3_a");
    EXPECT_EQ(run.doc["call"]["mode"], 1);
    // No --partitions was given, so the write has to land in the device directory itself.
    EXPECT_TRUE(fs::is_regular_file(dir / "partitions" / "mdm1m9kefs3_a"));
}

TEST_F(InitTest, RefusesWhatWouldOverwriteOrCannotBeLaidOut) {
    const fs::path full = work_ / "full";
    write_file(full / "notes.txt", "mine\n");
    write_file(work_ / "a-file", "mine\n");
    struct Case {
        const char* name;
        Args args;
        int status;
        std::string error;
    };
    // Status 65 goes with a path that already holds something, 64 with a command line that is
    // wrong in itself.
    const Case cases[] = {
        {"a directory holding a file",
         {full.string(), "--mdm", "SDX55M"},
         65,
         full.string() + ": not empty; init writes a new device directory only into an absent "
                         "or empty one"},
        {"a file", {(work_ / "a-file").string(), "--mdm", "SDX55M"}, 65, "a-file: not a directory"},
        {"a record the map does not hold",
         {(work_ / "new").string(), "--mdm", "SDX55"},
         64,
         "init --mdm SDX55: the image map has no record of that name; did you mean SDX55M?"},
        {"no record", {(work_ / "new").string()}, 64, "init wants --mdm RECORD"},
        {"a revision that is not hexadecimal",
         {(work_ / "new").string(), "--mdm", "SDX55M", "--revision", "pvt"},
         64,
         "--revision is the board revision in hexadecimal (B2B0 or 0xB2B0), not 'pvt'"},
        {"a slot of no A/B pair",
         {(work_ / "new").string(), "--mdm", "SDX55M", "--slot", "c"},
         64,
         "--slot is a or b, not 'c'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = init(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // A refused run must not leave a half-made directory. The first two cases do not name this
        // path, so for them it checks that nothing was made elsewhere.
        EXPECT_FALSE(fs::exists(work_ / "new"));
    }
    EXPECT_EQ(snapshot(full), (std::map<std::string, std::string>{{"notes.txt", "mine\n"}}));
    // The reverse mistake: an option of init given to a run without the init word.
    const SimRun board = sim({"--board", "lorimet"});
    EXPECT_EQ(board.status, 64);
    EXPECT_NE(board.err.find("--board is for init"), std::string::npos) << board.err;
}

}  // namespace
}  // namespace simtest
