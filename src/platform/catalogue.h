// What the library promises beyond include/quarnel.h, written once: the system properties it
// reads, the lines it logs, how long it waits for the port, the limits of a property value, the
// port's path, the tool it runs and how that tool's ending becomes the result. The library's own
// code reads these rows; the simulator, the tests' inventories and the fuzz targets read the same
// rows instead of keeping copies of their own.
//
// Plain constexpr data and the C++17 standard library only: no platform header, no library type,
// no exported symbol. Anything that can include a header can use it.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quarnel::contract {

// ---- Limits --------------------------------------------------------------------------------

// The platform's PROPERTY_VALUE_MAX (src/platform/properties.cpp checks it against
// <cutils/properties.h>): a property value buffer holds this many bytes, terminator included,
// so the longest value is one byte shorter.
inline constexpr std::size_t kPropertyValueMax = 92;
inline constexpr std::size_t kLongestPropertyValue = kPropertyValueMax - 1;

// ---- Properties read -----------------------------------------------------------------------

// clang-format off
inline constexpr char kSlotSuffixKey[]     = "ro.boot.slot_suffix";
inline constexpr char kSecureHardwareKey[] = "ro.boot.secure_hardware";
inline constexpr char kFactoryKey[]        = "ro.vendor.build.kivfactory";
inline constexpr char kRadioKey[]          = "ro.vendor.hw.radio";
inline constexpr char kDeviceKey[]         = "ro.vendor.hw.device";
inline constexpr char kHwRevKey[]          = "ro.vendor.hw.hwrev";
inline constexpr char kFsgIdKey[]          = "ro.vendor.fsg-id";
inline constexpr char kCarrierKey[]        = "ro.carrier";
inline constexpr char kMultisimKey[]       = "persist.vendor.radio.multisim.config";
// clang-format on

struct PropertyKey {
    const char* key;
    const char* role;  // what the value decides, in a few words
};

// clang-format off
// Every key the library ever reads: the boot slot and the secure-hardware switch, which decide
// what the transfer tool is given, then the FSG profile's fields in the order the archive name
// joins them, the factory switch last. Tools list them in this order. A key read that is
// missing here fails the test suites (tests/sandbox/interpose.cpp checks each read).
inline constexpr PropertyKey kPropertyKeys[] = {
    {kSlotSuffixKey,     "boot slot: the suffix of A/B partition values, and the EFS partition (_b)"},
    {kSecureHardwareKey, "secure hardware (1): the tool gets kiv.sec in place of sec.elf"},
    {kDeviceKey,         "device: a field of the FSG archive name, cut at its first '_'"},
    {kHwRevKey,          "board revision (hexadecimal): appended to listed devices' names"},
    {kRadioKey,          "radio: a field of the FSG archive name (0x values in decimal)"},
    {kFsgIdKey,          "FSG id: the carrier field of the FSG archive name, when set"},
    {kCarrierKey,        "carrier: the carrier field when no FSG id is set"},
    {kMultisimKey,       "multi-SIM configuration: a field of the FSG archive name"},
    {kFactoryKey,        "factory build (1, 01, 0x1): the FSG archive ignores the carrier"},
};
// clang-format on

