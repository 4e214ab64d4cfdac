// The simulator's line reader on text as phones, Windows, PowerShell and spreadsheets write it:
// UTF-16 made by iconv, CR CR LF, lone CRs, lines past the limit, pipes fed a byte at a time.
#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

using namespace std::string_literals;

// Passed to posix_spawnp so that iconv runs with the test's own environment. POSIX leaves it to
// the program to declare this variable.
extern char** environ;

namespace sim {
namespace {

// Gives each test its own temporary directory and the steps from bytes to lines: write stores
// bytes in a file, iconv converts text through such files, and read_lines and error_of send bytes
// through a LineReader and return its lines or its error.
class LineReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/line-reader-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        (void)std::system(command.c_str());
    }

    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the path is returned. Binary mode keeps CR and LF as given, and a second write to the
        // same name replaces the first.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // text converted by iconv as `iconv -f UTF-8 -t ENCODING`, with bom in front.
    std::string iconv(const std::string& text, const std::string& encoding,
                      const std::string& bom) {
        const std::string in = write("iconv-in", text);
        const std::string out = dir_ + "/iconv-out";
        // The child gets files as standard input and output, so the test has no pipe to feed or
        // drain while iconv runs. O_TRUNC matters because iconv-out is reused: a shorter result
        // would otherwise keep the tail of an earlier one.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {"iconv", "-f", "UTF-8", "-t", encoding};
        // The pointers lead into the strings of args, which must stay unchanged until the spawn.
        // The null pointer at the end marks the end of the list.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawnp(&pid, "iconv", &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A raw wait status of 0 means a normal exit with code 0, so a death by signal fails here
        // too.
        EXPECT_EQ(status, 0);
        std::ifstream converted(out, std::ios::binary);
        std::stringstream bytes;
        bytes << converted.rdbuf();
        // With the byte order named in the encoding, as in UTF-16LE, iconv writes no byte-order
        // mark. The caller chooses one, or passes "" to test text without it.
        return bom + bytes.str();
    }

    // Reads until next returns false and checks on the way that line numbers run 1, 2, 3 without a
    // gap. Each text is copied because the same TextLine is filled again by the next call.
    static std::vector<std::string> lines_of(LineReader& reader,
                                             std::vector<bool>* cuts = nullptr) {
        std::vector<std::string> lines;
        TextLine line;
        while (reader.next(line)) {
            EXPECT_EQ(line.number, static_cast<long long>(lines.size()) + 1);
            lines.emplace_back(line.text);
            if (cuts != nullptr) cuts->push_back(line.cut);
        }
        return lines;
    }

    // The second "text" is the name the reader puts into its errors, which is why the expected
    // messages start with "text: ". The small default limit of 64 applies to all cases that go
    // through here.
    std::vector<std::string> read_lines(const std::string& bytes, std::size_t max_line = 64) {
        LineReader reader(write("text", bytes), "text", max_line);
        return lines_of(reader);
    }

    // The message of the DeviceError reading bytes throws, "" when none.
    std::string error_of(const std::string& bytes) {
        // Covers opening as well as reading. Only DeviceError is caught; another exception escapes
        // and fails the test.
        try {
            (void)read_lines(bytes);
        } catch (const DeviceError& e) {
            return e.what();
        }
        return "";
    }

    std::string dir_;
};

using Lines = std::vector<std::string>;

