// Where everything of a run lies. The front end finds and checks each place on the host once:
// the device directory and its overlay, the property files, the images, the partitions
// directory, the SKU table and allow files, the --log and --plot files; it lays the sandbox out
// from them and hands them to the sandboxed half, which sees each at the same path, read-only,
// and builds the plan from what they hold.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "images/device_images.h"

namespace sim {

// One place in the sandbox and where its content comes from on the host.
struct Mount {
    std::string sandbox;
    std::string host;
};

// A file the run reads, absolute, and as messages name it (as the user typed it).
struct PlacedFile {
    std::string path;
    std::string shown;
};

struct Places {
    std::string cwd;  // the user's, to show paths as they typed them
    std::string device_dir;
    bool bundled_example = false;
    std::optional<std::string> overlay;
    std::vector<PlacedFile> property_files;       // laid over each other in order
    std::optional<PlacedFile> call_file;          // DEVICE_DIR/call.conf, when there
    DeviceImages images;                          // --vendor and --firmware
    std::string partitions;                       // boot: the host directory; matrix: none
    std::vector<std::string> absent_partitions;   // left out of by-name, in map order
    PlacedFile skus;                              // matrix: the SKU table
    std::vector<PlacedFile> allow_files;          // matrix: in order
    std::optional<PlacedFile> baseline;           // matrix: --baseline, a stored JSON run
    std::optional<std::string> write_allow_file;  // absolute; the front end replaces it
    std::optional<std::string> log_file;          // absolute; the front end opens it
    std::optional<std::string> plot_file;         // absolute; the front end opens it
    int log_fd = -1;                              // the sandboxed half's descriptors of them
    int plot_fd = -1;
    int write_allow_fd = -1;           // where the sandboxed half writes --write-allow's text
    std::vector<Mount> mounts;         // the sandbox's layout, filled by sandbox_layout
    std::vector<std::string> notices;  // "warning: ..." on the files found, shown with the plan's
};

// What the front end hands the sandboxed half: the command line as the front end parsed it
// (the sandboxed half parses none) and the places it found.
struct Handover {
    Options options;
    Places places;
};

// The handover as the front end writes it and the sandboxed half reads it back: one CBOR
// document, whose strings keep a path's bytes as they are (a name in Latin-1 is no UTF-8,
// which JSON text would have to be). read_handover throws SandboxError for bytes that are not
// one.
std::string handover_text(const Options& options, const Places& places);
Handover read_handover(const std::string& bytes);

// The host path behind a sandbox path, by the longest mount that holds it; the path itself
// when none does (a file of the sandbox's own).
std::string host_path(const Places& places, const std::string& sandbox_path);

}  // namespace sim
