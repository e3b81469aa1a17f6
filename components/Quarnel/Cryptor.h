// The cipher service: authenticated, password-based string encryption.
#ifndef KELMCRYPT_QUARNEL_CRYPTOR_H
#define KELMCRYPT_QUARNEL_CRYPTOR_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelmcrypt/CipherAlgorithm.h"

namespace KelmCrypt::Quarnel {

// Thrown by Cryptor::encrypt and Cryptor::decrypt. what() says what failed in
// words a person can act on; it never contains a password, a salt, a key or
// any plain text.
class CryptorError : public std::runtime_error {
 public:
  enum class Code {
    emptyPassword,          // nothing is ever sealed or opened under an empty password
    malformedCipherText,    // empty, not base64, truncated or otherwise not our format
    unsupportedVersion,     // a format version this build does not know
    unsupportedAlgorithm,   // an algorithm number this build does not know
    algorithmMismatch,      // sealed under the other algorithm than the one asked for
    parametersOutOfBounds,  // key-derivation cost outside the documented bounds
    authenticationFailed,   // wrong password or salt, or the text was altered
    resourceFailure,        // the key derivation could not get its memory
  };

  CryptorError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// Cipher-text format versions (README.md, "Cipher text format": the first
// byte of every envelope). encrypt writes formatVersionWritten; decrypt opens
// the versions listed in formatVersionsRead (ascending) and refuses any other
// with unsupportedVersion. The library reports both to its callers.
inline constexpr std::uint8_t formatVersionWritten = 1;
inline constexpr std::uint8_t formatVersionsRead[] = {1};

// Cost parameters of Argon2id (the first algorithm). Written into every
// cipher text, so that raising the defaults later keeps old texts readable.
struct Argon2Parameters {
  std::uint32_t opsLimit;     // passes over memory
  std::uint32_t memLimitKiB;  // memory in KiB

  // Defaults for new cipher texts: 2 passes over 64 MiB.
  static constexpr Argon2Parameters defaults() noexcept { return {2, 64 * 1024}; }
  // What decrypt accepts from a cipher text; anything else is refused before
  // any work is done.
  static constexpr std::uint32_t minOpsLimit = 1;
  static constexpr std::uint32_t maxOpsLimit = 8;
  static constexpr std::uint32_t minMemLimitKiB = 8;
  static constexpr std::uint32_t maxMemLimitKiB = 256 * 1024;

  friend constexpr bool operator==(const Argon2Parameters&, const Argon2Parameters&) = default;
};

// Encrypts and decrypts strings under a password, a caller salt and an
// algorithm. Implementations are immutable and thread-safe.
class Cryptor {
 public:
  using Algorithm = CipherAlgorithm;

  Cryptor() = default;
  Cryptor(const Cryptor&) = delete;
  Cryptor& operator=(const Cryptor&) = delete;
  virtual ~Cryptor() = default;

  // The shared cipher object. Callers fetch it anew for every operation, so a
  // replacement takes effect at the next call. Thread-safe.
  static std::shared_ptr<const Cryptor> shared();

  // Installs `replacement` as the shared cipher object and returns the one it
  // replaces; nullptr restores the default. A seam for tests and tools.
  static std::shared_ptr<const Cryptor> exchangeShared(std::shared_ptr<const Cryptor> replacement);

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

// The real cipher on libsodium: Argon2id or keyed BLAKE2b key derivation,
// XChaCha20-Poly1305 sealing. The format is documented in
// README.md, "Cipher text format".
class SodiumCryptor final : public Cryptor {
 public:
  struct Options {
    // Cost written into new first-algorithm cipher texts. Must lie within the
    // Argon2Parameters bounds; the constructor throws std::invalid_argument
    // otherwise.
    Argon2Parameters argon2 = Argon2Parameters::defaults();
  };

  SodiumCryptor();
  explicit SodiumCryptor(Options options);

  std::string encrypt(std::string_view plainText, std::string_view password, std::string_view salt,
                      Algorithm algorithm) const override;
  std::string decrypt(std::string_view cipherText, std::string_view password, std::string_view salt,
                      Algorithm algorithm) const override;

 private:
  Options options_;
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_CRYPTOR_H
