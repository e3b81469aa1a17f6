/* kelmcrypt.h: the C interface of libKelmCrypt.
 *
 * Plain C, usable from any language with a C foreign-function interface.
 * One function per operation, named <Class>_<selector> with every ':' of the
 * selector turned into '_' and the trailing one dropped.
 *
 * Rules that hold for every function below:
 *
 * Handles. Every class is an opaque handle. A function named <Class>_init...
 *   returns a new handle that the caller owns and gives back with
 *   <Class>_release. KelmCryptor_shared returns a borrowed handle that lives
 *   until the process ends; releasing it does nothing. Instance functions take
 *   the handle first; a NULL handle is treated as a failure (NULL, false or an
 *   error), never dereferenced. Handles may be used from several threads at
 *   once.
 *
 * Strings in. Arguments are NUL-terminated UTF-8. A NULL string argument is
 *   the empty string. The library never keeps a pointer to an argument.
 *
 * Strings out. A returned char* is a new NUL-terminated string owned by the
 *   caller, who frees it with KelmString_free (which wipes it first: results
 *   may be plain text or keys). A result may itself hold NUL bytes; its full
 *   length in bytes is KelmString_length. NULL means an absent result (a
 *   failed encryption or decryption, a value that is not there).
 *
 * Errors. Functions that can fail with a reason take a last argument
 *   KelmError **error. It may be NULL, and the reason is dropped. Otherwise
 *   *error is set to NULL on success and to a new KelmError on failure, which
 *   the caller frees with KelmError_free. Functions without that argument
 *   that return NULL (or an empty string) on failure leave their reason for
 *   KelmError_copyLast, on the calling thread until its next call.
 *
 * No C++ exception ever leaves a function of this interface.
 */
#ifndef KELMCRYPT_C_H
#define KELMCRYPT_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelmcrypt/error_code.h" /* KelmErrorCode, the failure codes */
#include "kelmcrypt/export.h"
#include "kelmcrypt/version.h" /* kelmcrypt_version_string and the version macros */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Strings ----------------------------------------------------------- */

/* Wipes and frees a string returned by this library. NULL is ignored. Any
 * other pointer is ignored too, left as it is, with one error entry in the
 * diagnostic log: the library recognises its own strings by a header just
 * before their first byte, which it reads only where that header lies on
 * the same memory page as the byte the pointer names. */
KELMCRYPT_EXPORT void KelmString_free(char *string);

/* The length in bytes of a string returned by this library, without its
 * terminator; embedded NUL bytes count. 0 for NULL; 0, with one error entry
 * in the diagnostic log, for a pointer this library did not return. */
KELMCRYPT_EXPORT size_t KelmString_length(const char *string);

/* ---- String arrays ----------------------------------------------------- */

/* A list of strings returned by this library, owned by the caller and freed
 * with KelmStringArray_free. Its strings belong to the array. */
typedef struct KelmStringArray KelmStringArray;

KELMCRYPT_EXPORT size_t KelmStringArray_count(const KelmStringArray *array);
/* The string at index (NUL-terminated, valid until the array is freed), or
 * NULL when index is out of range. */
KELMCRYPT_EXPORT const char *KelmStringArray_at(const KelmStringArray *array, size_t index);
/* Its length in bytes; embedded NUL bytes count. 0 when out of range. */
KELMCRYPT_EXPORT size_t KelmStringArray_lengthAt(const KelmStringArray *array, size_t index);
KELMCRYPT_EXPORT void KelmStringArray_free(KelmStringArray *array);

/* ---- Errors ------------------------------------------------------------ */

/* A failure: its code (KelmErrorCode, error_code.h) and a description. */
typedef struct KelmError KelmError;

KELMCRYPT_EXPORT KelmErrorCode KelmError_code(const KelmError *error);
/* The description, valid until the error is freed. Never NULL for a non-NULL
 * error. Names the vault and key concerned, never a value or a password. */
KELMCRYPT_EXPORT const char *KelmError_description(const KelmError *error);
KELMCRYPT_EXPORT void KelmError_free(KelmError *error);

