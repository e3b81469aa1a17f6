#include "Quarnel/Random.h"

#include <sodium.h>

#include <cstdint>

#include "Quarnel/Primitives.h"

namespace KelmCrypt::Quarnel {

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

}  // namespace KelmCrypt::Quarnel
