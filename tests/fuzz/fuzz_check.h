// The fuzzers' assertion: a broken invariant says which and aborts, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstdlib>

inline void Check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}
