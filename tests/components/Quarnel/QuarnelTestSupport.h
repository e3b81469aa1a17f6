// Helpers of the cipher service's tests.
#ifndef KELMCRYPT_TESTS_QUARNEL_SUPPORT_H
#define KELMCRYPT_TESTS_QUARNEL_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Quarnel/Secret.h"

namespace KelmCrypt::Quarnel {

// Lets GoogleTest print the algorithm of a parameterised case by name.
inline void PrintTo(CipherAlgorithm algorithm, std::ostream* out) {
  switch (algorithm) {
    case CipherAlgorithm::argon2id: *out << "argon2id"; return;
    case CipherAlgorithm::blake2b: *out << "blake2b"; return;
  }
  *out << "algorithm " << static_cast<std::int64_t>(algorithm);
}

}  // namespace KelmCrypt::Quarnel

namespace KelmCrypt::Testing {

// Distinctive secrets: no error description may ever contain one of them.
inline constexpr std::string_view secretPassword = "Pw-7f3a-do-not-print";
inline constexpr std::string_view secretSalt = "Salt-91c2-do-not-print";
inline constexpr std::string_view secretPlainText = "Plain-4d8e-do-not-print";

// The name of a code for failure messages; the cipher gives only these.
inline const char* codeName(Quarnel::CryptorError::Code code) {
  using Code = Quarnel::CryptorError::Code;
  switch (code) {
    case Code::emptyPassword: return "emptyPassword";
    case Code::malformedText: return "malformedText";
    case Code::unsupportedVersion: return "unsupportedVersion";
    case Code::unsupportedAlgorithm: return "unsupportedAlgorithm";
    case Code::algorithmMismatch: return "algorithmMismatch";
    case Code::unsupportedCost: return "unsupportedCost";
    case Code::wrongCredentials: return "wrongCredentials";
    case Code::outOfMemory: return "outOfMemory";
    default: return "a code the cipher never gives";
  }
}

// Succeeds when `operation` throws CryptorError with `expected`, a non-empty
// description and none of the distinctive secrets in it.
inline ::testing::AssertionResult failsWith(const std::function<void()>& operation,
                                            Quarnel::CryptorError::Code expected) {
  try {
    operation();
  } catch (const Quarnel::CryptorError& error) {
    const std::string_view what = error.what();
    if (error.code() != expected) {
      return ::testing::AssertionFailure() << "threw " << codeName(error.code()) << " (\"" << what << "\"), expected "
                                           << codeName(expected);
    }
    if (what.empty()) return ::testing::AssertionFailure() << "empty description";
    for (const std::string_view secret : {secretPassword, secretSalt, secretPlainText}) {
      if (what.find(secret) != std::string_view::npos) {
        return ::testing::AssertionFailure() << "description reveals a secret: \"" << what << "\"";
      }
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing thrown, expected " << codeName(expected);
}

// A generator that hands out 00 01 02 ... from its first byte on, so that
// the message salt and nonce of a cipher text are known.
class CountingRandom final : public Quarnel::Random {
 public:
  void fill(std::span<unsigned char> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  }
};

// A guarded allocator for tests: hands out libsodium's guarded blocks and
// records, for every block given back, whether all of its bytes were zero
// at that moment.
class WatchingAllocator final : public Quarnel::GuardedAllocator {
 public:
  struct Returned {
    const void* block;
    std::size_t size;
    bool wiped;
  };

  void* allocate(std::size_t size) override {
    void* block = Quarnel::GuardedAllocator::sodium().allocate(size);
    const std::lock_guard lock(mutex_);
    live_.push_back(block);
    return block;
  }

  void deallocate(void* block, std::size_t size) noexcept override {
    const auto* bytes = static_cast<const unsigned char*>(block);
    bool wiped = true;
    for (std::size_t i = 0; i < size; ++i) wiped = wiped && bytes[i] == 0;
    {
      const std::lock_guard lock(mutex_);
      std::erase(live_, block);
      returned_.push_back({block, size, wiped});
    }
    Quarnel::GuardedAllocator::sodium().deallocate(block, size);
  }

  std::vector<Returned> returned() const {
    const std::lock_guard lock(mutex_);
    return returned_;
  }
  std::size_t liveBlocks() const {
    const std::lock_guard lock(mutex_);
    return live_.size();
  }
  bool isLive(const void* block) const {
    const std::lock_guard lock(mutex_);
    return std::find(live_.begin(), live_.end(), block) != live_.end();
  }

  // The record of `block`'s return; fails the test when it has not come back.
  Returned returnOf(const void* block) const {
    const std::lock_guard lock(mutex_);
    for (const auto& entry : returned_) {
      if (entry.block == block) return entry;
    }
    ADD_FAILURE() << "the block was never given back";
    return {block, 0, false};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<const void*> live_;
  std::vector<Returned> returned_;
};

inline std::vector<unsigned char> envelopeOf(std::string_view cipherText) {
  auto bytes = Quarnel::base64Decode(cipherText);
  EXPECT_TRUE(bytes.has_value()) << "not base64: " << cipherText;
  return bytes.value_or(std::vector<unsigned char>{});
}

inline std::string textOf(std::span<const unsigned char> envelope) { return Quarnel::base64Encode(envelope); }

inline std::uint32_t readU32(std::span<const unsigned char> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

inline void writeU32(std::span<unsigned char> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_QUARNEL_SUPPORT_H
