#include "Quarnel/Primitives.h"

#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace KelmCrypt::Quarnel {

static_assert(keyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(nonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(tagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(messageSaltBytes == crypto_pwhash_argon2id_SALTBYTES);

namespace {

// Domain-separation labels of the two derivations (docs/cipher-text-format.md, "Key derivations").
constexpr std::string_view argon2SaltLabel = "KelmCrypt argon2id salt v1";
constexpr std::string_view blake2bKeyLabel = "KelmCrypt blake2b key v1";
constexpr std::string_view passwordKeySaltLabel = "KelmCrypt argon2id key salt v2";
constexpr std::string_view messageKeyLabel = "KelmCrypt message key v2";

static_assert(crypto_pwhash_argon2id_SALTBYTES == 16);

// The one call into Argon2id: `out` gets the key of `password` under the
// 16-byte Argon2 salt.
void argon2id(std::span<unsigned char> out, std::string_view password, const unsigned char* argonSalt,
              const Argon2Parameters& argon2) {
  const int rc = crypto_pwhash_argon2id(out.data(), out.size(), password.data(), password.size(), argonSalt,
                                        argon2.opsLimit, static_cast<std::size_t>(argon2.memLimitKiB) * 1024U,
                                        crypto_pwhash_argon2id_ALG_ARGON2ID13);
  if (rc != 0) {
    secureWipe(out.data(), out.size());
    throw CryptorError(CryptorError::Code::outOfMemory,
                       "Argon2id key derivation failed: could not allocate " + std::to_string(argon2.memLimitKiB) +
                           " KiB");
  }
}

void hashUpdate(crypto_generichash_state& state, std::span<const unsigned char> bytes) {
  crypto_generichash_update(&state, bytes.data(), bytes.size());
}

void hashUpdate(crypto_generichash_state& state, std::string_view text) { hashUpdate(state, bytesOf(text)); }

// Argon2id: the 16-byte Argon2 salt is BLAKE2b-128(label || messageSalt ||
// salt), so that the caller's salt, of any length, feeds the slow derivation.
SecretBytes deriveArgon2id(std::string_view password, std::string_view salt,
                           std::span<const unsigned char, messageSaltBytes> messageSalt,
                           const Argon2Parameters& argon2) {
  requireWithinBounds(argon2, "Argon2id parameters");
  unsigned char argonSalt[crypto_pwhash_argon2id_SALTBYTES];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof argonSalt);
  hashUpdate(state, argon2SaltLabel);
  hashUpdate(state, messageSalt);
  hashUpdate(state, salt);
  crypto_generichash_final(&state, argonSalt, sizeof argonSalt);

  SecretBytes key(keyBytes);
  argon2id(key, password, argonSalt, argon2);
  return key;
}

// Keyed BLAKE2b: the password is first hashed to a 64-byte BLAKE2b key (any
// length of password fits), which then keys BLAKE2b-256(label ||
// messageSalt || salt).
SecretBytes deriveBlake2b(std::string_view password, std::string_view salt,
                          std::span<const unsigned char, messageSaltBytes> messageSalt) {
  SecretBytes passwordKey(crypto_generichash_KEYBYTES_MAX);
  crypto_generichash(passwordKey.data(), passwordKey.size(), bytesOf(password).data(), password.size(), nullptr, 0);

  crypto_generichash_state state;
  crypto_generichash_init(&state, passwordKey.data(), passwordKey.size(), keyBytes);
  hashUpdate(state, blake2bKeyLabel);
  hashUpdate(state, messageSalt);
  hashUpdate(state, salt);
  SecretBytes key(keyBytes);
  crypto_generichash_final(&state, key.data(), key.size());
  secureWipe(&state, sizeof state);
  return key;
}

}  // namespace

std::string describeCost(const Argon2Parameters& argon2) {
  return "passes " + std::to_string(argon2.opsLimit) + ", memory " + std::to_string(argon2.memLimitKiB) +
         " KiB (allowed: passes " + std::to_string(Argon2Parameters::minOpsLimit) + " to " +
         std::to_string(Argon2Parameters::maxOpsLimit) + ", memory " + std::to_string(Argon2Parameters::minMemLimitKiB) +
         " to " + std::to_string(Argon2Parameters::maxMemLimitKiB) + " KiB, passes x memory at most " +
         std::to_string(Argon2Parameters::maxWorkKiB) + " KiB)";
}

void requireWithinBounds(const Argon2Parameters& argon2, std::string_view what) {
  if (!argon2.withinBounds()) {
    throw CryptorError(CryptorError::Code::unsupportedCost,
                       std::string(what) + " out of bounds: " + describeCost(argon2));
  }
}

GuardedBytes derivePasswordKey(std::string_view password, std::string_view salt,
                               std::span<const unsigned char, 16> keySalt, const Argon2Parameters& argon2,
                               GuardedAllocator& allocator) {
  ensureSodium();
  if (password.empty()) {
    throw CryptorError(CryptorError::Code::emptyPassword, "Refusing an empty password");
  }
  requireWithinBounds(argon2, "Argon2id parameters");
  unsigned char argonSalt[crypto_pwhash_argon2id_SALTBYTES];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof argonSalt);
  hashUpdate(state, passwordKeySaltLabel);
  hashUpdate(state, keySalt);
  hashUpdate(state, salt);
  crypto_generichash_final(&state, argonSalt, sizeof argonSalt);

  GuardedBytes key(keyBytes, allocator);
  argon2id({key.data(), key.size()}, password, argonSalt, argon2);
  return key;
}

SecretBytes deriveMessageKey(std::span<const unsigned char> passwordKey,
                             std::span<const unsigned char, messageSaltBytes> messageSalt) {
  ensureSodium();
  if (passwordKey.size() != keyBytes) {
    throw std::invalid_argument("A password key must be " + std::to_string(keyBytes) + " bytes, got " +
                                std::to_string(passwordKey.size()));
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, passwordKey.data(), passwordKey.size(), keyBytes);
  hashUpdate(state, messageKeyLabel);
  hashUpdate(state, messageSalt);
  SecretBytes key(keyBytes);
  crypto_generichash_final(&state, key.data(), key.size());
  secureWipe(&state, sizeof state);
  return key;
}

FieldsTag fieldsTag(std::span<const unsigned char, fieldsTagKeyBytes> key,
                    std::initializer_list<std::span<const unsigned char>> fields) {
  static_assert(fieldsTagKeyBytes == crypto_shorthash_siphashx24_KEYBYTES &&
                std::tuple_size_v<FieldsTag> == crypto_shorthash_siphashx24_BYTES);
  constexpr std::size_t entryBytes = 8 + crypto_shorthash_siphashx24_BYTES;
  if (fields.size() > maxTaggedFields) {
    throw std::invalid_argument("fieldsTag takes at most " + std::to_string(maxTaggedFields) + " fields");
  }
  std::array<unsigned char, maxTaggedFields * entryBytes> message{};
  std::size_t at = 0;
  for (const std::span<const unsigned char> field : fields) {
    const auto length = static_cast<std::uint64_t>(field.size());
    for (std::size_t i = 0; i < 8; ++i) message[at + i] = static_cast<unsigned char>(length >> (8 * i));
    crypto_shorthash_siphashx24(&message[at + 8], field.data(), field.size(), key.data());
    at += entryBytes;
  }
  FieldsTag tag{};
  crypto_shorthash_siphashx24(tag.data(), message.data(), at, key.data());
  secureWipe(message.data(), message.size());
  return tag;
}

void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

SecretBytes deriveKey(CipherAlgorithm algorithm, std::string_view password, std::string_view salt,
                      std::span<const unsigned char, messageSaltBytes> messageSalt, const Argon2Parameters& argon2) {
  ensureSodium();
  if (password.empty()) {
    throw CryptorError(CryptorError::Code::emptyPassword, "Refusing an empty password");
  }
  switch (algorithm) {
    case CipherAlgorithm::argon2id:
      return deriveArgon2id(password, salt, messageSalt, argon2);
    case CipherAlgorithm::blake2b:
      return deriveBlake2b(password, salt, messageSalt);
  }
  throw CryptorError(CryptorError::Code::unsupportedAlgorithm,
                     "Unsupported cipher algorithm " + std::to_string(static_cast<std::int64_t>(algorithm)));
}

namespace {

void requireKeySize(std::span<const unsigned char> key) {
  if (key.size() != keyBytes) {
    throw std::invalid_argument("XChaCha20-Poly1305 key must be " + std::to_string(keyBytes) + " bytes, got " +
                                std::to_string(key.size()));
  }
}

}  // namespace

void aeadSealInto(std::span<const unsigned char> key, std::span<const unsigned char, nonceBytes> nonce,
                  std::span<const unsigned char> plainText, std::span<const unsigned char> associatedData,
                  std::span<unsigned char> out) {
  ensureSodium();
  requireKeySize(key);
  if (out.size() != plainText.size() + tagBytes) {
    throw std::invalid_argument("XChaCha20-Poly1305 output must be " + std::to_string(plainText.size() + tagBytes) +
                                " bytes, got " + std::to_string(out.size()));
  }
  unsigned long long sealedLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &sealedLength, plainText.data(), plainText.size(),
                                             associatedData.data(), associatedData.size(), nullptr, nonce.data(),
                                             key.data());
}

