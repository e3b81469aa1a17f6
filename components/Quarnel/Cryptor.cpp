#include "Quarnel/Cryptor.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "Quarnel/KeyCache.h"
#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Quarnel/Secret.h"

// The cipher text format is described byte by byte in
// docs/cipher-text-format.md, and its versions in docs/compatibility.md; a change here is a
// change of those documents and of the format version.

namespace KelmCrypt::Quarnel {

namespace {

constexpr unsigned char version1 = 0x01;
constexpr unsigned char version2 = 0x02;
static_assert(formatVersionWritten == version2 && std::size(formatVersionsRead) == 2 &&
              formatVersionsRead[0] == version1 && formatVersionsRead[1] == version2);

// Where the fields of an envelope lie, by version and algorithm. Every
// header ends with the message salt and the nonce; the random fields are
// adjacent, so one draw from the generator fills them.
struct Layout {
  unsigned char version;
  CipherAlgorithm algorithm;
  bool hasCost;          // passes and memory at offset 2
  std::size_t keySalt;   // offset of the key salt; 0 when there is none
  std::size_t messageSalt;
  std::size_t nonce;
  std::size_t header;  // bytes before the ciphertext
};

constexpr Layout layoutOf(unsigned char version, CipherAlgorithm algorithm) noexcept {
  if (version == version2) return {version2, CipherAlgorithm::argon2id, true, 10, 26, 42, 66};
  if (algorithm == CipherAlgorithm::argon2id) return {version1, algorithm, true, 0, 10, 26, 50};
  return {version1, CipherAlgorithm::blake2b, false, 0, 2, 18, 42};
}

static_assert(layoutOf(version2, CipherAlgorithm::argon2id).keySalt + keySaltBytes ==
              layoutOf(version2, CipherAlgorithm::argon2id).messageSalt);

// The smallest envelope of any version: version 1, second algorithm, the tag
// of an empty plain text.
constexpr std::size_t smallestEnvelope = layoutOf(version1, CipherAlgorithm::blake2b).header + tagBytes;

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
  throw CryptorError(CryptorError::Code::malformedText, "Malformed cipher text: " + what);
}

std::span<unsigned char> bytesOf(std::string& buffer) noexcept {
  return {reinterpret_cast<unsigned char*>(buffer.data()), buffer.size()};
}

// The message key of an envelope whose header is written: the first
// algorithm's version 1 derives it from the password, the second algorithm
// always; version 2 from the password key.
SecretBytes messageKey(const Layout& layout, std::span<const unsigned char> header, std::string_view password,
                       std::string_view salt, const Argon2Parameters& argon2, const PasswordKey* passwordKey) {
  const auto messageSalt = header.subspan(layout.messageSalt).first<messageSaltBytes>();
  if (layout.version == version2) return deriveMessageKey(passwordKey->key(), messageSalt);
  return deriveKey(layout.algorithm, password, salt, messageSalt, argon2);
}

}  // namespace

SodiumCryptor::SodiumCryptor() : SodiumCryptor(Options{}) {}

SodiumCryptor::SodiumCryptor(Options options) : options_(std::move(options)) {
  if (!options_.argon2.withinBounds()) {
    throw std::invalid_argument("SodiumCryptor: Argon2id parameters out of bounds: " + describeCost(options_.argon2));
  }
  if (options_.argon2idFormat != Argon2idFormat::perMessage &&
      options_.argon2idFormat != Argon2idFormat::perPasswordKey) {
    throw std::invalid_argument("SodiumCryptor: unknown format version " +
                                std::to_string(static_cast<int>(options_.argon2idFormat)));
  }
  if (!options_.keyCache) options_.keyCache = KeyCache::process();
  if (!options_.random) options_.random = std::make_shared<const Random>();
}

SodiumCryptor::~SodiumCryptor() = default;

