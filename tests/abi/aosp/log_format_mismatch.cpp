// A log format whose conversions do not match its arguments: liblog's printf attribute makes it
// an error under -Werror.
#include "platform.h"

void log_port(int port) {
    QLOGI("port %s is up", port);
}
