/* The C interface, compiled as C and linked against the shared library as a
 * C caller would be. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, mkdir, rmdir, unlink */

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kelmcrypt/kelmcrypt.h"

static int failures = 0;

#define CHECK(condition)                                                \
  do {                                                                  \
    if (!(condition)) {                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* Compares a returned string with an expected one and frees it. */
static int takeEquals(char *result, const char *expected) {
  int same = result != NULL && strcmp(result, expected) == 0 && KelmString_length(result) == strlen(expected);
  KelmString_free(result);
  return same;
}

static size_t scalarCount(const char *utf8) {
  size_t count = 0;
  for (; *utf8 != '\0'; ++utf8) count += ((unsigned char)*utf8 & 0xC0) != 0x80;
  return count;
}

static void testStrings(void) {
  KelmString_free(NULL);
  CHECK(KelmString_length(NULL) == 0);
}

/* The library's version is the headers' one here, and the macros agree. */
static void testVersion(void) {
  const char *version = kelmcrypt_version_string();
  CHECK(version != NULL && strcmp(version, KELMCRYPT_VERSION_STRING) == 0);
  char fromNumbers[64];
  snprintf(fromNumbers, sizeof fromNumbers, "%d.%d.%d", KELMCRYPT_VERSION_MAJOR, KELMCRYPT_VERSION_MINOR,
           KELMCRYPT_VERSION_PATCH);
  CHECK(strcmp(fromNumbers, KELMCRYPT_VERSION_STRING) == 0);
}

static void testSharedAndOwnedCryptors(void) {
  KelmCryptor *shared = KelmCryptor_shared();
  CHECK(shared != NULL);
  CHECK(KelmCryptor_shared() == shared);
  KelmCryptor_release(shared); /* borrowed: does nothing */
  CHECK(KelmCryptor_shared() == shared);

  KelmCryptor *owned = KelmCryptor_init();
  CHECK(owned != NULL && owned != shared);
  KelmCryptor_release(owned);
  KelmCryptor_release(NULL);
}

static void testCoreRoundTrips(void) {
  KelmCryptor *cryptor = KelmCryptor_shared();
  char *sealed = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "hello from C", "pw", "salt", 1);
  CHECK(sealed != NULL);
  CHECK(takeEquals(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "pw", "salt", 1),
                   "hello from C"));
  /* The algorithm is a bare integer: every non-zero value selects the second. */
  CHECK(takeEquals(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "pw", "salt", 7),
                   "hello from C"));
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "pw", "other", 1) == NULL);
  KelmString_free(sealed);

  /* NULL strings read as empty ones: an empty plain text round-trips, an
   * empty password is refused by the cipher. */
  sealed = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, NULL, "pw", NULL, 7);
  CHECK(sealed != NULL);
  CHECK(takeEquals(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "pw", "", 1), ""));
  KelmString_free(sealed);
  CHECK(KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "x", NULL, "", 1) == NULL);

  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, "not cipher text", "pw", "", 1) == NULL);
  CHECK(KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(NULL, "x", "pw", "", 1) == NULL);
}

static void testMasterKey(void) {
  SecureKeyGenerator *generator = SecureKeyGenerator_init();
  CHECK(generator != NULL);
  char *key = SecureKeyGenerator_fetchMasterKey(generator);
  CHECK(key != NULL);
  if (key != NULL) {
    CHECK(KelmString_length(key) == strlen(key));
    CHECK(scalarCount(key) == 26);
  }
  char *again = SecureKeyGenerator_fetchMasterKey(generator);
  CHECK(again != NULL && key != NULL && strcmp(again, key) == 0);
  KelmString_free(again);
  KelmString_free(key);
  SecureKeyGenerator_release(generator);
  CHECK(SecureKeyGenerator_fetchMasterKey(NULL) == NULL);

  char *sealed = KelmCryptor_encryptWithMasterKey(KelmCryptor_shared(), "under the master key");
  CHECK(sealed != NULL);
  CHECK(takeEquals(KelmCryptor_decryptWithMasterKey(KelmCryptor_shared(), sealed), "under the master key"));
  KelmString_free(sealed);
}