std::string SodiumCryptor::encrypt(std::string_view plainText, std::string_view password, std::string_view salt,
                                   Algorithm algorithm) const {
  // The key cache has no timer: expired keys go at the next cipher call of
  // any algorithm or version (docs/cipher-text-format.md, "Key cache").
  options_.keyCache->sweep();
  requirePassword(password);
  requireKnown(algorithm);

  const bool perPasswordKey =
      algorithm == CipherAlgorithm::argon2id && options_.argon2idFormat == Argon2idFormat::perPasswordKey;
  const Layout layout = layoutOf(perPasswordKey ? version2 : version1, algorithm);
  constexpr std::size_t largestText = std::numeric_limits<std::size_t>::max() / 4 * 3 - 128;
  if (plainText.size() > largestText) {
    throw CryptorError(CryptorError::Code::outOfMemory,
                       "Plain text of " + std::to_string(plainText.size()) + " bytes is too large to encrypt");
  }
  const std::size_t envelopeSize = layout.header + plainText.size() + tagBytes;

  // The envelope is built at the start of the text and encoded there in
  // place: the plain text is never copied, and the output is the only
  // buffer of its size.
  std::string text = zeroedBuffer(base64EncodedLength(envelopeSize));
  const std::span<unsigned char> envelope = bytesOf(text).first(envelopeSize);
  const std::span<unsigned char> header = envelope.first(layout.header);
  header[0] = layout.version;
  header[1] = static_cast<unsigned char>(algorithm);
  if (layout.hasCost) {
    putU32(&header[2], options_.argon2.opsLimit);
    putU32(&header[6], options_.argon2.memLimitKiB);
  }

  std::shared_ptr<const PasswordKey> passwordKey;
  if (perPasswordKey) {
    const KeyCache::Request request{password, salt, options_.argon2};
    passwordKey = options_.keyCache->findForSealing(request);
    if (passwordKey) {
      std::memcpy(&header[layout.keySalt], passwordKey->keySalt().data(), keySaltBytes);
      options_.random->fill(header.subspan(layout.messageSalt));
    } else {
      options_.random->fill(header.subspan(layout.keySalt));
      KeySalt keySalt;
      std::memcpy(keySalt.data(), &header[layout.keySalt], keySaltBytes);
      auto derived = std::make_shared<PasswordKey>(
          derivePasswordKey(password, salt, keySalt, options_.argon2), keySalt);
      options_.keyCache->insert(request, derived, KeyCache::Use::sealing);
      passwordKey = std::move(derived);
    }
  } else {
    options_.random->fill(header.subspan(layout.messageSalt));
  }

  const SecretBytes key = messageKey(layout, header, password, salt, options_.argon2, passwordKey.get());
  const auto nonce = header.subspan(layout.nonce).first<nonceBytes>();
  aeadSealInto(key, nonce, bytesOf(plainText), header, envelope.subspan(layout.header));
  base64EncodeInPlace(text, envelopeSize);
  return text;
}

