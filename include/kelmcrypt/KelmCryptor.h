// KelmCryptor: string encryption with an explicit password, salt and
// algorithm, and under the agent's named key families.
#ifndef KELMCRYPT_KELM_CRYPTOR_H
#define KELMCRYPT_KELM_CRYPTOR_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelmcrypt/SecureKeyGenerator.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt {

// The library's front door for string encryption. Operations never throw:
// a failure gives an absent result and one diagnostic log entry. A cryptor is
// immutable after construction and may be used from any number of threads.
class KELMCRYPT_EXPORT KelmCryptor {
 public:
  // The two cipher algorithms, by raw value. 0 selects the cipher's first
  // algorithm (Argon2id, for passwords people choose); every other value,
  // including values outside the two cases that C callers may pass, selects
  // its second (keyed BLAKE2b, for machine-generated keys).
  enum class KelmCryptAlgorithm : std::int64_t {
    argon2id = 0,
    blake2b = 1,
  };

  // The case of `rawValue`: 0 and 1 give their case, everything else nothing.
  static std::optional<KelmCryptAlgorithm> algorithm(std::int64_t rawValue) noexcept;

  // The shared instance, created on first use (thread-safe) and never
  // released.
  static KelmCryptor& shared();

  // A cryptor with a key generator of its own.
  KelmCryptor();
  // A cryptor using `keyGenerator` (for instance a subclass that overrides
  // some of its operations). A null generator is replaced by a default one.
  explicit KelmCryptor(std::unique_ptr<SecureKeyGenerator> keyGenerator);
  KelmCryptor(const KelmCryptor&) = delete;
  KelmCryptor& operator=(const KelmCryptor&) = delete;
  virtual ~KelmCryptor();

  // The key generator this cryptor owns.
  const SecureKeyGenerator& keyGenerator() const noexcept { return *keyGenerator_; }

  // Core operations. The strings are handed to the cipher service as they
  // are. On failure the result is absent and one error entry is logged
  // ("Decryption failed: " or "Encryption failed: " with the cipher's reason).
  virtual std::optional<std::string> decrypt(std::string_view cipherText, std::string_view password,
                                             std::string_view salt, KelmCryptAlgorithm algorithm) const;
  virtual std::optional<std::string> encrypt(std::string_view plainText, std::string_view password,
                                             std::string_view salt, KelmCryptAlgorithm algorithm) const;

  // Master-key family: the master key as password, no salt, algorithm 0.
  std::optional<std::string> encryptWithMasterKey(std::string_view plainText) const;
  std::optional<std::string> decryptWithMasterKey(std::string_view cipherText) const;

 private:
  std::unique_ptr<SecureKeyGenerator> keyGenerator_;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_KELM_CRYPTOR_H
