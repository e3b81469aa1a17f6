#include "Pellarium/KeyValueStorage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Pellarium/Database.h"
#include "Pellarium/VaultFile.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Pellarium {

std::vector<std::string> KeyValueStorage::tableNames(const std::string& path) {
  using Tollvane::VaultError;
  const std::string label = "vault database " + quotedForMessage(path);
  // Asking about a vault that was never made must not make it: rotation asks
  // about every key of the master vault, and not every key names a vault.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    throw VaultError(VaultError::Code::storage, label + ": cannot examine the file: " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw VaultError(VaultError::Code::corruptData, label + ": not a regular file");
  }
  const Database database(path, label);
  VaultFile::checkFormat(database);
  return VaultFile::containerNames(database);
}

}  // namespace KelmCrypt::Pellarium
