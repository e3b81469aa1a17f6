/* The C interface, compiled as C and linked against the shared library as a
 * C caller would be. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(void) {
  testStrings();
  testSharedAndOwnedCryptors();
  testCoreRoundTrips();
  testMasterKey();
  testAgentPaths();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  puts("C interface: all checks passed");
  return EXIT_SUCCESS;
}
