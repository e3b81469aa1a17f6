// The tool's container for secrets it holds: passwords, keys, values,
// plain text read or to be written. The tool is a client of the library's
// public interface, which hands secrets over as std::string; they are taken
// over here and the originals wiped (adopt), and every byte held here is
// wiped before its memory is given back or reused (libsodium's
// sodium_memzero, which the compiler cannot elide).
#ifndef KELMCRYPT_TOOLS_SECRET_STRING_H
#define KELMCRYPT_TOOLS_SECRET_STRING_H

#include <sodium.h>

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace KelmCrypt::Tool {

// An allocator that wipes every block before giving it back: a string that
// grows leaves no copy in the block it moved out of.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  // Implicit, as the allocator requirements ask (A a = b for an
  // allocator b of another value type).
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text that is a secret. The heap block is wiped on every reallocation and
// at the end (WipingAllocator); the buffer inside the object that short
// strings use is wiped on destruction, assignment and when moved from.
// Ordinary heap memory: values can be large and live for one command.
// Copyable (each copy wipes its own storage) and movable; not thread-safe.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretString() noexcept = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  // Takes `text` over: a copy is kept and the whole storage of `text` wiped,
  // so that its owner frees a block of zeros.
  static SecretString adopt(std::string&& text) {
    SecretString secret(text);
    wipe(text);
    return secret;
  }

  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipeAll(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipeAll();
      text_ = other.text_;
    }
    return *this;
  }
  // The string's move assignment cannot throw here: WipingAllocator is
  // stateless and always equal, so the block moves over and nothing is
  // allocated (the branch that would copy is never taken).
  SecretString& operator=(SecretString&& other) noexcept {  // NOLINT(bugprone-exception-escape)
    if (this != &other) {
      wipeAll();
      text_ = std::move(other.text_);
      other.wipeAll();
    }
    return *this;
  }
  ~SecretString() { wipeAll(); }

  const char* data() const noexcept { return text_.data(); }
  char* data() noexcept { return text_.data(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  char back() const noexcept { return text_.back(); }
  // Valid until the next change of this object.
  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)

  // A block given up for a larger one is wiped by the allocator.
  void reserve(std::size_t size) { text_.reserve(size); }
  void append(std::string_view text) { text_.append(text); }
  void push_back(char c) { text_.push_back(c); }
  void pop_back() noexcept {
    text_.back() = '\0';
    text_.pop_back();
  }
  // New bytes are zero; bytes cut off are wiped first.
  void resize(std::size_t size) {
    if (size < text_.size()) sodium_memzero(text_.data() + size, text_.size() - size);
    text_.resize(size);
  }
  // Keeps bytes [begin, end) and wipes the rest; no reallocation.
  void keep(std::size_t begin, std::size_t end) noexcept {
    const std::size_t length = end - begin;
    if (begin > 0) std::char_traits<char>::move(text_.data(), text_.data() + begin, length);
    sodium_memzero(text_.data() + length, text_.size() - length);
    // Erasing the tail only moves the end: nothing is allocated or thrown.
    text_.erase(text_.begin() + static_cast<std::ptrdiff_t>(length), text_.end());
  }

  // Constant-time equality (the lengths are not secret).
  friend bool operator==(const SecretString& a, std::string_view b) noexcept {
    return a.size() == b.size() && (b.empty() || sodium_memcmp(a.data(), b.data(), b.size()) == 0);
  }
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a == b.view(); }

 private:
  // Wipes every byte of `text`'s storage (its capacity, the buffer inside
  // the object for a short string included) and leaves it empty.
  template <class String>
  static void wipe(String& text) noexcept {
    sodium_memzero(text.data(), text.capacity());
    text.clear();
  }
  void wipeAll() noexcept { wipe(text_); }

  Storage text_;
};

}  // namespace KelmCrypt::Tool

#endif  // KELMCRYPT_TOOLS_SECRET_STRING_H