bool aeadOpenInPlace(std::span<const unsigned char> key, std::span<const unsigned char, nonceBytes> nonce,
                     std::span<unsigned char> sealed, std::span<const unsigned char> associatedData) {
  ensureSodium();
  requireKeySize(key);
  if (sealed.size() < tagBytes) return false;
  // libsodium checks the tag before it writes a byte, and decrypts in place
  // when output and input start at the same address.
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(sealed.data(), &plainLength, nullptr, sealed.data(), sealed.size(),
                                                 associatedData.data(), associatedData.size(), nonce.data(),
                                                 key.data()) != 0) {
    secureWipe(sealed.data(), sealed.size() - tagBytes);
    return false;
  }
  return true;
}

std::vector<unsigned char> aeadSeal(std::span<const unsigned char> key, std::span<const unsigned char, nonceBytes> nonce,
                                    std::span<const unsigned char> plainText,
                                    std::span<const unsigned char> associatedData) {
  std::vector<unsigned char> sealed(plainText.size() + tagBytes);
  aeadSealInto(key, nonce, plainText, associatedData, sealed);
  return sealed;
}

std::optional<SecretBytes> aeadOpen(std::span<const unsigned char> key,
                                    std::span<const unsigned char, nonceBytes> nonce,
                                    std::span<const unsigned char> sealed,
                                    std::span<const unsigned char> associatedData) {
  ensureSodium();
  requireKeySize(key);
  if (sealed.size() < tagBytes) return std::nullopt;
  SecretBytes plainText(sealed.size() - tagBytes);
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plainText.data(), &plainLength, nullptr, sealed.data(),
                                                 sealed.size(), associatedData.data(), associatedData.size(),
                                                 nonce.data(), key.data()) != 0) {
    secureWipe(plainText.data(), plainText.size());
    return std::nullopt;
  }
  plainText.resize(static_cast<std::size_t>(plainLength));
  return plainText;
}

