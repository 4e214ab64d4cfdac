/* The public header on its own, as the first and only include of a caller's file. */
#include <quarnel.h>
