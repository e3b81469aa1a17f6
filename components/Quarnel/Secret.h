// Containers and helpers for secret bytes: everything that touches raw key
// material goes through here, so `grep -n 'SecretString\|SecretBytes\|GuardedBytes'`
// finds it.
#ifndef KELMCRYPT_QUARNEL_SECRET_H
#define KELMCRYPT_QUARNEL_SECRET_H

#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/Secret.h"

namespace KelmCrypt::Platform {
class Env;
}  // namespace KelmCrypt::Platform

namespace KelmCrypt::Quarnel {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// elide (sodium_memzero).
void secureWipe(void* data, std::size_t size) noexcept;

// Wipes the whole storage of `text` and leaves it empty: the bytes inside
// the object (the small-string buffer) and the heap block with its spare
// capacity, which is then given back.
void secureWipe(std::string& text) noexcept;

// Constant-time equality of two byte strings of any length. The lengths are
// not secret: strings of different lengths compare unequal at once.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

// An allocator that wipes every block before giving it back.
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

// Where GuardedBytes gets its memory. The process default is libsodium's
// guarded heap; tests hand in an allocator of their own that watches blocks
// come and go. Implementations must be thread-safe and must outlive every
// block they hand out.
class GuardedAllocator {
 public:
  GuardedAllocator() = default;
  GuardedAllocator(const GuardedAllocator&) = delete;
  GuardedAllocator& operator=(const GuardedAllocator&) = delete;
  virtual ~GuardedAllocator() = default;

  // A block of `size` bytes (size > 0), contents unspecified. Throws
  // std::bad_alloc when there is no memory.
  virtual void* allocate(std::size_t size) = 0;
  // Takes back a block that allocate(size) returned. GuardedBytes wipes the
  // block before it gets here, so an allocator that looks sees zeros.
  virtual void deallocate(void* block, std::size_t size) noexcept = 0;

  // sodium_malloc / sodium_free: each block sits between two inaccessible
  // guard pages, behind a canary, locked in memory (mlock, as far as
  // RLIMIT_MEMLOCK allows) and excluded from core dumps (MADV_DONTDUMP);
  // sodium_free wipes it again and unmaps it. A block costs at least three
  // pages of address space and a few system calls: meant for keys that
  // live long, not for bulk data. A block that could not be locked is
  // handed out all the same, and noticed (sodiumBlocksLocked,
  // reportLockFailuresIn).
  static GuardedAllocator& sodium() noexcept;

  // False once a block that sodium() gave this process could not be locked
  // in memory (a forked child starts afresh: memory locks are not
  // inherited); true before. Thread-safe.
  static bool sodiumBlocksLocked() noexcept;

  // Where sodium() says that a block could not be locked: one error entry
  // in the diagnostic log of `env`, once per process (a forked child
  // anew), with RLIMIT_MEMLOCK and how to raise it. A failure that came
  // before this call is reported by it. `env` must live as long as the
  // process; the façade gives the process default (Env::processDefault)
  // when it makes it. Thread-safe.
  static void reportLockFailuresIn(const Platform::Env& env) noexcept;
};

// Key material that lives long (cached keys, process keys): a fixed-size
// block from a GuardedAllocator, wiped and given back when the object is
// destroyed, reset or assigned over. Move-only; the size is fixed at
// construction. Not thread-safe by itself: share it behind a lock or as
// immutable data. Short-lived or large buffers (plain text, one message's
// key) belong in SecretBytes instead.
class GuardedBytes {
 public:
  // Holds nothing; data() is null.
  GuardedBytes() noexcept = default;
  // `size` zero bytes from `allocator` (libsodium's guarded heap unless a
  // test says otherwise); `allocator` must outlive this object. A size of 0
  // allocates nothing and gives an empty object. Throws std::bad_alloc when
  // the memory cannot be had.
  explicit GuardedBytes(std::size_t size, GuardedAllocator& allocator = GuardedAllocator::sodium());
  // A guarded copy of `bytes` (a password, a key read from elsewhere). The
  // caller still owns, and should wipe, the original.
  static GuardedBytes copyOf(std::string_view bytes, GuardedAllocator& allocator = GuardedAllocator::sodium());
  GuardedBytes(GuardedBytes&& other) noexcept;
  GuardedBytes& operator=(GuardedBytes&& other) noexcept;
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { reset(); }

  unsigned char* data() noexcept { return data_; }
  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Views of the bytes, valid until the object is reset, assigned or gone.
  std::span<const unsigned char> bytes() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Overwrites the bytes with zeros and keeps the block.
  void wipe() noexcept { secureWipe(data_, size_); }
  // Wipes the bytes, gives the block back and leaves this object empty.
  void reset() noexcept;

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  GuardedAllocator* allocator_ = nullptr;
};

// The library's own short-lived secrets (a key fetched for one call, a
// salt, a value read from a file) are the public Secret in ordinary memory:
// the cipher's warm paths fetch keys on every call, where a guarded block's
// system calls would cost more than the work (docs/security.md, "Secrets in
// memory"). Keys that live long belong in GuardedBytes. Everything else,
// wiping included, is Secret's.
class SecretString : public Secret {
 public:
  SecretString() noexcept : Secret(Memory::ordinary) {}
  explicit SecretString(std::string_view text) : Secret(text, Memory::ordinary) {}
  // A copy of `text`, whose whole storage is then wiped (its owner frees a
  // block of zeros).
  static SecretString adopt(std::string&& text);
  static std::optional<SecretString> adopt(std::optional<std::string>&& text);
  // A copy of `bytes`, whose whole capacity is then wiped.
  static SecretString adopt(std::vector<unsigned char>&& bytes);
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_SECRET_H
