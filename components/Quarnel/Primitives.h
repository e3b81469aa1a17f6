// The primitives under the cipher service, for the vault store and for tests:
// key derivation, XChaCha20-Poly1305 and base64. Everything here works on
// bytes; the string format lives in Cryptor.
#ifndef KELMCRYPT_QUARNEL_PRIMITIVES_H
#define KELMCRYPT_QUARNEL_PRIMITIVES_H

#include <array>
#include <cstddef>
#include <initializer_list>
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
// (docs/cipher-text-format.md, "Key derivations"). `argon2` is used only by the first algorithm
// and must lie within the Argon2Parameters bounds. Throws CryptorError for an
// empty password, parameters out of bounds, or (outOfMemory) when
// Argon2id cannot allocate its memory.
SecretBytes deriveKey(CipherAlgorithm algorithm, std::string_view password, std::string_view salt,
                      std::span<const unsigned char, messageSaltBytes> messageSalt,
                      const Argon2Parameters& argon2 = Argon2Parameters::defaults());

// "passes P, memory M KiB (allowed: ...)", for error descriptions.
std::string describeCost(const Argon2Parameters& argon2);

// Throws CryptorError(unsupportedCost) naming `what` unless `argon2`
// lies within the Argon2Parameters bounds.
void requireWithinBounds(const Argon2Parameters& argon2, std::string_view what);

// Version 2 of the first algorithm (docs/cipher-text-format.md): the
// 32-byte password key of `password`, `salt` and the random `keySalt`, one
// Argon2id derivation at cost `argon2`, written straight into guarded memory
// from `allocator`. Throws CryptorError for an empty password, a cost out of
// bounds, or (outOfMemory) when Argon2id cannot allocate its memory.
GuardedBytes derivePasswordKey(std::string_view password, std::string_view salt,
                               std::span<const unsigned char, 16> keySalt, const Argon2Parameters& argon2,
                               GuardedAllocator& allocator = GuardedAllocator::sodium());

// Version 2: the 32-byte key of one message, a keyed BLAKE2b of the message
// salt under the password key. Costs well under a microsecond.
SecretBytes deriveMessageKey(std::span<const unsigned char> passwordKey,
                             std::span<const unsigned char, messageSaltBytes> messageSalt);

// A 128-bit keyed tag of a list of byte strings, for recognising secrets a
// process has seen before without keeping them: SipHash-2-4 (128-bit
// output) under `key` of, for each field, its length (8 bytes, little
// endian) and its own SipHash under `key`, so that fields of any length
// need no buffer of their own and the list is told apart from every other
// list. `key` is random and never leaves the process. At most
// maxTaggedFields fields; about 0.1 µs for short fields, against about
// 0.5 µs for a keyed BLAKE2b.
inline constexpr std::size_t fieldsTagKeyBytes = 16;
inline constexpr std::size_t maxTaggedFields = 4;
using FieldsTag = std::array<unsigned char, 16>;
FieldsTag fieldsTag(std::span<const unsigned char, fieldsTagKeyBytes> key,
                    std::initializer_list<std::span<const unsigned char>> fields);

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

// XChaCha20-Poly1305 into a buffer of the caller: writes ciphertext || tag,
// plainText.size() + tagBytes bytes, to `out`, which must be exactly that
// long and must not overlap `plainText` or `associatedData`.
void aeadSealInto(std::span<const unsigned char> key, std::span<const unsigned char, nonceBytes> nonce,
                  std::span<const unsigned char> plainText, std::span<const unsigned char> associatedData,
                  std::span<unsigned char> out);

// Opens ciphertext || tag in place: on success the first sealed.size() -
// tagBytes bytes hold the plain text and true is returned. On failure
// (wrong tag, or fewer than tagBytes bytes) returns false with no plain text
// anywhere in `sealed`. `associatedData` must not overlap `sealed`.
bool aeadOpenInPlace(std::span<const unsigned char> key, std::span<const unsigned char, nonceBytes> nonce,
                     std::span<unsigned char> sealed, std::span<const unsigned char> associatedData);

// Standard base64 with padding (RFC 4648 section 4). decode refuses anything
// else (other alphabets, missing padding, white space) with nothing.
std::string base64Encode(std::span<const unsigned char> bytes);
std::optional<std::vector<unsigned char>> base64Decode(std::string_view text);

// The length of the base64 text of `size` bytes, without a terminator.
constexpr std::size_t base64EncodedLength(std::size_t size) noexcept { return (size + 2) / 3 * 4; }
// Room enough for the bytes of any `textLength` characters of base64.
constexpr std::size_t base64DecodedCapacity(std::size_t textLength) noexcept { return (textLength + 3) / 4 * 3; }

// Encodes in place, without a second buffer: `buffer` holds `size` bytes at
// its start and is exactly base64EncodedLength(size) long; afterwards it
// holds their base64 text. Works from the end backwards, in chunks that
// libsodium's constant-time encoder writes through a small stack buffer.
void base64EncodeInPlace(std::span<char> buffer, std::size_t size);

// Decodes `text` into `out` (at least base64DecodedCapacity(text.size())
// bytes) and returns how many bytes it wrote; nothing for anything decode
// refuses.
std::optional<std::size_t> base64DecodeInto(std::string_view text, std::span<unsigned char> out);

// A string of `size` zero bytes to be written over. One of 32 MiB or more
// is first reserved untouched and offered transparent huge pages (madvise),
// then zeroed: faulting in a fresh buffer of a hundred megabytes page by page
// costs as long as encrypting it on the virtual machines measured
// (docs/performance.md). The advice changes nothing but the page size, and is
// ignored where the kernel has no huge pages.
std::string zeroedBuffer(std::size_t size);

// Views of a string's bytes.
inline std::span<const unsigned char> bytesOf(std::string_view text) noexcept {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_PRIMITIVES_H
