// quarnel-sim list: the library's own tables, in text and JSON that agree with each other and
// with the tables the library exports; and the note before a boot of a board whose revision the
// library never reads.
#include <gtest/gtest.h>
#include <quarnel.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fixture.h"

namespace simtest {
namespace {

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text lines, each with its blanks run together: the columns' widths aside.
std::vector<std::string> squeezed_lines(const std::string& text) {
    // A blank is kept only after a character that is not a blank, so leading blanks vanish and a
    // run shrinks to one: "  SDX55M    /vendor" becomes "SDX55M /vendor". Expected lines can then
    // be written with single blanks, whatever widths the columns have.
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        // A line is stored only when its newline arrives. Text after the last newline is dropped,
        // so an output whose last line is not ended would fail has_line for that line.
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != ' ' || (!line.empty() && line.back() != ' ')) {
            line += c;
        }
    }
    // The squeeze can leave one blank at the end of a line, from a padded last column. It has to
    // go because has_line compares whole lines.
    for (std::string& l : lines) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
    }
    return lines;
}

// The whole line must be equal, so an extra or missing column counts as a mismatch. Use holds
// where only a part of a line is known.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
        if (l == line) return true;
    }
    return false;
}

TEST_F(SimTest, ListShowsTheImageMapAsTheLibraryExportsIt) {
    const SimRun text = sim({"list"});
    const SimRun doc = sim({"list", "--format", "json"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(doc.status, 0) << doc.err;
    EXPECT_EQ(text.err, "");
    ASSERT_FALSE(doc.doc.is_discarded()) << doc.out;
    const json& records = doc.doc["image_map"]["records"];

    // Every record of the exported table, in its order, DEFAULT last.
    ASSERT_EQ(records.size(), std::size(sahara_map_arr));
    // The size assertion above keeps i inside sahara_map_arr. If it were an EXPECT, a longer JSON
    // list would make this loop read past the end of the array.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["name"], sahara_map_arr[i].mdm_name);
        EXPECT_EQ(records[i]["image_dir"], sahara_map_arr[i].image_dir);
    }
    EXPECT_EQ(records.back()["name"], "DEFAULT");
    EXPECT_TRUE(records.back()["default"]);

    // A known record, as the device's firmware partition holds its images.
    const json* sdx55m = nullptr;
    // The pointer refers to an element inside doc, so it stays valid for the rest of the test. It
    // is set only when the name matches, which is why it must be asserted before it is
    // dereferenced.
    for (const json& r : records) {
        if (r["name"] == "SDX55M") sdx55m = &r;
    }
    ASSERT_NE(sdx55m, nullptr);
    EXPECT_EQ((*sdx55m)["image_dir"], "/vendor/firmware_mnt/image/sdx55m");
    const json& images = (*sdx55m)["images"];
    // This has to be an ASSERT: front() and back() on an empty JSON array are undefined.
    ASSERT_EQ(images.size(), 17u);
    EXPECT_EQ(images.front()["id"], "21");
    EXPECT_EQ(images.front()["path"], "/vendor/firmware_mnt/image/sdx55m/sbl1.mbn");
    EXPECT_EQ(images.back()["id"], "42");
    EXPECT_EQ(images.back()["path"], "/vendor/firmware_mnt/image/sdx55m/sec.elf");
    // Only the EFS partition the modem writes takes the boot slot's suffix.
    for (const json& image : images) {
        SCOPED_TRACE(image.dump());
        // The comparison works both ways: the mdm1m9kefs3 path must be marked as suffixed, and an
        // image with another path must be marked as not suffixed.
        EXPECT_EQ(image["slot_suffixed"],
                  image["path"] == "/dev/block/bootdevice/by-name/mdm1m9kefs3");
    }
    EXPECT_EQ(doc.doc["image_map"]["ab_partitions"], json::array({"mdm1m9kefs3"}));

    // The text shows every record and each of its -s id:path pairs as the JSON has them.
    const std::vector<std::string> lines = squeezed_lines(text.out);
    for (const json& r : records) {
        const std::string name = r["name"], dir = r["image_dir"];
        SCOPED_TRACE(name);
        EXPECT_TRUE(has_line(lines, name + " " + dir)) << text.out;
        for (const json& image : r["images"]) {
            // The pair is rebuilt from the JSON, for example "-s
            // 21:/vendor/firmware_mnt/image/sdx55m/sbl1.mbn". A suffixed image must have the slot
            // note on the same line, because has_line allows nothing more or less.
            const std::string pair =
                "-s " + image["id"].get<std::string>() + ":" + image["path"].get<std::string>();
            EXPECT_TRUE(
                has_line(lines, pair + (image["slot_suffixed"] ? " + slot suffix (_a, _b)" : "")))
                << pair;
        }
    }
    EXPECT_TRUE(holds(text.out, "DEFAULT ends the table")) << text.out;
}

TEST_F(SimTest, ListShowsBoardsPropertiesAndArchiveNamesInTextAndJson) {
    const SimRun text = sim({"list"});
    const SimRun doc = sim({"list", "--format", "json"});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_FALSE(doc.doc.is_discarded()) << doc.out;
    const std::vector<std::string> lines = squeezed_lines(text.out);

    // The boards with revision names, by the ids callers pass to kiv_hw_rev_str.
    struct Board {
        unsigned id;
        const char* codename;
        std::string first_rule;  // as the text shows it
        std::string first_name;
    };
    const Board boards[] = {
        {0, "lorimet", "= 0xB1A0", "dvt1a"},
        {1, "quessa", "= 0xB1A0", "dvt1a"},
        {2, "tyv", "= 0xC000", "pvt"},
        {3, "embrol", ">= 0xC000", "pvt"},
    };
    const json& devices = doc.doc["boards"]["devices"];
    // The ids in the table above run from 0 to 3 and are used as indexes into devices, so a
    // shorter list must end the test here.
    ASSERT_EQ(devices.size(), std::size(boards));
    for (const Board& b : boards) {
        SCOPED_TRACE(b.codename);
        // The id serves as the position, so the JSON must list the boards in id order. The
        // device_id check that follows confirms it.
        const json& d = devices[b.id];
        EXPECT_EQ(d["device_id"], b.id);
        EXPECT_EQ(d["codename"], b.codename);
        // A board's first rule shares the line with its id and codename, as in "0 lorimet = 0xB1A0
        // dvt1a".
        EXPECT_TRUE(has_line(lines, std::to_string(b.id) + " " + b.codename + " " + b.first_rule +
                                        " " + b.first_name))
            << text.out;
        // Each rule of the JSON is a line of the text.
        for (const json& rule : d["rules"]) {
            const std::string sign = rule["test"] == "equals" ? "= " : ">= ";
            const std::string shown =
                sign + rule["revision"].get<std::string>() + " " + rule["name"].get<std::string>();
            bool found = false;
            // A rule may stand behind the id and codename or on a line without them, so a part of
            // a line is enough here, where has_line would miss the first rule.
            for (const std::string& l : lines) found = found || holds(l, shown);
            EXPECT_TRUE(found) << shown;
        }
    }
    // The example's board revision B2B0 is lorimet's pvt.
    bool pvt = false;
    for (const json& rule : devices[0]["rules"]) {
        pvt = pvt || (rule["revision"] == "0xB2B0" && rule["name"] == "pvt");
    }
    EXPECT_TRUE(pvt) << devices[0].dump();

    // Every property the library reads, with its role.
    const json& keys = doc.doc["properties"];
    // The count is tied to the library's own key list, while the loop below names five keys that
    // must be among them. A key added to the library but not to the listing fails here.
    ASSERT_EQ(keys.size(), std::size(quarnel::contract::kPropertyKeys));
    for (const char* key : {"ro.boot.slot_suffix", "ro.vendor.hw.hwrev", "ro.vendor.fsg-id",
                            "persist.vendor.radio.multisim.config", "ro.boot.secure_hardware"}) {
        bool listed = false;
        for (const json& k : keys) listed = listed || k["key"] == key;
        EXPECT_TRUE(listed) << key;
    }
    for (const json& k : keys) {
        EXPECT_TRUE(
            has_line(lines, k["key"].get<std::string>() + " " + k["role"].get<std::string>()))
            << k.dump();
    }

    // The naming template and its ladder.
    const json& archives = doc.doc["archives"];
    EXPECT_EQ(archives["dir"], "/vendor/fsg");
    EXPECT_EQ(archives["template"], "<device><rev>_<fsg-id|carrier>_<multisim>_<radio>.img.gz");
    EXPECT_TRUE(holds(text.out, "<device><rev>_<fsg-id|carrier>_<multisim>_<radio>.img.gz"));
    std::vector<std::string> steps;
    for (const json& n : archives["names"]) {
        // Neighbouring rows of one step collapse into a single entry, so steps records the order
        // of the ladder and not the number of patterns. A step that came back after another one
        // would be entered twice and fail the comparison below.
        if (steps.empty() || steps.back() != n["step"]) steps.push_back(n["step"]);
        EXPECT_TRUE(has_line(lines, n["step"].get<std::string>() + " " +
                                        n["when"].get<std::string>() + " " +
                                        n["pattern"].get<std::string>()))
            << n.dump();
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"first choice", "product-radio", "radio", "default"}));
    EXPECT_EQ(archives["names"].back()["pattern"], "0.img.gz");
    EXPECT_TRUE(archives["fields"].contains("<rev>"));
}

