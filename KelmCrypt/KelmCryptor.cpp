#include "kelmcrypt/KelmCryptor.h"

#include "KelmCrypt/ErrorDescription.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"

namespace KelmCrypt {

namespace {

// 0 selects the cipher's first algorithm; every other value, including
// integers outside the two cases, its second.
Quarnel::CipherAlgorithm cipherAlgorithm(KelmCryptor::KelmCryptAlgorithm algorithm) noexcept {
  return algorithm == KelmCryptor::KelmCryptAlgorithm::argon2id ? Quarnel::CipherAlgorithm::argon2id
                                                                 : Quarnel::CipherAlgorithm::blake2b;
}

// Runs one cipher call; a thrown error becomes an absent result and one
// error entry with the caller's prefix, function and line.
template <class Call>
std::optional<std::string> cipherCall(Call&& call, std::string_view prefix, std::string_view function,
                                      std::uint64_t line) {
  try {
    return call(*Quarnel::Cryptor::shared());
  } catch (...) {
    const std::string reason = detail::describeCurrentException();
    Scrivant::logError([&] { return Scrivant::Logger::Message(std::string(prefix) + reason); }, __FILE__, function,
                       line);
    return std::nullopt;
  }
}

}  // namespace

std::optional<KelmCryptor::KelmCryptAlgorithm> KelmCryptor::algorithm(std::int64_t rawValue) noexcept {
  switch (rawValue) {
    case 0:
      return KelmCryptAlgorithm::argon2id;
    case 1:
      return KelmCryptAlgorithm::blake2b;
    default:
      return std::nullopt;
  }
}

KelmCryptor& KelmCryptor::shared() {
  // Built once, under the guard of a function-local static, and never freed.
  static KelmCryptor* const instance = new KelmCryptor();
  return *instance;
}

KelmCryptor::KelmCryptor() : KelmCryptor(std::make_unique<SecureKeyGenerator>()) {}

KelmCryptor::KelmCryptor(std::unique_ptr<SecureKeyGenerator> keyGenerator)
    : keyGenerator_(keyGenerator ? std::move(keyGenerator) : std::make_unique<SecureKeyGenerator>()) {}

KelmCryptor::~KelmCryptor() = default;

std::optional<std::string> KelmCryptor::decrypt(std::string_view cipherText, std::string_view password,
                                                std::string_view salt, KelmCryptAlgorithm algorithm) const {
  return cipherCall(
      [&](const Quarnel::Cryptor& cryptor) {
        return cryptor.decrypt(cipherText, password, salt, cipherAlgorithm(algorithm));
      },
      "Decryption failed: ", "decrypt(_:usingPassword:salt:withAlgorithm:)", 46);
}

std::optional<std::string> KelmCryptor::encrypt(std::string_view plainText, std::string_view password,
                                                std::string_view salt, KelmCryptAlgorithm algorithm) const {
  return cipherCall(
      [&](const Quarnel::Cryptor& cryptor) {
        return cryptor.encrypt(plainText, password, salt, cipherAlgorithm(algorithm));
      },
      "Encryption failed: ", "encrypt(_:usingPassword:salt:withAlgorithm:)", 68);
}

std::optional<std::string> KelmCryptor::encryptWithMasterKey(std::string_view plainText) const {
  std::string password = keyGenerator_->fetchMasterKey();
  const Quarnel::ScopedWipe wipe(password);
  return encrypt(plainText, password, "", KelmCryptAlgorithm::argon2id);
}

std::optional<std::string> KelmCryptor::decryptWithMasterKey(std::string_view cipherText) const {
  std::string password = keyGenerator_->fetchMasterKey();
  const Quarnel::ScopedWipe wipe(password);
  return decrypt(cipherText, password, "", KelmCryptAlgorithm::argon2id);
}

}  // namespace KelmCrypt
