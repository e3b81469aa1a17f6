// Encrypts and decrypts a string through the installed library's C++
// interface and exits 0 when the round trip works.
#include <kelmcrypt/KelmCrypt.h>

#include <iostream>

int main() {
  using KelmCrypt::KelmCryptor;
  const KelmCryptor& cryptor = KelmCryptor::shared();
  const auto sealed =
      cryptor.encrypt("hello", "a password", "a salt", KelmCryptor::KelmCryptAlgorithm::blake2b);
  if (!sealed) return 1;
  const auto opened = cryptor.decrypt(*sealed, "a password", "a salt", KelmCryptor::KelmCryptAlgorithm::blake2b);
  if (opened != "hello") return 2;
  std::cout << "consumer (C++): round trip ok\n";
  return 0;
}
