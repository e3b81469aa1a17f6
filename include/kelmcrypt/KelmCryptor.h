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
// a failure gives an absent result, one diagnostic log entry, and its reason
// in lastFailure() (kelmcrypt/Failure.h); a success clears that. A cryptor is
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

  // The algorithm `cipherText` was sealed with, as its header records it
  // (docs/cipher-text-format.md, "Envelope"), so that a caller who holds the password
  // need not be told the algorithm too. Reads the header only and
  // authenticates nothing: absent when the text does not begin like a cipher
  // text this library reads (not base64, shorter than the smallest envelope,
  // an unknown format version or algorithm); a text it names may still fail
  // to decrypt. Never throws, sets no lastFailure(); thread-safe.
  static std::optional<KelmCryptAlgorithm> recordedAlgorithm(std::string_view cipherText) noexcept;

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

  // ---- Generated-key families ---------------------------------------------
  //
  // Each operation asks its sources afresh on every call (the password first,
  // then the salt, which is not asked for when the password is empty), hands
  // them to the core above through the object (so an overridden core sees
  // them) and returns what the core returns. Nothing else checks the values
  // in between: an empty key from a source that failed (it logged that
  // itself) reaches the cipher, which refuses it, giving an absent result and
  // the core's entry; lastFailure() names the source. Keys are wiped after
  // the call. The
  // agent key and the agent salt are asked of keyGenerator(), so overrides
  // of a generator given to the constructor take effect. Thread-safe.

  // Master-key family: the master key as password, no salt, algorithm 0.
  std::optional<std::string> encryptWithMasterKey(std::string_view plainText) const;
  std::optional<std::string> decryptWithMasterKey(std::string_view cipherText) const;

  // The master key as password, the server salt as salt, algorithm 0. With
  // the server information file missing the salt is empty, and these equal
  // the master-key family.
  std::optional<std::string> encryptWithMasterKeyAndSalt(std::string_view plainText) const;
  std::optional<std::string> decryptWithMasterKeyAndSalt(std::string_view cipherText) const;

  // Setup-key family: the server salt as password, no salt, algorithm 0.
  // With the server information file missing the password is empty and both
  // fail (absent result).
  std::optional<std::string> encryptWithSetupKey(std::string_view plainText) const;
  std::optional<std::string> decryptWithSetupKey(std::string_view cipherText) const;

  // Agent-key family: the agent key as password, no salt, algorithm 1. Each
  // call opens the master vault (one access-log row). Without the common
  // credential the key is empty and both fail.
  std::optional<std::string> encryptWithAgentKey(std::string_view plainText) const;
  std::optional<std::string> decryptWithAgentKey(std::string_view cipherText) const;

  // The agent key as password, the agent salt as salt, algorithm 1.
  std::optional<std::string> encryptWithAgentKeyAndSalt(std::string_view plainText) const;
  std::optional<std::string> decryptWithAgentKeyAndSalt(std::string_view cipherText) const;

  // ---- Vault-held keys ----------------------------------------------------
  //
  // The approval key and the dynamic key are the entries "ApprovalKey" and
  // "DynamicKey" of the vault of module "Agent", submodule "Security", which
  // each call opens and reads afresh (the opening's row in the master vault's
  // log, then one "Retrieve" row for the key). When the vault cannot be
  // opened or the entry read, the result is absent after one error entry
  // ("Error fetching approval key: " / "Error fetching dynamic key: " with
  // the vault's reason), no cipher call is made and the server salt is not
  // read. Otherwise as the generated-key families. Thread-safe.

  // The approval key as password, the server salt as salt, algorithm 0.
  std::optional<std::string> encryptWithApprovalKeyAndSalt(std::string_view plainText) const;
  std::optional<std::string> decryptWithApprovalKeyAndSalt(std::string_view cipherText) const;

  // The dynamic key as password, no salt / the server salt, algorithm 0.
  // There is no encryption under the dynamic key.
  std::optional<std::string> decryptWithDynamicKey(std::string_view cipherText) const;
  std::optional<std::string> decryptWithDynamicKeyAndSalt(std::string_view cipherText) const;

  // Decrypts `token` under the dynamic key that the caller holds in
  // master-key-encrypted form (`encryptedDynamicKey`, as encryptWithMasterKey
  // makes it): no salt, algorithm 0. Opens no vault. When that key does not
  // decrypt, the result is absent after the core's one entry and the token
  // is not touched. Thread-safe.
  std::optional<std::string> decryptAuthToken(std::string_view token, std::string_view encryptedDynamicKey) const;

 private:
  // The two vault-held keys; absent, after one error entry, when the vault
  // cannot be opened or the entry cannot be read.
  std::optional<std::string> approvalKey() const;
  std::optional<std::string> dynamicKey() const;

  std::unique_ptr<SecureKeyGenerator> keyGenerator_;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_KELM_CRYPTOR_H
