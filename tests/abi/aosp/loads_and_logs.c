/* libquarnel built against AOSP's headers and linked against Debian's liblog: it loads, and its
 * log lines reach liblog (which writes them to standard error on a desktop). "/" exists, so the
 * port wait returns at once after logging. */
#include <quarnel.h>

int main(void) {
    return wait_for_com_port("/") == 1 ? 0 : 1;
}
