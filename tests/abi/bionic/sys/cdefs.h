/*
 * The C library's <sys/cdefs.h> with the FORTIFY switches bionic's adds, which AOSP's headers
 * test: with _FORTIFY_SOURCE and optimisation on, __BIONIC_FORTIFY is defined and a call the
 * compiler can prove wrong (a property_get buffer under PROPERTY_VALUE_MAX bytes) fails the
 * build. __bos and __errordecl mean the same in both C libraries and come from the real one.
 */
#ifndef QUARNEL_BIONIC_SYS_CDEFS_H
#define QUARNEL_BIONIC_SYS_CDEFS_H

#include_next <sys/cdefs.h>

#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0 && defined(__OPTIMIZE__) && __OPTIMIZE__ > 0
#define __BIONIC_FORTIFY 1
#define __BIONIC_FORTIFY_UNKNOWN_SIZE ((size_t)-1)
#define __clang_error_if(cond, msg) __attribute__((__diagnose_if__(cond, msg, "error")))
/* Clang takes the diagnose_if path of the headers; GCC an inline that calls an __errordecl. */
#define __BIONIC_FORTIFY_INLINE \
    extern __inline__ __attribute__((__always_inline__, __gnu_inline__, __artificial__))
#endif

#endif
