// Failure reasons: why the last string operation on this thread failed.
#ifndef KELMCRYPT_FAILURE_H
#define KELMCRYPT_FAILURE_H

#include <optional>
#include <string>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

// What went wrong, by kind. The raw values are those of KelmErrorCode in
// kelmcrypt.h, so a value passes between the two interfaces unchanged; a
// later release may add cases.
enum class FailureCode : int {
  internal = 1,              // an unexpected failure inside the library
  invalidArgument = 2,       // an argument outside what the operation takes
  notFound = 3,              // a vault, container or vault key that is not there
  wrongCredentials = 4,      // the password, salt or credentials do not open the text or the vault
                             // (or the text was altered)
  invalidName = 5,           // a vault or container name that cannot be used
  corruptData = 6,           // stored data that does not authenticate or decode
  storage = 7,               // the database or the file system failed
  outOfMemory = 8,           // memory (or the key derivation's memory) could not be had
  fileSystem = 9,            // copying, moving or removing files failed
  bindingUnreadable = 10,    // this process cannot read the machine binding
  bindingChanged = 11,       // the master vault was sealed for another machine binding or master-key
                             // table: see kelmcrypt rebind
  emptyPassword = 12,        // nothing is sealed or opened under an empty password
  malformedText = 13,        // cipher text that is empty, not base64, truncated or not of this format
  unsupportedVersion = 14,   // a cipher-text format version this library does not read
  unsupportedAlgorithm = 15, // a cipher algorithm this library does not know
  algorithmMismatch = 16,    // cipher text sealed under the other algorithm than the one asked for
  unsupportedCost = 17,      // key-derivation cost outside the bounds this library accepts
  serverInfoUnavailable = 18,  // the server information file is missing, unreadable or has no
                               // usable install time
  masterKeyUnavailable = 19,   // the master-key table the settings name is malformed
};

// A failure: its kind and a description for people. The description names
// files, vaults, keys and sizes, never a password, key, salt, value or plain
// text.
struct Failure {
  FailureCode code = FailureCode::internal;
  std::string description;
};

// Why the last operation of the library that this thread called failed, or
// nothing when it succeeded. Set by every operation of KelmCryptor,
// KelmModuleCryptor and SecureKeyGenerator's key and salt sources
// (fetchMasterKey, fetchServerSalt, fetchAgentSalt, fetchAgentKey) that
// fails, and cleared by every one that succeeds, so read it right after the
// call whose result was absent (or empty). When an operation fails because a key it fetched could
// not be had, the reason is that of the key (the agent key's master vault
// sealed for another machine, the server information file missing), not the
// cipher's refusal of the empty key that followed. Vault operations report
// their failures by throwing Tollvane::VaultError, and do not change this.
// Each thread has its own: another thread's calls never change it. May throw
// std::bad_alloc (it copies the description).
KELMCRYPT_EXPORT std::optional<Failure> lastFailure();

}  // namespace KelmCrypt

#endif  // KELMCRYPT_FAILURE_H
