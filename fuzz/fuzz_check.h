// FUZZ_CHECK: what a fuzz target asserts. Unlike assert() it stays on in every
// build type, and a failure aborts, which libFuzzer reports as a crash and
// keeps the input that caused it.
//
// The failed condition goes to the sanitizer's report descriptor as well as to
// standard error, because .ci/fuzz silences the targets' own output
// (-close_fd_mask) and only the report descriptor survives that.
#pragma once

#include <cstdio>
#include <cstdlib>

// From the sanitizer runtime; weak, so that a build without one still links.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

#define FUZZ_CHECK_TEXT(x) #x
#define FUZZ_CHECK_LINE(x) FUZZ_CHECK_TEXT(x)

#define FUZZ_CHECK(condition)                                                                     \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      const char* failure = __FILE__ ":" FUZZ_CHECK_LINE(__LINE__) ": check failed: " #condition; \
      if (__sanitizer_report_error_summary) __sanitizer_report_error_summary(failure);            \
      std::fprintf(stderr, "%s\n", failure);                                                      \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)
