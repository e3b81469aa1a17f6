#include "Quarnel/Cryptor.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Quarnel/Secret.h"

// The cipher text format is described byte by byte in README.md, "Cipher text format";
// a change here is a change of that document and of the format version.

namespace KelmCrypt::Quarnel {

namespace {

constexpr std::size_t prefixBytes = 2;           // version, algorithm
constexpr std::size_t argon2ParameterBytes = 8;  // passes, memory (u32 little-endian each)

constexpr std::size_t headerBytes(CipherAlgorithm algorithm) noexcept {
  return prefixBytes + (algorithm == CipherAlgorithm::argon2id ? argon2ParameterBytes : 0) + messageSaltBytes +
         nonceBytes;
}

// The smallest envelope of each algorithm: its header and the tag of an empty
// plain text.
constexpr std::size_t smallestEnvelope = headerBytes(CipherAlgorithm::blake2b) + tagBytes;

std::string algorithmName(CipherAlgorithm algorithm) {
  switch (algorithm) {
    case CipherAlgorithm::argon2id:
      return "argon2id (0)";
    case CipherAlgorithm::blake2b:
      return "blake2b (1)";
  }
  return "unknown (" + std::to_string(static_cast<std::int64_t>(algorithm)) + ")";
}

bool isKnown(CipherAlgorithm algorithm) noexcept {
  return algorithm == CipherAlgorithm::argon2id || algorithm == CipherAlgorithm::blake2b;
}

bool withinBounds(const Argon2Parameters& argon2) noexcept {
  return argon2.opsLimit >= Argon2Parameters::minOpsLimit && argon2.opsLimit <= Argon2Parameters::maxOpsLimit &&
         argon2.memLimitKiB >= Argon2Parameters::minMemLimitKiB &&
         argon2.memLimitKiB <= Argon2Parameters::maxMemLimitKiB;
}

std::string describeBounds(const Argon2Parameters& argon2) {
  return "passes " + std::to_string(argon2.opsLimit) + ", memory " + std::to_string(argon2.memLimitKiB) +
         " KiB (allowed: passes " + std::to_string(Argon2Parameters::minOpsLimit) + " to " +
         std::to_string(Argon2Parameters::maxOpsLimit) + ", memory " + std::to_string(Argon2Parameters::minMemLimitKiB) +
         " to " + std::to_string(Argon2Parameters::maxMemLimitKiB) + " KiB)";
}

void requirePassword(std::string_view password) {
  if (password.empty()) {
    throw CryptorError(CryptorError::Code::emptyPassword, "Refusing an empty password");
  }
}

void requireKnown(CipherAlgorithm algorithm) {
  if (!isKnown(algorithm)) {
    throw CryptorError(CryptorError::Code::unsupportedAlgorithm,
                       "Requested cipher algorithm " + algorithmName(algorithm) + " is not supported");
  }
}

void putU32(unsigned char* out, std::uint32_t value) noexcept {
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getU32(const unsigned char* in) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

[[noreturn]] void malformed(const std::string& what) {
  throw CryptorError(CryptorError::Code::malformedCipherText, "Malformed cipher text: " + what);
}

std::atomic<std::shared_ptr<const Cryptor>>& sharedSlot() {
  static std::atomic<std::shared_ptr<const Cryptor>> slot{std::make_shared<const SodiumCryptor>()};
  return slot;
}

}  // namespace

std::shared_ptr<const Cryptor> Cryptor::shared() { return sharedSlot().load(); }

std::shared_ptr<const Cryptor> Cryptor::exchangeShared(std::shared_ptr<const Cryptor> replacement) {
  if (!replacement) replacement = std::make_shared<const SodiumCryptor>();
  return sharedSlot().exchange(std::move(replacement));
}

SodiumCryptor::SodiumCryptor() : SodiumCryptor(Options{}) {}

SodiumCryptor::SodiumCryptor(Options options) : options_(options) {
  if (!withinBounds(options_.argon2)) {
    throw std::invalid_argument("SodiumCryptor: Argon2id parameters out of bounds: " + describeBounds(options_.argon2));
  }
}

std::string SodiumCryptor::encrypt(std::string_view plainText, std::string_view password, std::string_view salt,
                                   Algorithm algorithm) const {
  requirePassword(password);
  requireKnown(algorithm);

  std::vector<unsigned char> header(headerBytes(algorithm));
  header[0] = formatVersionWritten;
  header[1] = static_cast<unsigned char>(algorithm);
  std::size_t offset = prefixBytes;
  if (algorithm == CipherAlgorithm::argon2id) {
    putU32(&header[offset], options_.argon2.opsLimit);
    putU32(&header[offset + 4], options_.argon2.memLimitKiB);
    offset += argon2ParameterBytes;
  }
  // Salt and nonce are adjacent: one draw from the generator covers both.
  const std::span<unsigned char> randomPart(&header[offset], messageSaltBytes + nonceBytes);
  Random::shared()->fill(randomPart);
  const auto messageSalt = randomPart.first<messageSaltBytes>();
  const auto nonce = randomPart.last<nonceBytes>();

  const SecretBytes key = deriveKey(algorithm, password, salt, messageSalt, options_.argon2);
  const std::vector<unsigned char> sealed = aeadSeal(key, nonce, bytesOf(plainText), header);

  std::vector<unsigned char> envelope;
  envelope.reserve(header.size() + sealed.size());
  envelope.insert(envelope.end(), header.begin(), header.end());
  envelope.insert(envelope.end(), sealed.begin(), sealed.end());
  return base64Encode(envelope);
}

std::string SodiumCryptor::decrypt(std::string_view cipherText, std::string_view password, std::string_view salt,
                                   Algorithm algorithm) const {
  requirePassword(password);
  requireKnown(algorithm);

  if (cipherText.empty()) malformed("the text is empty");
  const std::optional<std::vector<unsigned char>> decoded = base64Decode(cipherText);
  if (!decoded) {
    malformed("not standard base64 with padding (" + std::to_string(cipherText.size()) + " characters)");
  }
  const std::vector<unsigned char>& envelope = *decoded;
  if (envelope.size() < smallestEnvelope) {
    malformed(std::to_string(envelope.size()) + " bytes, expected at least " + std::to_string(smallestEnvelope));
  }

  if (std::ranges::find(formatVersionsRead, envelope[0]) == std::ranges::end(formatVersionsRead)) {
    std::string read;
    for (const std::uint8_t version : formatVersionsRead) {
      read += read.empty() ? "" : ", ";
      read += std::to_string(version);
    }
    throw CryptorError(CryptorError::Code::unsupportedVersion, "Unsupported cipher text format version " +
                                                                   std::to_string(envelope[0]) +
                                                                   " (versions this build reads: " + read + ")");
  }
  const auto sealedWith = static_cast<CipherAlgorithm>(envelope[1]);
  if (!isKnown(sealedWith)) {
    throw CryptorError(CryptorError::Code::unsupportedAlgorithm,
                       "Cipher text names unsupported algorithm " + std::to_string(envelope[1]));
  }
  if (sealedWith != algorithm) {
    throw CryptorError(CryptorError::Code::algorithmMismatch, "Cipher text was sealed with algorithm " +
                                                                  algorithmName(sealedWith) + ", but " +
                                                                  algorithmName(algorithm) + " was requested");
  }

  const std::size_t headerSize = headerBytes(algorithm);
  if (envelope.size() < headerSize + tagBytes) {
    malformed(std::to_string(envelope.size()) + " bytes, expected at least " + std::to_string(headerSize + tagBytes) +
              " for algorithm " + algorithmName(algorithm));
  }

  Argon2Parameters argon2 = options_.argon2;
  std::size_t offset = prefixBytes;
  if (algorithm == CipherAlgorithm::argon2id) {
    argon2 = {getU32(&envelope[offset]), getU32(&envelope[offset + 4])};
    offset += argon2ParameterBytes;
    // Refused before any derivation: a forged text must not make us allocate
    // gigabytes or spin for minutes before its tag is checked.
    if (!withinBounds(argon2)) {
      throw CryptorError(CryptorError::Code::parametersOutOfBounds,
                         "Cipher text asks for Argon2id parameters out of bounds: " + describeBounds(argon2));
    }
  }
  const std::span<const unsigned char> bytes(envelope);
  const auto messageSalt = bytes.subspan(offset).first<messageSaltBytes>();
  const auto nonce = bytes.subspan(offset + messageSaltBytes).first<nonceBytes>();
  const auto header = bytes.first(headerSize);
  const auto sealed = bytes.subspan(headerSize);

  const SecretBytes key = deriveKey(algorithm, password, salt, messageSalt, argon2);
  const std::optional<SecretBytes> plain = aeadOpen(key, nonce, sealed, header);
  if (!plain) {
    throw CryptorError(CryptorError::Code::authenticationFailed,
                       "Cipher text did not authenticate: wrong password or salt, or the cipher text was altered");
  }
  return std::string(plain->begin(), plain->end());
}

}  // namespace KelmCrypt::Quarnel
