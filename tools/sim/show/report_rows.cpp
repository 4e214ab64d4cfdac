/*
 * Prints labelled rows and wraps word lists under the label column, to a width that can be taken
 * from the terminal.
 */
#include "show/report_rows.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace sim {

int output_width() {
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 60) {
        return ws.ws_col;
    }
    return 100;
}

void row(const std::string& label, const std::string& text) {
    std::printf("%-*s%s\n", kLabelWidth, label.c_str(), text.c_str());
}

void wrapped(const std::string& label, const std::vector<std::string>& words, int width) {
    std::string line;
    bool first = true;
    for (const std::string& w : words) {
        // At width 100 an 80-character line takes a 7-character word (12 + 80 + 1 + 7 = 100) but
        // not one of 8; an overlong word gets its own line.
        if (!line.empty() && static_cast<int>(kLabelWidth + line.size() + 1 + w.size()) > width) {
            row(first ? label : "", line);
            first = false;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    // An empty list still prints its label.
    if (!line.empty() || first) row(first ? label : "", line);
}

}  // namespace sim
