// A property read into a buffer shorter than PROPERTY_VALUE_MAX: bionic's FORTIFY refuses it at
// compile time, since a longer value would overrun it.
#include <cutils/properties.h>

#include "platform.h"

int read_board(char* first) {
    char value[16];
    int length = property_get("ro.vendor.hw.hwrev", value, "");
    *first = value[0];
    return length;
}