/* Whether a returned string is `length` characters from `allowed`. */
static int isMadeOf(const char *result, size_t length, const char *allowed) {
  return result != NULL && KelmString_length(result) == length && strlen(result) == length &&
         strspn(result, allowed) == length;
}

static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static const char lettersAndDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/* The second the library's clock reads: CLOCK_REALTIME itself. time()
   reads the coarse clock, which can still be in the previous second for a
   few milliseconds after the boundary. */
static time_t realtimeSecond(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

static void testSaltsAndKeys(void) {
  SecureKeyGenerator *generator = SecureKeyGenerator_init();
  CHECK(generator != NULL);

  /* Known answers, as in the C++ tests. */
  CHECK(takeEquals(SecureKeyGenerator_generateServerSaltFromHash(generator, 0), "AAAAAAAAAAAAAAAAAAAA"));
  CHECK(takeEquals(SecureKeyGenerator_generateServerSaltFromHash(generator, 51), "AFKQWdltDNYkxNdvQmLl"));
  CHECK(takeEquals(SecureKeyGenerator_generateServerSaltFromHash(generator, INT64_MAX), "ZZZZZZZZZZZZZZZZZZZZ"));
  CHECK(takeEquals(SecureKeyGenerator_generateSaltFromHash(generator, 1234567890), "1oliNgXZbwKRMNCsLSm8"));
  CHECK(takeEquals(SecureKeyGenerator_generateSaltFromHash(generator, INT64_MIN), "1IIFu0t8vRHkdAqwUeoq"));
  for (int64_t hash = -5000000000; hash <= 5000000000; hash += 999999937) {
    char *serverSalt = SecureKeyGenerator_generateServerSaltFromHash(generator, hash);
    char *salt = SecureKeyGenerator_generateSaltFromHash(generator, hash);
    CHECK(isMadeOf(serverSalt, 20, letters));
    CHECK(isMadeOf(salt, 20, lettersAndDigits));
    KelmString_free(serverSalt);
    KelmString_free(salt);
  }

  /* The new salt is the salt of the current second; retry across a boundary. */
  int sameSecond = 0;
  for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
    time_t before = realtimeSecond();
    char *salt = SecureKeyGenerator_generateNewSalt(generator);
    time_t after = realtimeSecond();
    if (before != after) {
      KelmString_free(salt);
      continue;
    }
    sameSecond = 1;
    CHECK(isMadeOf(salt, 20, lettersAndDigits));
    char *expected = SecureKeyGenerator_generateSaltFromHash(generator, (int64_t)before);
    CHECK(expected != NULL && salt != NULL && strcmp(salt, expected) == 0);
    KelmString_free(expected);
    KelmString_free(salt);
  }
  CHECK(sameSecond);

  char *key = SecureKeyGenerator_generateNewKey(generator);
  char *otherKey = SecureKeyGenerator_generateNewKey(generator);
  CHECK(isMadeOf(key, 32, lettersAndDigits));
  CHECK(isMadeOf(otherKey, 32, lettersAndDigits));
  CHECK(key != NULL && otherKey != NULL && strcmp(key, otherKey) != 0);
  KelmString_free(key);
  KelmString_free(otherKey);

  /* The server salt, from a server information file under a base path of
   * our own (relative to the working directory), then without the file. */
  char *previousBase = KelmAgent_basePath();
  char base[] = "c_interface_test_XXXXXX";
  CHECK(mkdtemp(base) != NULL);
  char data[64];
  char file[96];
  snprintf(data, sizeof data, "%s/data", base);
  snprintf(file, sizeof file, "%s/serverinfo.plist", data);
  CHECK(mkdir(data, 0700) == 0);
  FILE *out = fopen(file, "w");
  CHECK(out != NULL);
  if (out != NULL) {
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n",
          out);
    fclose(out);
  }
  KelmAgent_setBasePath(base);
  CHECK(takeEquals(SecureKeyGenerator_fetchServerSalt(generator), "RiRIrLVliLVMqEhUPAsl"));
  unlink(file);
  /* Failure is the empty string, not NULL. */
  CHECK(takeEquals(SecureKeyGenerator_fetchServerSalt(generator), ""));
  rmdir(data);
  rmdir(base);
  KelmAgent_setBasePath(previousBase);
  KelmString_free(previousBase);

  SecureKeyGenerator_release(generator);

  CHECK(SecureKeyGenerator_fetchServerSalt(NULL) == NULL);
  CHECK(SecureKeyGenerator_generateServerSaltFromHash(NULL, 1) == NULL);
  CHECK(SecureKeyGenerator_generateSaltFromHash(NULL, 1) == NULL);
  CHECK(SecureKeyGenerator_generateNewSalt(NULL) == NULL);
  CHECK(SecureKeyGenerator_generateNewKey(NULL) == NULL);
  CHECK(SecureKeyGenerator_fetchAgentSalt(NULL) == NULL);
}

