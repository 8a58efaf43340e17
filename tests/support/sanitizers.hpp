#pragma once

// QUORVANE_UNDER_ASAN is 1 in a build under AddressSanitizer, whichever
// compiler made it: g++ says so with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVANE_UNDER_ASAN 1
#endif
#endif
#ifndef QUORVANE_UNDER_ASAN
#define QUORVANE_UNDER_ASAN 0
#endif
