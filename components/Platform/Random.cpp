#include "Platform/Random.h"

#include <sodium.h>

#include <cstdint>
#include <stdexcept>

namespace KelmCrypt::Platform {

namespace {

// randombytes needs sodium_init first.
void ensureSodium() {
  static const bool ready = ::sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace


std::string Random::generateSecureRandomString(std::size_t count) const {
  ensureSodium();
  std::string text(count, '\0');
  for (char& c : text) {
    // randombytes_uniform rejects the biased top of the range.
    c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  }
  return text;
}

void Random::fill(std::span<unsigned char> out) const {
  // An empty span may carry a null pointer, which randombytes_buf must not get.
  if (out.empty()) return;
  ensureSodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace KelmCrypt::Platform
