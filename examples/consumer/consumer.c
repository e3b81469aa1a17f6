/* The same through the C interface, built with pkg-config: the version and a
 * round trip. */
#include <kelmcrypt/kelmcrypt.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  if (strcmp(kelmcrypt_version_string(), KELMCRYPT_VERSION_STRING) != 0) return 3;
  KelmCryptor *cryptor = KelmCryptor_shared();
  char *sealed = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "hello", "a password", "a salt", 1);
  if (sealed == NULL) return 1;
  char *opened = KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "a password", "a salt", 1);
  int ok = opened != NULL && strcmp(opened, "hello") == 0;
  KelmString_free(opened);
  KelmString_free(sealed);
  if (!ok) return 2;
  printf("consumer (C): version %s, round trip ok\n", kelmcrypt_version_string());
  return 0;
}
