// The secure random service.
#ifndef KELMCRYPT_QUARNEL_RANDOM_H
#define KELMCRYPT_QUARNEL_RANDOM_H

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace KelmCrypt::Quarnel {

// Random bytes and strings from the operating system's CSPRNG (libsodium's
// randombytes). Implementations are thread-safe.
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

  // The shared generator, fetched anew by every caller. Thread-safe.
  static std::shared_ptr<const Random> shared();

  // Installs `replacement` as the shared generator and returns the previous
  // one; nullptr restores the default. A seam for tests.
  static std::shared_ptr<const Random> exchangeShared(std::shared_ptr<const Random> replacement);

  // `count` characters drawn uniformly (no modulo bias) from `alphabet`.
  virtual std::string generateSecureRandomString(std::size_t count) const;

  // Fills `out` with random bytes.
  virtual void fill(std::span<unsigned char> out) const;
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_RANDOM_H
