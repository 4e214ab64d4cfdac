/*
 * Buffers report rows in a temporary file, then copies them to standard output behind a head that
 * is built later.
 */
#include "show/matrix_spill.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

[[noreturn]] void fail() {
    throw std::runtime_error(std::string("scratch file for the rows: ") + std::strerror(errno));
}

}  // namespace

RowSpill::RowSpill() : file_(std::tmpfile()) {
    if (file_ == nullptr) fail();
}

RowSpill::~RowSpill() {
    (void)std::fclose(file_);
}

void RowSpill::write_out(const std::string& head) {
    // Earlier write errors surface here, before the head is printed; the seek also lets the stream
    // switch from writing to reading.
    if (std::fflush(file_) != 0 || std::ferror(file_) || std::fseek(file_, 0, SEEK_SET)) fail();
    std::fputs(head.c_str(), stdout);
    char block[64 * 1024];
    for (std::size_t n; (n = std::fread(block, 1, sizeof(block), file_)) > 0;) {
        std::fwrite(block, 1, n, stdout);
    }
    if (std::ferror(file_)) fail();
}

}  // namespace sim
