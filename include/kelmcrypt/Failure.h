// Failure reasons: why the last string operation on this thread failed.
#ifndef KELMCRYPT_FAILURE_H
#define KELMCRYPT_FAILURE_H

#include <optional>
#include <string>

#include "kelmcrypt/error_code.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt {

// What went wrong, by kind: the library's one list of failure codes. Each
// value is defined as its KelmErrorCode (error_code.h), so a value passes
// between the C and C++ interfaces unchanged; Tollvane::VaultError::Code is
// this type too. A later release may add cases after the last one.
// docs/api.md ("Error codes") says when each is given and what a caller
// does about it.
enum class FailureCode : int {
  internal = KELM_ERROR_INTERNAL,                // an unexpected failure inside the library
  invalidArgument = KELM_ERROR_INVALID_ARGUMENT,  // an argument outside what the operation takes
  notFound = KELM_ERROR_NOT_FOUND,                // a vault, container, record or vault key that is not there
  // The password, salt or credentials do not open the text or the vault (or
  // the text was altered).
  wrongCredentials = KELM_ERROR_WRONG_CREDENTIALS,
  invalidName = KELM_ERROR_INVALID_NAME,      // a vault or container name that cannot be used
  corruptData = KELM_ERROR_CORRUPT_DATA,      // stored data that does not authenticate or decode
  storage = KELM_ERROR_STORAGE,               // the database or the file system failed
  outOfMemory = KELM_ERROR_OUT_OF_MEMORY,     // memory (or the key derivation's memory) could not be had
  fileSystem = KELM_ERROR_FILE_SYSTEM,        // copying, moving or removing files failed
  bindingUnreadable = KELM_ERROR_BINDING_UNREADABLE,  // this process cannot read the machine binding
  // The master vault was sealed for another machine binding or master-key
  // table: see kelmcrypt rebind.
  bindingChanged = KELM_ERROR_BINDING_CHANGED,
  emptyPassword = KELM_ERROR_EMPTY_PASSWORD,  // nothing is sealed or opened under an empty password
  malformedText = KELM_ERROR_MALFORMED_TEXT,  // cipher text that is empty, not base64, truncated or not ours
  unsupportedVersion = KELM_ERROR_UNSUPPORTED_VERSION,      // a cipher-text format version not read here
  unsupportedAlgorithm = KELM_ERROR_UNSUPPORTED_ALGORITHM,  // a cipher algorithm this library does not know
  algorithmMismatch = KELM_ERROR_ALGORITHM_MISMATCH,        // sealed under the other algorithm than asked for
  unsupportedCost = KELM_ERROR_UNSUPPORTED_COST,            // key-derivation cost outside the accepted bounds
  // The server information file is missing, unreadable or has no usable
  // install time.
  serverInfoUnavailable = KELM_ERROR_SERVER_INFO_UNAVAILABLE,
  masterKeyUnavailable = KELM_ERROR_MASTER_KEY_UNAVAILABLE,  // the master-key table the settings name is malformed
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
// (fetchMasterKey, fetchServerSalt, fetchAgentSalt, fetchAgentKey), and by
// KelmVaultManager::retrieveKeys, that fails, and cleared by every one that
// succeeds, so read it right after the call whose result was absent (or
// empty). When an operation fails because a key it fetched could
// not be had, the reason is that of the key (the agent key's master vault
// sealed for another machine, the server information file missing), not the
// cipher's refusal of the empty key that followed. The other vault
// operations report their failures by throwing Tollvane::VaultError, and do
// not change this.
// Each thread has its own: another thread's calls never change it. May throw
// std::bad_alloc (it copies the description).
KELMCRYPT_EXPORT std::optional<Failure> lastFailure();

}  // namespace KelmCrypt

#endif  // KELMCRYPT_FAILURE_H
