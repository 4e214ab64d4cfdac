#pragma once

#include <filesystem>
#include <string>

namespace sim {

// Writes the files of a device directory that quarnel-sim makes (init, explain --reproduce):
// each path is relative to the directory, its parents made, and a failure is a WriteError
// naming the file as the user gave the directory (shown).
class DirWriter {
  public:
    DirWriter(std::filesystem::path dir, std::string shown);

    // rel with content, written whole.
    void file(const std::string& rel, const std::string& content) const;
    // The directory rel.
    void dir(const std::string& rel) const;
    // A gzip archive at rel of size bytes: the text what, padded with dots to its size.
    void archive(const std::string& rel, long long size, const std::string& what) const;

  private:
    std::filesystem::path dir_;
    std::string shown_;
};

}  // namespace sim
