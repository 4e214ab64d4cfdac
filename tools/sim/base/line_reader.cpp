/*
 * Turns the bytes of a file descriptor into numbered lines of UTF-8 text. The first call of next()
 * runs sniff(), which settles the encoding and leaves the bytes it read, decoded, in buffer_.
 * After that fill() refills buffer_ whenever next() has used it up, through decode_utf16() for
 * UTF-16 and directly for other text. A line may span blocks, so its state (line_, crs_,
 * skipping_) lives in the object, as do half-read UTF-16 characters (raw_, pending_high_).
 * Failures surface as DeviceError.
 */
#include "base/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/errors.h"

namespace sim {
namespace {

using namespace std::string_view_literals;

// Bytes read before deciding on the encoding: enough to tell UTF-16 from NUL-free text.
constexpr std::size_t kSniff = 512;

// Takes cp as a whole code point: surrogates must be combined before they get here. For example
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string hex16(unsigned unit) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", unit);
    return text;
}

// How many of the left bytes at p come before the first CR or LF.
std::size_t text_before_line_end(const char* p, std::size_t left) {
    // The CR is looked for only in front of the LF, so the earlier of the two wins and text
    // without CRs is not scanned past its own line.
    const void* lf = std::memchr(p, '\n', left);
    const std::size_t segment = lf != nullptr ? static_cast<const char*>(lf) - p : left;
    const void* cr = std::memchr(p, '\r', segment);
    return cr != nullptr ? static_cast<const char*>(cr) - p : segment;
}

// Ends a line: true when it was the rest of a cut line, dropped; the dropping is over.
bool was_skipped(bool& skipping) {
    const bool skipped = skipping;
    skipping = false;
    return skipped;
}

// Hands line out as the one after number.
bool hand_out(TextLine& out, std::string_view line, long long& number, bool cut) {
    out.text = line;
    out.number = ++number;
    out.cut = cut;
    return true;
}

// Appends to line what room max_line leaves of text; false when not all of it fitted.
bool append_within(std::string& line, const char* text, std::size_t size, std::size_t max_line) {
    // The subtraction relies on line never being longer than max_line, which holds because this
    // function appends no more than room.
    const std::size_t room = max_line - line.size();
    if (size > room) {
        line.append(text, room);
        return false;
    }
    line.append(text, size);
    return true;
}

}  // namespace

const char* encoding_name(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::kUtf8: return "UTF-8";
        case TextEncoding::kUtf8Bom: return "UTF-8 with a byte-order mark";
        case TextEncoding::kUtf16Le: return "UTF-16LE";
        case TextEncoding::kUtf16Be: return "UTF-16BE";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn about an enumerator it does not handle.
    return "UTF-8";
}

// A limit of 0 becomes 1, so a cut line still carries at least one byte.
LineReader::LineReader(int fd, std::string name, std::size_t max_line)
    : fd_(fd), name_(std::move(name)), max_line_(max_line == 0 ? 1 : max_line) {}

LineReader::LineReader(const std::string& path, std::string name, std::size_t max_line)
    : name_(std::move(name)), max_line_(max_line == 0 ? 1 : max_line) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // name was moved from in the initializer list, so the message has to use name_.
    if (fd_ < 0) throw DeviceError(name_ + ": " + std::strerror(errno));
    // Set only after a successful open: the destructor closes nothing but a descriptor opened
    // here.
    owned_ = true;
}

LineReader::~LineReader() {
    if (owned_) ::close(fd_);
}

void LineReader::fail(const std::string& reason) const {
    // number_ counts lines already handed out, so the line being read is the next one. While
    // skipping_, that line was already handed out cut and counted.
    const long long line = skipping_ ? number_ : number_ + 1;
    throw DeviceError(name_ + ": line " + std::to_string(line) + ": " + reason);
}

// May return fewer bytes than asked for, as pipes do; 0 means the end of the input. A read
// interrupted by a signal is repeated.
std::size_t LineReader::read_some(unsigned char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        throw DeviceError(name_ + ": " + std::strerror(errno));
    }
}

