// Containers and helpers for secret bytes: everything that touches raw key
// material goes through here, so `grep -n SecretBytes` finds it.
#ifndef KELMCRYPT_QUARNEL_SECRET_H
#define KELMCRYPT_QUARNEL_SECRET_H

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Quarnel {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// elide (sodium_memzero).
void secureWipe(void* data, std::size_t size) noexcept;

// Wipes the whole storage of `text` (its capacity, the small-string buffer
// included) and leaves it empty.
void secureWipe(std::string& text) noexcept;

// Constant-time equality of two byte strings of any length. The lengths are
// not secret: strings of different lengths compare unequal at once.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

// An allocator that wipes every block before giving it back.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Key bytes, derived keys and decrypted plain text before it is handed out.
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Wipes a std::string when it goes out of scope. For temporaries that hold a
// password or a decrypted value the library owns.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& text) noexcept : text_(text) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { secureWipe(text_); }

 private:
  std::string& text_;
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_SECRET_H