TEST_F(SimTest, ListTakesNoOperandAndShowsTextOrJson) {
    struct Case {
        Args args;
        std::string said;
    };
    const Case cases[] = {
        {{"list", "extra"}, "quarnel-sim: list takes no operand, got 'extra'"},
        {{"list", "--format", "tsv"}, "quarnel-sim: --format tsv is for the matrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const SimRun run = sim(c.args);
        // A refused command line gives 64 and leaves standard output empty, so a script that reads
        // the output never gets half a listing.
        EXPECT_EQ(run.status, 64) << run.out;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(holds(run.err, c.said)) << run.err;
    }
}

TEST_F(SimTest, BoardsWithoutRevisionRulesAreNamedBeforeTheBoot) {
    struct Case {
        const char* device;
        std::string said;  // "" for a board with revision rules
    };
    // This middle part is common to the notes; each case adds only its ending. The same text is
    // used to check that a known board gets no such note.
    const std::string never =
        "not one of the boards with revision rules, so the library never reads "
        "ro.vendor.hw.hwrev for it and its FSG archive names carry no revision";
    // The first three names are one letter away from a board, EMBROLL once case is ignored, and
    // get a suggestion. The name sailfish is close to none, so its note lists the boards instead.
    const Case cases[] = {
        {"lorimat", "; did you mean lorimet?"},
        {"quesa", "; did you mean quessa?"},
        {"EMBROLL", "; did you mean embrol?"},
        {"sailfish",
         " (the boards: lorimet, quessa, tyv, embrol; quarnel-sim list shows their rules)"},
        {"lorimet", ""},
        {"Lorimet_abc", ""},  // the profile cuts at '_' and lower-cases: a lorimet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const SimRun run = boot({"--prop", std::string("ro.vendor.hw.device=") + c.device});
        ASSERT_FALSE(run.doc.is_discarded());
        bool hwrev_read = false;
        // properties_read shows what the library asked for during this boot, so the note is
        // checked against behaviour and not just against its wording.
        for (const json& r : run.doc["properties_read"]) {
            hwrev_read = hwrev_read || r["key"] == "ro.vendor.hw.hwrev";
        }
        if (c.said.empty()) {
            EXPECT_FALSE(holds(run.err, never)) << run.err;
            EXPECT_TRUE(hwrev_read);
            continue;
        }
        EXPECT_TRUE(holds(run.err, std::string("quarnel-sim: note: ro.vendor.hw.device=") +
                                       c.device + " (--prop): " + never + c.said))
            << run.err;
        // What the note says is what the library does.
        EXPECT_FALSE(hwrev_read);
        // A default-constructed json is null, so the revision must be reported as null; an empty
        // string would fail.
        EXPECT_EQ(run.doc["fsg"]["hw_revision"], json()) << run.doc["fsg"].dump();
    }
}

TEST_F(SimTest, UnknownBoardNoteNamesThePropertyFileLine) {
    const fs::path device = device_copy();
    const std::string props = read_file(device / "build.prop");
    write_file(device / "build.prop", props + "ro.vendor.hw.device=tyb\n");
    const auto line = std::count(props.begin(), props.end(), '\n') + 1;
    const SimRun run = boot({device.string()});
    EXPECT_TRUE(holds(run.err, "quarnel-sim: note: ro.vendor.hw.device=tyb (")) << run.err;
    EXPECT_TRUE(holds(run.err, "build.prop:" + std::to_string(line) + "): not one of the boards"))
        << run.err;
    EXPECT_TRUE(holds(run.err, "did you mean tyv?")) << run.err;
}

}  // namespace
}  // namespace simtest
