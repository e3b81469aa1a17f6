// Helpers on the key-value database files that hold vaults.
#ifndef KELMCRYPT_PELLARIUM_KEY_VALUE_STORAGE_H
#define KELMCRYPT_PELLARIUM_KEY_VALUE_STORAGE_H

#include <string>
#include <vector>

namespace KelmCrypt::Pellarium {

class KeyValueStorage {
 public:
  KeyValueStorage() = delete;

  // The container tables of the database file at `path`, in ascending order;
  // the store's internal tables are never listed. An empty list when no file
  // exists at `path` (none is created). Throws Tollvane::VaultError
  // (corruptData or storage) for a file that is not a vault database or
  // cannot be read.
  static std::vector<std::string> tableNames(const std::string& path);
};

}  // namespace KelmCrypt::Pellarium

#endif  // KELMCRYPT_PELLARIUM_KEY_VALUE_STORAGE_H
