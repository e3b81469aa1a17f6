#include "kelmcrypt/KelmModuleCryptor.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "KelmCrypt/FailureRecord.h"
#include "KelmCrypt/KelmModuleCryptorInternal.h"
#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "KelmCrypt/ProcessEnv.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"
#include "kelmcrypt/KelmVaultManager.h"

namespace KelmCrypt {

namespace {

ServiceModule checkedModule(ServiceModule module) {
  if (!ServiceModules::fromRawValue(ServiceModules::rawValue(module))) {
    throw std::invalid_argument("no service module with raw value " +
                                std::to_string(ServiceModules::rawValue(module)) +
                                " (valid: 0 SOM, 1 FRAMEWORK)");
  }
  return module;
}

// One cipher call under the module's password and the server salt. Every
// failure, of the lookups or of the cipher, ends here as one entry with the
// operation's message, function and line (the ones the agent's monitoring
// matches on) and an absent result.
template <class Password, class Cipher>
std::optional<std::string> moduleCall(ServiceModule module, const SecureKeyGenerator& generator,
                                      Password&& fetchPassword, Cipher&& cipher, std::string_view messagePrefix,
                                      std::string_view function, std::uint64_t line) {
  detail::OperationScope scope;
  try {
    const Quarnel::SecretString password = Quarnel::SecretString::adopt(fetchPassword());
    // Read only once the password is there: a failed lookup reads no file.
    const Quarnel::SecretString salt = Quarnel::SecretString::adopt(generator.fetchServerSalt());
    return scope.finish(std::optional<std::string>(cipher(detail::envOf(generator).cipher(), password, salt)));
  } catch (...) {
    // The entry's text is the failure's description too.
    const std::string context = std::string(messagePrefix) + std::string(ServiceModules::name(module)) + " : ";
    const std::string reason = detail::failureOfCurrentException().description;
    Scrivant::logError(
        detail::envOf(generator), [&] { return Scrivant::Logger::Message(context + reason); }, __FILE__, function,
        line);
    detail::recordCurrentException(context);
    return scope.finish(std::optional<std::string>());
  }
}

}  // namespace

std::unique_ptr<KelmModuleCryptor> detail::KelmModuleCryptorAccess::make(const Platform::Env& env,
                                                                         ServiceModule module) {
  return std::unique_ptr<KelmModuleCryptor>(new KelmModuleCryptor(module, std::make_unique<EnvKeyGenerator>(env)));
}

KelmModuleCryptor::KelmModuleCryptor(ServiceModule module)
    : KelmModuleCryptor(module, std::make_unique<SecureKeyGenerator>()) {}

KelmModuleCryptor::KelmModuleCryptor(ServiceModule module, std::unique_ptr<SecureKeyGenerator> keyGenerator)
    : keyGenerator_(std::move(keyGenerator)), module_(checkedModule(module)) {}

KelmModuleCryptor::~KelmModuleCryptor() = default;

std::string KelmModuleCryptor::password() const {
  // The manager lives for this call only; nothing is cached.
  const std::unique_ptr<KelmVaultManager> vault = detail::KelmVaultManagerAccess::open(
      detail::envOf(*keyGenerator_), db_, table_, Platform::Creation::createMissing);
  const std::string keyName = vault->retrieveValue(ServiceModules::name(module_));
  return vault->retrieveValue(keyName);
}

std::optional<std::string> KelmModuleCryptor::encrypt(std::string_view plainText) const {
  return moduleCall(
      module_, *keyGenerator_, [this] { return password(); },
      [&](const Quarnel::Cryptor& cipher, std::string_view password, std::string_view salt) {
        return cipher.encrypt(plainText, password, salt, Quarnel::CipherAlgorithm::argon2id);
      },
      "Failed to encrypt for ", "encrypt(_:)", 49);
}

std::optional<std::string> KelmModuleCryptor::decrypt(std::string_view cipherText) const {
  return moduleCall(
      module_, *keyGenerator_, [this] { return password(); },
      [&](const Quarnel::Cryptor& cipher, std::string_view password, std::string_view salt) {
        return cipher.decrypt(cipherText, password, salt, Quarnel::CipherAlgorithm::argon2id);
      },
      "Failed to decrypt for ", "decrypt(_:)", 60);
}

}  // namespace KelmCrypt
