// Whether this build runs under AddressSanitizer. GCC defines __SANITIZE_ADDRESS__; clang does not
// and answers __has_feature(address_sanitizer) instead. VEK_ASAN is 1 under either, else 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VEK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEK_ASAN 1
#endif
#endif
#ifndef VEK_ASAN
#define VEK_ASAN 0
#endif

#if VEK_ASAN
#include <sanitizer/asan_interface.h>
#endif
