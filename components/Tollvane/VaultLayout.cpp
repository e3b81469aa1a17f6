#include "Tollvane/VaultLayout.h"

#include <unistd.h>

#include "Tollvane/StoreSupport.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane::Layout {

namespace {

// Longest vault name: the longest side file name ("-journal") must still fit
// a file name of 255 bytes.
constexpr std::size_t maxVaultNameBytes = 255 - 8;

}  // namespace

std::string temporaryPrefixOfThisProcess() {
  return std::string(temporaryPrefix) + std::to_string(::getpid()) + "-";
}

bool isSideFileName(std::string_view name) noexcept {
  for (const std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

bool isStoreFileName(std::string_view name) noexcept {
  return isSideFileName(name) || name.starts_with(temporaryPrefix);
}

void checkVaultName(std::string_view name) {
  using Code = VaultError::Code;
  const std::string vault = "vault " + quotedForMessage(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw VaultError(Code::invalidName, vault + ": a vault name must be one path component (not empty, \".\" or "
                                                "\"..\", without \"/\" or NUL)");
  }
  if (name.size() > maxVaultNameBytes) {
    throw VaultError(Code::invalidName, "vault name of " + std::to_string(name.size()) + " bytes: at most " +
                                            std::to_string(maxVaultNameBytes) + " bytes allowed");
  }
  if (isStoreFileName(name)) {
    throw VaultError(Code::invalidName, vault + ": the name is reserved for the store's own files");
  }
}

}  // namespace KelmCrypt::Tollvane::Layout
