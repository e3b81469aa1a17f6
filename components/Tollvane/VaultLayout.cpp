/*
 * Builds and parses the names the store gives files in the vault directory. Temporary database
 * names carry the PID of the process making them, so a later cleanup can parse that PID back and,
 * while that process still runs, leave its temporaries alone. Vault names are checked so that each
 * is one path component, leaves room for its side files' names, and never matches a side file or
 * temporary name.
 */
#include "Tollvane/VaultLayout.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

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

std::optional<pid_t> temporaryMaker(std::string_view name) noexcept {
  if (!name.starts_with(temporaryPrefix)) return std::nullopt;
  name.remove_prefix(temporaryPrefix.size());
  const std::size_t dash = name.find('-');
  // The PID must be 1 to 10 characters before the first dash: ".kelmcrypt-new-1234-x" leaves
  // "1234-x", so dash is 4 and the PID is read from "1234".
  if (dash == std::string_view::npos || dash == 0 || dash > 10) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  // from_chars accepts a leading minus for a signed type, so zero and negative numbers are
  // rejected here; an overflowing number fails with an error.
  if (error != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 sends nothing and only tests existence; EPERM means the process exists but belongs to
// another user. Because of the short-circuit, errno is only read after kill failed.
bool processIsAlive(pid_t pid) noexcept { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool isSideFileName(std::string_view name) noexcept {
  for (const std::string_view suffix : sideFileSuffixes) {
    // The strict size comparison needs a non-empty base name, so a bare "-wal" is not taken for a
    // side file.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

bool isStoreFileName(std::string_view name) noexcept {
  return isSideFileName(name) || name.starts_with(temporaryPrefix);
}

void checkVaultName(std::string_view name) {
  using Code = VaultError::Code;
  const auto vault = [name] { return "vault " + quotedForMessage(name); };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw VaultError(Code::invalidName, vault() + ": a vault name must be one path component (not empty, \".\" or "
                                                  "\"..\", without \"/\" or NUL)");
  }
  if (name.size() > maxVaultNameBytes) {
    throw VaultError(Code::invalidName, "vault name of " + std::to_string(name.size()) + " bytes: at most " +
                                            std::to_string(maxVaultNameBytes) + " bytes allowed");
  }
  if (isStoreFileName(name)) {
    throw VaultError(Code::invalidName, vault() + ": the name is reserved for the store's own files");
  }
}

}  // namespace KelmCrypt::Tollvane::Layout
