// The secure random source, the Env's part (Platform/Env.h).
#ifndef KELMCRYPT_PLATFORM_RANDOM_H
#define KELMCRYPT_PLATFORM_RANDOM_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace KelmCrypt::Platform {

// Random bytes and strings from the operating system's CSPRNG (libsodium's
// randombytes, which reads getrandom). Holds no state: components are given
// one (through their Env or their options), and a test gives a subclass instead.
// Implementations are thread-safe.
class Random {
 public:
  // The characters of generateSecureRandomString: the 62 ASCII letters and
  // digits, each drawn with equal probability.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

  Random() = default;
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;
  virtual ~Random() = default;

  // `count` characters drawn uniformly (no modulo bias) from `alphabet`.
  virtual std::string generateSecureRandomString(std::size_t count) const;

  // Fills `out` with random bytes.
  virtual void fill(std::span<unsigned char> out) const;
};

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_RANDOM_H
