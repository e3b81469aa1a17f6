#include "kelmcrypt/KelmCryptor.h"

#include <utility>

#include "KelmCrypt/FailureRecord.h"
#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "KelmCrypt/ProcessEnv.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"
#include "kelmcrypt/KelmVaultManager.h"

namespace KelmCrypt {

namespace {

// 0 selects the cipher's first algorithm; every other value, including
// integers outside the two cases, its second.
Quarnel::CipherAlgorithm cipherAlgorithm(KelmCryptor::KelmCryptAlgorithm algorithm) noexcept {
  return algorithm == KelmCryptor::KelmCryptAlgorithm::argon2id ? Quarnel::CipherAlgorithm::argon2id
                                                                 : Quarnel::CipherAlgorithm::blake2b;
}

// One public operation: this thread's last failure is set by how it ends
// (kelmcrypt/Failure.h).
template <class Body>
std::optional<std::string> reported(Body&& body) {
  detail::OperationScope scope;
  return scope.finish(body());
}

// Runs one cipher call; a thrown error becomes an absent result, one error
// entry with the caller's prefix, function and line, and the same text as
// the failure's description.
template <class Call>
std::optional<std::string> cipherCall(const Platform::Env& env, Call&& call, std::string_view prefix,
                                      std::string_view function, std::uint64_t line) {
  return reported([&]() -> std::optional<std::string> {
    try {
      return call(env.cipher());
    } catch (...) {
      const std::string reason = detail::failureOfCurrentException().description;
      Scrivant::logError(
          env, [&] { return Scrivant::Logger::Message(std::string(prefix) + reason); }, __FILE__, function, line);
      detail::recordCurrentException(prefix);
      return std::nullopt;
    }
  });
}

using Algorithm = KelmCryptor::KelmCryptAlgorithm;

enum class Core { encrypt, decrypt };

// A key or salt source of the generator. Called through the object, so that
// the virtual ones (agent key, agent salt) reach a subclass's override.
using Source = std::string (SecureKeyGenerator::*)() const;
constexpr Source masterKey = &SecureKeyGenerator::fetchMasterKey;
constexpr Source serverSalt = &SecureKeyGenerator::fetchServerSalt;
constexpr Source agentKey = &SecureKeyGenerator::fetchAgentKey;
constexpr Source agentSalt = &SecureKeyGenerator::fetchAgentSalt;
constexpr Source noSalt = nullptr;

// The generator speaks std::string (a subclass may override it); what it
// returns is held as a secret from here on.
Quarnel::SecretString fetch(const KelmCryptor& cryptor, Source source) {
  if (source == nullptr) return {};
  return Quarnel::SecretString::adopt((cryptor.keyGenerator().*source)());
}

// The core through the object, so that an overriding subclass sees every
// family operation.
std::optional<std::string> core(const KelmCryptor& cryptor, Core operation, std::string_view text,
                                std::string_view password, std::string_view salt, Algorithm algorithm) {
  return operation == Core::encrypt ? cryptor.encrypt(text, password, salt, algorithm)
                                    : cryptor.decrypt(text, password, salt, algorithm);
}

// A generated-key family operation. The password is fetched before the salt:
// both sources may open the master vault or log, and callers see them in
// that order.
std::optional<std::string> familyCall(const KelmCryptor& cryptor, Core operation, std::string_view text,
                                      Source passwordSource, Source saltSource, Algorithm algorithm) {
  // A source that fails records why: that reason, not the cipher's refusal
  // of the empty key, is the family operation's. A password that could not
  // be had ends the asking: the salt's own failure (the same missing
  // machine binding, as often as not) would take the password's place as
  // the reason.
  return reported([&] {
    const Quarnel::SecretString password = fetch(cryptor, passwordSource);
    const Quarnel::SecretString salt = password.empty() ? Quarnel::SecretString() : fetch(cryptor, saltSource);
    return core(cryptor, operation, text, password, salt, algorithm);
  });
}

// A vault-held-key operation: no key, no salt read and no cipher call.
std::optional<std::string> vaultKeyCall(const KelmCryptor& cryptor, Core operation, std::string_view text,
                                        std::optional<std::string> vaultKey, Source saltSource) {
  const std::optional<Quarnel::SecretString> key = Quarnel::SecretString::adopt(std::move(vaultKey));
  if (!key) return std::nullopt;
  const Quarnel::SecretString salt = fetch(cryptor, saltSource);
  return core(cryptor, operation, text, *key, salt, Algorithm::argon2id);
}

// The same as one public operation: the key is fetched inside it, so that its
// failure is the operation's reason.
template <class KeyGetter>
std::optional<std::string> vaultKeyOperation(const KelmCryptor& cryptor, Core operation, std::string_view text,
                                             KeyGetter&& vaultKey, Source saltSource) {
  return reported([&] { return vaultKeyCall(cryptor, operation, text, vaultKey(), saltSource); });
}

constexpr std::string_view securityModule = "Agent";
constexpr std::string_view securitySubmodule = "Security";

// One entry of the security vault, read through a manager that lives only
// for this call. A failure is logged with the getter's own message, function
// and line, and is not passed on.
std::optional<std::string> securityVaultEntry(const Platform::Env& env, std::string_view entry,
                                              std::string_view messagePrefix, std::string_view function,
                                              std::uint64_t line) {
  try {
    const std::unique_ptr<KelmVaultManager> vault = detail::KelmVaultManagerAccess::open(
        env, securityModule, securitySubmodule, Platform::Creation::createMissing);
    const Quarnel::SecretString key = Quarnel::SecretString::adopt(vault->retrieveValue(entry));
    return std::optional<std::string>(key.toString());
  } catch (...) {
    const std::string reason = detail::failureOfCurrentException().description;
    Scrivant::logError(
        env, [&] { return Scrivant::Logger::Message(std::string(messagePrefix) + reason); }, __FILE__, function,
        line);
    detail::recordCurrentException(messagePrefix);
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

std::optional<KelmCryptor::KelmCryptAlgorithm> KelmCryptor::recordedAlgorithm(std::string_view cipherText) noexcept {
  const std::optional<Quarnel::CipherAlgorithm> recorded = Quarnel::recordedAlgorithm(cipherText);
  if (!recorded) return std::nullopt;
  return *recorded == Quarnel::CipherAlgorithm::argon2id ? KelmCryptAlgorithm::argon2id : KelmCryptAlgorithm::blake2b;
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
      detail::envOf(keyGenerator()),
      [&](const Quarnel::Cryptor& cryptor) {
        return cryptor.decrypt(cipherText, password, salt, cipherAlgorithm(algorithm));
      },
      "Decryption failed: ", "decrypt(_:usingPassword:salt:withAlgorithm:)", 46);
}

std::optional<std::string> KelmCryptor::encrypt(std::string_view plainText, std::string_view password,
                                                std::string_view salt, KelmCryptAlgorithm algorithm) const {
  return cipherCall(
      detail::envOf(keyGenerator()),
      [&](const Quarnel::Cryptor& cryptor) {
        return cryptor.encrypt(plainText, password, salt, cipherAlgorithm(algorithm));
      },
      "Encryption failed: ", "encrypt(_:usingPassword:salt:withAlgorithm:)", 68);
}

// ---- Generated-key families -------------------------------------------------

std::optional<std::string> KelmCryptor::encryptWithMasterKey(std::string_view plainText) const {
  return familyCall(*this, Core::encrypt, plainText, masterKey, noSalt, Algorithm::argon2id);
}

std::optional<std::string> KelmCryptor::decryptWithMasterKey(std::string_view cipherText) const {
  return familyCall(*this, Core::decrypt, cipherText, masterKey, noSalt, Algorithm::argon2id);
}

std::optional<std::string> KelmCryptor::encryptWithMasterKeyAndSalt(std::string_view plainText) const {
  return familyCall(*this, Core::encrypt, plainText, masterKey, serverSalt, Algorithm::argon2id);
}

std::optional<std::string> KelmCryptor::decryptWithMasterKeyAndSalt(std::string_view cipherText) const {
  return familyCall(*this, Core::decrypt, cipherText, masterKey, serverSalt, Algorithm::argon2id);
}

std::optional<std::string> KelmCryptor::encryptWithSetupKey(std::string_view plainText) const {
  return familyCall(*this, Core::encrypt, plainText, serverSalt, noSalt, Algorithm::argon2id);
}

std::optional<std::string> KelmCryptor::decryptWithSetupKey(std::string_view cipherText) const {
  return familyCall(*this, Core::decrypt, cipherText, serverSalt, noSalt, Algorithm::argon2id);
}

std::optional<std::string> KelmCryptor::encryptWithAgentKey(std::string_view plainText) const {
  return familyCall(*this, Core::encrypt, plainText, agentKey, noSalt, Algorithm::blake2b);
}

std::optional<std::string> KelmCryptor::decryptWithAgentKey(std::string_view cipherText) const {
  return familyCall(*this, Core::decrypt, cipherText, agentKey, noSalt, Algorithm::blake2b);
}

std::optional<std::string> KelmCryptor::encryptWithAgentKeyAndSalt(std::string_view plainText) const {
  return familyCall(*this, Core::encrypt, plainText, agentKey, agentSalt, Algorithm::blake2b);
}

std::optional<std::string> KelmCryptor::decryptWithAgentKeyAndSalt(std::string_view cipherText) const {
  return familyCall(*this, Core::decrypt, cipherText, agentKey, agentSalt, Algorithm::blake2b);
}

// ---- Vault-held keys ---------------------------------------------------------

// The messages, functions and lines of the two getters' entries are the ones
// the agent's monitoring already matches on.
std::optional<std::string> KelmCryptor::approvalKey() const {
  return securityVaultEntry(detail::envOf(keyGenerator()), "ApprovalKey", "Error fetching approval key: ", "approvalKey()", 135);
}

std::optional<std::string> KelmCryptor::dynamicKey() const {
  return securityVaultEntry(detail::envOf(keyGenerator()), "DynamicKey", "Error fetching dynamic key: ", "dynamicKey()", 172);
}

std::optional<std::string> KelmCryptor::encryptWithApprovalKeyAndSalt(std::string_view plainText) const {
  return vaultKeyOperation(*this, Core::encrypt, plainText, [this] { return approvalKey(); }, serverSalt);
}

std::optional<std::string> KelmCryptor::decryptWithApprovalKeyAndSalt(std::string_view cipherText) const {
  return vaultKeyOperation(*this, Core::decrypt, cipherText, [this] { return approvalKey(); }, serverSalt);
}

std::optional<std::string> KelmCryptor::decryptWithDynamicKey(std::string_view cipherText) const {
  return vaultKeyOperation(*this, Core::decrypt, cipherText, [this] { return dynamicKey(); }, noSalt);
}

std::optional<std::string> KelmCryptor::decryptWithDynamicKeyAndSalt(std::string_view cipherText) const {
  return vaultKeyOperation(*this, Core::decrypt, cipherText, [this] { return dynamicKey(); }, serverSalt);
}

std::optional<std::string> KelmCryptor::decryptAuthToken(std::string_view token,
                                                         std::string_view encryptedDynamicKey) const {
  return reported([&]() -> std::optional<std::string> {
    // The caller's copy of the dynamic key, never the vault's.
    const std::optional<Quarnel::SecretString> key =
        Quarnel::SecretString::adopt(decryptWithMasterKey(encryptedDynamicKey));
    if (!key) {
      detail::prefixLastRecorded("the dynamic key given does not decrypt under the master key: ");
      return std::nullopt;
    }
    return decrypt(token, *key, "", Algorithm::argon2id);
  });
}

}  // namespace KelmCrypt
