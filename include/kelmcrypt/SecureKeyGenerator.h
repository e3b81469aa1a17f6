// SecureKeyGenerator: the library's source of keys and salts.
#ifndef KELMCRYPT_SECURE_KEY_GENERATOR_H
#define KELMCRYPT_SECURE_KEY_GENERATOR_H

#include <string>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

// Derives the master key and, in later operations, salts and new keys. Holds
// no state: creating one costs nothing, and any number may exist at once.
// Thread-safe. Subclasses may override the virtual operations; the library
// reaches those through the object, so an override takes effect everywhere.
class KELMCRYPT_EXPORT SecureKeyGenerator {
 public:
  SecureKeyGenerator() noexcept;
  SecureKeyGenerator(const SecureKeyGenerator&) = delete;
  SecureKeyGenerator& operator=(const SecureKeyGenerator&) = delete;
  virtual ~SecureKeyGenerator();

  // The master key: 26 Unicode scalars in UTF-8, derived afresh on every call
  // from the master-key table. Every call in every process returns the same
  // string. The table is read once per process, from the file the setting
  // KELMCRYPT_MASTER_KEY_TABLE names or, when it is unset, from the built-in
  // table; if that file is malformed, a critical entry is logged once and the
  // master key is the empty string for the whole process, which the cipher
  // and the vault store refuse. The caller owns the returned string and
  // should wipe it after use.
  std::string fetchMasterKey() const;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_SECURE_KEY_GENERATOR_H