void LineReader::sniff() {
    sniffed_ = true;
    unsigned char block[kSniff];
    // One read of a pipe can bring only a few bytes, so this goes on until there are kSniff bytes
    // or the input ends.
    while (raw_.size() < kSniff) {
        const std::size_t n = read_some(block, kSniff - raw_.size());
        if (n == 0) {
            eof_ = true;
            break;
        }
        raw_.append(reinterpret_cast<const char*>(block), n);
    }
    auto starts = [&](std::string_view mark) { return raw_.compare(0, mark.size(), mark) == 0; };
    // Checked before the UTF-16 marks, because the UTF-32LE mark begins with the UTF-16LE one. The
    // sv suffix keeps the NULs in the literals, which a plain C string would end at.
    if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv)) {
        fail(std::string(starts("\xFF\xFE"sv) ? "UTF-32LE" : "UTF-32BE") +
             " is not read; save the file as UTF-8 or UTF-16");
    }
    if (starts("\xEF\xBB\xBF")) {
        encoding_ = TextEncoding::kUtf8Bom;
        raw_.erase(0, 3);
    } else if (starts("\xFF\xFE")) {
        encoding_ = TextEncoding::kUtf16Le;
        raw_.erase(0, 2);
    } else if (starts("\xFE\xFF")) {
        encoding_ = TextEncoding::kUtf16Be;
        raw_.erase(0, 2);
    } else if (raw_.size() >= 4) {
        // ASCII as UTF-16 has a NUL in every other byte; text has none or a stray few.
        std::size_t even = 0, odd = 0;
        for (std::size_t i = 0; i + 1 < raw_.size(); i += 2) {
            even += raw_[i] == '\0';
            odd += raw_[i + 1] == '\0';
        }
        const std::size_t pairs = raw_.size() / 2;
        // At least half the pairs have a NUL on one side and under an eighth on the other. "abcd"
        // in UTF-16LE has 4 pairs, odd 4 and even 0: 8 >= 4 and 0 < 4, so it is reported as
        // UTF-16LE.
        if ((odd * 2 >= pairs && even * 8 < pairs) || (even * 2 >= pairs && odd * 8 < pairs)) {
            fail(std::string("looks like UTF-16 without a byte-order mark (") +
                 (odd > even ? "UTF-16LE" : "UTF-16BE") +
                 "); save it as UTF-8, or as UTF-16 with a byte-order mark");
        }
        // A quarter of NULs, 128 in a full 512 bytes, is the limit; fewer are passed on as text.
        if ((even + odd) * 4 >= raw_.size()) {
            fail("holds NUL bytes (" + std::to_string(even + odd) + " of the first " +
                 std::to_string(raw_.size()) + "): binary data, not text");
        }
    }
    if (encoding_ == TextEncoding::kUtf16Le || encoding_ == TextEncoding::kUtf16Be) {
        std::string bytes;
        // raw_ must be empty before decoding, since decode_utf16() takes anything in it for the
        // odd byte of an earlier block.
        bytes.swap(raw_);
        decode_utf16(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } else {
        buffer_.swap(raw_);
    }
}

// Appends the UTF-8 form of data to buffer_. It stops at the first unpaired surrogate and records
// it in decode_error_ instead of throwing, so the text decoded before it is not lost.
void LineReader::decode_utf16(const unsigned char* data, std::size_t size) {
    const bool little = encoding_ == TextEncoding::kUtf16Le;
    const char* encoding = encoding_name(encoding_);
    std::size_t i = 0;
    auto unit_at = [&](unsigned char a, unsigned char b) -> unsigned {
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    if (!raw_.empty()) {  // the odd byte of the previous block, with this one's first
        if (size == 0) return;
        const unsigned char pair[2] = {static_cast<unsigned char>(raw_[0]), data[0]};
        // Cleared before the recursive call, which would otherwise find the same byte and call
        // itself again without end.
        raw_.clear();
        decode_utf16(pair, 2);
        if (!decode_error_.empty()) return;
        i = 1;
    }
    for (; i + 1 < size; i += 2) {
        const unsigned unit = unit_at(data[i], data[i + 1]);
        if (pending_high_ != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // The high half gives the upper ten bits and the low half the lower ten: 0xD83D,
                // 0xDE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
                append_utf8(buffer_, 0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00));
                pending_high_ = 0;
                continue;
            }
            decode_error_ = std::string(encoding) + ": an unpaired surrogate (" +
                            hex16(pending_high_) + " followed by " + hex16(unit) + ")";
            return;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending_high_ = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            decode_error_ =
                std::string(encoding) + ": an unpaired surrogate (" + hex16(unit) + " alone)";
            return;
        } else {
            append_utf8(buffer_, unit);
        }
    }
    // An odd count leaves one byte, which waits in raw_ for the first byte of the next block.
    if (i < size) raw_.assign(1, static_cast<char>(data[i]));
}

