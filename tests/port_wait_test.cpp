// wait_for_com_port: polls by attempt count, 250 x 20 ms then 950 x 100 ms.
#include <quarnel.h>

#include "interpose.h"
#include "sandbox.h"

namespace {

using sandbox::E;
using sandbox::I;
using sandbox::LogLine;

class PortWaitTest : public sandbox::SandboxTest {};

// Spelled out again in the expected log texts below, so a change here has to be made there too.
constexpr char kPort[] = "/dev/mhi_pipe_2";

TEST_F(PortWaitTest, FindsThePortWhenItAppears) {
    struct Case {
        const char* name;
        // Counts sleeps rather than time, which makes the rows exact: the port file is created
        // during the sleep with this number, counting from 1.
        int appears_after_sleeps;  // -1: never, 0: there from the start
        int result;
        unsigned quick_sleeps;
        unsigned slow_sleeps;
        bool retry_message;
    };
    // The quick phase lasts 250 x 20 ms = 5 s and the slow one 950 x 100 ms = 95 s. A port that
    // appears in sleep 250 is found without a slow sleep, but the retry message has already been
    // logged.
    const Case cases[] = {
        {"present at once", 0, 1, 0, 0, false},
        {"after about 3 s", 150, 1, 150, 0, false},
        {"after the last quick sleep", 250, 1, 250, 0, true},
        {"after about 7 s", 350, 1, 250, 100, true},
        {"never", -1, 0, 250, 950, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The port file, the log, the sleep counters and the sleep hook would otherwise carry over
        // from the previous row.
        sandbox::reset_tree();
        sandbox::clear_log();
        interpose::reset();
        if (c.appears_after_sleeps == 0) sandbox::write_file(kPort, "");
        if (c.appears_after_sleeps > 0) {
            interpose::on_sleep([&](unsigned call) {
                if (call == static_cast<unsigned>(c.appears_after_sleeps))
                    sandbox::write_file(kPort, "");
            });
        }
        EXPECT_EQ(wait_for_com_port(kPort), c.result);
        EXPECT_EQ(interpose::sleeps().quick_calls, c.quick_sleeps);
        EXPECT_EQ(interpose::sleeps().slow_calls, c.slow_sleeps);
        // The total must equal quick plus slow, so a sleep counted as neither kind would fail.
        EXPECT_EQ(interpose::sleeps().calls, c.quick_sleeps + c.slow_sleeps);

        std::vector<LogLine> expected = {I("Testing if file(port) \"/dev/mhi_pipe_2\" exists")};
        if (c.retry_message) {
            expected.push_back(E("'/dev/mhi_pipe_2' was not found in first 5 seconds. Retrying.."));
        }
        expected.push_back(c.result == 1 ? I("File(port) :/dev/mhi_pipe_2: located")
                                         : E("'/dev/mhi_pipe_2' was not found"));
        EXPECT_EQ(sandbox::log_lines(), expected);
    }
}

// Presence is judged by existence alone: a directory and a file with mode 0 both succeed at the
// first check, with no sleep.
TEST_F(PortWaitTest, AnyKindOfFileCountsAsPresent) {
    for (const char* path : {"/dev/mhi_locked", "/dev/mhi_dir"}) {
        SCOPED_TRACE(path);
        if (std::string(path) == "/dev/mhi_dir") {
            sandbox::make_dirs(path);
        } else {
            sandbox::write_file(path, "", 0);  // no permission to open it
        }
        EXPECT_EQ(wait_for_com_port(path), 1);
        EXPECT_EQ(interpose::sleeps().calls, 0u);
    }
}

}  // namespace
