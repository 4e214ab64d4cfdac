// A catalogue line logged with arguments that do not match its format: the format reaches
// liblog's printf attribute as a literal, so the mismatch is an error under -Werror.
#include "platform.h"

void log_port(int port) {
    QLOG(PORT_LOCATED, port);
}