TEST_F(LineReaderTest, LineEndsAsEachSystemWritesThem) {
    struct Case {
        const char* name;
        std::string bytes;
        Lines lines;
    };
    // A run of CRs counts as one line end only when an LF closes it: "a=1\r\r\nb=2" has two lines,
    // while "a\r\rb" has three, the middle one empty.
    const std::vector<Case> cases = {
        {"LF", "a=1\nb=2\n", {"a=1", "b=2"}},
        {"no final line end", "a=1\nb=2", {"a=1", "b=2"}},
        {"CR LF", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
        {"CR CR LF from adb on Windows", "a=1\r\r\nb=2\r\r\n", {"a=1", "b=2"}},
        {"lone CR of an old Mac", "a=1\rb=2\r", {"a=1", "b=2"}},
        {"lone CRs make empty lines", "a\r\rb", {"a", "", "b"}},
        {"empty lines kept", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"trailing blanks kept for the caller", "a=1 \t\r\n", {"a=1 \t"}},
        {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBFsku\tro.x\r\n", {"sku\tro.x"}},
        {"bytes that are not UTF-8 kept", "a=\xFF\xC0\n", {"a=\xFF\xC0"}},
        {"empty file", "", {}},
        {"only a line end", "\r\n", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_lines(c.bytes), c.lines);
    }
}

TEST_F(LineReaderTest, Utf16AsPowerShellWritesIt) {
    // Outside the BMP too: U+1F4F1 is a surrogate pair in UTF-16.
    const std::string text =
        "[ro.boot.hardware.sku]: [XT2201-1]\r\n[ro.x]: [\xC3\xA9\xF0\x9F\x93\xB1]\r\n";
    // The lines come back as UTF-8 whatever the input was: the pair D83D DCF1 becomes the four
    // bytes F0 9F 93 B1.
    const Lines lines = {"[ro.boot.hardware.sku]: [XT2201-1]",
                         "[ro.x]: [\xC3\xA9\xF0\x9F\x93\xB1]"};
    struct Case {
        const char* encoding;
        const char* bom;
        TextEncoding expected;
    };
    for (const Case& c : {Case{"UTF-16LE", "\xFF\xFE", TextEncoding::kUtf16Le},
                          Case{"UTF-16BE", "\xFE\xFF", TextEncoding::kUtf16Be}}) {
        SCOPED_TRACE(c.encoding);
        // The limit of 64 applies to the decoded text. The first line is 34 characters, thus 68
        // bytes in UTF-16, and still has to come back uncut.
        LineReader reader(write("utf16", iconv(text, c.encoding, c.bom)), "getprop.txt", 64);
        EXPECT_EQ(lines_of(reader), lines);
        EXPECT_EQ(reader.encoding(), c.expected);
    }
}

TEST_F(LineReaderTest, TextThatCannotBeDecodedNamesFileEncodingAndLine) {
    const std::string le = iconv("a=1\nb=2\n", "UTF-16LE", "\xFF\xFE");
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // Explicit lengths and the s suffix keep the NUL bytes that a plain literal would end at.
    // "\x3D\xD8" is split from "c" because the c would otherwise be read as part of the hex
    // escape. The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE one, so two bytes are not
    // enough to tell them apart.
    const std::vector<Case> cases = {
        {"lone odd byte", le + "c", "text: line 3: UTF-16LE: the file ends in a lone byte"},
        {"high surrogate without its pair",
         le + std::string("\x3D\xD8"
                          "c\0\n\0",
                          6),
         "text: line 3: UTF-16LE: an unpaired surrogate"},
        {"low surrogate alone", std::string("\xFE\xFF\0a\0\n\xDC\x01", 8),
         "text: line 2: UTF-16BE: an unpaired surrogate (0xDC01 alone)"},
        {"high surrogate at the end", le + std::string("\x3D\xD8", 2),
         "text: line 3: UTF-16LE: an unpaired surrogate"},
        {"UTF-16 without a byte-order mark", le.substr(2),
         "text: line 1: looks like UTF-16 without a byte-order mark (UTF-16LE)"},
        {"UTF-16BE without a byte-order mark", iconv("a=1\nb=2\n", "UTF-16BE", ""),
         "text: line 1: looks like UTF-16 without a byte-order mark (UTF-16BE)"},
        {"UTF-32", iconv("a=1\n", "UTF-32LE", "\xFF\xFE\0\0"s),
         "text: line 1: UTF-32LE is not read"},
        {"NULs", std::string(4096, '\0'), "text: line 1: holds NUL bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares only the start of the message, so its ending may change freely. When nothing
        // was thrown, error_of returns "" and the comparison fails.
        EXPECT_EQ(error_of(c.bytes).substr(0, c.error.size()), c.error);
    }
}

TEST_F(LineReaderTest, LongLinesAreCutAndFlagged) {
    // The 200 x's are cut to 64 and the remainder is skipped up to its line end, so "end" follows
    // as a line of its own. The 64 y's meet the limit exactly and are not flagged.
    LineReader reader(write("long", "short\n" + std::string(200, 'x') + "\r\r\nend\r" +
                                        std::string(64, 'y') + "\n"),
                      "long", 64);
    std::vector<bool> cuts;
    EXPECT_EQ(lines_of(reader, &cuts),
              (Lines{"short", std::string(64, 'x'), "end", std::string(64, 'y')}));
    EXPECT_EQ(cuts, (std::vector<bool>{false, true, false, false}));
}

TEST_F(LineReaderTest, CutLineComesBeforeTheRestIsRead) {
    // /dev/zero-like input without end: the caller hears of the cut line at once.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end stays open until after the checks, so the reader never sees an end of file. A
    // reader that waited for the rest of the long line would hang here.
    std::thread writer([&] {
        const std::string block = "ok\n" + std::string(100000, 'z');
        (void)!::write(fds[1], block.data(), block.size());
    });
    {
        LineReader reader(fds[0], "pipe");
        TextLine line;
        ASSERT_TRUE(reader.next(line));
        EXPECT_EQ(line.text, "ok");
        ASSERT_TRUE(reader.next(line));
        EXPECT_TRUE(line.cut);
        // Holds only while kMaxLine is below the 100000 z's written above; a larger limit needs a
        // longer block.
        EXPECT_EQ(line.text.size(), LineReader::kMaxLine);
    }
    close(fds[0]);
    writer.join();
    close(fds[1]);
}

TEST_F(LineReaderTest, PipeFedAByteAtATime) {
    // Every block boundary falls inside a CR CR LF, a surrogate pair and the byte-order mark.
    const std::string bytes = iconv("a\r\r\nb\xF0\x9F\x93\xB1\rc\r\n", "UTF-16LE", "\xFF\xFE");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        // The :: is needed because the fixture has its own write. The ! uses the result, since a
        // cast to void alone does not silence the unused-result warning everywhere.
        for (char c : bytes) (void)!::write(fds[1], &c, 1);
        // Gives the reader its end of file; without it lines_of would wait for more input forever.
        close(fds[1]);
    });
    LineReader reader(fds[0], "pipe");
    // The lone CR after the emoji ends a line too, though the reader cannot know that it is alone
    // until the following character has arrived.
    EXPECT_EQ(lines_of(reader), (Lines{"a", "b\xF0\x9F\x93\xB1", "c"}));
    writer.join();
    close(fds[0]);
}

TEST_F(LineReaderTest, NulsWithoutLineEndInBoundedMemory) {
    // Text first, then 128 MiB of NULs without a line end (a truncated or preallocated file).
    std::string text;
    // 200 lines of 4 bytes, 800 in all. Readable text in front makes the NULs that follow an
    // overlong line; a file that starts with them is refused, as the NULs case above shows.
    for (int i = 0; i < 200; ++i) text += "a=1\n";
    const std::string path = write("zeros", text);
    ASSERT_EQ(truncate(path.c_str(), 128LL << 20), 0);  // sparse: no disk
    LineReader reader(path, "zeros");
    std::vector<bool> cuts;
    const Lines lines = lines_of(reader, &cuts);
    // The 200 text lines and a single cut line for all the NULs, whose remainder must be skipped
    // without yielding further lines.
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines[199], "a=1");
    EXPECT_EQ(lines[200], std::string(LineReader::kMaxLine, '\0'));
    EXPECT_FALSE(cuts[199]);
    EXPECT_TRUE(cuts[200]);
}

TEST_F(LineReaderTest, DevZeroIsRefusedAtOnce) {
    // Built outside EXPECT_THROW, so opening has to succeed and the error must come from the first
    // next. The input has no end, so the reader must decide from a limited number of bytes.
    LineReader reader(std::string("/dev/zero"), "/dev/zero");
    TextLine line;
    EXPECT_THROW(reader.next(line), DeviceError);
}

TEST_F(LineReaderTest, MissingFileNamesIt) {
    try {
        // Here the constructor itself has to throw. The message carries the display name given as
        // second argument, not the path that was opened.
        LineReader reader(dir_ + "/absent", "absent.prop");
        FAIL() << "no error";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "absent.prop: No such file or directory");
    }
}

}  // namespace
}  // namespace sim
