// A capture's text, whatever holds it: a file, standard input, a pipe, or the report inside the
// zip that `adb bugreport` writes, inflated as it is read. libzip reads the zip with its checks
// of the records and each entry's checksum; the reader holds it to the sizes its directory
// declares and to caps no bugreport reaches (entries, main_entry.txt, the inflation ratio).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/line_reader.h"

namespace sim {

class ZipStream;

// Whether head, a file's first bytes, begins as a zip does (a local header's signature).
bool starts_as_zip(std::string_view head);

class CaptureSource {
  public:
    // capture: a path, or "-" for standard input; name: the capture as messages show it.
    // Throws DeviceError when it cannot be read: a directory, a damaged zip, a zip that is no
    // bugreport or would inflate past its bounds.
    CaptureSource(const std::string& capture, const std::string& name);
    ~CaptureSource();
    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

    // The text's lines; of a zip, its report's, named "NAME: ENTRY".
    LineReader& reader() { return *reader_; }
    // The zip's entry read, escaped as every name from an input is shown; "" for a text.
    std::string entry() const;
    // Once the reader met the end: throws what stopped a zip's inflation, if anything did.
    void finish();

  private:
    [[noreturn]] void fail(const std::string& message);

    int fd_ = -1;
    bool owned_ = false;
    std::unique_ptr<ZipStream> zip_;
    std::unique_ptr<LineReader> reader_;
};

}  // namespace sim
