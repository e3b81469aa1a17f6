// The primitives under the cipher service, for the vault store and for tests:
// key derivation, XChaCha20-Poly1305 and base64. Everything here works on
// bytes; the string format lives in Cryptor.
#ifndef KELMCRYPT_QUARNEL_PRIMITIVES_H
#define KELMCRYPT_QUARNEL_PRIMITIVES_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/Secret.h"

namespace KelmCrypt::Quarnel {

// Makes sure libsodium is initialised; cheap after the first call. Throws
// std::runtime_error if libsodium cannot start.
void ensureSodium();

inline constexpr std::size_t keyBytes = 32;          // XChaCha20-Poly1305 key
inline constexpr std::size_t messageSaltBytes = 16;  // random salt of each message
inline constexpr std::size_t nonceBytes = 24;        // XChaCha20-Poly1305 nonce
inline constexpr std::size_t tagBytes = 16;          // Poly1305 tag

// Derives the 32-byte key of one message from the password, the caller's
// salt and the message's random salt, by the algorithm's derivation
// (README.md, "Cipher text format"). `argon2` is used only by the first algorithm
// and must lie within the Argon2Parameters bounds. Throws CryptorError for an
// empty password, parameters out of bounds, or (resourceFailure) when
// Argon2id cannot allocate its memory.
SecretBytes deriveKey(CipherAlgorithm algorithm, std::string_view password, std::string_view salt,
                      std::span<const unsigned char, messageSaltBytes> messageSalt,
                      const Argon2Parameters& argon2 = Argon2Parameters::defaults());

// XChaCha20-Poly1305 (IETF construction). seal returns ciphertext || tag.
std::vector<unsigned char> aeadSeal(std::span<const unsigned char> key, std::span<const unsigned char, nonceBytes> nonce,
                                    std::span<const unsigned char> plainText,
                                    std::span<const unsigned char> associatedData);

// Opens ciphertext || tag. Returns nothing when the tag does not verify; the
// output buffer is then wiped before it is released.
std::optional<SecretBytes> aeadOpen(std::span<const unsigned char> key,
                                    std::span<const unsigned char, nonceBytes> nonce,
                                    std::span<const unsigned char> sealed,
                                    std::span<const unsigned char> associatedData);

// Standard base64 with padding (RFC 4648 section 4). decode refuses anything
// else (other alphabets, missing padding, white space) with nothing.
std::string base64Encode(std::span<const unsigned char> bytes);
std::optional<std::vector<unsigned char>> base64Decode(std::string_view text);

// Views of a string's bytes.
inline std::span<const unsigned char> bytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_PRIMITIVES_H
