// What the library itself needs of KelmVaultManager beyond its public
// operations. Not part of the installed interface.
#ifndef KELMCRYPT_KELM_VAULT_MANAGER_INTERNAL_H
#define KELMCRYPT_KELM_VAULT_MANAGER_INTERNAL_H

#include <string_view>

#include "kelmcrypt/KelmVaultManager.h"

namespace KelmCrypt::detail {

struct KelmVaultManagerAccess {
  // The credentials under `key` in `master`, created when the key holds
  // none: fresh ones (a new salt first, then a new key) are stored only if
  // the key is still empty, in one transaction, and whatever the key holds
  // afterwards is returned, so that concurrent first users, in any process,
  // agree on one record. Writes a "Retrieve" row for a record found, a
  // "Store" row for one created. Any failure but absence throws unchanged.
  static Tollvane::VaultCredentials credentialsCreatingIfAbsent(KelmVaultManager& master, std::string_view key);
};

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_KELM_VAULT_MANAGER_INTERNAL_H
