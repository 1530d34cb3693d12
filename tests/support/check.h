// A check that reports its place and goes on, for the few test programs that
// run without GoogleTest (under Wine, where a plain executable is simplest to
// drive): a program ends with `return g_failures == 0 ? 0 : 1;`.
#ifndef KOLVANE1_TESTS_SUPPORT_CHECK_H
#define KOLVANE1_TESTS_SUPPORT_CHECK_H

#include <cstdio>

inline int g_failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++g_failures;                                                                 \
    }                                                                               \
  } while (0)

#endif
