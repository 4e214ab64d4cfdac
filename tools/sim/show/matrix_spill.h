// An unnamed scratch file for the rows of a report whose head must wait for what the rows
// tell (the gate's failing list, the suite's counts): memory stays flat however long the table.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

class RowSpill {
  public:
    // Throws std::runtime_error when no scratch file can be made.
    RowSpill();
    ~RowSpill();
    RowSpill(const RowSpill&) = delete;
    RowSpill& operator=(const RowSpill&) = delete;

    // Where the rows are written meanwhile.
    std::FILE* file() const { return file_; }

    // head, then the rows kept so far, to standard output; nothing when the scratch file
    // failed (std::runtime_error).
    void write_out(const std::string& head);

  private:
    std::FILE* file_ = nullptr;
};

}  // namespace sim