/* Why the last call of this library on this thread that returns NULL (or an
 * empty string) without an error argument failed: a new error the caller
 * frees with KelmError_free, or NULL when that call succeeded. Set by the
 * KelmCryptor_, KelmModuleCryptor_ and SecureKeyGenerator_fetch... functions
 * and KelmVaultManager_retrieveKeys, failing or not, and by any other
 * SecureKeyGenerator_ function that returns NULL; other threads' calls never
 * change it. Where a key could not be had (the
 * agent key's master vault sealed for another machine, no server information
 * file), the reason is that, not the cipher's refusal of the empty key. */
KELMCRYPT_EXPORT KelmError *KelmError_copyLast(void);

/* ---- SecureKeyGenerator ------------------------------------------------ */

typedef struct SecureKeyGenerator SecureKeyGenerator;

/* A new generator; never NULL except when memory runs out. */
KELMCRYPT_EXPORT SecureKeyGenerator *SecureKeyGenerator_init(void);
KELMCRYPT_EXPORT void SecureKeyGenerator_release(SecureKeyGenerator *generator);

/* The master key (26 Unicode scalars, UTF-8). Empty when the master-key table
 * setting is malformed. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_fetchMasterKey(SecureKeyGenerator *generator);

/* The server salt from the agent's server information file (20 ASCII
 * letters), read afresh on every call. The empty string, with one diagnostic
 * log entry, when the file or its install time cannot be read. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_fetchServerSalt(SecureKeyGenerator *generator);
/* 20 ASCII letters derived from hash; defined for every hash (outside the
 * 32-bit range only its low 32 bits count). */
KELMCRYPT_EXPORT char *SecureKeyGenerator_generateServerSaltFromHash(SecureKeyGenerator *generator, int64_t hash);
/* 20 ASCII letters and digits derived from hash; defined for every hash. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_generateSaltFromHash(SecureKeyGenerator *generator, int64_t hash);
/* The salt of the current second: equal for two calls within one second. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_generateNewSalt(SecureKeyGenerator *generator);
/* A new random key of 32 ASCII letters and digits: a secret. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_generateNewKey(SecureKeyGenerator *generator);
/* The agent salt: a 20-character salt derived from this machine's binding
 * (its hardware UUID or binding secret), followed by the binding. The empty
 * string when no binding can be read (KelmError_copyLast: code
 * KELM_ERROR_BINDING_UNREADABLE, naming it): nothing is derived from an
 * empty one. The same for every call in a process once read. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_fetchAgentSalt(SecureKeyGenerator *generator);
/* The agent key: the password of the common credential in the master vault,
 * created there on first use. The empty string, with one diagnostic log
 * entry, when it cannot be had (then every agent-key operation fails). A
 * secret. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_fetchAgentKey(SecureKeyGenerator *generator);

/* ---- KelmCryptor ------------------------------------------------------- */

typedef struct KelmCryptor KelmCryptor;

/* The shared cryptor (borrowed). */
KELMCRYPT_EXPORT KelmCryptor *KelmCryptor_shared(void);
/* A new cryptor with a key generator of its own. */
KELMCRYPT_EXPORT KelmCryptor *KelmCryptor_init(void);
KELMCRYPT_EXPORT void KelmCryptor_release(KelmCryptor *cryptor);

/* Core operations. algorithm 0 selects the first cipher algorithm (Argon2id),
 * every other value the second (keyed BLAKE2b). NULL on failure, with one
 * diagnostic log entry. */
KELMCRYPT_EXPORT char *KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(KelmCryptor *cryptor,
                                                                            const char *plainText,
                                                                            const char *password, const char *salt,
                                                                            int64_t algorithm);
KELMCRYPT_EXPORT char *KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(KelmCryptor *cryptor,
                                                                            const char *cipherText,
                                                                            const char *password, const char *salt,
                                                                            int64_t algorithm);

