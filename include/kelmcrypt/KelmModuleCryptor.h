// KelmModuleCryptor: string encryption for one service module, under that
// module's password kept in the agent's vault.
#ifndef KELMCRYPT_KELM_MODULE_CRYPTOR_H
#define KELMCRYPT_KELM_MODULE_CRYPTOR_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelmcrypt/SecureKeyGenerator.h"
#include "kelmcrypt/ServiceModule.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt {

namespace detail {
struct KelmModuleCryptorAccess;
}  // namespace detail

// Encrypts and decrypts for one service module. The module's password is
// found in the vault of module "Agent", submodule "KeyShare", in two steps:
// the entry named after the module (ServiceModules::name) holds the name of
// a key, and that key holds the password. The salt is the server salt, the
// algorithm the cipher's first (Argon2id).
//
// Nothing is cached: every encrypt or decrypt opens the vault (and so the
// master vault), makes both lookups (two "Retrieve" access-log rows), reads
// the server information file and makes one cipher call. Operations never
// throw: any failure gives an absent result and one error entry "Failed to
// encrypt for <name> : <reason>" (or "Failed to decrypt for ..."), the same
// text as the description of lastFailure() (kelmcrypt/Failure.h); rows of
// the lookups that succeeded before it stay. Immutable after construction and
// thread-safe. Not copyable.
class KELMCRYPT_EXPORT KelmModuleCryptor {
 public:
  // A cryptor for `module`, with a key generator of its own. Throws
  // std::invalid_argument for a value outside the cases of ServiceModule
  // (which only a cast can make): such a cryptor would have no password to
  // look up.
  explicit KelmModuleCryptor(ServiceModule module);
  KelmModuleCryptor(const KelmModuleCryptor&) = delete;
  KelmModuleCryptor& operator=(const KelmModuleCryptor&) = delete;
  virtual ~KelmModuleCryptor();

  // The module given at construction.
  ServiceModule module() const noexcept { return module_; }
  // The key generator this cryptor owns: the source of the server salt.
  const SecureKeyGenerator& keyGenerator() const noexcept { return *keyGenerator_; }

  // `plainText` (any bytes, the empty string included) sealed under the
  // module's password and the server salt; absent on failure.
  virtual std::optional<std::string> encrypt(std::string_view plainText) const;
  // The plain text of `cipherText`; absent on failure.
  virtual std::optional<std::string> decrypt(std::string_view cipherText) const;

 private:
  friend struct detail::KelmModuleCryptorAccess;
  // The library's own way to make a cryptor whose generator it chooses, and
  // with it the environment (detail::KelmModuleCryptorAccess); not exported.
  KELMCRYPT_NO_EXPORT KelmModuleCryptor(ServiceModule module, std::unique_ptr<SecureKeyGenerator> keyGenerator);

  // The module's password, by the two lookups. Throws the vault's
  // Tollvane::VaultError. A secret: callers wipe it.
  virtual std::string password() const;

  std::unique_ptr<SecureKeyGenerator> keyGenerator_;
  ServiceModule module_;
  std::string db_ = "Agent";
  std::string table_ = "KeyShare";
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_KELM_MODULE_CRYPTOR_H
