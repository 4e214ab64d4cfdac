// The call a device directory keeps in call.conf: read by every run of the directory, the
// command line winning over it, shown with its lines, and a bad line named by file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace simtest {
namespace {

// Each test works on its own copy of a device directory, so a call.conf written or removed here
// leaves the example device as it was.
class CallFileTest : public SimTest {
  protected:
    // The example device with its call.conf replaced by content, as the field writes it.
    fs::path device_with_call(const std::string& content) {
        const fs::path dev = device_copy();
        write_file(dev / "call.conf", content);
        return dev;
    }
};

// A path as the simulator shows it, run from this process's directory.
std::string shown(const fs::path& path) {
    // Expected messages are built from the current directory, so the tests hold wherever they are
    // started, as long as the simulator is run from that same directory.
    return fs::relative(path, fs::current_path()).string();
}

// The arguments the tool got before its images: "-o -p PORT -w W [-g G] [mode's] ...".
std::vector<std::string> tool_head(const json& doc) {
    const std::vector<std::string> argv = doc["tool"]["argv"];
    // If the option is missing, find returns the end and the whole argument list comes back, so
    // the comparison fails and prints it.
    const auto images = std::find(argv.begin(), argv.end(), "--partition_path");
    return std::vector<std::string>(argv.begin(), images);
}

// Each case checks one run from several sides: the values taken, where each came from, the
// library's log line and the command line the tool was given.
TEST_F(CallFileTest, EveryArgumentComesFromTheFileUnlessTheCommandLineSetsIt) {
    // Written by Notepad: CR LF, a byte-order mark, blanks around the '='.
    const fs::path dev = device_with_call(
        "\xEF\xBB\xBF# the phone's modem manager\r\n"
        "mdm = SDX55M\r\n"
        "link=PCIe_RC\r\n"
        "mhi-instance=0306_00.01.00\r\n"
        "\r\n"
        "w=/data/vendor/modem\r\n"
        "g=/data/vendor/ramdump\r\n"
        "mode=1\r\n");
    const std::string conf = shown(dev / "call.conf");
    // The two objects spell one key differently: call has mhi_instance with an underscore, while
    // from uses mhi-instance, the spelling of the file and the option.
    struct Case {
        const char* name;
        Args args;
        json call;
        json from;
        std::vector<std::string> head;
    };
    // The values are followed into the tool's arguments: instance 0306_00.01.00 becomes part of
    // the -p port, mode 1 gives "-m -r -1" and mode 3 gives "-t 0 -r -1". In the second case only
    // the two overridden keys change their origin to the option's name.
    const Case cases[] = {
        {"the file alone",
         {},
         {{"mdm", "SDX55M"},
          {"link", "PCIe_RC"},
          {"mhi_instance", "0306_00.01.00"},
          {"w", "/data/vendor/modem"},
          {"g", "/data/vendor/ramdump"},
          {"mode", 1}},
         {{"mdm", conf + ":2"},
          {"link", conf + ":3"},
          {"mhi-instance", conf + ":4"},
          {"w", conf + ":6"},
          {"g", conf + ":7"},
          {"mode", conf + ":8"}},
         {"/vendor/bin/ks", "-o", "-p", "/dev/mhi_0306_00.01.00_pipe_2", "-w", "/data/vendor/modem",
          "-g", "/data/vendor/ramdump", "-m", "-r", "-1"}},
        {"options over two of its lines",
         {"--mhi-instance", "0305_00.01.00", "--mode", "3"},
         {{"mdm", "SDX55M"},
          {"link", "PCIe_RC"},
          {"mhi_instance", "0305_00.01.00"},
          {"w", "/data/vendor/modem"},
          {"g", "/data/vendor/ramdump"},
          {"mode", 3}},
         {{"mdm", conf + ":2"},
          {"link", conf + ":3"},
          {"mhi-instance", "--mhi-instance"},
          {"w", conf + ":6"},
          {"g", conf + ":7"},
          {"mode", "--mode"}},
         {"/vendor/bin/ks", "-o", "-p", "/dev/mhi_0305_00.01.00_pipe_2", "-w", "/data/vendor/modem",
          "-g", "/data/vendor/ramdump", "-t", "0", "-r", "-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args = {dev.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const SimRun run = boot(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.doc["call"], c.call);
        EXPECT_EQ(run.doc["call_from"], c.from);
        // call_file is compared with the path as it was passed in, unlike the origins above, which
        // carry the path relative to the current directory.
        EXPECT_EQ(run.doc["call_file"], (dev / "call.conf").string());
        EXPECT_TRUE(logged(run.doc, "MDM name 'SDX55M', Link type 'PCIe_RC'"));
        EXPECT_EQ(tool_head(run.doc), c.head);
    }
    // The story's header names the file once and each argument's line or option.
    const SimRun text = sim({dev.string(), "--partitions", partitions().string(), "--mode", "3"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::pair<std::string, std::string>> rows = story_rows(text.out);
    const auto call =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.first == "call"; });
    // Fatal, because the iterator is dereferenced right below.
    ASSERT_NE(call, rows.end()) << text.out;
    EXPECT_EQ(call->second,
              conf +
                  ": mdm SDX55M (line 2), link PCIe_RC (line 3), "
                  "mhi-instance 0306_00.01.00 (line 4), w /data/vendor/modem (line 6), "
                  "g /data/vendor/ramdump (line 7), mode 3 (--mode, over line 8)");
}

// Both commands must refuse the same content with status 65, so each case is run twice on one
// device directory.
TEST_F(CallFileTest, ABadLineIsNamedByFileAndLineForEveryCommand) {
    struct Case {
        const char* name;
        std::string content;
        Args args;
        std::string error;  // after "quarnel-sim: DEV/call.conf:"
    };
    // Suggestions depend on nearness: "modem" is close to mode, while "port" is close to no key
    // and gets the whole list. The long value is 5001 bytes, a slash and 5000 letters. The UTF-16
    // text passes its length of 12 because a plain literal would end at the first NUL; its empty
    // error means only the status and the message's start are checked.
    const Case cases[] = {
        {"a key with the JSON's spelling",
         "mdm=SDX55M\nmhi_instance=0306\n",
         {},
         "2: 'mhi_instance' is no argument of the call; did you mean mhi-instance?"},
        {"a key of no argument",
         "modem=SDX55M\n",
         {},
         "1: 'modem' is no argument of the call; did you mean mode?"},
        {"a key of no argument near none",
         "port=/dev/mhi_pipe_2\n",
         {},
         "1: 'port' is no argument of the call (the keys: mdm, link, mhi-instance, w, g, mode)"},
        {"no '='",
         "mdm=SDX55M\nSDX50M\n",
         {},
         "2: 'SDX50M' is no key=value line (the keys: mdm, link, mhi-instance, w, g, mode)"},
        {"a key twice",
         "mdm=SDX55M\n# later\nmdm=SDX50M\n",
         {},
         "3: mdm is set twice, first on line 1"},
        {"a mode that is no number, though --mode wins over it",
         "mode=two\n",
         {"--mode", "2"},
         "1: mode wants a whole number from -2147483648 to 2147483647, not 'two'"},
        {"a tab inside a value", "w=/data/vendor\tmdm\n", {}, "1: the value of w holds a tab"},
        {"a value longer than a path",
         "w=/" + std::string(5000, 'd') + "\n",
         {},
         "1: the value of w is 5001 bytes, longer than the 4095 a call takes here"},
        {"UTF-16 without its byte-order mark", std::string("m\0d\0m\0=\0S\0\n\0", 12), {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dev = device_with_call(c.content);
        for (const char* command : {"boot", "matrix"}) {
            SCOPED_TRACE(command);
            Args args;
            if (std::string(command) == "matrix") args.emplace_back("matrix");
            args.insert(args.end(), {dev.string(), "--partitions", partitions().string()});
            // matrix is run without --partitions, so the option and its value are taken off again.
            // This has to happen before the case's own arguments are appended, or the pops would
            // remove those instead.
            if (std::string(command) == "matrix") args.pop_back(), args.pop_back();
            args.insert(args.end(), c.args.begin(), c.args.end());
            const SimRun run = sim(args);
            EXPECT_EQ(run.status, 65) << run.err;
            const std::string prefix = "quarnel-sim: " + shown(dev / "call.conf");
            EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
            if (!c.error.empty()) {
                // Equality up to the newline also proves that nothing else was written to standard
                // error.
                EXPECT_EQ(run.err, prefix + ":" + c.error + "\n");
            }
        }
        fs::remove_all(dev);
    }
    // A call.conf that is no file is named as such.
    const fs::path dev = device_copy();
    // The file has to go first, since a directory cannot be created over an existing file of that
    // name.
    fs::remove(dev / "call.conf");
    fs::create_directories(dev / "call.conf");
    const SimRun run = sim({dev.string(), "--partitions", partitions().string()});
    EXPECT_EQ(run.status, 65);
    EXPECT_NE(run.err.find("call.conf: not a file (a device directory keeps the call's "
                           "arguments in call.conf)"),
              std::string::npos)
        << run.err;
}

TEST_F(CallFileTest, ADirectoryWithoutOneBootsTheDefaults) {
    const fs::path dev = device_copy();
    fs::remove(dev / "call.conf");
    const SimRun run = boot({dev.string(), "--mdm", "SDX55M"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.doc["call_file"].is_null());
    EXPECT_EQ(run.doc["call_from"]["mdm"], "--mdm");
    // A null origin is how a default shows: w still has a value in call, but neither a line nor an
    // option set it.
    EXPECT_TRUE(run.doc["call_from"]["w"].is_null());
    EXPECT_EQ(run.doc["call"]["w"], "/data/vendor/mdm");
}

}  // namespace
}  // namespace simtest
