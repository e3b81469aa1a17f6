/* The same through the C interface, built with pkg-config. */
#include <kelmcrypt/kelmcrypt.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  KelmCryptor *cryptor = KelmCryptor_shared();
  char *sealed = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(cryptor, "hello", "a password", "a salt", 1);
  if (sealed == NULL) return 1;
  char *opened = KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(cryptor, sealed, "a password", "a salt", 1);
  int ok = opened != NULL && strcmp(opened, "hello") == 0;
  KelmString_free(opened);
  KelmString_free(sealed);
  if (!ok) return 2;
  puts("consumer (C): round trip ok");
  return 0;
}