std::string SodiumCryptor::decrypt(std::string_view cipherText, std::string_view password, std::string_view salt,
                                   Algorithm algorithm) const {
  // The key cache has no timer: expired keys go at the next cipher call of
  // any algorithm or version (docs/cipher-text-format.md, "Key cache").
  options_.keyCache->sweep();
  requirePassword(password);
  requireKnown(algorithm);

  if (cipherText.empty()) malformed("the text is empty");
  // Decoded into the buffer that becomes the result, opened there in place:
  // besides the caller's text, nothing of its size is allocated.
  std::string buffer = zeroedBuffer(base64DecodedCapacity(cipherText.size()));
  const std::optional<std::size_t> decoded = base64DecodeInto(cipherText, bytesOf(buffer));
  if (!decoded) {
    std::string what = "not standard base64 with padding (" + std::to_string(cipherText.size()) + " characters)";
    // The usual cause when a text was copied from a mail or a terminal.
    if (cipherText.find_first_of("\r\n") != std::string_view::npos) {
      what += ": it is broken into lines, and a cipher text is one line; join the lines first";
    }
    malformed(what);
  }
  const std::span<unsigned char> envelope = bytesOf(buffer).first(*decoded);
  if (envelope.size() < smallestEnvelope) {
    malformed(std::to_string(envelope.size()) + " bytes, expected at least " + std::to_string(smallestEnvelope));
  }

  const unsigned char version = envelope[0];
  if (std::ranges::find(formatVersionsRead, version) == std::ranges::end(formatVersionsRead)) {
    std::string read;
    for (const std::uint8_t known : formatVersionsRead) {
      read += read.empty() ? "" : ", ";
      read += std::to_string(known);
    }
    throw CryptorError(CryptorError::Code::unsupportedVersion, "Unsupported cipher text format version " +
                                                                   std::to_string(version) +
                                                                   " (versions this build reads: " + read + ")");
  }
  const auto sealedWith = static_cast<CipherAlgorithm>(envelope[1]);
  if (!isKnown(sealedWith)) {
    throw CryptorError(CryptorError::Code::unsupportedAlgorithm,
                       "Cipher text names unsupported algorithm " + std::to_string(envelope[1]));
  }
  if (version == version2 && sealedWith != CipherAlgorithm::argon2id) {
    throw CryptorError(CryptorError::Code::unsupportedAlgorithm,
                       "Cipher text of version 2 names algorithm " + algorithmName(sealedWith) +
                           "; version 2 is defined for argon2id (0) only");
  }
  if (sealedWith != algorithm) {
    throw CryptorError(CryptorError::Code::algorithmMismatch, "Cipher text was sealed with algorithm " +
                                                                  algorithmName(sealedWith) + ", but " +
                                                                  algorithmName(algorithm) + " was requested");
  }

  const Layout layout = layoutOf(version, algorithm);
  if (envelope.size() < layout.header + tagBytes) {
    malformed(std::to_string(envelope.size()) + " bytes, expected at least " +
              std::to_string(layout.header + tagBytes) + " for version " + std::to_string(version) +
              " of algorithm " + algorithmName(algorithm));
  }

  const std::span<const unsigned char> header = envelope.first(layout.header);
  Argon2Parameters argon2 = options_.argon2;
  if (layout.hasCost) {
    argon2 = {getU32(&header[2]), getU32(&header[6])};
    // Refused before any derivation: a forged text must not make us allocate
    // gigabytes or spin for minutes before its tag is checked.
    if (!argon2.withinBounds()) {
      throw CryptorError(CryptorError::Code::unsupportedCost,
                         "Cipher text asks for Argon2id parameters out of bounds: " + describeCost(argon2));
    }
  }

  std::shared_ptr<const PasswordKey> passwordKey;
  std::shared_ptr<PasswordKey> derived;
  const KeyCache::Request request{password, salt, argon2};
  if (layout.version == version2) {
    const auto keySalt = header.subspan(layout.keySalt).first<keySaltBytes>();
    passwordKey = options_.keyCache->find(request, keySalt);
    if (!passwordKey) {
      KeySalt saltCopy;
      std::memcpy(saltCopy.data(), keySalt.data(), keySaltBytes);
      derived = std::make_shared<PasswordKey>(derivePasswordKey(password, salt, keySalt, argon2), saltCopy);
      passwordKey = derived;
    }
  }

  const SecretBytes key = messageKey(layout, header, password, salt, argon2, passwordKey.get());
  const auto nonce = header.subspan(layout.nonce).first<nonceBytes>();
  const std::span<unsigned char> sealed = envelope.subspan(layout.header);
  if (!aeadOpenInPlace(key, nonce, sealed, header)) {
    throw CryptorError(CryptorError::Code::wrongCredentials,
                       "Cipher text did not authenticate: wrong password or salt, or the cipher text was altered");
  }
  // Kept only once a text has authenticated under it: forged texts with
  // made-up key salts cannot push the keys in use out of the cache. Kept
  // for opening only: the text's maker chose its key salt, and sealing
  // draws key salts of its own (docs/compatibility.md).
  if (derived) options_.keyCache->insert(request, std::move(derived), KeyCache::Use::opening);

  // The plain text moves to the front; what it leaves behind past the end
  // (its last bytes, the tag) is wiped before the buffer is handed out.
  const std::size_t plainSize = sealed.size() - tagBytes;
  std::memmove(buffer.data(), sealed.data(), plainSize);
  secureWipe(buffer.data() + plainSize, buffer.size() - plainSize);
  buffer.resize(plainSize);
  return buffer;
}

std::optional<CipherAlgorithm> recordedAlgorithm(std::string_view cipherText) noexcept {
  // Four base64 characters carry the first three bytes: the version and the
  // algorithm. Any four-character prefix of a longer valid text decodes.
  constexpr std::size_t prefix = 4;
  if (cipherText.size() < base64EncodedLength(smallestEnvelope)) return std::nullopt;
  unsigned char bytes[base64DecodedCapacity(prefix)] = {};
  std::optional<std::size_t> decoded;
  try {
    decoded = base64DecodeInto(cipherText.substr(0, prefix), bytes);
  } catch (...) {  // libsodium could not start: nothing can be said of the text
    return std::nullopt;
  }
  if (!decoded || *decoded < 2) return std::nullopt;
  const unsigned char version = bytes[0];
  const auto algorithm = static_cast<CipherAlgorithm>(bytes[1]);
  if (std::ranges::find(formatVersionsRead, version) == std::ranges::end(formatVersionsRead)) return std::nullopt;
  if (!isKnown(algorithm)) return std::nullopt;
  if (version == version2 && algorithm != CipherAlgorithm::argon2id) return std::nullopt;
  return algorithm;
}

}  // namespace KelmCrypt::Quarnel
