// Lines of a text file as phones, Windows and spreadsheets write them: UTF-8 with or without a
// byte-order mark, UTF-16 LE or BE with one (PowerShell 5's `getprop > file`), lines ending in
// LF, CR LF, CR CR LF (`adb shell logcat > file` on Windows) or a lone CR. Streams from a file
// descriptor (a file, a pipe, /dev/stdin) in large blocks; memory is bounded by the block and
// the longest line kept, whatever the input holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class TextEncoding { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be };

// "UTF-8", "UTF-8 with a byte-order mark", "UTF-16LE", "UTF-16BE".
const char* encoding_name(TextEncoding encoding);

struct TextLine {
    std::string_view text;  // UTF-8 (bytes of a UTF-8 file kept as they are), no line end
    long long number = 0;   // from 1
    bool cut = false;       // longer than the reader's limit: text is its first bytes
};

class LineReader {
  public:
    static constexpr std::size_t kBlock = 64 * 1024;
    static constexpr std::size_t kMaxLine = 64 * 1024;

    // Reads fd, which stays the caller's. name is the file as messages show it.
    LineReader(int fd, std::string name, std::size_t max_line = kMaxLine);
    // Opens path; throws DeviceError "NAME: reason" when it cannot.
    LineReader(const std::string& path, std::string name, std::size_t max_line = kMaxLine);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, valid until the next call; false at the end of the input. Throws
    // DeviceError "NAME: line N: ..." for a read error or text that cannot be decoded (an
    // unpaired UTF-16 surrogate, a lone odd byte, UTF-16 without a byte-order mark).
    bool next(TextLine& line);

    // Known once next() was called.
    TextEncoding encoding() const { return encoding_; }
    const std::string& name() const { return name_; }

  private:
    bool fill();  // more decoded text into buffer_; false at the end of the input
    void sniff();
    void decode_utf16(const unsigned char* data, std::size_t size);
    std::size_t read_some(unsigned char* data, std::size_t size);
    [[noreturn]] void fail(const std::string& reason) const;

    int fd_ = -1;
    bool owned_ = false;
    std::string name_;
    std::size_t max_line_;
    TextEncoding encoding_ = TextEncoding::kUtf8;
    bool sniffed_ = false;
    bool eof_ = false;
    std::string raw_;                   // bytes read ahead of decoding (sniffing, odd UTF-16 bytes)
    std::vector<unsigned char> block_;  // UTF-16 as read, before decoding
    std::string buffer_;                // decoded text not yet split
    std::size_t position_ = 0;          // in buffer_
    std::string decode_error_;          // met when decoding; thrown once buffer_ is used up
    unsigned pending_high_ = 0;         // a UTF-16 high surrogate waiting for its pair
    std::string line_;                  // the line being gathered
    bool line_cut_ = false;
    bool skipping_ = false;        // past the limit: dropping the rest of a cut line
    std::size_t empty_lines_ = 0;  // lone CRs seen: empty lines still to give
    std::size_t crs_ = 0;          // CRs after the text of the line being gathered
    long long number_ = 0;
};

}  // namespace sim
