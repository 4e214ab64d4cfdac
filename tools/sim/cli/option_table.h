// The simulator's options, one row each, and the help's groups they are shown in. Everything
// else is made from these rows: the getopt table and short-option string, the ids the parser
// switches on, the whole help, each subcommand's help (and so the man page, which help2man makes
// from the help) and the names a mistyped option is matched against.
#pragma once

namespace sim {

// The help's groups of options, in the order the help shows them.
enum class Section {
    // Rows here are applied by their section, not their id: call_option hands each one to
    // set_call_argument under its long name, or its letter when it has none ("mdm", "w"). A new
    // row in this group therefore needs a key that function knows and a VALUE, since optarg is
    // read without a check. The values of this enum are only compared for equality; the order of
    // the printed groups is that of kSections, which has to be kept in the same order by hand.
    kCall,
    // The rows with kInMatrix also show in the matrix's help, because a matrix reads the same
    // properties, vendor tree and firmware as a boot. The four rows about partitions carry 0 and
    // show in the whole help only: the matrix writes scratch partitions of its own.
    kDevice,
    // No row here is listed in a subcommand, so subcommand_help finds nothing to print for the
    // group and leaves its heading out too. It is the one group with closing lines, which
    // group_help puts under the last row.
    kPort,
    // These rows shape what happens when the library starts its transfer tool, which only a boot
    // does, so all of them have 0 in LISTED_IN. check_rehearsals refuses the combinations that
    // leave no tool to act on, such as --no-tool with --tool-exit.
    kTool,
    // The matrix's own group, printed whole in its help: group_help asks for the rows with a bit
    // of 0, which means all of them. The kInMatrix in these rows is thus not what makes them
    // appear there, as subcommand_help skips a subcommand's own group when it gathers rows from
    // the others.
    kMatrixGroup,
    // The explain subcommand's own group. A row's place in the help does not decide which function
    // parses it: --follow stands here, yet output_option applies it by its id. The other options
    // made for explain (--reproduce, --boot, --plot) stand under kOutput and reach explain's help
    // through kInExplain.
    kExplainGroup,
    // A group without rows, there for its paragraph and its subcommand. Its heading is null, so
    // group_help returns nothing for it. The help of list is then its usage, its paragraph, the
    // rows that carry kInList (just -h, --help) and the exit status.
    kListGroup,
    // These rows give what init writes into the new build.prop, and check_combinations refuses
    // them for any other command. The call options that init takes as well, --mdm among them, are
    // not listed by bit; its usage line and paragraph name them instead.
    kInitGroup,
    // Holds -h and --version too, which parse_options handles itself before it offers a row to the
    // group functions. The other rows are applied by output_option. Several make sense for one
    // subcommand only, which check_combinations enforces once the command is known; LISTED_IN
    // affects the help and restricts nothing.
    kOutput,
};

// The subcommands whose own help lists an option (beside their own group's), as bits.
enum : unsigned { kInMatrix = 1, kInExplain = 2, kInList = 4, kInInit = 8 };

// X(ID, SHORT, LONG, VALUE, SECTION, LISTED_IN, HELP):
//   ID         the option's id in the parser (OptionId::kID)
//   SHORT      its one-letter form ('w'), or 0
//   LONG       its long form without the dashes ("mdm"), or nullptr
//   VALUE      the name of its value in the help ("NAME"); nullptr for an option that takes none
//   SECTION    the group of the help it is shown in
//   LISTED_IN  the subcommands whose help lists it too (kInMatrix | ...)
//   HELP       its lines in the help, '\n' between them; a first line left empty puts the text
//              under the option instead of beside it
// The rows go in the help's order; the getopt table and the suggestions keep it too.
// clang-format off
#define SIM_OPTIONS(X) \
    X(Mdm, 0, "mdm", "NAME", kCall, 0, \
      "modem name (default SDX55M)") \
    X(Link, 0, "link", "TYPE", kCall, 0, \
      "link type (default PCIe; the library accepts only PCIe...)") \
    X(MhiInstance, 0, "mhi-instance", "NAME", kCall, 0, \
      "MHI instance: the port is /dev/mhi_NAME_pipe_2\n" \
      "(default: NULL, the port is /dev/mhi_pipe_2)") \
    X(WOption, 'w', nullptr, "VALUE", kCall, 0, \
      "value of the tool's -w (default /data/vendor/mdm)") \
    X(GOption, 'g', nullptr, "VALUE", kCall, 0, \
      "value of the tool's -g (default: NULL, no -g)") \
    X(Mode, 0, "mode", "N", kCall, 0, \
      "transfer_mode: 1 adds -m, 2 adds -i, 3 adds -t 0, others nothing\n" \
      "(default 0)") \
    X(Prop, 0, "prop", "KEY=VALUE", kDevice, kInMatrix, \
      "set a property over the property files; an empty VALUE makes the key\n" \
      "absent (repeatable, later ones win)") \
    X(PropertyFile, 0, "property-file", "FILE", kDevice, kInMatrix | kInExplain, \
      "a property file (default DEVICE_DIR/build.prop): build.prop lines\n" \
      "(key=value; import lines and other directives are skipped with a\n" \
      "note) or `adb shell getprop` output ([key]: [value]). Repeatable:\n" \
      "each file lies over the ones before (build.prop, then a getprop dump).\n" \
      "A value longer than 91 bytes is ignored, as the phone does, with a note.\n" \
      "UTF-8 (with or without a byte-order mark) or UTF-16 with one; lines may\n" \
      "end in LF, CR LF or CR CR LF.") \
    X(Vendor, 0, "vendor", "PATH", kDevice, kInMatrix, \
      "the phone's /vendor in place of DEVICE_DIR/vendor: a directory, or an\n" \
      "image file (Android sparse or raw, ext4 or EROFS) whose fsg/ and\n" \
      "firmware_mnt/ are extracted inside the sandbox, never mounted;\n" \
      "/vendor/bin stays the stand-in tool") \
    X(Firmware, 0, "firmware", "PATH", kDevice, kInMatrix, \
      "the modem's firmware partition: a FAT image (FAT12, 16 or 32) or a\n" \
      "directory, whose root holds image/...") \
    X(FirmwareAt, 0, "firmware-at", "DIR", kDevice, kInMatrix, \
      "where --firmware appears: /vendor/firmware_mnt (default) or /firmware") \
    X(Overlay, 0, "overlay", "DIR", kDevice, kInMatrix, \
      "a directory with the device directory's layout laid over it; its\n" \
      "files win (the bundled example's archives are built into one)") \
    X(Partitions, 0, "partitions", "DIR", kDevice, 0, \
      "where the partitions live (default: the overlay's partitions/ when an\n" \
      "overlay is in use, else DEVICE_DIR/partitions)") \
    X(PartitionSize, 0, "partition-size", "SIZE", kDevice, 0, \
      "\n" \
      "size of partitions created when absent: bytes, or with K, M or G\n" \
      "(default 1M)") \
    X(PartitionsFollowLinks, 0, "partitions-follow-links", nullptr, kDevice, 0, \
      "\n" \
      "write the partitions even when the partitions directory is a\n" \
      "symbolic link, or a partition is a symbolic link or has a second hard\n" \
      "link; refused otherwise, since writing through one changes a file\n" \
      "elsewhere") \
    X(NoPartition, 0, "no-partition", "NAME", kDevice, 0, \
      "rehearse a phone whose partition table lacks NAME, one the image map\n" \
      "names (mdm1m9kefs3 for both slots): it is absent from\n" \
      "/dev/block/bootdevice/by-name, which then holds the map's other\n" \
      "partitions only; the partitions directory is left as it is (repeatable)") \
    X(PortAfter, 0, "port-after", "SECONDS", kPort, 0, \
      "the port node appears once the library has polled for SECONDS of\n" \
      "its own wait (default 0: present from the start; past 99.9, after\n" \
      "the library has given up)") \
    X(NoPort, 0, "no-port", nullptr, kPort, 0, \
      "the port node never appears: the library gives up after its full\n" \
      "count of 1200 queries (about 100 s of polling)") \
    X(TimeScale, 0, "time-scale", "N", kPort, 0, \
      "sleep 1/N of every pause the library asks for, N from 1 (real time,\n" \
      "the default) to 1000000; the count of queries stays the same") \
    X(ToolExit, 0, "tool-exit", "N", kTool, 0, \
      "the stand-in tool exits with N (0-255) whatever it finds\n" \
      "(11 is the code the library reports as result 2)") \
    X(ToolSignal, 0, "tool-signal", "SIG", kTool, 0, \
      "the stand-in tool kills itself with SIG (KILL, TERM, 9, ...)") \
    X(NoTool, 0, "no-tool", nullptr, kTool, 0, \
      "/vendor/bin/ks is absent, as on a vendor image without it") \
    X(ToolNotExecutable, 0, "tool-not-executable", nullptr, kTool, 0, \
      "\n" \
      "/vendor/bin/ks is there with mode 0644, as on a vendor image that\n" \
      "installs it without its execute bits") \
    X(FailOn, 0, "fail-on", "ENDINGS", kMatrixGroup, kInMatrix, \
      "exit 1, naming the SKUs on standard error, when a SKU ends on\n" \
      "default (0.img.gz), none (no archive) or fallback (anything but its\n" \
      "first choice), or changed (its archive, partition, bytes written or\n" \
      "result differ from the --baseline run's); comma-separated or repeated") \
    X(Baseline, 0, "baseline", "PREV.json", kMatrixGroup, kInMatrix, \
      "compare with a run stored by --format json: every SKU whose archive,\n" \
      "partition, bytes written or result changed is named with what changed\n" \
      "(failing --fail-on changed), and SKUs new or gone since are noted") \
    X(Allow, 0, "allow", "SKU", kMatrixGroup, kInMatrix, \
      "SKU may trip --fail-on without failing it, like a lint baseline: its\n" \
      "ending is noted, and noted as stale once it passes (repeatable); a SKU\n" \
      "the table does not hold is an error") \
    X(AllowFile, 0, "allow-file", "FILE", kMatrixGroup, kInMatrix, \
      "the same for each SKU in FILE, one a line ('#' comments, blank lines\n" \
      "skipped; UTF-8 or UTF-16 with a byte-order mark, CR LF line ends)") \
    X(WriteAllow, 0, "write-allow", "FILE", kMatrixGroup, kInMatrix, \
      "write the SKUs that trip --fail-on today to FILE as an allow file\n" \
      "for --allow-file (FILE is replaced once the matrix has run)") \
    X(Strict, 0, "strict", nullptr, kMatrixGroup, kInMatrix, \
      "every warning about SKUS fails the gate (exit 1), said as an error\n" \
      "with its file, line and column: a column the library never reads\n" \
      "(ro.vendor.hw.hw_rev), a value it would ignore (a '/', a factory flag\n" \
      "that is no number, a revision that is not hexadecimal), a row that sets\n" \
      "nothing it reads") \
    X(Follow, 0, "follow", nullptr, kExplainGroup, kInExplain, \
      "read LOGCAT on as it grows, as tail -f does, telling each boot as its\n" \
      "last line arrives, until interrupted (SIGINT or SIGTERM: the count\n" \
      "of what was read is printed, and the exit status is 0)") \
    X(Board, 0, "board", "NAME", kInitGroup, kInInit, \
      "ro.vendor.hw.device, the board's name") \
    X(Revision, 0, "revision", "HEX", kInitGroup, kInInit, \
      "ro.vendor.hw.hwrev, its revision (B2B0 or 0xB2B0)") \
    X(Slot, 0, "slot", "a|b", kInitGroup, kInInit, \
      "ro.boot.slot_suffix, the boot slot (_a or _b)") \
    X(Carrier, 0, "carrier", "NAME", kInitGroup, kInInit, \
      "ro.carrier, the carrier it is sold for") \
    X(Format, 0, "format", "text|json|tsv|junit", kOutput, kInMatrix | kInExplain, \
      "\n" \
      "text for people (default), json for scripts (boot, matrix, explain,\n" \
      "list), tsv for the matrix, junit for the matrix as CI systems read\n" \
      "test reports (JUnit XML valid under the Jenkins xUnit plugin's\n" \
      "junit-10.xsd and Ant's JUnit.xsd: a test case per SKU, --fail-on as\n" \
      "failures, each row's FILE:LINE and ladder in the suite's system-out)") \
    X(JunitFileLine, 0, "junit-file-line", nullptr, kOutput, kInMatrix, \
      "with --format junit: file and line attributes and a system-out on\n" \
      "each test case, and the counts on testsuites, as some annotation\n" \
      "readers want them (neither schema allows these)") \
    X(LogFormat, 'v', nullptr, "threadtime|brief|time", kOutput, 0, \
      "logcat's format of the log lines (default threadtime)") \
    X(Log, 0, "log", "FILE", kOutput, 0, \
      "the log lines go to FILE instead of standard output") \
    X(LogClock, 0, "log-clock", "library|wall", kOutput, 0, \
      "what the log's times follow: the library's clock, on which every\n" \
      "pause counts in full whatever --time-scale (default), or the wall's") \
    X(Reproduce, 0, "reproduce", "DIR", kOutput, kInExplain, \
      "explain: also write a device directory whose simulated boot tells the\n" \
      "capture's story row for row (properties, the archives found and not,\n" \
      "the record's images, the call); what the capture cannot tell is in its\n" \
      "README.md. Several boots: DIR/boot-N each") \
    X(Boot, 0, "boot", "N", kOutput, kInExplain, \
      "with --reproduce: the capture's boot N alone, in DIR") \
    X(Plot, 0, "plot", "FILE.svg", kOutput, kInExplain, \
      "draw the call's phases (profile and ladder, EFS copy, port wait,\n" \
      "tool's run, total) on a time line in FILE.svg, logarithmic above 1 ms,\n" \
      "with the boot's end marked (booted, failed, the tool exited 11); for\n" \
      "explain, one group a boot told, all on the one axis") \
    X(Help, 'h', "help", nullptr, kOutput, kInMatrix | kInExplain | kInList | kInInit, \
      "this text (after matrix or explain: that command's own)") \
    X(Version, 0, "version", nullptr, kOutput, 0, \
      "the simulator's version and the library it runs")

// clang-format on

// The help's text outside the option rows. The whole help is the preamble, each group in
// Section order (its paragraph, then its heading, its rows and its closing lines) and the exit
// status; a subcommand's help is its usage, its own group whole, the rows the other groups list
// in it, and its exit status (the whole's when it has none of its own).
struct SectionText {
    // The link between the text and the option rows: group_rows picks the rows whose section
    // equals this one. A Section value without an entry in kSections would have its options parsed
    // as usual but shown in no help, so a new group needs both.
    Section section;
    // Has to end with its own newline: whole_help and subcommand_help put an empty line before it
    // and add nothing after it. In the whole help it stands above the group's heading, in the
    // subcommand's help right under the usage line.
    const char* paragraph;    // the text above the group, or nullptr
    // A null heading drops more than the title. group_help returns at once, without rows or
    // closing lines, and subcommand_help passes over the group, so an option row put into such a
    // section would be parsed but never shown.
    const char* heading;      // "Device:", or nullptr for a group with no rows
    // Appended directly after the last row, so it needs its newline at the end. It comes with the
    // whole group only: a subcommand that borrows single rows from this group gets the heading and
    // those rows, without these lines.
    const char* closing;      // the lines under the rows, or nullptr
    // Must be spelled as in kSubcommands, because help_text looks it up there by exact name. A
    // word not found is skipped, and asking for that subcommand's help then gives the whole help.
    const char* subcommand;   // the subcommand whose own group this is, or nullptr
    // Used to pick rows out of the other groups: with kInMatrix (1), --vendor (1) and --format (1
    // | 2 = 3) are taken and --no-port (0) is not. It must not be 0 where subcommand is set, since
    // group_rows takes 0 to mean every row. The entries without a subcommand hold 0 and never get
    // that far.
    unsigned listed_in;       // that subcommand's bit in the rows' LISTED_IN
    // Must not be null where subcommand is set: subcommand_help builds a std::string from it
    // unchecked. It carries no newline, as one is added there. The same syntax also stands at the
    // top of kHelpPreamble, and the two are separate texts, so a change of operands has to be made
    // in both.
    const char* usage;        // that subcommand's usage line, after "quarnel-sim "
    // A complete block, with its own "Exit status:" at the start and a newline at the end, as it
    // replaces kHelpExitStatus rather than adding to it. Only explain has one, because its status
    // does not follow the results of the boots it tells.
    const char* exit_status;  // that subcommand's exit status, or nullptr: the whole's
};

// The start of the whole help, used by whole_help alone; a subcommand's help begins with its own
// usage line instead. The text opens right after the raw string's parenthesis, so that "Usage:" is
// the first thing printed, and ends in a single newline, the empty line before the next group
// being added by the code that follows it. Facts stated here, such as the layout of a device
// directory and the keys of call.conf, are plain text that no row generates: they have to be
// changed by hand along with the code.
inline constexpr const char* kHelpPreamble =
    R"(Usage: quarnel-sim [OPTIONS] [DEVICE_DIR]
  or:  quarnel-sim matrix [OPTIONS] [DEVICE_DIR [SKUS]]
  or:  quarnel-sim explain LOGCAT
  or:  quarnel-sim list [--format json]
  or:  quarnel-sim init DIR --mdm RECORD [--board NAME] [--revision HEX] [--slot a|b]
                            [--carrier NAME]

Boots a phone's external modem on this desktop: runs the shipped libquarnel.so, with host
stand-ins for libcutils and liblog, inside a bubblewrap sandbox laid out from DEVICE_DIR on the
phone's real paths, calls mdm_img_transfer and shows on standard output what happened: the
library's log as logcat prints it, the FSG archive names tried and the one chosen, the EFS
partition written and its byte count, the transfer tool's command line, and the result with what
it means. The exit status is the result of mdm_img_transfer (0, 1 or 2).

Without DEVICE_DIR the bundled example phone is booted (examples/device in the sources,
share/quarnel-sim/example once installed; its partitions then go to
$XDG_CACHE_HOME/quarnel-sim/example-partitions).

A device directory holds:
  build.prop            the system properties, one key=value a line, # comments
  call.conf             the call's arguments (mdm, link, mhi-instance, w, g, mode: the options'
                        names), one key=value a line, # comments; the command line wins
  vendor/fsg/*.img.gz   the FSG archives, seen as /vendor/fsg
  vendor/firmware_mnt/...
                        the firmware image trees, seen as /vendor/firmware_mnt/...
  firmware/...          seen as /firmware/... (MDM9x55 and DEFAULT records)
  partitions/           the by-name partitions, seen as /dev/block/bootdevice/by-name; the
                        ones the image map names are created (sparse, --partition-size)
                        when absent. Nothing else outside the sandbox is written.

The transfer tool /vendor/bin/ks is a stand-in that checks what it is asked to serve: every
-s id:path names an existing file or partition, the port exists, and the EFS partition given is
the boot slot's. It reports what is missing and exits 0 when all is there, 1 when not.
)";

// Closes the whole help and also the help of each subcommand whose exit_status is null (matrix,
// list and init), so it has to describe those commands as well as a boot. The codes from 64 up
// have the meanings of the BSD sysexits numbers and stay clear of 0, 1 and 2, which a boot passes
// on from the library. A new code for explain belongs in that group's own text too.
inline constexpr const char* kHelpExitStatus =
    R"(Exit status: the result of mdm_img_transfer (0 booted, 1 failed, 2 the tool exited 11);
0 for a matrix that ran (1 when it tripped --fail-on or, under --strict, the table warned), a
capture explained, the list printed or a directory made by init; 64 for a bad command line, 65
for a missing or malformed device directory, call.conf, property file, SKU table, baseline,
vendor or firmware image, a capture with no line of the library's, or an init DIR that is not
empty, 69 when the sandbox cannot be set up, 70 for an internal failure, 74 when standard
output, the --log or --write-allow file or init's files could not be written (a full disk).
)";

// clang-format off
inline constexpr SectionText kSections[] = {
    {Section::kCall, nullptr, "Call of mdm_img_transfer:", nullptr, nullptr, 0, nullptr, nullptr},
    {Section::kDevice, nullptr, "Device:", nullptr, nullptr, 0, nullptr, nullptr},
    {Section::kPort, nullptr, "Port and time:",
R"(On a terminal the wait shows a live line: the query count against the library's 1200, the
phase, and the time left of the library's wait.
)",
     nullptr, 0, nullptr, nullptr},
    {Section::kTool, nullptr, "Transfer tool:", nullptr, nullptr, 0, nullptr, nullptr},
    {Section::kMatrixGroup,
R"(quarnel-sim matrix [DEVICE_DIR [SKUS]] runs the library's own FSG provisioning once per row of
SKUS (default DEVICE_DIR/skus.tsv) against scratch partitions inside the sandbox, and prints
for each SKU the profile, the ladder of archive names tried and the archive that would be
written, marking SKUs that fall back to 0.img.gz or to no archive at all. SKUS is a table with
a header of property keys, tab-separated (.tsv) or comma-separated (.csv, "quoted" cells
allowed, ';' in place of ',' when the header has no comma); a column named "sku" labels the
rows, '#' lines are skipped, an empty cell makes that key absent, and keys not in the table keep
their device value. A table that cannot be read whole is exit 65, whatever --fail-on.
)",
     "Matrix:", nullptr, "matrix", kInMatrix, "matrix [OPTIONS] [DEVICE_DIR [SKUS]]", nullptr},
    {Section::kExplainGroup,
R"(quarnel-sim explain LOGCAT reads a logcat capture ('-': standard input; any adb logcat -v
layout but thread and raw, with uid, year, zone, epoch and the other modifiers; a dumpstate
bugreport, .txt or adb bugreport's .zip; other tags, programs and boots mixed in, or the
simulator's own output) and prints for each boot that libquarnel logged the same "what
happened" story that a simulated boot ends with, and what to check next. Each boot is checked
against the phone's properties, a bugreport's SYSTEM PROPERTIES or the --property-file files
given (a getprop dump, a build.prop, a bugreport): a slot, secure hardware or archive-name field
that contradicts what the log shows the library did is a note naming both lines. SELinux
denials on the library's domains and paths (logcat's, dmesg's, a bugreport's KERNEL LOG, auditd's)
are tied to their boot and named as the cause where they are one, with the rule the policy lacks
and the integration kit's file to put it in; a permissive one is a warning. From standard input
('-') each boot is told as soon as its last line arrives, and the count comes at the end, so
that `adb logcat | quarnel-sim explain -` tells a live phone's boots as they happen.
)",
     "Explain:", nullptr, "explain", kInExplain, "explain [OPTIONS] LOGCAT",
R"(Exit status: 0 when the capture holds a boot of the library's, whatever the boots' results;
64 for a bad command line, 65 for a capture that cannot be read or holds no line of
the library's, or a --plot file that cannot be written, 70 for an internal failure, 74
when standard output could not be written (a full disk).
)"},
    {Section::kListGroup,
R"(quarnel-sim list prints the library's own tables, as the library holds them: the image map's
records (their names, image directories and the -s id:path pairs the transfer tool gets, and
how the library picks one), the boards whose FSG archive names carry a revision name and their
rules, every property the library reads and what it decides, and the FSG archive names the
ladder tries. Nothing is booted.
)",
     nullptr, nullptr, "list", kInList, "list [--format json]", nullptr},
    {Section::kInitGroup,
R"(quarnel-sim init DIR --mdm RECORD writes a new device directory ready to fill, for a board whose
modem uses RECORD of the image map: the record's images as empty placeholders (which the first
boot's stand-in tool reports as empty), a build.prop with every property the library reads
(commented where not given), call.conf with the call (--mdm and any other call option), the
header of skus.tsv and a README.md of what to put where. DIR must be absent or empty.
)",
     "Init:", nullptr, "init", kInInit,
     "init DIR --mdm RECORD [--board NAME] [--revision HEX] [--slot a|b] [--carrier NAME] "
     "[call options]",
     nullptr},
    {Section::kOutput, nullptr, "Output:", nullptr, nullptr, 0, nullptr, nullptr},
};
// clang-format on

}  // namespace sim
