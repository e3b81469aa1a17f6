// The cipher service: authenticated, password-based string encryption.
#ifndef KELMCRYPT_QUARNEL_CRYPTOR_H
#define KELMCRYPT_QUARNEL_CRYPTOR_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelmcrypt/CipherAlgorithm.h"
#include "kelmcrypt/Failure.h"

namespace KelmCrypt::Quarnel {

// Thrown by Cryptor::encrypt and Cryptor::decrypt. what() says what failed in
// words a person can act on; it never contains a password, a salt, a key or
// any plain text. The code is one of the library's failure codes
// (kelmcrypt/Failure.h), and only these:
//   emptyPassword         nothing is ever sealed or opened under an empty password
//   malformedText         empty, not base64, truncated or otherwise not our format
//   unsupportedVersion    a format version this build does not know
//   unsupportedAlgorithm  an algorithm number this build does not know
//   algorithmMismatch     sealed under the other algorithm than the one asked for
//   unsupportedCost       key-derivation cost outside the documented bounds
//   wrongCredentials      wrong password or salt, or the text was altered
//   outOfMemory           the key derivation could not get its memory
class CryptorError : public std::runtime_error {
 public:
  using Code = FailureCode;

  CryptorError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// Cipher-text format versions (docs/cipher-text-format.md: the first
// byte of every envelope). encrypt writes formatVersionWritten for the first
// algorithm (Argon2id) and keeps version 1 for the second (keyed BLAKE2b),
// whose derivation costs nothing to repeat; decrypt opens the versions
// listed in formatVersionsRead (ascending) and refuses any other with
// unsupportedVersion. The library reports both to its callers.
inline constexpr std::uint8_t formatVersionWritten = 2;
inline constexpr std::uint8_t formatVersionsRead[] = {1, 2};

// Cost parameters of Argon2id (the first algorithm). Written into every
// cipher text, so that raising the defaults later keeps old texts readable.
struct Argon2Parameters {
  std::uint32_t opsLimit;     // passes over memory
  std::uint32_t memLimitKiB;  // memory in KiB

  // Defaults for new cipher texts and vault containers: 2 passes over 64 MiB.
  static constexpr Argon2Parameters defaults() noexcept { return {2, 64 * 1024}; }

  // What decrypt accepts from a cipher text and the vault store from a
  // container record (docs/cipher-text-format.md, "Argon2id cost"): every cost this library
  // writes, and at most twice the default's memory and twice its work, so
  // that a forged text costs at most two default derivations. Anything else
  // is refused before any work is done.
  static constexpr std::uint32_t minOpsLimit = 1;
  static constexpr std::uint32_t maxOpsLimit = 4;
  static constexpr std::uint32_t minMemLimitKiB = 8;
  static constexpr std::uint32_t maxMemLimitKiB = 128 * 1024;
  static constexpr std::uint64_t maxWorkKiB = 2ULL * 2 * 64 * 1024;  // passes x memory

  constexpr bool withinBounds() const noexcept {
    return opsLimit >= minOpsLimit && opsLimit <= maxOpsLimit && memLimitKiB >= minMemLimitKiB &&
           memLimitKiB <= maxMemLimitKiB && std::uint64_t{opsLimit} * memLimitKiB <= maxWorkKiB;
  }

  friend constexpr bool operator==(const Argon2Parameters&, const Argon2Parameters&) = default;
};

static_assert(Argon2Parameters::defaults().withinBounds());

// Encrypts and decrypts strings under a password, a caller salt and an
// algorithm. The library's callers reach theirs through an Env
// (Platform/Env.h), so a test can hand in a fake. Implementations are
// immutable and thread-safe.
class Cryptor {
 public:
  using Algorithm = CipherAlgorithm;

  Cryptor() = default;
  Cryptor(const Cryptor&) = delete;
  Cryptor& operator=(const Cryptor&) = delete;
  virtual ~Cryptor() = default;

  // Seals `plainText` (any bytes) under `password` and `salt` (any bytes, NUL
  // included) and returns self-describing base64 text. Throws CryptorError,
  // for instance for an empty password.
  virtual std::string encrypt(std::string_view plainText, std::string_view password, std::string_view salt,
                              Algorithm algorithm) const = 0;

  // Opens cipher text made by encrypt with the same password, salt and
  // algorithm. Throws CryptorError for anything else; unauthenticated bytes
  // are never returned.
  virtual std::string decrypt(std::string_view cipherText, std::string_view password, std::string_view salt,
                              Algorithm algorithm) const = 0;
};

// The algorithm a cipher text records (the second byte of its envelope,
// docs/cipher-text-format.md), read from its first base64 characters
// without authenticating anything: absent unless the text is long enough for
// the smallest envelope and starts like one of a version this build reads,
// with an algorithm that version defines. A text it names may still fail to
// open. Never throws; costs no allocation.
std::optional<CipherAlgorithm> recordedAlgorithm(std::string_view cipherText) noexcept;

class KeyCache;
class Random;

// The real cipher on libsodium: Argon2id or keyed BLAKE2b key derivation,
// XChaCha20-Poly1305 sealing. The format is documented in
// docs/cipher-text-format.md; this cipher reads every version of it.
//
// Memory: sealing or opening n bytes holds the input and the output and
// nothing else of their size (about 2.4 n in all): the envelope is sealed
// into the output text and encoded there in place, and a text is decoded
// into the buffer that is returned and opened there.
class SodiumCryptor final : public Cryptor {
 public:
  // Which format version new first-algorithm texts get. Texts of both are
  // always read; the second algorithm is written as version 1 either way.
  enum class Argon2idFormat {
    // Version 1: one Argon2id derivation per message. For a rollout in
    // which readers of an older release must still open new texts.
    perMessage = 1,
    // Version 2: one Argon2id derivation per password, salt, cost and key
    // salt, kept in the key cache; each message's key is a keyed BLAKE2b.
    perPasswordKey = 2,
  };

  struct Options {
    // Cost written into new first-algorithm cipher texts. Must lie within the
    // Argon2Parameters bounds; the constructor throws std::invalid_argument
    // otherwise.
    Argon2Parameters argon2 = Argon2Parameters::defaults();
    Argon2idFormat argon2idFormat = Argon2idFormat::perPasswordKey;
    // Where version-2 password keys are kept; nullptr means the process's
    // cache (KeyCache::process()). A cache whose limits are 0 keeps nothing,
    // and every message then pays one Argon2id derivation. Every operation,
    // whatever its algorithm or version, first sweeps the expired keys out
    // of this cache.
    std::shared_ptr<KeyCache> keyCache = nullptr;
    // Where salts, key salts and nonces come from; nullptr means the
    // operating system's generator.
    std::shared_ptr<const Random> random = nullptr;
  };

  SodiumCryptor();
  explicit SodiumCryptor(Options options);
  ~SodiumCryptor() override;

  std::string encrypt(std::string_view plainText, std::string_view password, std::string_view salt,
                      Algorithm algorithm) const override;
  std::string decrypt(std::string_view cipherText, std::string_view password, std::string_view salt,
                      Algorithm algorithm) const override;

 private:
  Options options_;
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_CRYPTOR_H