/* The key families and the module cryptor as far as they need no vault: the
 * vault-backed flow is driven by the ctypes client test. */
static void testKeyFamiliesAndModuleCryptor(void) {
  KelmCryptor *cryptor = KelmCryptor_shared();

  /* A NULL handle is a failure, never a dereference. */
  CHECK(KelmCryptor_encryptWithMasterKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithMasterKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_encryptWithSetupKey(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithSetupKey(NULL, "x") == NULL);
  CHECK(KelmCryptor_encryptWithAgentKey(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithAgentKey(NULL, "x") == NULL);
  CHECK(KelmCryptor_encryptWithAgentKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithAgentKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_encryptWithApprovalKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithApprovalKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithDynamicKey(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptWithDynamicKeyAndSalt(NULL, "x") == NULL);
  CHECK(KelmCryptor_decryptAuthToken_withDynamickey(NULL, "x", "y") == NULL);
  CHECK(KelmModuleCryptor_encrypt(NULL, "x") == NULL);
  CHECK(KelmModuleCryptor_decrypt(NULL, "x") == NULL);
  KelmModuleCryptor_release(NULL);

  /* A base path without an installation (reading it creates nothing). */
  char *previousBase = KelmAgent_basePath();
  const char *nowhere = "c_interface_test_no_installation";
  KelmAgent_setBasePath(nowhere);

  /* No server information file: the setup key is empty and refused. */
  CHECK(KelmCryptor_encryptWithSetupKey(cryptor, "x") == NULL);

  /* An auth token opens under the caller's master-key-encrypted dynamic key,
   * without any vault. */
  char *encryptedDynamicKey = KelmCryptor_encryptWithMasterKey(cryptor, "dynamic key");
  char *token = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "the token", "dynamic key", NULL, 0);
  CHECK(encryptedDynamicKey != NULL && token != NULL);
  CHECK(takeEquals(KelmCryptor_decryptAuthToken_withDynamickey(cryptor, token, encryptedDynamicKey), "the token"));
  /* A NULL dynamic key is the empty string, which is no master-key cipher text. */
  CHECK(KelmCryptor_decryptAuthToken_withDynamickey(cryptor, token, NULL) == NULL);
  KelmString_free(token);
  KelmString_free(encryptedDynamicKey);
  struct stat info;
  CHECK(stat(nowhere, &info) != 0);

  KelmAgent_setBasePath(previousBase);
  KelmString_free(previousBase);

  /* Only the defined modules make a cryptor. */
  KelmModuleCryptor *som = KelmModuleCryptor_initWithModule(KELM_SERVICE_MODULE_SOM);
  KelmModuleCryptor *framework = KelmModuleCryptor_initWithModule(KELM_SERVICE_MODULE_FRAMEWORK);
  CHECK(som != NULL && framework != NULL && som != framework);
  KelmModuleCryptor_release(som);
  KelmModuleCryptor_release(framework);
  CHECK(KelmModuleCryptor_initWithModule(2) == NULL);
  CHECK(KelmModuleCryptor_initWithModule(-1) == NULL);
  CHECK(KelmModuleCryptor_initWithModule(INT64_MIN) == NULL);
}

/* Removes a directory tree made by this test. */
static void removeTree(const char *path) {
  struct stat info;
  if (lstat(path, &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    DIR *dir = opendir(path);
    if (dir != NULL) {
      struct dirent *entry;
      while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char child[1024];
        snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
        removeTree(child);
      }
      closedir(dir);
    }
    rmdir(path);
  } else {
    unlink(path);
  }
}

/* Rotation and recovery, under a base path of our own. */
static void testRotation(void) {
  char *previousBase = KelmAgent_basePath();
  char base[] = "c_interface_rotation_XXXXXX";
  CHECK(mkdtemp(base) != NULL);
  KelmAgent_setBasePath(base);
  KelmError *error = NULL;

  /* No vault directory: the backup cannot be made. */
  CHECK(!KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error("new master", "new salt", &error));
  CHECK(error != NULL && KelmError_code(error) == KELM_ERROR_FILE_SYSTEM);
  KelmError_free(error);

  KelmVaultManager *vault = KelmVaultManager_initWithVaultWithModule_andSubmodule_error("Agent", "Security", &error);
  CHECK(vault != NULL && error == NULL);
  CHECK(KelmVaultManager_store_forKey_error(vault, "approval", "ApprovalKey", NULL));
  KelmVaultManager_release(vault);
  error = (KelmError *)&error; /* set to NULL on success */
  vault = KelmVaultManager_initWithMaster_error(&error);
  CHECK(vault != NULL && error == NULL);
  KelmVaultManager_release(vault);

  /* An empty password (NULL reads as empty) is refused before anything
   * happens; without an error out-parameter the result alone says so. */
  CHECK(!KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error(NULL, "new salt", &error));
  CHECK(error != NULL && KelmError_code(error) == KELM_ERROR_WRONG_CREDENTIALS);
  KelmError_free(error);
  CHECK(!KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error("", "new salt", NULL));

  bool restored = true;
  CHECK(KelmVaultManager_recoverInterruptedRotation_error(&restored, &error));
  CHECK(error == NULL && !restored);
  CHECK(KelmVaultManager_recoverInterruptedRotation_error(NULL, NULL));

  CHECK(KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error("new master", "new salt", &error));
  CHECK(error == NULL);
  /* The master vault now opens only with the new credentials, which are not
   * the ones the library derives. */
  CHECK(KelmVaultManager_initWithMaster() == NULL);
  CHECK(KelmVaultManager_initWithMaster_error(&error) == NULL);
  CHECK(error != NULL && KelmError_code(error) == KELM_ERROR_BINDING_CHANGED);
  KelmError_free(error);
  vault = KelmVaultManager_initWithVaultWithModule_andSubmodule_error("Agent", "Security", &error);
  CHECK(vault == NULL && error != NULL && KelmError_code(error) == KELM_ERROR_BINDING_CHANGED);
  CHECK(error != NULL && strstr(KelmError_description(error), "new master") == NULL);
  KelmError_free(error);

  KelmAgent_setBasePath(previousBase);
  KelmString_free(previousBase);
  removeTree(base);
}

/* The access log's rows, read from the start and then from where the last
 * reading ended; whether a rotation is pending. */
static void testAccessLogAndRotationState(void) {
  char *previousBase = KelmAgent_basePath();
  char base[] = "c_interface_access_log_XXXXXX";
  CHECK(mkdtemp(base) != NULL);
  KelmAgent_setBasePath(base);
  KelmError *error = NULL;

  /* No log yet: no rows, and the position stays where it was. */
  KelmAccessLogPosition position = {0, 0, 0};
  KelmStringArray *rows = KelmAccessLog_read_error(&position, &error);
  CHECK(rows != NULL && error == NULL && KelmStringArray_count(rows) == 0);
  CHECK(position.offset == 0 && position.lastLineLength == 0 && position.lastLineDigest == 0);
  KelmStringArray_free(rows);
  CHECK(KelmAccessLog_read_error(NULL, &error) == NULL);
  CHECK(error != NULL && KelmError_code(error) == KELM_ERROR_INVALID_ARGUMENT);
  KelmError_free(error);

  KelmVaultManager *vault = KelmVaultManager_initWithVaultWithModule_andSubmodule_error("Agent", "Security", &error);
  CHECK(vault != NULL && KelmVaultManager_store_forKey_error(vault, "approval", "ApprovalKey", NULL));
  /* Five cells per row: the record made for "Agent", then the value. */
  rows = KelmAccessLog_read_error(&position, &error);
  CHECK(rows != NULL && error == NULL && KelmStringArray_count(rows) == 10);
  CHECK(rows != NULL && strcmp(KelmStringArray_at(rows, 2), "Store") == 0 &&
        strcmp(KelmStringArray_at(rows, 3), "Master-KeyChain") == 0 && strcmp(KelmStringArray_at(rows, 4), "Agent") == 0);
  CHECK(rows != NULL && strcmp(KelmStringArray_at(rows, 8), "Agent-Security") == 0 &&
        strcmp(KelmStringArray_at(rows, 9), "ApprovalKey") == 0);
  CHECK(rows != NULL && strlen(KelmStringArray_at(rows, 0)) == strlen("2026-12-12T23:53:00.123Z"));
  CHECK(position.offset > 0);
  KelmStringArray_free(rows);

  /* Only what was appended since. */
  CHECK(KelmVaultManager_delete_error(vault, "ApprovalKey", NULL));
  KelmVaultManager_release(vault);
  rows = KelmAccessLog_read_error(&position, &error);
  CHECK(rows != NULL && KelmStringArray_count(rows) == 5);
  CHECK(rows != NULL && strcmp(KelmStringArray_at(rows, 2), "Delete") == 0);
  KelmStringArray_free(rows);

  bool pending = true;
  CHECK(KelmVaultManager_isRotationPending_error(&pending, &error));
  CHECK(error == NULL && !pending);

  KelmAgent_setBasePath(previousBase);
  KelmString_free(previousBase);
  removeTree(base);
}

/* Whether `keys` holds exactly `expected`, in that order, each readable
 * with its length. */
static int holdsKeys(const KelmStringArray *keys, const char *const *expected, size_t count) {
  if (keys == NULL || KelmStringArray_count(keys) != count) return 0;
  for (size_t index = 0; index < count; ++index) {
    const char *key = KelmStringArray_at(keys, index);
    if (key == NULL || strcmp(key, expected[index]) != 0) return 0;
    if (KelmStringArray_lengthAt(keys, index) != strlen(expected[index])) return 0;
  }
  /* Past the end: NULL and 0, never a read out of bounds. */
  return KelmStringArray_at(keys, count) == NULL && KelmStringArray_lengthAt(keys, count) == 0 &&
         KelmStringArray_at(keys, (size_t)-1) == NULL;
}

/* A vault's keys come back as an array that the caller reads and frees. */
static void testVaultKeys(void) {
  char *previousBase = KelmAgent_basePath();
  char base[] = "c_interface_keys_XXXXXX";
  CHECK(mkdtemp(base) != NULL);
  KelmAgent_setBasePath(base);
  KelmError *error = NULL;
  KelmVaultManager *vault = KelmVaultManager_initWithVaultWithModule_andSubmodule_error("Agent", "Keys", &error);
  CHECK(vault != NULL && error == NULL);
  KelmError_free(error);

  KelmStringArray *keys = KelmVaultManager_retrieveKeys(vault);
  CHECK(holdsKeys(keys, NULL, 0));
  KelmStringArray_free(keys);

  /* Stored in another order: listed in ascending byte order (capitals
   * first, a multi-byte UTF-8 key last). */
  static const char *const stored[] = {"beta", "\xc3\xa9t\xc3\xa9", "alpha", "Alpha"};
  static const char *const sorted[] = {"Alpha", "alpha", "beta", "\xc3\xa9t\xc3\xa9"};
  for (size_t index = 0; index < sizeof stored / sizeof stored[0]; ++index) {
    CHECK(KelmVaultManager_store_forKey_error(vault, "a value", stored[index], NULL));
  }
  keys = KelmVaultManager_retrieveKeys(vault);
  CHECK(holdsKeys(keys, sorted, 4));
  KelmStringArray_free(keys);

  static const char *const afterDelete[] = {"Alpha", "alpha", "\xc3\xa9t\xc3\xa9"};
  CHECK(KelmVaultManager_delete_error(vault, "beta", NULL));
  keys = KelmVaultManager_retrieveKeys(vault);
  CHECK(holdsKeys(keys, afterDelete, 3));
  KelmStringArray_free(keys);
  keys = KelmVaultManager_listKeys_error(vault, &error);
  CHECK(error == NULL && holdsKeys(keys, afterDelete, 3));
  KelmStringArray_free(keys);
  KelmVaultManager_release(vault);

  /* Opening only what exists: what is there opens, a missing container or
   * module is not found, and nothing is made for it. */
  vault = KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error("Agent", "Keys", &error);
  CHECK(vault != NULL && error == NULL);
  KelmVaultManager_release(vault);
  vault = KelmVaultManager_initExistingWithMaster_error(&error);
  CHECK(vault != NULL && error == NULL);
  keys = KelmVaultManager_listKeys_error(vault, NULL);
  static const char *const modules[] = {"Agent"};
  CHECK(holdsKeys(keys, modules, 1));
  KelmStringArray_free(keys);
  KelmVaultManager_release(vault);
  vault = KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error("Agent", "Missing", &error);
  CHECK(vault == NULL && error != NULL && KelmError_code(error) == KELM_ERROR_NOT_FOUND);
  KelmError_free(error);
  vault = KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error("Missing", "Keys", &error);
  CHECK(vault == NULL && error != NULL && KelmError_code(error) == KELM_ERROR_NOT_FOUND);
  KelmError_free(error);
  vault = KelmVaultManager_initExistingWithMaster_error(NULL);
  keys = KelmVaultManager_listKeys_error(vault, NULL);
  CHECK(holdsKeys(keys, modules, 1));
  KelmStringArray_free(keys);
  KelmVaultManager_release(vault);
  CHECK(KelmVaultManager_listKeys_error(NULL, &error) == NULL && KelmError_code(error) == KELM_ERROR_INVALID_ARGUMENT);
  KelmError_free(error);

  /* Re-binding from files that cannot be read changes nothing. */
  const KelmMasterCredentialsSource unreadable = {"no-such-table", NULL, NULL};
  CHECK(!KelmVaultManager_rebindMasterVault_error(&unreadable, &error));
  CHECK(error != NULL && KelmError_code(error) == KELM_ERROR_INVALID_ARGUMENT);
  KelmError_free(error);
  const KelmMasterCredentialsSource both = {NULL, "uuid", "binding"};
  CHECK(!KelmVaultManager_rotateVaultKeysToMaster_error(&both, &error));
  CHECK(error != NULL && KelmError_code(error) == KELM_ERROR_INVALID_ARGUMENT);
  KelmError_free(error);
  char *binding = SecureKeyGenerator_describeMachineBinding();
  CHECK(binding != NULL && strlen(binding) > 0);
  KelmString_free(binding);

  /* With a machine binding (made with the first master vault, above, when
   * there was none), the agent salt starts with a salt and is the same on
   * every call. */
  SecureKeyGenerator *generator = SecureKeyGenerator_init();
  char *agentSalt = SecureKeyGenerator_fetchAgentSalt(generator);
  CHECK(KelmError_copyLast() == NULL);
  char *agentSaltAgain = SecureKeyGenerator_fetchAgentSalt(generator);
  CHECK(agentSalt != NULL && KelmString_length(agentSalt) >= 20 &&
        strspn(agentSalt, lettersAndDigits) >= 20);
  CHECK(agentSalt != NULL && agentSaltAgain != NULL && strcmp(agentSalt, agentSaltAgain) == 0);
  KelmString_free(agentSalt);
  KelmString_free(agentSaltAgain);
  SecureKeyGenerator_release(generator);

  /* NULL handles and arrays are failures or nothing, never dereferenced. */
  CHECK(KelmVaultManager_retrieveKeys(NULL) == NULL);
  CHECK(KelmStringArray_count(NULL) == 0);
  CHECK(KelmStringArray_at(NULL, 0) == NULL);
  CHECK(KelmStringArray_lengthAt(NULL, 0) == 0);
  KelmStringArray_free(NULL);

  KelmAgent_setBasePath(previousBase);
  KelmString_free(previousBase);
  removeTree(base);
}

static void testAgentPaths(void) {
  KelmAgent_setBasePath("/tmp/a");
  CHECK(takeEquals(KelmAgent_basePath(), "/tmp/a"));
  CHECK(takeEquals(KelmAgent_agentPath(), "/tmp/a/bin"));
  CHECK(takeEquals(KelmAgent_logsPath(), "/tmp/a/logs"));
  CHECK(takeEquals(KelmAgent_userLogsPath(), "/tmp/a/logs/UserLogs"));
  CHECK(takeEquals(KelmAgent_dataPath(), "/tmp/a/data"));
  CHECK(takeEquals(KelmAgent_vaultPath(), "/tmp/a/data/vault"));
  KelmAgent_setBasePath("/tmp/a/");
  CHECK(takeEquals(KelmAgent_logsPath(), "/tmp/a//logs"));
  KelmAgent_setBasePath(NULL);
  CHECK(takeEquals(KelmAgent_basePath(), ""));
  CHECK(takeEquals(KelmAgent_agentPath(), "/bin"));
}

/* Frees error after checking its code and that its description holds
 * fragment and none of the secrets given to the call. */
static int takeError(KelmError *error, KelmErrorCode code, const char *fragment) {
  int good = error != NULL && KelmError_code(error) == code && strstr(KelmError_description(error), fragment) != NULL &&
             strstr(KelmError_description(error), "Pass-Word-4419") == NULL &&
             strstr(KelmError_description(error), "Plain-Secret-7731") == NULL;
  if (error != NULL && !good) {
    fprintf(stderr, "error %d: %s\n", (int)KelmError_code(error), KelmError_description(error));
  }
  KelmError_free(error);
  return good;
}

/* The ..._error forms of the cryptors and KelmError_copyLast. */
static void testFailureReasons(void) {
  KelmCryptor *cryptor = KelmCryptor_shared();
  KelmError *error = (KelmError *)1;

  char *sealed = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm_error(cryptor, "Plain-Secret-7731",
                                                                          "Pass-Word-4419", "salt", 1, &error);
  CHECK(sealed != NULL && error == NULL);
  CHECK(KelmError_copyLast() == NULL);

  error = NULL;
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error(cryptor, sealed, "Wrong-Pass", "salt", 1, &error) ==
        NULL);
  CHECK(takeError(error, KELM_ERROR_WRONG_CREDENTIALS, "did not authenticate"));
  /* The same reason for the form without an error argument, and a NULL
   * error argument is allowed. */
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "Wrong-Pass", "salt", 1) == NULL);
  CHECK(takeError(KelmError_copyLast(), KELM_ERROR_WRONG_CREDENTIALS, "did not authenticate"));
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error(cryptor, sealed, "Wrong-Pass", "salt", 1, NULL) ==
        NULL);
  CHECK(takeEquals(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error(cryptor, sealed, "Pass-Word-4419",
                                                                              "salt", 1, &error),
                   "Plain-Secret-7731"));
  CHECK(error == NULL && KelmError_copyLast() == NULL);
  KelmString_free(sealed);

  CHECK(KelmCryptor_encrypt_usingPassword_salt_withAlgorithm_error(cryptor, "Plain-Secret-7731", NULL, NULL, 0,
                                                                   &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_EMPTY_PASSWORD, "empty password"));
  CHECK(KelmCryptor_decryptWithMasterKey_error(cryptor, "%%%", &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_MALFORMED_TEXT, "Malformed cipher text"));
  CHECK(KelmCryptor_encryptWithMasterKey_error(NULL, "x", &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_INVALID_ARGUMENT, "NULL handle"));
  CHECK(KelmModuleCryptor_encrypt_error(NULL, "x", &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_INVALID_ARGUMENT, "NULL handle"));
  /* A NULL generator or vault handle leaves its reason for copyLast too,
   * never the success of the call before it. */
  KelmString_free(KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "x", "pw", "salt", 1));
  CHECK(KelmError_copyLast() == NULL);
  CHECK(SecureKeyGenerator_fetchAgentKey(NULL) == NULL);
  CHECK(takeError(KelmError_copyLast(), KELM_ERROR_INVALID_ARGUMENT, "NULL handle"));
  KelmString_free(KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "x", "pw", "salt", 1));
  CHECK(KelmVaultManager_retrieveKeys(NULL) == NULL);
  CHECK(takeError(KelmError_copyLast(), KELM_ERROR_INVALID_ARGUMENT, "NULL handle"));

  /* Keys that cannot be had: the reason is the key's, not the cipher's
   * refusal of the empty key that follows. */
  char *previousBase = KelmAgent_basePath();
  char base[] = "/tmp/kelmcrypt-c-failures-XXXXXX";
  CHECK(mkdtemp(base) != NULL);
  KelmAgent_setBasePath(base);
  CHECK(KelmCryptor_encryptWithSetupKey_error(cryptor, "Plain-Secret-7731", &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_SERVER_INFO_UNAVAILABLE, "serverinfo.plist"));
  CHECK(KelmCryptor_decryptWithSetupKey(cryptor, "x") == NULL);
  CHECK(takeError(KelmError_copyLast(), KELM_ERROR_SERVER_INFO_UNAVAILABLE, "serverinfo.plist"));
  SecureKeyGenerator *generator = SecureKeyGenerator_init();
  CHECK(takeEquals(SecureKeyGenerator_fetchServerSalt(generator), ""));
  CHECK(takeError(KelmError_copyLast(), KELM_ERROR_SERVER_INFO_UNAVAILABLE, "serverinfo.plist"));
  SecureKeyGenerator_release(generator);
  CHECK(KelmCryptor_decryptWithDynamicKey_error(cryptor, "x", &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_NOT_FOUND, "Error fetching dynamic key: "));
  KelmModuleCryptor *module = KelmModuleCryptor_initWithModule(KELM_SERVICE_MODULE_FRAMEWORK);
  CHECK(KelmModuleCryptor_decrypt_error(module, "x", &error) == NULL);
  CHECK(takeError(error, KELM_ERROR_NOT_FOUND, "Failed to decrypt for FRAMEWORK : "));
  KelmModuleCryptor_release(module);
  KelmAgent_setBasePath(previousBase);
  KelmString_free(previousBase);
  removeTree(base);
}

