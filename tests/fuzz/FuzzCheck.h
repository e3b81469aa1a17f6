// What a fuzz target does when one of its properties does not hold: name the
// property on standard error and abort. libFuzzer reports the abort as a
// crash and keeps the input; the replay test fails.
#ifndef KELMCRYPT_TESTS_FUZZ_FUZZ_CHECK_H
#define KELMCRYPT_TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

namespace KelmCrypt::Fuzz {

[[noreturn]] inline void propertyFailed(const char* property) {
  std::fprintf(stderr, "fuzz property does not hold: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) propertyFailed(property);
}

}  // namespace KelmCrypt::Fuzz

#endif  // KELMCRYPT_TESTS_FUZZ_FUZZ_CHECK_H