/* Key families. Each takes one string and returns the result, or NULL on
 * failure with one diagnostic log entry; keys are found by the library on
 * every call and never returned.
 *
 * Master key: no salt, or the server salt (...AndSalt). Setup key: the
 * server salt as password; NULL when the server information file is
 * missing. Agent key: the common credential of the master vault, no salt or
 * the agent salt; each call opens the master vault. */
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithMasterKey(KelmCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithMasterKey(KelmCryptor *cryptor, const char *cipherText);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithMasterKeyAndSalt(KelmCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithMasterKeyAndSalt(KelmCryptor *cryptor, const char *cipherText);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithSetupKey(KelmCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithSetupKey(KelmCryptor *cryptor, const char *cipherText);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithAgentKey(KelmCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithAgentKey(KelmCryptor *cryptor, const char *cipherText);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithAgentKeyAndSalt(KelmCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithAgentKeyAndSalt(KelmCryptor *cryptor, const char *cipherText);

/* Vault-held keys: the entries "ApprovalKey" and "DynamicKey" of the vault of
 * module "Agent", submodule "Security", read on every call (one "Retrieve"
 * access-log row each). NULL, with one diagnostic log entry and no row,
 * when the vault does not open or the entry is missing. There is no
 * encryption under the dynamic key. */
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithApprovalKeyAndSalt(KelmCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithApprovalKeyAndSalt(KelmCryptor *cryptor, const char *cipherText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithDynamicKey(KelmCryptor *cryptor, const char *cipherText);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithDynamicKeyAndSalt(KelmCryptor *cryptor, const char *cipherText);
/* The token decrypted under a dynamic key that the caller passes
 * master-key-encrypted (as KelmCryptor_encryptWithMasterKey makes it); opens
 * no vault. NULL when either does not decrypt. (The lower-case k is the
 * selector's own spelling.) */
KELMCRYPT_EXPORT char *KelmCryptor_decryptAuthToken_withDynamickey(KelmCryptor *cryptor, const char *token,
                                                                   const char *encryptedDynamicKey);

/* The same operations with the reason of a failure through error (see
 * "Errors" above): NULL with *error set, or the result with *error NULL. A
 * NULL handle is KELM_ERROR_INVALID_ARGUMENT. The codes are those of the
 * cipher (KELM_ERROR_EMPTY_PASSWORD, KELM_ERROR_MALFORMED_TEXT,
 * KELM_ERROR_WRONG_CREDENTIALS for a text that does not open, ...) or of the
 * key that could not be had (KELM_ERROR_BINDING_CHANGED,
 * KELM_ERROR_SERVER_INFO_UNAVAILABLE, KELM_ERROR_NOT_FOUND, ...). The
 * description never holds the text, password or salt given. */
KELMCRYPT_EXPORT char *KelmCryptor_encrypt_usingPassword_salt_withAlgorithm_error(
    KelmCryptor *cryptor, const char *plainText, const char *password, const char *salt, int64_t algorithm,
    KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error(
    KelmCryptor *cryptor, const char *cipherText, const char *password, const char *salt, int64_t algorithm,
    KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithMasterKey_error(KelmCryptor *cryptor, const char *plainText,
                                                              KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithMasterKey_error(KelmCryptor *cryptor, const char *cipherText,
                                                              KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithMasterKeyAndSalt_error(KelmCryptor *cryptor, const char *plainText,
                                                                     KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithMasterKeyAndSalt_error(KelmCryptor *cryptor, const char *cipherText,
                                                                     KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithSetupKey_error(KelmCryptor *cryptor, const char *plainText,
                                                             KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithSetupKey_error(KelmCryptor *cryptor, const char *cipherText,
                                                             KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithAgentKey_error(KelmCryptor *cryptor, const char *plainText,
                                                             KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithAgentKey_error(KelmCryptor *cryptor, const char *cipherText,
                                                             KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithAgentKeyAndSalt_error(KelmCryptor *cryptor, const char *plainText,
                                                                    KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithAgentKeyAndSalt_error(KelmCryptor *cryptor, const char *cipherText,
                                                                    KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_encryptWithApprovalKeyAndSalt_error(KelmCryptor *cryptor,
                                                                       const char *plainText, KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithApprovalKeyAndSalt_error(KelmCryptor *cryptor,
                                                                       const char *cipherText, KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithDynamicKey_error(KelmCryptor *cryptor, const char *cipherText,
                                                               KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptWithDynamicKeyAndSalt_error(KelmCryptor *cryptor,
                                                                      const char *cipherText, KelmError **error);
KELMCRYPT_EXPORT char *KelmCryptor_decryptAuthToken_withDynamickey_error(KelmCryptor *cryptor, const char *token,
                                                                         const char *encryptedDynamicKey,
                                                                         KelmError **error);

/* ---- KelmModuleCryptor ------------------------------------------------- */

/* Encryption for one service module under its password from the vault of
 * module "Agent", submodule "KeyShare" (the entry named after the module
 * holds the key name, that key the password), with the server salt. Every
 * call opens the vault and writes one "Retrieve" row per lookup. */
typedef struct KelmModuleCryptor KelmModuleCryptor;

/* The raw values of the service modules. */
enum { KELM_SERVICE_MODULE_SOM = 0, KELM_SERVICE_MODULE_FRAMEWORK = 1 };

/* A new cryptor for module. NULL for a value that is no service module, with
 * one diagnostic log entry naming the value refused and the valid ones. */
KELMCRYPT_EXPORT KelmModuleCryptor *KelmModuleCryptor_initWithModule(int64_t module);
KELMCRYPT_EXPORT void KelmModuleCryptor_release(KelmModuleCryptor *cryptor);
/* NULL on failure (vault, missing entry, cipher), with one diagnostic log
 * entry. */
KELMCRYPT_EXPORT char *KelmModuleCryptor_encrypt(KelmModuleCryptor *cryptor, const char *plainText);
KELMCRYPT_EXPORT char *KelmModuleCryptor_decrypt(KelmModuleCryptor *cryptor, const char *cipherText);
/* The same with the reason of a failure through error, as the KelmCryptor_
 * ..._error functions. */
KELMCRYPT_EXPORT char *KelmModuleCryptor_encrypt_error(KelmModuleCryptor *cryptor, const char *plainText,
                                                       KelmError **error);
KELMCRYPT_EXPORT char *KelmModuleCryptor_decrypt_error(KelmModuleCryptor *cryptor, const char *cipherText,
                                                       KelmError **error);

/* ---- KelmVaultManager -------------------------------------------------- */

/* An opened vault. Every successful store, retrieve, delete and wipe writes
 * one access-log row; a failure writes none. A handle may be used by one
 * thread at a time; any number of handles may work on one vault at once. */
typedef struct KelmVaultManager KelmVaultManager;

/* Opens the vault of module and submodule under the agent's vault directory,
 * creating it (and the module's credentials record in the master vault) when
 * absent. NULL on failure, with the reason through error. */
KELMCRYPT_EXPORT KelmVaultManager *KelmVaultManager_initWithVaultWithModule_andSubmodule_error(
    const char *module, const char *submodule, KelmError **error);
/* Opens the master vault, creating it when absent. NULL on failure; no
 * reason is given. */
KELMCRYPT_EXPORT KelmVaultManager *KelmVaultManager_initWithMaster(void);
/* The same, with the reason of a failure through error (for instance
 * KELM_ERROR_BINDING_CHANGED when the master vault was sealed for another
 * machine binding or master-key table). */
KELMCRYPT_EXPORT KelmVaultManager *KelmVaultManager_initWithMaster_error(KelmError **error);
/* The same two openings, creating nothing (no directory, vault, container or
 * record): NULL with KELM_ERROR_NOT_FOUND when something is missing. */
KELMCRYPT_EXPORT KelmVaultManager *KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error(
    const char *module, const char *submodule, KelmError **error);
KELMCRYPT_EXPORT KelmVaultManager *KelmVaultManager_initExistingWithMaster_error(KelmError **error);
KELMCRYPT_EXPORT void KelmVaultManager_release(KelmVaultManager *manager);

/* Stores value under key, replacing what the key held. */
KELMCRYPT_EXPORT bool KelmVaultManager_store_forKey_error(KelmVaultManager *manager, const char *value,
                                                          const char *key, KelmError **error);
/* The string stored under key; NULL with KELM_ERROR_NOT_FOUND when there is
 * none. */
KELMCRYPT_EXPORT char *KelmVaultManager_retrieveValueForKey_error(KelmVaultManager *manager, const char *key,
                                                                  KelmError **error);
/* Removes key; removing an absent key succeeds. */
KELMCRYPT_EXPORT bool KelmVaultManager_delete_error(KelmVaultManager *manager, const char *key,
                                                    KelmError **error);
/* Removes every key of the vault. */
KELMCRYPT_EXPORT bool KelmVaultManager_wipeAllAndReturnError(KelmVaultManager *manager, KelmError **error);
/* Every key of the vault, in ascending byte order; never NULL for a valid
 * handle except when memory runs out. An empty array when the vault cannot
 * be read, the reason then left for KelmError_copyLast (NULL there when the
 * keys were listed). Writes no row. */
KELMCRYPT_EXPORT KelmStringArray *KelmVaultManager_retrieveKeys(KelmVaultManager *manager);
/* The same, but NULL with the reason through error when the vault cannot be
 * read, instead of an empty array. */
KELMCRYPT_EXPORT KelmStringArray *KelmVaultManager_listKeys_error(KelmVaultManager *manager, KelmError **error);

/* Rotation. Gives every module vault new credentials (one new record per
 * module, stored in the master vault) and re-keys the master vault to
 * password and salt (second cipher algorithm), all or nothing: the vault
 * directory is first copied aside to <vault directory>.backup, and put back
 * when any step fails. Afterwards the master vault opens only with password
 * and salt; the library's derived master key and agent salt must be made to
 * match them. An earlier rotation found interrupted (killed, or whose
 * restore failed) is rolled back first. true on success; false with the
 * reason through error: KELM_ERROR_FILE_SYSTEM when the backup could not be
 * made (nothing changed) or not be put back (the backup stays: call
 * KelmVaultManager_recoverInterruptedRotation_error), a vault code for a
 * failed step after a successful restore, KELM_ERROR_WRONG_CREDENTIALS at
 * once for an empty password. The library keeps no copy of password or
 * salt. Rotations and recoveries of one vault directory, in any threads and
 * processes, wait for each other. */
KELMCRYPT_EXPORT bool KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error(const char *password,
                                                                                    const char *salt,
                                                                                    KelmError **error);
/* Files from which master credentials are derived the way the library
 * derives its own (docs/key-chain.md): the master key from a
 * master-key table, the agent salt from a machine binding given as a UUID
 * file or as a binding secret. A NULL or empty field takes this process's
 * own table or binding. */
typedef struct KelmMasterCredentialsSource {
  const char *masterKeyTableFile;
  const char *uuidFile;
  const char *bindingSecretFile;
} KelmMasterCredentialsSource;

/* Moves the master vault to this process's binding and master-key table
 * after either changed: opens it with the credentials *from derives, re-keys
 * it, checks that it opens, and commits, under the rotation's lock, backup
 * and record. true on success; false with the reason through error
 * (KELM_ERROR_WRONG_CREDENTIALS when *from does not open the master vault
 * either, KELM_ERROR_INVALID_ARGUMENT for a file that cannot be read or
 * parsed, KELM_ERROR_BINDING_UNREADABLE, KELM_ERROR_FILE_SYSTEM). */
KELMCRYPT_EXPORT bool KelmVaultManager_rebindMasterVault_error(const KelmMasterCredentialsSource *from,
                                                               KelmError **error);
/* Rotation as above, re-keying the master vault to the credentials *to
 * derives (a new master-key table, another binding), checked to open before
 * the backup goes. Fails as KelmVaultManager_rebindMasterVault_error and the
 * rotation do. */
KELMCRYPT_EXPORT bool KelmVaultManager_rotateVaultKeysToMaster_error(const KelmMasterCredentialsSource *to,
                                                                     KelmError **error);

/* Finishes an interrupted rotation: when its record is there, puts its
 * backup back in place of the vault directory. true on success, with
 * *restored (when restored is not NULL) telling whether anything was put
 * back; false with the reason through error (KELM_ERROR_FILE_SYSTEM), the
 * record then staying for the next attempt. */
KELMCRYPT_EXPORT bool KelmVaultManager_recoverInterruptedRotation_error(bool *restored, KelmError **error);

/* Whether a rotation or re-binding is under way in some process, or was
 * interrupted and its backup waits to be put back (its record is beside the
 * vault directory). Reads only, takes no lock: for reports. true on success
 * with *pending (when pending is not NULL) set; false with the reason through
 * error (KELM_ERROR_STORAGE: the record cannot be examined, or another user
 * made it). */
KELMCRYPT_EXPORT bool KelmVaultManager_isRotationPending_error(bool *pending, KelmError **error);

/* ---- Access log -------------------------------------------------------- */

/* Where a reading of the vault access log ended. All zero: the beginning.
 * Pass it back unchanged to read only what was appended since; the fields
 * mean nothing else. */
typedef struct KelmAccessLogPosition {
  uint64_t offset;
  uint64_t lastLineLength;
  uint64_t lastLineDigest;
} KelmAccessLogPosition;

/* The rows of the vault access log of the current installation written
 * after *position (from the beginning when the log is no longer the file
 * that was read: removed and made afresh, cut short), without the heading row and without a last line that has no
 * line feed yet. Returns a new array of five strings per row, row after
 * row: time (UTC, "YYYY-MM-DDThh:mm:ss.mmmZ"), process ("agentd(4711)"),
 * operation ("Store", "Retrieve", "Delete", "Wipe"), module-submodule, key
 * (never a value); an empty array when there is no log yet. *position is
 * set to where the reading ended. NULL with the reason through error
 * (KELM_ERROR_STORAGE: the log cannot be read, or is not a file of this
 * process's user that nobody else can write), *position unchanged; NULL
 * position is KELM_ERROR_INVALID_ARGUMENT. */
KELMCRYPT_EXPORT KelmStringArray *KelmAccessLog_read_error(KelmAccessLogPosition *position, KelmError **error);

/* Where this process's machine binding comes from ("binding secret PATH",
 * "DMI product UUID PATH", "UUID file PATH"), or why none can be read. */
KELMCRYPT_EXPORT char *SecureKeyGenerator_describeMachineBinding(void);

/* ---- Diagnostics ------------------------------------------------------- */

/* The library writes diagnostic entries (failures, and a few notes at info
 * level) to standard error, or to the file the environment variable
 * KELMCRYPT_LOG_FILE names. A program may take them instead, or drop them. */

typedef enum KelmDiagnosticLevel {
  KELM_DIAGNOSTIC_INFO = 0,
  KELM_DIAGNOSTIC_ERROR = 1,
  KELM_DIAGNOSTIC_CRITICAL = 2
} KelmDiagnosticLevel;

/* A diagnostic sink: called once per entry with the context given to
 * KelmDiagnostics_setSink, the part of the library that wrote it (its source
 * file's name, "KelmCryptor"), the function, the line and the message. The
 * strings are NUL-terminated and valid only during the call. Called on the
 * thread that writes the entry, possibly on several threads at once. The
 * message names no password, key, salt, value or plain text. */
typedef void (*KelmDiagnosticSink)(void *context, KelmDiagnosticLevel level, const char *component,
                                   const char *function, uint64_t line, const char *message);

/* Sends every later entry to sink (with context); a NULL sink drops them.
 * When this returns, the sink it replaced is no longer running on another
 * thread and is never called again: its context may be freed. Thread-safe. */
KELMCRYPT_EXPORT void KelmDiagnostics_setSink(KelmDiagnosticSink sink, void *context);
/* Drops every later entry. Thread-safe; the replaced sink as above. */
KELMCRYPT_EXPORT void KelmDiagnostics_silence(void);
/* Restores the default destination (standard error, or the file that
 * KELMCRYPT_LOG_FILE names as read now). Thread-safe; the replaced sink as
 * above. */
KELMCRYPT_EXPORT void KelmDiagnostics_restoreDefault(void);

/* ---- KelmAgent --------------------------------------------------------- */

KELMCRYPT_EXPORT char *KelmAgent_basePath(void);
/* NULL sets the empty string. */
KELMCRYPT_EXPORT void KelmAgent_setBasePath(const char *path);
KELMCRYPT_EXPORT char *KelmAgent_agentPath(void);
KELMCRYPT_EXPORT char *KelmAgent_logsPath(void);
KELMCRYPT_EXPORT char *KelmAgent_userLogsPath(void);
KELMCRYPT_EXPORT char *KelmAgent_dataPath(void);
KELMCRYPT_EXPORT char *KelmAgent_vaultPath(void);

#ifdef __cplusplus
}
#endif

#endif /* KELMCRYPT_C_H */