/* What a C sink was given, copied. */
struct SinkRecord {
  int calls;
  KelmDiagnosticLevel level;
  char component[64];
  char function[128];
  uint64_t line;
  char message[512];
};

static void recordEntry(void *context, KelmDiagnosticLevel level, const char *component, const char *function,
                        uint64_t line, const char *message) {
  struct SinkRecord *record = context;
  ++record->calls;
  record->level = level;
  snprintf(record->component, sizeof record->component, "%s", component);
  snprintf(record->function, sizeof record->function, "%s", function);
  record->line = line;
  snprintf(record->message, sizeof record->message, "%s", message);
}

static void testDiagnosticSink(void) {
  KelmCryptor *cryptor = KelmCryptor_shared();
  struct SinkRecord record;
  memset(&record, 0, sizeof record);
  KelmDiagnostics_setSink(recordEntry, &record);
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, "%%%", "Pass-Word-4419", NULL, 0) == NULL);
  CHECK(record.calls == 1);
  CHECK(record.level == KELM_DIAGNOSTIC_ERROR);
  CHECK(strcmp(record.component, "KelmCryptor") == 0);
  CHECK(strcmp(record.function, "decrypt(_:usingPassword:salt:withAlgorithm:)") == 0);
  CHECK(record.line == 46);
  CHECK(strncmp(record.message, "Decryption failed: Malformed cipher text", 40) == 0);
  CHECK(strstr(record.message, "Pass-Word-4419") == NULL);

  /* Silenced, by either call: the record sees nothing more. */
  KelmDiagnostics_silence();
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, "%%%", "pw", NULL, 0) == NULL);
  KelmDiagnostics_setSink(recordEntry, &record);
  KelmDiagnostics_setSink(NULL, &record);
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, "%%%", "pw", NULL, 0) == NULL);
  CHECK(record.calls == 1);

  /* And the default again: standard error or KELMCRYPT_LOG_FILE. */
  KelmDiagnostics_setSink(recordEntry, &record);
  KelmDiagnostics_restoreDefault();
  CHECK(KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, "%%%", "pw", NULL, 0) == NULL);
  CHECK(record.calls == 1);
}

int main(void) {
  testStrings();
  testVersion();
  testSharedAndOwnedCryptors();
  testCoreRoundTrips();
  testMasterKey();
  testSaltsAndKeys();
  testKeyFamiliesAndModuleCryptor();
  testRotation();
  testAccessLogAndRotationState();
  testVaultKeys();
  testAgentPaths();
  testFailureReasons();
  testDiagnosticSink();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  puts("C interface: all checks passed");
  return EXIT_SUCCESS;
}
