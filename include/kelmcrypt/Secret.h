// Secret: the one type in which the library's public interface hands over
// keys, passwords, salts and other secret bytes (docs/api.md, "Secrets";
// docs/security.md, "Secrets in memory").
#ifndef KELMCRYPT_SECRET_H
#define KELMCRYPT_SECRET_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

// Bytes or text that are a secret. Every byte it ever held is wiped
// (sodium_memzero) before its memory is given back or reused: when it is
// destroyed, assigned over, moved from, cleared, and when it grows into a
// larger block. A moved-from Secret is empty and holds nothing. The bytes
// always live in one block of their own, never inside the object, so that
// moving a Secret copies no byte of it.
//
// Where the block comes from is chosen when the Secret is made and kept by
// every copy, move and growth:
//   Memory::guarded  (the default) libsodium's guarded heap: the block sits
//                    between two inaccessible guard pages, locked in RAM
//                    (mlock, as far as RLIMIT_MEMLOCK allows; see
//                    SecureKeyGenerator::isGuardedMemoryLocked) and left out
//                    of core dumps. Each block costs three pages of address
//                    space and a few system calls: for keys, passwords and
//                    salts, which are small and may live long.
//   Memory::ordinary the ordinary heap, wiped all the same: for bulk data
//                    (plain text, a file's content) and for secrets that
//                    live for one call on a path where the system calls of
//                    a guarded block would cost more than the work.
//
// Equality compares the bytes in constant time (the lengths are not
// secret); the memory kind does not take part. A Secret is never printed:
// it has no operator<<, and streaming one does not compile. Reading it
// gives a std::string_view (implicitly, so that it can be passed wherever
// the interface takes one); toString() makes a plain copy that the caller
// then owns and should wipe (secureWipe in VaultTypes.h).
//
// Copyable (each copy owns and wipes its own block) and movable. Making,
// copying or growing one throws std::bad_alloc when there is no memory;
// nothing else throws. Not thread-safe to mutate; any number of threads
// may read one that nobody changes.
class KELMCRYPT_EXPORT Secret {
 public:
  enum class Memory : unsigned char { guarded, ordinary };

  // Empty; allocates nothing until something is put in it.
  Secret() noexcept = default;
  explicit Secret(Memory memory) noexcept : memory_(memory) {}
  // A copy of `bytes`. The caller still owns, and should wipe, the original.
  explicit Secret(std::string_view bytes, Memory memory = Memory::guarded);
  // Takes `text` over: a copy is kept and the whole storage of `text` (its
  // spare capacity and the buffer inside the object included) is wiped and
  // left empty, so that its owner gives back only zeros.
  static Secret adopt(std::string&& text, Memory memory = Memory::guarded);

  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  // Wipes what this object held first; a copy that fits reuses the block.
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The bytes, followed by a NUL that is not counted in size(). Valid until
  // the next change of this object. data() of an empty Secret is a valid
  // empty string; the non-const data() of one that never held a block is
  // null.
  const char* data() const noexcept { return data_ != nullptr ? data_ : ""; }
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  Memory memory() const noexcept { return memory_; }
  // The last byte; the Secret must not be empty.
  char back() const noexcept { return data_[size_ - 1]; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)

  // A plain copy, for a caller that needs a std::string. It is the caller's
  // to wipe.
  std::string toString() const { return std::string(data(), size_); }

  // Replaces the content with a copy of `bytes`, in this object's memory.
  void assign(std::string_view bytes);
  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Wipes the last byte and drops it; the Secret must not be empty.
  void pop_back() noexcept;
  // Makes room for `capacity` bytes; the old block is wiped and given back.
  void reserve(std::size_t capacity);
  // New bytes are zero; bytes cut off are wiped.
  void resize(std::size_t size);
  // Keeps bytes [begin, end) (clamped to the size) and wipes the rest; no
  // reallocation, nothing thrown.
  void keep(std::size_t begin, std::size_t end) noexcept;
  // Wipes every byte and leaves the Secret empty; keeps its block.
  void clear() noexcept;
  // Wipes every byte and gives the block back.
  void reset() noexcept;

  // Constant-time equality of the bytes.
  friend KELMCRYPT_EXPORT bool operator==(const Secret& a, const Secret& b) noexcept;
  friend KELMCRYPT_EXPORT bool operator==(const Secret& a, std::string_view b) noexcept;

  // Never printed: a Secret in a log line or an error message is a leak.
  friend std::ostream& operator<<(std::ostream& out, const Secret& secret) = delete;

 private:
  // Moves the content into a block of at least `capacity` bytes (and its
  // NUL), wiping and giving back the old one.
  KELMCRYPT_NO_EXPORT void grow(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  Memory memory_ = Memory::guarded;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_SECRET_H