std::string base64Encode(std::span<const unsigned char> bytes) {
  ensureSodium();
  const std::size_t encodedLength = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(encodedLength, '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(encodedLength - 1);  // drop the terminator
  return text;
}

std::optional<std::vector<unsigned char>> base64Decode(std::string_view text) {
  std::vector<unsigned char> bytes(base64DecodedCapacity(text.size()));
  const std::optional<std::size_t> length = base64DecodeInto(text, bytes);
  if (!length) return std::nullopt;
  bytes.resize(*length);
  return bytes;
}

std::string zeroedBuffer(std::size_t size) {
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  // glibc maps a block this large on its own (it is the largest dynamic mmap
  // threshold; only a program that sets M_MMAP_THRESHOLD higher changes
  // that) and unmaps it when it is freed: the advice goes with the buffer
  // rather than staying on heap that smaller blocks reuse.
  constexpr std::size_t adviseFrom = std::size_t{32} << 20;
  std::string buffer;
  if (size >= adviseFrom) {
    buffer.reserve(size);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = (start + size) & ~(hugePage - 1);
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  buffer.resize(size);
  return buffer;
}

void base64EncodeInPlace(std::span<char> buffer, std::size_t size) {
  ensureSodium();
  if (size > buffer.size() || buffer.size() != base64EncodedLength(size)) {
    throw std::invalid_argument("base64 in place: " + std::to_string(size) + " bytes need a buffer of " +
                                std::to_string(base64EncodedLength(size)) + ", got " + std::to_string(buffer.size()));
  }
  // Chunk k holds bytes [k * chunkBytes, ...) and becomes characters
  // [k * chunkChars, ...). Going from the last chunk to the first, a chunk's
  // characters overwrite only its own bytes, already read into `text`, and
  // bytes of later chunks, already encoded. Only the last chunk may end in
  // a partial group, and so carry padding.
  constexpr std::size_t chunkBytes = std::size_t{3} * 1024;
  constexpr std::size_t chunkChars = chunkBytes / 3 * 4;
  char text[chunkChars + 1];  // libsodium writes a terminator
  auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  std::size_t chunk = size / chunkBytes;
  for (;;) {
    const std::size_t begin = chunk * chunkBytes;
    const std::size_t length = std::min(chunkBytes, size - begin);
    if (length != 0) {
      sodium_bin2base64(text, sizeof text, bytes + begin, length, sodium_base64_VARIANT_ORIGINAL);
      std::memcpy(buffer.data() + chunk * chunkChars, text, base64EncodedLength(length));
    }
    if (chunk == 0) break;
    --chunk;
  }
}

namespace {

// Which bytes standard base64 with padding is written in: the alphabet and '='.
constexpr std::array<bool, 256> base64Characters = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// One table look-up a byte and no branch in the loop: a cipher text is
// checked at the speed it is decoded, where a search of the alphabet for
// every character (find_first_not_of) cost more than the decoding itself.
bool onlyBase64Characters(std::string_view text) noexcept {
  bool all = true;
  for (const char c : text) all &= base64Characters[static_cast<unsigned char>(c)];
  return all;
}

}  // namespace

std::optional<std::size_t> base64DecodeInto(std::string_view text, std::span<unsigned char> out) {
  // libsodium 1.0.18 holds each character in a plain (signed) char, and its
  // constant-time lookup then reads every byte above 0x7F as '/': a cipher
  // text with such a byte in place of a '/' would open. Only the alphabet and
  // padding reach it.
  if (!onlyBase64Characters(text)) return std::nullopt;
  ensureSodium();
  // libsodium wants real buffers even for no bytes.
  if (text.empty()) return 0;
  unsigned char nowhere = 0;
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.empty() ? &nowhere : out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace KelmCrypt::Quarnel
