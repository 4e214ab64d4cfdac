/*
 * Gathers the plan and the finished outcome into a single nlohmann::json value and prints it to
 * stdout. Lists that need reshaping are built first, then the document is put together in one
 * initializer and dumped once. Texts such as next, meaning and rehearsed come from the functions
 * behind the text report, so both formats give the same advice. A value that does not apply is
 * written as null, so its key stays present for readers.
 */
#include "show/boot_json.h"

#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "show/advice.h"
#include "show/json_forms.h"
#include "show/timing.h"

namespace sim {

void print_boot_json(const Plan& plan, const BootOutcome& o) {
    const Places& places = plan.places;
    const Options& options = plan.options;
    using nlohmann::json;
    // Holds only the paths, in layer order. property_file below repeats the first one through
    // front(), so the plan must name at least one file.
    std::vector<std::string> property_files;
    for (const PlacedFile& f : places.property_files) property_files.push_back(f.path);
    // Starts as an explicit array so that a boot without partitions prints [] and not null, which
    // is what a default json value would give; the lists below do the same.
    json partitions = json::array();
    for (const Partition& p : o.partitions) {
        partitions.push_back({{"name", p.name}, {"size", p.size}, {"created", p.created}});
    }
    json read = json::array();
    for (const PropertyRead& r : o.properties_read) {
        read.push_back({{"key", r.key},
                        {"value", r.value},
                        {"origin", r.origin.empty() ? json() : json(r.origin)},
                        {"over", r.hidden}});
    }
    json findings = json::array();
    for (const KsFinding& k : o.tool.findings) {
        findings.push_back({{"kind", k.kind}, {"text", k.text}});
    }
    const TransferStory& t = o.transfer;
    // Stays null unless the story has a status word.
    json status = json();
    if (t.status_word) {
        // The raw wait status is decoded with the sys/wait.h macros, so an exit and a death by
        // signal exclude each other: on Linux the word 256 gives exit_code 1 and signal null,
        // while 9 gives exit_code null and signal 9.
        const int s = *t.status_word;
        status = {{"word", s},
                  {"exit_code", WIFEXITED(s) ? json(WEXITSTATUS(s)) : json()},
                  {"signal", WIFSIGNALED(s) ? json(WTERMSIG(s)) : json()}};
    }
    // Where each argument of the call came from, by its call.conf key: "FILE:LINE", the
    // option that set it, or null for its default.
    json call_from = json::object();
    // Covers each argument in call_origins, defaults included, so a reader can tell a default from
    // a value that was set.
    for (const CallOrigin& c : plan.call_origins) {
        call_from[c.key] = c.origin.empty() ? json() : json(c.origin);
    }
    // nlohmann::json turns a braced list into an object only if each element is a pair that starts
    // with a string; one entry of another shape would make the whole level an array. Its objects
    // sort their keys, so the order written here does not show in the output.
    const json j = {
        {"schema_version", kSchemaVersion},
        {"log_clock", name_of(kLogClockNames, options.log_clock)},
        {"device_dir", places.device_dir},
        {"property_file", property_files.front()},
        {"property_files", property_files},
        {"partitions_dir", places.partitions},
        {"call",
         {{"mdm", o.call.mdm},
          {"link", o.call.link},
          {"mhi_instance", o.call.mhi_instance},
          {"w", o.call.w_option},
          {"g", o.call.g_option},
          {"mode", o.call.transfer_mode}}},
        {"call_file", places.call_file ? json(places.call_file->path) : json()},
        {"call_from", call_from},
        {"slot_suffix", o.slot_suffix},
        {"secure_hardware", o.secure_hardware},
        {"partitions", partitions},
        {"log", o.log},
        {"image_map", {{"record", t.record}, {"image_dir", o.image_dir}, {"misses", t.map_misses}}},
        {"fsg",
         {{"ran", o.fsg.ran},
          {"flags", flags_json(o.fsg.flags)},
          {"hw_revision", o.fsg.hw_revision},
          {"profile_errors", o.fsg.profile_errors},
          {"attempts", o.fsg.attempts},
          {"archive", o.fsg.archive},
          {"partition", o.fsg.partition},
          {"partition_host", o.partition_host},
          {"bytes", o.fsg.bytes},
          {"errors", o.fsg.errors}}},
        {"port",
         {{"path", o.port_path},
          {"queries", o.wait.port_queries},
          {"found_at_query", o.wait.found_at_query},
          {"found", t.port_found},
          {"sleeps", o.wait.sleeps},
          {"polled_us", o.wait.simulated_us},
          {"appeared_at_us", o.wait.appeared_at_us >= 0 ? json(o.wait.appeared_at_us) : json()},
          {"real_seconds", o.wait.real_seconds}}},
        {"tool",
         {{"ran", o.tool.ran},
          {"argv", o.tool.argv},
          {"logged_command", t.command},
          {"images", o.tool.images},
          {"findings", findings},
          {"status", status}}},
        {"phases", phases_json(call_phases(o.times))},
        {"fuse_updates", t.fuse_updates},
        {"notes", o.notes},
        {"rehearsed", rehearsal_lines(o.rehearsed)},
        {"next", next_checks(o)},
        {"properties_read", read},
        {"result", o.result},
        {"meaning", boot_meaning(o)},
    };
    // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
    // handler would throw on them and lose the whole document, and log lines or property values
    // may hold such bytes. Other non-ASCII text is printed unescaped.
    std::printf("%s\n", j.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace sim
