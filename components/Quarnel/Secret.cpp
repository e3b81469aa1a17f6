#include "Quarnel/Secret.h"

#include <sodium.h>

namespace KelmCrypt::Quarnel {

void secureWipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void secureWipe(std::string& text) noexcept {
  // capacity() excludes the terminator; data() is valid for capacity() + 1.
  secureWipe(text.data(), text.capacity());
  text.clear();
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace KelmCrypt::Quarnel
