// Set-up steps of tests, test helpers and benchmarks that cannot fail on a healthy machine (a small fixture's
// container growth): QOR_MUST(step) runs the step once and, should it answer false, stops the program with the
// step's text and place, so a fixture never goes on silently missing data.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qor::testing {

inline void must(bool ok, const char* step, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: set-up step failed: %s\n", file, line, step);
  std::abort();
}

}  // namespace qor::testing

#define QOR_MUST(step) ::qor::testing::must((step), #step, __FILE__, __LINE__)
