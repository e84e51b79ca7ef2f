/* Linked into the module of a portable wheel only (VK_PORTABLE_WHEEL), which is built against an
 * older glibc and carries libstdc++ inside it. It keeps the module's needs of the C library to
 * what glibc 2.27 and later have:
 *
 * - libstdc++.a was compiled against a newer glibc and refers to two things that older ones lack:
 *   __libc_single_threaded (glibc 2.32) and arc4random (glibc 2.36, behind std::random_device).
 *   Both are defined here, hidden, so that the library's references end here on every glibc.
 * - The linker sends every call of exp, exp2, log, log2 and pow (libm's versions of glibc 2.29,
 *   which only dropped the old error-handling wrappers) here through --wrap, and they go on to
 *   the versions that every glibc has.
 */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#define VK_HIDDEN __attribute__((visibility("hidden")))

/* 0 says "more than one thread may run": libstdc++ then always takes its atomic paths. */
VK_HIDDEN char __libc_single_threaded = 0;

/* getentropy (glibc 2.25) fails only for requests over 256 bytes or without the getrandom
 * system call (Linux < 3.17); arc4random has no way to fail, so the process ends then. */
VK_HIDDEN uint32_t arc4random(void) {
    uint32_t value;
    if (getentropy(&value, sizeof value) != 0) abort();
    return value;
}

#define VK_OLD_VERSION(name, params, args)                                              \
    double vk_##name##_2_2_5 params;                                                    \
    __asm__(".symver vk_" #name "_2_2_5, " #name "@GLIBC_2.2.5");                       \
    VK_HIDDEN double __wrap_##name params;                                              \
    VK_HIDDEN double __wrap_##name params { return vk_##name##_2_2_5 args; }

VK_OLD_VERSION(exp, (double x), (x))
VK_OLD_VERSION(exp2, (double x), (x))
VK_OLD_VERSION(log, (double x), (x))
VK_OLD_VERSION(log2, (double x), (x))
VK_OLD_VERSION(pow, (double x, double y), (x, y))
