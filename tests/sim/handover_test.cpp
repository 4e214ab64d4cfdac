// The command line as the sandboxed half gets it: each option the help offers reaches the
// handover document the front end writes, and reads back as it was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "plan/places.h"

namespace {

using Args = std::vector<std::string>;

sim::Options parsed(const Args& args) {
    std::vector<std::string> words = {"quarnel-sim"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return sim::parse_options(static_cast<int>(words.size()), argv.data());
}

std::string handed_over(const Args& args) {
    return sim::handover_text(parsed(args), {});
}

// The options and operands the help names, as each one's first word: "--mdm", "-w".
std::vector<std::string> options_in_help() {
    std::vector<std::string> names;
    const std::string help = sim::help_text();
    std::size_t start = 0;
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        const std::string line = help.substr(start, end - start);
        start = end == std::string::npos ? help.size() : end + 1;
        if (line.rfind("  -", 0) != 0) continue;
        names.push_back(line.substr(2, line.find_first_of(" ,", 2) - 2));
    }
    return names;
}

TEST(Handover, EveryOptionOfTheHelpReachesTheSandboxedHalf) {
    // Each option given, against the same command line without it: a field of Options that the
    // handover leaves out reaches the sandboxed half as its default, and the two documents
    // would be the same.
    struct Case {
        std::string option;
        Args with;
        Args without;
    };
    const Args matrix = {"matrix"};
    const Args gate = {"matrix", "--fail-on", "none"};
    const Args explain = {"explain", "capture.txt"};
    const Args reproduce = {"explain", "capture.txt", "--reproduce", "out"};
    const Args init = {"init", "new", "--mdm", "SDX55M"};
    const auto plus = [](Args args, const Args& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"DEVICE_DIR", {"phone"}, {}},
        {"SKUS", {"matrix", "phone", "skus.csv"}, {"matrix", "phone"}},
        {"--mdm", {"--mdm", "SDX65M"}, {}},
        {"--link", {"--link", "USB"}, {}},
        {"--mhi-instance", {"--mhi-instance", "0306_00.01.00"}, {}},
        {"-w", {"-w", "/data/other"}, {}},
        {"-g", {"-g", "/data/g"}, {}},
        {"--mode", {"--mode", "2"}, {}},
        {"--prop", {"--prop", "ro.carrier=vzw"}, {}},
        {"--property-file", {"--property-file", "getprop.txt"}, {}},
        {"--vendor", {"--vendor", "vendor.img"}, {}},
        {"--firmware", {"--firmware", "NON-HLOS.bin"}, {}},
        {"--firmware-at",
         {"--firmware", "NON-HLOS.bin", "--firmware-at", "/firmware"},
         {"--firmware", "NON-HLOS.bin"}},
        {"--overlay", {"--overlay", "over"}, {}},
        {"--partitions", {"--partitions", "parts"}, {}},
        {"--partition-size", {"--partition-size", "2M"}, {}},
        {"--partitions-follow-links", {"--partitions-follow-links"}, {}},
        {"--no-partition", {"--no-partition", "mdm1m9kefs3"}, {}},
        {"--port-after", {"--port-after", "2.5"}, {}},
        {"--no-port", {"--no-port"}, {}},
        {"--time-scale", {"--time-scale", "100"}, {}},
        {"--tool-exit", {"--tool-exit", "11"}, {}},
        {"--tool-signal", {"--tool-signal", "KILL"}, {}},
        {"--no-tool", {"--no-tool"}, {}},
        {"--tool-not-executable", {"--tool-not-executable"}, {}},
        {"--fail-on", gate, matrix},
        {"--baseline", plus(matrix, {"--baseline", "prev.json"}), matrix},
        {"--allow", plus(gate, {"--allow", "c001"}), gate},
        {"--allow-file", plus(gate, {"--allow-file", "allow.txt"}), gate},
        {"--write-allow", plus(gate, {"--write-allow", "allow.txt"}), gate},
        {"--strict", plus(matrix, {"--strict"}), matrix},
        {"--follow", plus(explain, {"--follow"}), explain},
        {"--board", plus(init, {"--board", "lorimet"}), init},
        {"--revision", plus(init, {"--revision", "B2B0"}), init},
        {"--slot", plus(init, {"--slot", "b"}), init},
        {"--carrier", plus(init, {"--carrier", "retus"}), init},
        {"--format", {"--format", "json"}, {}},
        {"--junit-file-line", plus(matrix, {"--format", "junit", "--junit-file-line"}),
         plus(matrix, {"--format", "junit"})},
        {"-v", {"-v", "brief"}, {}},
        {"--log", {"--log", "log.txt"}, {}},
        {"--log-clock", {"--log-clock", "wall"}, {}},
        {"--reproduce", reproduce, explain},
        {"--boot", plus(reproduce, {"--boot", "2"}), reproduce},
        {"--plot", {"--plot", "phases.svg"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string with = handed_over(c.with);
        EXPECT_NE(with, handed_over(c.without));
        // Read back, the document is the same again: every field reads as it was written.
        const sim::Handover back = sim::read_handover(with);
        EXPECT_EQ(sim::handover_text(back.options, back.places), with);
    }
    // --help and --version end the parse in the front end; every other option has its case.
    for (const std::string& name : options_in_help()) {
        if (name == "-h" || name == "--version") continue;
        bool covered = false;
        for (const Case& c : cases) covered = covered || c.option == name;
        EXPECT_TRUE(covered) << name << " has no case here";
    }
}

TEST(Handover, BytesThatAreNoHandoverAreRefused) {
    for (const std::string& bytes : {std::string(), std::string("\xa0", 1), std::string("{}")}) {
        EXPECT_THROW(sim::read_handover(bytes), sim::SandboxError);
    }
}

}  // namespace
