// Uses the installed library's C++ interface as another project would: a
// string round trip, a vault in a throwaway installation, the vault error
// caught across the library boundary, and the version of the library that
// runs, which must be the installed headers' one. Exits 0 when all of it
// works.
#include <kelmcrypt/KelmCrypt.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

int main() {
  using KelmCrypt::KelmCryptor;
  using KelmCrypt::KelmVaultManager;
  using KelmCrypt::Tollvane::VaultError;

  if (KelmCrypt::versionString() != KELMCRYPT_VERSION_STRING) return 8;

  const KelmCryptor& cryptor = KelmCryptor::shared();
  const auto sealed = cryptor.encrypt("hello", "a password", "a salt", KelmCryptor::KelmCryptAlgorithm::blake2b);
  if (!sealed) return 1;
  if (cryptor.decrypt(*sealed, "a password", "a salt", KelmCryptor::KelmCryptAlgorithm::blake2b) != "hello") return 2;

  std::string base = (std::filesystem::temp_directory_path() / "kelmcrypt-consumer-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 3;
  KelmCrypt::KelmAgent::setBasePath(base);
  // The machine binding of this throwaway installation, inside it: without
  // a setting, a machine with no firmware UUID would get its binding secret
  // made at the default location, for every program on it to use.
  const std::string binding = base + "/binding";
  ::setenv("KELMCRYPT_BINDING_FILE", binding.c_str(), 0);
  int status = 0;
  try {
    KelmVaultManager vault("Consumer", "Main");
    vault.store("value", "key");
    if (vault.retrieveValue("key") != "value") status = 4;
    try {
      vault.retrieveValue("absent");
      status = 5;
    } catch (const VaultError& error) {
      if (error.code() != VaultError::Code::notFound) status = 6;
    }
  } catch (const std::exception& error) {
    std::cerr << "consumer: " << error.what() << "\n";
    status = 7;
  }
  std::filesystem::remove_all(base);
  if (status == 0) std::cout << "consumer (C++): version " << KelmCrypt::versionString()
                              << ", round trip, vault and vault error ok\n";
  return status;
}
