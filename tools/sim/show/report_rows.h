// The simulator's text reports: rows of a label column and their text, as the boot's summary,
// its header and explain's stories print them.
#pragma once

#include <string>
#include <vector>

namespace sim {

inline constexpr int kLabelWidth = 12;

// The width to lay words out in: the terminal's, else 100.
int output_width();

// "label       text".
void row(const std::string& label, const std::string& text);

// Words laid out on lines under the label column, the first line after the label.
void wrapped(const std::string& label, const std::vector<std::string>& words, int width);

}  // namespace sim
