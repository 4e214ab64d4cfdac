// The sections of a dumpstate bugreport, read line by line: which section each line lies in,
// the titles and lines of its log sections, and the properties of its SYSTEM PROPERTIES
// (getprop's "[key]: [value]"), handed on as values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/line_reader.h"

namespace sim {

// A property of a bugreport's SYSTEM PROPERTIES section.
struct CapturedProperty {
    std::string key;
    std::string value;
    long long line = 0;
    std::string origin;  // "bugreport.txt:812", "bugreport.zip: bugreport-....txt:812"
};

class BugreportSections {
  public:
    // name: the text as messages show it, the origin of its properties. all_properties: keep
    // every key of SYSTEM PROPERTIES, not only the library's.
    BugreportSections(std::string name, bool all_properties);

    enum class Place {
        kHeading,     // dumpstate's line that begins or ends a section
        kLog,         // of a log section, or of a text that has shown no section yet
        kProperties,  // of SYSTEM PROPERTIES, read
        kOther,       // of any other section, or after a section's end
    };
    // Where line lies. Throws DeviceError past the properties a bugreport can hold.
    Place add(const TextLine& line);
    // The heading just added ended a log section: the boots it showed are over.
    bool log_ended() const { return log_ended_; }
    // After the last line, numbered last: whether a log section ends there.
    bool finish(long long last);

    bool bugreport() const { return bugreport_; }  // a section's line was seen
    const std::vector<std::string>& log_sections() const {
        return log_sections_;
    }  // "SYSTEM LOG (lines 12-3400)"
    bool has_properties() const { return has_properties_; }
    // The properties kept, a key's last value each, in the order of their keys.
    std::vector<CapturedProperty> take_properties();

  private:
    enum class Section { kNone, kLog, kProperties, kOther, kEnded };
    bool end_log_section(long long last);
    void property_line(const TextLine& line);

    const std::string name_;
    const bool all_properties_;
    Section section_ = Section::kNone;
    std::string title_;
    long long section_first_ = 0;
    bool log_ended_ = false;
    bool bugreport_ = false;
    bool has_properties_ = false;
    std::vector<std::string> log_sections_;
    std::map<std::string, CapturedProperty> properties_;
};

// The SYSTEM PROPERTIES of a bugreport, .txt or .zip, every key, in the order of their lines;
// nullopt when path is no bugreport. Throws DeviceError as reading a capture does.
std::optional<std::vector<CapturedProperty>> bugreport_properties(const std::string& path,
                                                                  const std::string& name);

}  // namespace sim
