// quarnel-sim end to end, run as a user runs it: the bundled example and device directories
// made for the case, each run in its own work directory. The simulator makes its own sandbox,
// so these cases run outside sandbox/run-in-sandbox (bubblewrap does not nest).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

inline constexpr char kByName[] = "/dev/block/bootdevice/by-name/";

// How much smaller a case makes its huge inputs: under AddressSanitizer every line the
// simulator reads costs about twenty times what it does in the plain build, so there the
// cases that show a bound (a million junk lines) build a tenth of the input; the plain build
// checks the bound at full size.
#ifdef QUARNEL_SIM_SANITIZED
inline constexpr int kHugeInputDivisor = 10;
#else
inline constexpr int kHugeInputDivisor = 1;
#endif
// The checkout, for the tests' own helpers (not __FILE__, which a compiler cache may have made
// relative to the build directory).
inline const fs::path kSourceDir = QUARNEL_SOURCE_DIR;
inline const fs::path kExample = QUARNEL_EXAMPLE_DIR;
inline const fs::path kExampleArchives = fs::path(QUARNEL_EXAMPLE_OVERLAY) / "vendor" / "fsg";

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);
// Every file below dir with its content: what a run may not change.
std::map<std::string, std::string> snapshot(const fs::path& dir);

std::vector<std::string> log_texts(const json& log);
bool logged(const json& doc, const std::string& text);
std::vector<std::string> lines_of(const std::string& text);
// The lines after the one starting with from, up to the one starting with to.
std::vector<std::string> lines_between(const std::string& text, const std::string& from,
                                       const std::string& to);
// The "--- what happened ---" part of a text boot, up to the properties that follow it, without
// its time rows (which change from run to run).
std::string what_happened(const std::string& out);
// A story's rows, label and text, continuation lines joined to their row.
std::vector<std::pair<std::string, std::string>> story_rows(const std::string& story);
// What a simulated boot and its explained capture both tell: the rows read from the log. The
// port wait and the phases' times (the simulator's clock against the capture's, which logcat
// prints to the millisecond), the stand-in tool's findings and the partition's host path are
// the simulator's own.
std::vector<std::pair<std::string, std::string>> told_by_log(const std::string& story);
// The log lines of a text boot, as logcat would have captured them on the phone.
std::string log_of(const std::string& out);
// Lines of a threadtime capture rewritten to another pid, or to -v brief or -v time.
std::string rewritten(const std::string& capture, const std::string& format, int pid);
// Two captures merged line by line, as two processes' lines meet in one log.
std::string interleaved(const std::string& a, const std::string& b);

// A command run as the unprivileged user 65534 (nobody), as a CI runner's user would run it.
inline const Args kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

// The first directory from dir up that nobody cannot search, or "" when nobody reaches dir.
fs::path closed_to_nobody(const fs::path& dir);

struct SimRun {
    int status = -1;  // exit status; -1 when the simulator died by a signal
    std::string out;
    std::string err;
    json doc;  // standard output, when it is JSON
};

class SimTest : public ::testing::Test {
  protected:
    // A work directory of the case's own, named after it and this process, so that a case run
    // alone and the whole binary run at the same time never share one.
    void SetUp() override;
    // The directory goes with the case, unless the case failed: then it is kept to look at.
    void TearDown() override;

    // words[0] (found on PATH unless it holds a slash) run with the rest as arguments, in cwd
    // (unless empty), with env added to this process's environment.
    SimRun spawn(Args words, const fs::path& cwd = {}, const Args& env = {});
    SimRun sim(const Args& args);
    // A boot of the bundled example (or of args' device) as JSON, on partitions of the case.
    SimRun boot(Args args);
    // One of the platform's own image tools, run as a build would: failures are the case's.
    void tool(const Args& words);

    fs::path partitions() const { return work_ / "partitions"; }

    // The example device as a self-contained directory of the case: its built archives copied
    // into vendor/fsg, so no overlay is needed.
    fs::path device_copy();

    fs::path work_;
    int runs_ = 0;
};

// The example phone's partitions as its build would make them, from one tree holding the
// built archives: /vendor as ext4 (raw and sparse) and EROFS, a vendor image without the
// firmware, and the firmware partition as FAT. Small: 4 MiB and 1 MiB.
struct ExampleImages {
    fs::path vendor_dir, firmware_dir;
    fs::path ext4, sparse, erofs, bare_ext4, fat, no_fsg;
};

class SimImageTest : public SimTest {
  protected:
    ExampleImages make_images();
};

}  // namespace simtest