constexpr const PropertyKey* find_key(std::string_view key) {
    for (const PropertyKey& row : kPropertyKeys) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

// ---- Log lines -----------------------------------------------------------------------------

inline constexpr char kLogTag[] = "libquarnel";

// Android's log priorities (android_LogPriority); src/platform/properties.cpp checks them.
inline constexpr int kDebug = 3;
inline constexpr int kInfo = 4;
inline constexpr int kError = 6;

// Each line the library logs, as QUARNEL_MSG_<ID>: its priority, then its printf format as a
// string literal, so that the compiler checks every call's arguments against it. QLOG(ID, ...)
// (src/platform/platform.h) logs one; kMessages below lists them all for readers of the log.
// Formats are what the device has always printed, odd spellings and trailing "\n" included:
// tools that read the modem's logs match these texts.
//
// The transfer's progress and success lines (RUNNING, RETURN_VALUE, TRANSFER_DONE) stand at
// error priority on purpose: a capture filtered to errors (logcat "*:E", a bug report's
// error-only excerpt) must still show the tool's command line and how it ended, next to the
// failure it is read for, and readers of field logs look for them there.
// clang-format off
#define QUARNEL_MSG_INVALID_ARGUMENTS   ::quarnel::contract::kError, "Invalid arguments passed to %s"
#define QUARNEL_MSG_MDM_AND_LINK        ::quarnel::contract::kInfo,  "MDM name '%s', Link type '%s'"
#define QUARNEL_MSG_NO_IMAGE_DIR        ::quarnel::contract::kInfo,  "Unable to find %s.Using default mapping"
#define QUARNEL_MSG_USING_MAPPING       ::quarnel::contract::kInfo,  "Using sahara mapping for %s"
#define QUARNEL_MSG_INVALID_LINK        ::quarnel::contract::kError, "Invalid MDM and link type"
#define QUARNEL_MSG_FUSE_UPDATED        ::quarnel::contract::kInfo,  "Updated fuse file: %s as %s"
#define QUARNEL_MSG_PORT_TESTING        ::quarnel::contract::kInfo,  "Testing if file(port) \"%s\" exists"
#define QUARNEL_MSG_PORT_RETRYING       ::quarnel::contract::kError, "'%s' was not found in first 5 seconds. Retrying.."
#define QUARNEL_MSG_PORT_NOT_FOUND      ::quarnel::contract::kError, "'%s' was not found"
#define QUARNEL_MSG_PORT_LOCATED        ::quarnel::contract::kInfo,  "File(port) :%s: located"
#define QUARNEL_MSG_ARGS_FULL           ::quarnel::contract::kError, "No more room for execve arguments"
#define QUARNEL_MSG_RUNNING             ::quarnel::contract::kError, "Running '%s'"
#define QUARNEL_MSG_FORK_FAILED         ::quarnel::contract::kError, "Forking new process failed"
#define QUARNEL_MSG_EXEC_FAILED         ::quarnel::contract::kError, "Spawning process using execvp failed"
#define QUARNEL_MSG_WAIT_FAILED         ::quarnel::contract::kError, "Waiting for the transfer tool failed: %s"
#define QUARNEL_MSG_RETURN_VALUE        ::quarnel::contract::kError, "Process return value %d"
#define QUARNEL_MSG_TRANSFER_DONE       ::quarnel::contract::kError, "Sahara transfer completed successfully"
#define QUARNEL_MSG_HWREV               ::quarnel::contract::kDebug, "kiv_hw_rev_str is %s"
#define QUARNEL_MSG_SLASH_IN_VALUE      ::quarnel::contract::kError, "Error: %s value contains '/', ignored\n"
#define QUARNEL_MSG_RADIO_UNREAD        ::quarnel::contract::kError, "Error reading Radio system property\n"
#define QUARNEL_MSG_RADIO_EMPTY         ::quarnel::contract::kError, "Error getting Radio info\n"
#define QUARNEL_MSG_DEVICE_UNREAD       ::quarnel::contract::kError, "Error reading Device system property\n"
#define QUARNEL_MSG_DEVICE_EMPTY        ::quarnel::contract::kError, "Error getting Device info\n"
#define QUARNEL_MSG_DEVICE_CUT          ::quarnel::contract::kDebug, "truncate device name, remain first %d charaters"
#define QUARNEL_MSG_CARRIER_UNREAD      ::quarnel::contract::kError, "Error reading Carrier system property ..Continue with other params\n"
#define QUARNEL_MSG_CARRIER_EMPTY       ::quarnel::contract::kError, "Error getting Carrier info from fsg-id\n"
#define QUARNEL_MSG_MULTISIM_UNREAD     ::quarnel::contract::kError, "Error reading Multisim system property\n"
#define QUARNEL_MSG_MULTISIM_EMPTY      ::quarnel::contract::kError, "Error getting Multisim info\n"
#define QUARNEL_MSG_PROFILE_FLAGS       ::quarnel::contract::kDebug, "open_gzfsg: b_factory=%d, b_device=%d, b_carrier=%d"
#define QUARNEL_MSG_PROFILE_MORE_FLAGS  ::quarnel::contract::kDebug, "open_gzfsg: b_radio=%d, b_multisim=%d"
#define QUARNEL_MSG_ARCHIVE_FIRST       ::quarnel::contract::kDebug, "GZFSG open %s\n"
#define QUARNEL_MSG_ARCHIVE_TRY_PRODUCT ::quarnel::contract::kError, "Couldn't open %s, trying default for product-radio\n"
#define QUARNEL_MSG_ARCHIVE_FACTORY     ::quarnel::contract::kDebug, "GZFSG factory SW re-opened final path %s\n"
#define QUARNEL_MSG_ARCHIVE_TRY_RADIO   ::quarnel::contract::kError, "Couldn't open %s, trying default for radio\n"
#define QUARNEL_MSG_ARCHIVE_TRY_DEFAULT ::quarnel::contract::kError, "Couldn't open %s, trying default \n"
#define QUARNEL_MSG_ARCHIVE_NONE        ::quarnel::contract::kError, "Couldn't open %s\n"
#define QUARNEL_MSG_ARCHIVE_OPENED      ::quarnel::contract::kDebug, "Success: opened fsg file: %s\n"
#define QUARNEL_MSG_ARCHIVE_STAT        ::quarnel::contract::kError, "Error: stat fsg file: %s\n"
#define QUARNEL_MSG_SLOT_B              ::quarnel::contract::kInfo,  "KIV:updated to slot B outputfile"
#define QUARNEL_MSG_OPENING_PARTITION   ::quarnel::contract::kDebug, "Opening the file path: %s\n"
#define QUARNEL_MSG_PARTITION_OPEN      ::quarnel::contract::kError, "Error: open output file: %s\n"
#define QUARNEL_MSG_PARTITION_SIZE      ::quarnel::contract::kError, "Error: size of output file: %s\n"
#define QUARNEL_MSG_ERRNO               ::quarnel::contract::kError, "string errno: %s\n"
#define QUARNEL_MSG_ARCHIVE_TOO_LARGE   ::quarnel::contract::kError, "Error: fsg file %s holds more than the %ld bytes of %s\n"
#define QUARNEL_MSG_ARCHIVE_DAMAGED     ::quarnel::contract::kError, "Error: fsg file %s is damaged: %s\n"
#define QUARNEL_MSG_PARTITION_WRITE     ::quarnel::contract::kError, "Error: write to output file: %s\n"
#define QUARNEL_MSG_ARCHIVE_CHANGED     ::quarnel::contract::kError, "Error: fsg file %s changed while it was copied: %ld bytes, %ld when checked\n"
#define QUARNEL_MSG_COPY_DONE           ::quarnel::contract::kDebug, "Success: write %ld bytes to output file: %s\n"
// clang-format on

// clang-format off
// Every line the library logs, grouped by the step that logs it: the rows of kMessages and the
// enumerators of MessageId are made from this one list, so that a reader names a line by an id
// the compiler checks. A line logged that is missing here fails the test suites
// (tests/sandbox/interpose.cpp checks each line's format).
#define QUARNEL_MESSAGES(ROW)                                                                    \
    /* mdm_img_transfer, in the order of a boot */                                               \
    ROW(INVALID_ARGUMENTS) ROW(MDM_AND_LINK) ROW(NO_IMAGE_DIR) ROW(USING_MAPPING)                \
    ROW(INVALID_LINK) ROW(FUSE_UPDATED) ROW(PORT_TESTING) ROW(PORT_RETRYING) ROW(PORT_NOT_FOUND) \
    ROW(PORT_LOCATED) ROW(ARGS_FULL) ROW(RUNNING) ROW(FORK_FAILED) ROW(EXEC_FAILED)              \
    ROW(WAIT_FAILED) ROW(RETURN_VALUE) ROW(TRANSFER_DONE)                                        \
    /* kiv_hw_rev_str */                                                                         \
    ROW(HWREV)                                                                                   \
    /* the device profile */                                                                     \
    ROW(SLASH_IN_VALUE) ROW(RADIO_UNREAD) ROW(RADIO_EMPTY) ROW(DEVICE_UNREAD) ROW(DEVICE_EMPTY)  \
    ROW(DEVICE_CUT) ROW(CARRIER_UNREAD) ROW(CARRIER_EMPTY) ROW(MULTISIM_UNREAD)                  \
    ROW(MULTISIM_EMPTY) ROW(PROFILE_FLAGS) ROW(PROFILE_MORE_FLAGS)                               \
    /* the archive ladder */                                                                     \
    ROW(ARCHIVE_FIRST) ROW(ARCHIVE_TRY_PRODUCT) ROW(ARCHIVE_FACTORY) ROW(ARCHIVE_TRY_RADIO)      \
    ROW(ARCHIVE_TRY_DEFAULT) ROW(ARCHIVE_NONE) ROW(ARCHIVE_OPENED)                               \
    /* the copy into the EFS partition */                                                        \
    ROW(ARCHIVE_STAT) ROW(SLOT_B) ROW(OPENING_PARTITION) ROW(PARTITION_OPEN) ROW(PARTITION_SIZE) \
    ROW(ERRNO) ROW(ARCHIVE_TOO_LARGE) ROW(ARCHIVE_DAMAGED) ROW(PARTITION_WRITE)                  \
    ROW(ARCHIVE_CHANGED) ROW(COPY_DONE)
// clang-format on

// A line of the library's log by its catalogue id: MessageId::RUNNING is QUARNEL_MSG_RUNNING.
enum class MessageId : unsigned char {
#define QUARNEL_MESSAGE_ID(id) id,
    QUARNEL_MESSAGES(QUARNEL_MESSAGE_ID)
#undef QUARNEL_MESSAGE_ID
};

struct Message {
    MessageId key;
    const char* id;  // QUARNEL_MSG_<id>, the key's name
    int priority;    // kDebug, kInfo or kError
    const char* format;
};

#define QUARNEL_MESSAGE_ROW(id) \
    ::quarnel::contract::Message{::quarnel::contract::MessageId::id, #id, QUARNEL_MSG_##id},
inline constexpr Message kMessages[] = {QUARNEL_MESSAGES(QUARNEL_MESSAGE_ROW)};
#undef QUARNEL_MESSAGE_ROW

// The row of id: kMessages holds the rows in the enumerators' order.
constexpr const Message& message(MessageId id) {
    return kMessages[static_cast<std::size_t>(id)];
}

constexpr bool messages_follow_their_ids() {
    for (std::size_t i = 0; i < std::size(kMessages); ++i) {
        if (static_cast<std::size_t>(kMessages[i].key) != i) return false;
    }
    return true;
}
static_assert(messages_follow_their_ids(), "kMessages[i] is the row of MessageId i");

// The row whose priority and format these are, nullptr when the library never logs them.
constexpr const Message* find_message(int priority, std::string_view format) {
    for (const Message& row : kMessages) {
        if (row.priority == priority && format == row.format) return &row;
    }
    return nullptr;
}

constexpr bool messages_are_unique() {
    for (std::size_t i = 0; i < std::size(kMessages); ++i) {
        for (std::size_t j = i + 1; j < std::size(kMessages); ++j) {
            if (std::string_view(kMessages[i].id) == kMessages[j].id) return false;
            if (std::string_view(kMessages[i].format) == kMessages[j].format) return false;
        }
    }
    return true;
}
static_assert(messages_are_unique(), "each log line has one row: one id, one format");

// ---- The image map's search ---------------------------------------------------------------

// The records are tried in order: a record claims the modem names that start with its own name,
// letter case counting ("SDX55M" claims "SDX55M_V2", not "sdx55m" or "SDX55"), and is taken when
// its image directory exists. The record named kDefaultRecordName ends the table and is taken
// without a check.
inline constexpr char kDefaultRecordName[] = "DEFAULT";

constexpr bool record_claims(std::string_view record, std::string_view mdm_name) {
    return mdm_name.size() >= record.size() &&
           std::string_view(mdm_name.data(), record.size()) == record;
}

constexpr bool is_default_record(std::string_view record) {
    return record_claims(kDefaultRecordName, record);
}

// ---- The port wait -------------------------------------------------------------------------

struct WaitPhase {
    int attempts;       // status queries of the port's path
    unsigned pause_us;  // the usleep after each query that did not find it
};

// Polled by attempt count, not by clock: the quick phase (about 5 s), which ends in
// PORT_RETRYING, then the slow one (about 95 s more), which ends in PORT_NOT_FOUND.
inline constexpr WaitPhase kPortWait[] = {{250, 20000}, {950, 100000}};

constexpr unsigned long long port_wait_total_us() {
    unsigned long long total = 0;
    for (const WaitPhase& phase : kPortWait) {
        total += static_cast<unsigned long long>(phase.attempts) * phase.pause_us;
    }
    return total;
}
static_assert(port_wait_total_us() == 100000000ull, "about 100 s in all, as quarnel.h says");

// ---- The port and the transfer tool --------------------------------------------------------

// The MHI Sahara port: kDefaultPort without an MHI instance, else kPortPrefix, the instance and
// kPortSuffix ("/dev/mhi_0306_00.01.00_pipe_2"), cut to kPortPathSize - 2 characters.
inline constexpr char kDefaultPort[] = "/dev/mhi_pipe_2";
inline constexpr char kPortPrefix[] = "/dev/mhi_";
inline constexpr char kPortSuffix[] = "_pipe_2";
inline constexpr std::size_t kPortPathSize = 4096;

inline constexpr char kTransferTool[] = "/vendor/bin/ks";

// ---- The phone's partitions ----------------------------------------------------------------

// The directory of the phone's partitions by name, with its closing '/': the tool's
// --partition_path, and the directory of every partition the image map names.
inline constexpr char kByNameDir[] = "/dev/block/bootdevice/by-name/";
// The modem's EFS partition that exists once per A/B slot: the image map's A/B partition
// (ab_partitions), whose value the boot slot's suffix completes, and the partition the FSG copy
// writes, so that the tool is handed the partition just provisioned.
inline constexpr char kEfsPartitionName[] = "mdm1m9kefs3";
// The modem's DDR training partition: an image of the map, and the tool's -a partition.
inline constexpr char kDdrPartitionName[] = "mdmddr";

// Texts joined at compile time (each argument a string literal or a char array of the
// catalogue), so that what is made of the rows above is never typed again.
template <std::size_t N>
struct JoinedText {
    char text[N] = {};
    constexpr const char* c_str() const { return text; }
};

template <std::size_t... Sizes>
constexpr auto join(const char (&... parts)[Sizes]) {
    JoinedText<(Sizes + ...) - sizeof...(Sizes) + 1> out;
    std::size_t at = 0;
    for (std::string_view part : {std::string_view(parts, Sizes - 1)...}) {
        for (char c : part) out.text[at++] = c;
    }
    return out;
}

// ---- The transfer tool's command line ------------------------------------------------------

// What follows an option's flag on the tool's command line.
enum class ToolValue : unsigned char {
    kNone,          // nothing: the flag is a switch
    kFixed,         // the row's text
    kPort,          // the port path
    kWOption,       // mdm_img_transfer's w_option
    kGOption,       // its g_option; the row is left out when that is null
    kPartitionDir,  // the row's text: the directory in which kPartition names a partition
    kPartition,     // the row's text, "id:name": a partition of the kPartitionDir directory
    kImages,        // the record's ks_args: flag and "id:path" pairs, the flag in the map itself
};

struct ToolOption {
    const char* flag;
    ToolValue value;
    const char* text;  // the value of kFixed, kPartitionDir and kPartition, else nullptr
    int mode;          // the transfer_mode that gives the option, or 0: every call gives it
};

// The flag before each of the record's images, which the image map's lists hold.
inline constexpr char kImageFlag[] = "-s";
inline constexpr auto kDdrArgument = join("9:", kDdrPartitionName);

// clang-format off
// The tool's command line after kTransferTool, in order: the library formats it from these rows
// (src/transfer/launch.cpp), the simulator's stand-in tool and its readers of the command line
// parse it with them. No two rows share a flag.
inline constexpr ToolOption kToolOptions[] = {
    {"-o",               ToolValue::kNone,         nullptr,              0},
    {"-p",               ToolValue::kPort,         nullptr,              0},
    {"-w",               ToolValue::kWOption,      nullptr,              0},
    {"-g",               ToolValue::kGOption,      nullptr,              0},
    {"-t",               ToolValue::kFixed,        "0",                  3},
    {"-i",               ToolValue::kNone,         nullptr,              2},
    {"-m",               ToolValue::kNone,         nullptr,              1},
    {"-r",               ToolValue::kFixed,        "-1",                 0},
    {"--partition_path", ToolValue::kPartitionDir, kByNameDir,           0},
    {kImageFlag,         ToolValue::kImages,       nullptr,              0},
    {"-a",               ToolValue::kPartition,    kDdrArgument.c_str(), 0},
};
// clang-format on

// The row of flag, nullptr for a flag the library never gives.
constexpr const ToolOption* find_tool_option(std::string_view flag) {
    for (const ToolOption& row : kToolOptions) {
        if (flag == row.flag) return &row;
    }
    return nullptr;
}

// The words a row adds to the command line, at most (kImages: its flag and a value per image).
constexpr std::size_t tool_option_words(const ToolOption& row) {
    return row.value == ToolValue::kNone ? 1 : 2;
}

// The words before the images and after them, at most: the tool itself and every option given
// to every call, and of the mode options, which a call gives one of at most, the longest.
constexpr std::size_t tool_words_before_images() {
    std::size_t words = 1;
    std::size_t mode_words = 0;
    for (const ToolOption& row : kToolOptions) {
        if (row.value == ToolValue::kImages) break;
        const std::size_t n = tool_option_words(row);
        if (row.mode == 0) {
            words += n;
        } else if (n > mode_words) {
            mode_words = n;
        }
    }
    return words + mode_words;
}

constexpr std::size_t tool_words_after_images() {
    std::size_t words = 0;
    bool after = false;
    for (const ToolOption& row : kToolOptions) {
        if (after) words += tool_option_words(row);
        after = after || row.value == ToolValue::kImages;
    }
    return words;
}

constexpr bool tool_options_are_sound() {
    std::size_t images = 0;
    for (std::size_t i = 0; i < std::size(kToolOptions); ++i) {
        const ToolOption& row = kToolOptions[i];
        const bool has_text = row.value == ToolValue::kFixed ||
                              row.value == ToolValue::kPartitionDir ||
                              row.value == ToolValue::kPartition;
        if ((row.text != nullptr) != has_text) return false;
        if (images > 0 && row.mode != 0) return false;  // counted before the images only
        images += row.value == ToolValue::kImages ? 1 : 0;
        for (std::size_t j = i + 1; j < std::size(kToolOptions); ++j) {
            if (std::string_view(row.flag) == kToolOptions[j].flag) return false;
        }
    }
    return images == 1;
}
static_assert(tool_options_are_sound(),
              "tool options: one flag each, a text where the value is the row's, one image list, "
              "the mode options before it");

// ---- The EFS provisioning ------------------------------------------------------------------

// The FSG archives, named after the device profile's fields ("0.img.gz" the default), and the
// EFS partition of each boot slot that the chosen one is written to: the image map's A/B
// partition under kByNameDir, with the slot's suffix.
inline constexpr char kFsgDir[] = "/vendor/fsg";
inline constexpr auto kEfsPartitionAText = join(kByNameDir, kEfsPartitionName, "_a");
inline constexpr auto kEfsPartitionBText = join(kByNameDir, kEfsPartitionName, "_b");
inline constexpr const char* kEfsPartitionA = kEfsPartitionAText.c_str();
inline constexpr const char* kEfsPartitionB = kEfsPartitionBText.c_str();

// Each name the archive ladder can try, as QUARNEL_FSG_<ID>: a printf format of kFsgDir and the
// profile's fields, a string literal so that the compiler checks every call (src/fsg/archive.cpp
// formats with these), and its row in kArchiveNames below, which says when it is tried and how
// the name reads. The first choice is the first row of its step whose condition holds; each
// rung after it is tried only when the name before did not open, whatever the flags say.
// clang-format off
#define QUARNEL_FSG_FIRST_DEFAULT            "%s/0.img.gz"
#define QUARNEL_FSG_FIRST_RADIO              "%s/%s.img.gz"
#define QUARNEL_FSG_FIRST_FACTORY_MULTISIM   "%s/%s_%s_%s.img.gz"
#define QUARNEL_FSG_FIRST_FACTORY            "%s/%s_%s.img.gz"
#define QUARNEL_FSG_FIRST_CARRIER_MULTISIM   "%s/%s_%s_%s_%s.img.gz"
#define QUARNEL_FSG_FIRST_CARRIER            "%s/%s_%s_%s.img.gz"
#define QUARNEL_FSG_FIRST_MULTISIM           "%s/%s_%s_%s.img.gz"
#define QUARNEL_FSG_FIRST_DEVICE             "%s/%s_%s.img.gz"
#define QUARNEL_FSG_PRODUCT_RADIO            "%s/%s_%s.img.gz"
#define QUARNEL_FSG_PRODUCT_RADIO_MULTISIM   "%s/%s_%s_%s.img.gz"
#define QUARNEL_FSG_PRODUCT_RADIO_FACTORY    "%s/%s_%s.img.gz"
#define QUARNEL_FSG_RADIO                    "%s/%s.img.gz"
#define QUARNEL_FSG_DEFAULT                  "%s/0.img.gz"
// clang-format on

struct ArchiveName {
    const char* id;       // QUARNEL_FSG_<id>
    const char* step;     // "first choice", then the rungs: "product-radio", "radio", "default"
    const char* when;     // the profile's flags that lead to this name within its step
    const char* format;   // kFsgDir and the fields in pattern's order
    const char* pattern;  // the name as the list shows it, each field in <>
};

#define QUARNEL_ARCHIVE_ROW(id, step, when, pattern) \
    ::quarnel::contract::ArchiveName {               \
#id, step, when, QUARNEL_FSG_##id, pattern   \
    }

struct ArchiveField {
    const char* field;  // as the patterns write it
    const char* value;  // where it comes from
};

// clang-format off
// The fields of the patterns, as the device profile makes them from the properties.
inline constexpr ArchiveField kArchiveFields[] = {
    {"<device>",        "ro.vendor.hw.device, cut at its first '_', lower-cased"},
    {"<rev>",           "the board's revision name (ro.vendor.hw.hwrev) for a board with revision rules, else nothing"},
    {"<fsg-id|carrier>", "ro.vendor.fsg-id, or ro.carrier when no FSG id is set; lower-cased"},
    {"<multisim>",      "persist.vendor.radio.multisim.config, lower-cased"},
    {"<radio>",         "ro.vendor.hw.radio, a 0x value in decimal, else lower-cased"},
};
// clang-format on

// clang-format off
inline constexpr ArchiveName kArchiveNames[] = {
    QUARNEL_ARCHIVE_ROW(FIRST_DEFAULT,          "first choice",  "no radio, or a factory build without a device", "0.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_RADIO,            "first choice",  "no device",                                     "<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_FACTORY_MULTISIM, "first choice",  "factory build, multi-SIM (carrier ignored)",    "<device><rev>_<multisim>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_FACTORY,          "first choice",  "factory build (carrier ignored)",               "<device><rev>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_CARRIER_MULTISIM, "first choice",  "carrier and multi-SIM",                         "<device><rev>_<fsg-id|carrier>_<multisim>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_CARRIER,          "first choice",  "carrier",                                       "<device><rev>_<fsg-id|carrier>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_MULTISIM,         "first choice",  "multi-SIM",                                     "<device><rev>_<multisim>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(FIRST_DEVICE,           "first choice",  "device and radio only",                         "<device><rev>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(PRODUCT_RADIO,          "product-radio", "no multi-SIM",                                  "<device><rev>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(PRODUCT_RADIO_MULTISIM, "product-radio", "multi-SIM, not a factory build",                "<device><rev>_<multisim>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(PRODUCT_RADIO_FACTORY,  "product-radio", "multi-SIM, factory build",                      "<device><rev>_<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(RADIO,                  "radio",         "always",                                        "<radio>.img.gz"),
    QUARNEL_ARCHIVE_ROW(DEFAULT,                "default",       "always",                                        "0.img.gz"),
};
// clang-format on

// A pattern and its format say the same: the format is "%s/" (kFsgDir) and the pattern with
// each run of adjacent <fields> as one "%s" (<device><rev> is one text, the profile's device).
constexpr bool pattern_matches_format(std::string_view pattern, std::string_view format) {
    if (format.substr(0, 3) != "%s/") return false;
    format.remove_prefix(3);
    std::size_t f = 0;
    for (std::size_t p = 0; p < pattern.size();) {
        if (pattern[p] == '<') {
            while (p < pattern.size() && pattern[p] == '<') {
                const std::size_t close = pattern.find('>', p);
                if (close == std::string_view::npos) return false;
                p = close + 1;
            }
            if (format.substr(f, 2) != "%s") return false;
            f += 2;
        } else {
            if (f >= format.size() || format[f] != pattern[p]) return false;
            ++f;
            ++p;
        }
    }
    return f == format.size();
}

// Every <field> of pattern is one of kArchiveFields.
constexpr bool fields_are_known(std::string_view pattern) {
    for (std::size_t open = pattern.find('<'); open != std::string_view::npos;
         open = pattern.find('<', open + 1)) {
        const std::size_t close = pattern.find('>', open);
        if (close == std::string_view::npos) return false;
        const std::string_view field = pattern.substr(open, close - open + 1);
        bool known = false;
        for (const ArchiveField& row : kArchiveFields) known = known || field == row.field;
        if (!known) return false;
    }
    return true;
}

constexpr bool archive_names_are_sound() {
    for (const ArchiveName& row : kArchiveNames) {
        if (!pattern_matches_format(row.pattern, row.format)) return false;
        if (!fields_are_known(row.pattern)) return false;
    }
    return true;
}
static_assert(archive_names_are_sound(),
              "each archive pattern reads as its format, its fields rows of kArchiveFields");

// The archive the ladder ends on when nothing particular to the device fits: its last rung.
inline constexpr char kDefaultArchive[] = "0.img.gz";
static_assert(std::string_view(std::end(kArchiveNames)[-1].pattern) == kDefaultArchive,
              "the ladder's last rung is the default archive");

// ---- The result ----------------------------------------------------------------------------

// What mdm_img_transfer returns.
enum Result : int { kBooted = 0, kFailed = 1, kSaharaFailed = 2 };

// The transfer tool's exit codes that mean something of their own: 0, the images were served
// and the modem booted; 11, the Sahara transfer failed; 127, the tool could not be executed (the
// child's own exit). Every other exit code, a signal, and an ending that cannot be read back
// are kFailed.
struct ToolExit {
    int code;
    Result result;
};

// clang-format off
inline constexpr ToolExit kToolExits[] = {
    {0,   kBooted},
    {11,  kSaharaFailed},
    {127, kFailed},
};
// clang-format on
inline constexpr int kExitSaharaFailed = 11;
inline constexpr int kExitExecFailed = 127;

constexpr Result result_of_exit(int code) {
    for (const ToolExit& row : kToolExits) {
        if (row.code == code) return row.result;
    }
    return kFailed;
}
static_assert(result_of_exit(kExitSaharaFailed) == kSaharaFailed && result_of_exit(1) == kFailed);

}  // namespace quarnel::contract