// Called with buffer_ empty; true means there is text to split.
bool LineReader::fill() {
    if (!decode_error_.empty()) return false;
    const bool utf16 = encoding_ == TextEncoding::kUtf16Le || encoding_ == TextEncoding::kUtf16Be;
    // Loops because a block can yield no text at all, for example a single byte or only a high
    // surrogate.
    while (buffer_.empty() && decode_error_.empty() && !eof_) {
        if (utf16) {
            block_.resize(kBlock);
            const std::size_t n = read_some(block_.data(), block_.size());
            if (n == 0) {
                eof_ = true;
                break;
            }
            decode_utf16(block_.data(), n);
        } else {
            // Straight into the text to split: no copy.
            buffer_.resize(kBlock);
            const std::size_t n =
                read_some(reinterpret_cast<unsigned char*>(buffer_.data()), buffer_.size());
            buffer_.resize(n);
            if (n == 0) {
                eof_ = true;
                break;
            }
        }
    }
    // Only at the real end is a waiting half known to be incomplete; before that the next block
    // could still complete it.
    if (eof_ && utf16 && decode_error_.empty() && buffer_.empty()) {
        if (pending_high_ != 0) {
            decode_error_ = std::string(encoding_name(encoding_)) + ": an unpaired surrogate (" +
                            hex16(pending_high_) + " at the end of the file)";
            pending_high_ = 0;
        } else if (!raw_.empty()) {
            decode_error_ = std::string(encoding_name(encoding_)) +
                            ": the file ends in a lone byte (an odd number of bytes)";
            raw_.clear();
        }
    }
    return !buffer_.empty();
}

// Each pass of the loop handles one run of text or one CR or LF. CRs are only counted when met,
// since what follows decides whether they belong to one line end or are line ends themselves.
bool LineReader::next(TextLine& out) {
    if (!sniffed_) {
        sniff();
        line_.reserve(max_line_ < kBlock ? max_line_ : kBlock);
    }
    // The previous call's text may point into line_ or buffer_, which is why it is valid only
    // until this call.
    line_.clear();
    line_cut_ = false;
    auto give = [&](bool cut) { return hand_out(out, line_, number_, cut); };
    for (;;) {
        // Empty lines owed from a run of CRs go out before more input is looked at, which keeps
        // order and numbering right.
        if (empty_lines_ > 0) {
            --empty_lines_;
            line_.clear();
            return give(false);
        }
        if (position_ == buffer_.size()) {
            buffer_.clear();
            position_ = 0;
            if (fill()) continue;
            // Complete lines before the bad spot have been handed out by now; an unfinished line
            // in line_ is given up.
            if (!decode_error_.empty()) fail(decode_error_);
            // The end of the input ends the last line, and each lone CR before it.
            const bool begun = !was_skipped(skipping_) && (!line_.empty() || crs_ > 0);
            // With "a\r\r" at the end, crs_ is 2: "a" goes out now and one empty line on the next
            // call.
            if (crs_ > 0) empty_lines_ = crs_ - 1;
            crs_ = 0;
            if (begun) return give(false);
            // Here the CRs ended a cut line, already handed out, and only the empty lines after it
            // remain.
            if (empty_lines_ > 0) continue;
            return false;
        }
        const char* p = buffer_.data() + position_;
        const std::size_t segment = text_before_line_end(p, buffer_.size() - position_);
        // A whole line in the buffer, LF-ended: handed out where it lies, not copied.
        if (line_.empty() && crs_ == 0 && !skipping_ && segment <= max_line_ &&
            position_ + segment < buffer_.size() && p[segment] == '\n') {
            // A line ending in CR LF does not get here, because its segment stops at the CR; it is
            // gathered in line_ below.
            position_ += segment + 1;
            out.text = std::string_view(p, segment);
            out.number = ++number_;
            out.cut = false;
            return true;
        }
        if (segment > 0) {
            if (crs_ > 0) {
                // Text after CRs that no LF follows: the first CR ended the line, each other
                // one an empty line (a file from an old Mac).
                empty_lines_ = crs_ - 1;
                // position_ stays at the new text, which is read as the start of a later line.
                crs_ = 0;
                if (!was_skipped(skipping_)) return give(false);
                continue;
            }
            position_ += segment;
            if (!skipping_ && !append_within(line_, p, segment, max_line_)) {
                // With a limit of 4, "abcdef" comes out as "abcd", cut. The flag makes later calls
                // drop text up to the line end, where was_skipped() resets it.
                skipping_ = true;
                return give(true);
            }
            continue;
        }
        ++position_;
        if (*p == '\r') {
            ++crs_;
            continue;
        }
        crs_ = 0;  // LF: the CRs before it belong to the line end (CR LF, CR CR LF)
        // The LF of a cut line yields nothing, as that line has already been handed out.
        if (!was_skipped(skipping_)) return give(false);
    }
}

}  // namespace sim
