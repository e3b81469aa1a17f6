// The cipher text format as docs/cipher-text-format.md gives it: known
// answers computed without libsodium (format_vectors.py), and a decoder and an
// encoder written here from the document alone with bare libsodium calls.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/KeyCache.h"
#include "QuarnelTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Quarnel::Argon2Parameters;
using Quarnel::CipherAlgorithm;
using Quarnel::Cryptor;
using Quarnel::SodiumCryptor;

// ---------------------------------------------------------------------------
// Known answers of every format version: version 1 with message salt 00..0f
// and nonce 10..27, version 2 with key salt 00..0f, message salt 10..1f and
// nonce 20..37 (CountingRandom, one draw per text).

constexpr std::string_view katPassword = "correct horse";
// The salt holds a NUL in its middle, so its length of 11 is given explicitly; a C-string
// constructor would stop at the NUL and drop "salt".
const std::string katSalt("pepper\0salt", 11);
constexpr std::string_view katPlainText = "attack at dawn";

using Format = SodiumCryptor::Argon2idFormat;

// One known answer: the options (format and Argon2id cost) under which sealing katPlainText with
// katPassword and katSalt must give exactly cipherText.
struct KnownAnswer {
  const char* name;
  CipherAlgorithm algorithm;
  Format format;
  Argon2Parameters cost;
  const char* cipherText;
};

// Each row is sealed and opened under its own options. The last row expects the same text as the
// first because blake2b ignores the format option.
const KnownAnswer cheapAnswers[] = {
    {"version 1, blake2b", CipherAlgorithm::blake2b, Format::perMessage, {1, 8},
     "AQEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnMWOuYPVo2pwf+9gBKUJNKdgsscEkkKlfbQxeZhWy"},
    {"version 1, argon2id, 1 pass, 8 KiB", CipherAlgorithm::argon2id, Format::perMessage, {1, 8},
     "AQABAAAACAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJiduP62b5jYqb0OM+Ynn5pMO6ZRLWF7SQYEZIz3phYA="},
    {"version 2, argon2id, 1 pass, 8 KiB", CipherAlgorithm::argon2id, Format::perPasswordKey, {1, 8},
     "AgABAAAACAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ZyICTMJ6wvMKvqJRgSZW"
     "KTGo1xBVYp6Pu2XvSHKV"},
    // The second algorithm stays on version 1 whichever format is asked for.
    {"blake2b under the version-2 option", CipherAlgorithm::blake2b, Format::perPasswordKey, {1, 8},
     "AQEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnMWOuYPVo2pwf+9gBKUJNKdgsscEkkKlfbQxeZhWy"},
};

// The version-1 text at the default cost, which is only opened and never sealed here.
constexpr const char* defaultCostVersion1 =
    "AQACAAAAAAABAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicJH6RMDW/ZXV1P0B0Q4M8NNVNezgzeccD9xOCK+JU=";
// The version-2 text at the default cost, which the default shared cipher must write exactly.
constexpr const char* defaultCostVersion2 =
    "AgACAAAAAAABAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3TUwHRdjRIQHDaCNIKtBh"
    "Uq6oR1dFHEk+yKdxtILI";

// This is called once per row, so no two cryptors share a cache, and no row can take a key salt
// from another row.
std::shared_ptr<Quarnel::KeyCache> noCache() { return std::make_shared<Quarnel::KeyCache>(Quarnel::KeyCache::Limits{0, {}}); }

TEST(CipherFormatTest, KnownAnswersSealAndOpen) {
  // One generator serves every row, and each row's drawn bytes are expected to start from 00
  // again.
  const auto counting = std::make_shared<const CountingRandom>();
  for (const auto& answer : cheapAnswers) {
    SCOPED_TRACE(answer.name);
    // Without a cache every text draws its key salt, as a first sealing does.
    const SodiumCryptor cryptor(SodiumCryptor::Options{
        .argon2 = answer.cost, .argon2idFormat = answer.format, .keyCache = noCache(), .random = counting});
    // Byte-for-byte equality checks the header layout, the drawn salts and nonce, and the key
    // derivation together.
    EXPECT_EQ(cryptor.encrypt(katPlainText, katPassword, katSalt, answer.algorithm), answer.cipherText);
    // Opening the stored text checks the decoder separately from the encoder above.
    EXPECT_EQ(cryptor.decrypt(answer.cipherText, katPassword, katSalt, answer.algorithm), katPlainText);
  }
}

// Every version ever written opens with the default cipher, whatever it now
// writes.
TEST(CipherFormatTest, TextsOfEveryVersionOpenWithTheDefaultCipher) {
  // This is the production cipher, whatever format and cost it is set to write.
  const auto cryptor = Testing::realParts().cipher;
  for (const auto& answer : cheapAnswers) {
    SCOPED_TRACE(answer.name);
    // Opening works because the cost is read from each text's header, not from the cipher's own
    // options.
    EXPECT_EQ(cryptor->decrypt(answer.cipherText, katPassword, katSalt, answer.algorithm), katPlainText);
  }
  // No cheap row covers the default cost; version 2 at that cost is checked by the next test.
  EXPECT_EQ(cryptor->decrypt(defaultCostVersion1, katPassword, katSalt, CipherAlgorithm::argon2id), katPlainText);
}

// The one sealing at the production cost, through the default shared
// cipher: it must be a SodiumCryptor writing version 2 at the default cost.
TEST(CipherFormatTest, DefaultSharedCipherSealsVersion2AtTheDefaultCost) {
  // The default cipher's own options, with a counting generator.
  ASSERT_NE(dynamic_cast<const SodiumCryptor*>(Testing::realParts().cipher.get()), nullptr);
  // A key another test left in the process's cache would lend its key salt.
  Quarnel::KeyCache::process()->clear();
  // Only the generator is set, so the header must carry the default format and cost.
  const auto cryptor =
      std::make_shared<const SodiumCryptor>(SodiumCryptor::Options{.random = std::make_shared<const CountingRandom>()});
  // Exact equality pins both the default cost written into the header and the version-2 layout.
  EXPECT_EQ(cryptor->encrypt(katPlainText, katPassword, katSalt, CipherAlgorithm::argon2id), defaultCostVersion2);
  EXPECT_EQ(cryptor->decrypt(defaultCostVersion2, katPassword, katSalt, CipherAlgorithm::argon2id), katPlainText);
}

// ---------------------------------------------------------------------------
// An independent implementation of the document, on bare libsodium.

constexpr std::string_view argon2Label = "KelmCrypt argon2id salt v1";
// Together with argon2Label, each label starts its own BLAKE2b input, keeping the version-1
// Argon2id salt, the blake2b key, the version-2 key salt and the message key apart.
constexpr std::string_view blake2bLabel = "KelmCrypt blake2b key v1";
constexpr std::string_view passwordKeyLabel = "KelmCrypt argon2id key salt v2";
constexpr std::string_view messageKeyLabel = "KelmCrypt message key v2";

// This reinterprets the same bytes for libsodium's unsigned API without copying, so the pointer is
// valid only while text lives.
const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// One unkeyed or keyed BLAKE2b of `parts` in turn.
std::vector<unsigned char> blake2b(std::size_t length, std::initializer_list<std::string_view> parts,
                                   const unsigned char* key = nullptr, std::size_t keyLength = 0) {
  // The output length also goes to init, because BLAKE2b's output length changes the hash and not
  // just how much of it is read.
  std::vector<unsigned char> out(length);
  crypto_generichash_state state;
  // A null key with length 0 selects the unkeyed hash.
  crypto_generichash_init(&state, key, keyLength, length);
  // Parts are hashed back to back with no separators or lengths, so the result equals the hash of
  // their concatenation.
  for (const std::string_view part : parts) crypto_generichash_update(&state, bytes(part), part.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// This is the inverse of bytes(): it lets raw header bytes be passed as blake2b parts.
std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The salt must hold 16 bytes (crypto_pwhash_SALTBYTES), since only its pointer is passed;
// blake2b(16, …) supplies that.
std::vector<unsigned char> argon2id(std::string_view password, const std::vector<unsigned char>& argon2Salt,
                                    std::uint32_t passes, std::uint32_t memoryKiB) {
  std::vector<unsigned char> key(32);
  // Memory is widened before multiplying by 1024, so 131072 KiB becomes 134217728 bytes without
  // overflow. EXPECT is used because ASSERT cannot return from a non-void function.
  EXPECT_EQ(crypto_pwhash_argon2id(key.data(), key.size(), password.data(), password.size(), argon2Salt.data(),
                                   passes, static_cast<std::size_t>(memoryKiB) * 1024,
                                   crypto_pwhash_argon2id_ALG_ARGON2ID13),
            0);
  return key;
}

// The message key of an envelope whose header is `header`.
std::vector<unsigned char> documentKey(const std::vector<unsigned char>& header, std::string_view password,
                                       std::string_view salt) {
  // Header offsets are as follows. In version 2, passes sit at 2, memory at 6, the key salt at
  // 10–25 and the message salt at 26–41. In version-1 argon2id, the message salt sits at 10–25. In
  // version-1 blake2b, it sits at 2–17. The last 24 bytes of every header are the nonce.
  const unsigned char version = header[0];
  const unsigned char algorithm = header[1];
  if (version == 2) {
    const std::uint32_t passes = readU32(header, 2);
    const std::uint32_t memoryKiB = readU32(header, 6);
    const auto keySalt = view(&header[10], 16);
    const auto messageSalt = view(&header[26], 16);
    // The costly Argon2id step takes no message salt, so one password key can serve many texts,
    // and each text gets its key from a keyed BLAKE2b of its message salt.
    const auto passwordKey = argon2id(password, blake2b(16, {passwordKeyLabel, keySalt, salt}), passes, memoryKiB);
    return blake2b(32, {messageKeyLabel, messageSalt}, passwordKey.data(), passwordKey.size());
  }
  // In version-1 argon2id, the message salt enters the Argon2id salt, so every text pays for a
  // full Argon2id run.
  if (algorithm == 0) {
    const auto messageSalt = view(&header[10], 16);
    return argon2id(password, blake2b(16, {argon2Label, messageSalt, salt}), readU32(header, 2), readU32(header, 6));
  }
  // Blake2b has no cost fields: a 64-byte unkeyed hash of the password keys a 32-byte hash of
  // label, message salt and salt.
  const auto messageSalt = view(&header[2], 16);
  const auto passwordKey = blake2b(64, {password});
  return blake2b(32, {blake2bLabel, messageSalt, salt}, passwordKey.data(), passwordKey.size());
}

// Header sizes are 2+8+16+16+24 = 66 for version 2, 2+8+16+24 = 50 for version-1 argon2id, and
// 2+16+24 = 42 for blake2b.
std::size_t documentHeaderSize(unsigned char version, unsigned char algorithm) {
  return version == 2 ? 66 : algorithm == 0 ? 50 : 42;
}

// For example, 4 passes × 65536 KiB gives 262144, which is accepted, while 3 × 131072 gives
// 393216, which is refused. The 64-bit product cannot wrap.
bool documentCostAccepted(std::uint32_t passes, std::uint32_t memoryKiB) {
  return passes >= 1 && passes <= 4 && memoryKiB >= 8 && memoryKiB <= 131072 &&
         std::uint64_t{passes} * memoryKiB <= 262144;
}

std::optional<std::string> documentOpen(std::string_view text, std::string_view password, std::string_view salt) {
  // Base64 always decodes to fewer bytes than it has characters, so text.size() is enough room.
  std::vector<unsigned char> envelope(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // The original alphabet is used with no ignored characters. Requiring end to reach the end of
  // the text refuses trailing characters instead of silently stopping before them.
  if (sodium_base642bin(envelope.data(), envelope.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  envelope.resize(length);
  // 58 is the smallest envelope of any layout (42 + 16-byte tag), so bytes 0 and 1 can be read
  // safely after this check.
  if (envelope.size() < 58 || (envelope[0] != 1 && envelope[0] != 2) || envelope[1] > 1) return std::nullopt;
  if (envelope[0] == 2 && envelope[1] != 0) return std::nullopt;
  const std::size_t headerLength = documentHeaderSize(envelope[0], envelope[1]);
  // The chosen layout's header plus a tag must fit; version 2, for example, needs 82 bytes.
  if (envelope.size() < headerLength + 16) return std::nullopt;
  // The cost is checked before any derivation, so a forged cost never reaches Argon2id.
  if (envelope[1] == 0 && !documentCostAccepted(readU32(envelope, 2), readU32(envelope, 6))) return std::nullopt;
  // This header copy is the additional data below, which authenticates every header byte, the
  // version byte included.
  const std::vector<unsigned char> header(envelope.begin(), envelope.begin() + static_cast<std::ptrdiff_t>(headerLength));
  const auto key = documentKey(header, password, salt);
  const unsigned char* nonce = &header[headerLength - 24];

  // Sizing is ciphertext minus tag; the length check above keeps this subtraction from
  // underflowing.
  std::string plain(envelope.size() - headerLength - 16, '\0');
  unsigned long long plainLength = 0;
  // A wrong password or salt, or any altered byte, fails the tag and yields nullopt.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainLength,
                                                 nullptr, &envelope[headerLength], envelope.size() - headerLength,
                                                 header.data(), headerLength, nonce, key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(plainLength));
  return plain;
}

// This encoder draws from libsodium's own generator, so its texts come from outside SodiumCryptor
// entirely.
std::string documentSeal(unsigned char version, unsigned char algorithm, std::string_view plain,
                         std::string_view password, std::string_view salt, std::uint32_t passes,
                         std::uint32_t memoryKiB) {
  std::vector<unsigned char> header(documentHeaderSize(version, algorithm));
  header[0] = version;
  header[1] = algorithm;
  // For argon2id, bytes 2–9 hold the cost, so random bytes begin at 10; for blake2b they begin at
  // 2.
  const std::size_t randomFrom = algorithm == 0 ? 10 : 2;
  if (algorithm == 0) {
    writeU32(header, 2, passes);
    writeU32(header, 6, memoryKiB);
  }
  // One draw fills all salts and the nonce.
  randombytes_buf(&header[randomFrom], header.size() - randomFrom);
  // The key is derived from the header just filled, the same bytes documentOpen will read.
  const auto key = documentKey(header, password, salt);

  std::vector<unsigned char> envelope(header);
  envelope.resize(header.size() + plain.size() + 16);
  unsigned long long sealedLength = 0;
  // The header is the additional data and its last 24 bytes the nonce, as documentOpen expects.
  crypto_aead_xchacha20poly1305_ietf_encrypt(&envelope[header.size()], &sealedLength, bytes(plain), plain.size(),
                                             header.data(), header.size(), nullptr, &header[header.size() - 24],
                                             key.data());
  // ENCODED_LEN counts the terminating NUL, which the resize below drops.
  std::string text(sodium_base64_ENCODED_LEN(envelope.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), envelope.data(), envelope.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

// Every layout the document describes.
struct Kind {
  // The name also becomes the test-name suffix.
  const char* name;
  // This is the version byte expected in our envelopes; it also picks the format cryptor() writes.
  unsigned char version;
  CipherAlgorithm algorithm;
};

// There is no version-2 blake2b entry, since documentOpen refuses version 2 with any algorithm but
// 0.
const Kind kinds[] = {
    {"version1_blake2b", 1, CipherAlgorithm::blake2b},
    {"version1_argon2id", 1, CipherAlgorithm::argon2id},
    {"version2_argon2id", 2, CipherAlgorithm::argon2id},
};

// Gtest prints parameters through PrintTo, so failures show the name instead of raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class CipherFormatDocumentTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Libsodium must be initialised before randombytes_buf and the hashing calls; a negative result
  // means it failed.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // A new cryptor at the cheapest cost; the format follows the parameter's version, and blake2b
  // ignores it.
  std::shared_ptr<const Cryptor> cryptor() const {
    return std::make_shared<const SodiumCryptor>(SodiumCryptor::Options{
        .argon2 = {1, 8},
        .argon2idFormat = GetParam().version == 2 ? Format::perPasswordKey : Format::perMessage,
        .keyCache = nullptr});
  }
};

INSTANTIATE_TEST_SUITE_P(EveryLayout, CipherFormatDocumentTest, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& instance) { return std::string(instance.param.name); });

TEST_P(CipherFormatDocumentTest, IndependentDecoderOpensOurTexts) {
  // NULs and a 0xff byte with explicit lengths check that no input is cut short.
  const std::string plain("any\0bytes \xff", 11);
  const std::string password("pass\0word", 9);
  const std::string salt("s\0alt", 5);
  const auto ours = cryptor();
  for (int round = 0; round < 2; ++round) {  // the second one with a cached key
    const std::string text = ours->encrypt(plain, password, salt, GetParam().algorithm);
    // This confirms the cryptor wrote the layout this parameter names before the independent
    // decoder reads it.
    ASSERT_EQ(envelopeOf(text)[0], GetParam().version);
    EXPECT_EQ(documentOpen(text, password, salt), plain);
    // "salt" differs from "s\0alt" only by the NUL.
    EXPECT_EQ(documentOpen(text, password, "salt"), std::nullopt);  // and it is not a decoder that opens anything
  }
}

TEST_P(CipherFormatDocumentTest, OurDecoderOpensIndependentTexts) {
  const std::string plain("any\0bytes \xff", 11);
  const std::string password("pass\0word", 9);
  const std::string salt("s\0alt", 5);
  const auto algorithm = static_cast<unsigned char>(GetParam().algorithm);
  // The cost 3/16 differs from any cryptor's configured cost, so decrypt must take the cost from
  // the header; blake2b writes no cost and ignores both pairs.
  for (const auto& [passes, memoryKiB] : {std::pair<std::uint32_t, std::uint32_t>{3, 16}, {1, 8}}) {
    const std::string text = documentSeal(GetParam().version, algorithm, plain, password, salt, passes, memoryKiB);
    // The library decoder must open a text it did not write.
    EXPECT_EQ(fastCryptor()->decrypt(text, password, salt, GetParam().algorithm), plain);
    // The independent decoder also opens it, checking documentSeal against documentOpen.
    EXPECT_EQ(documentOpen(text, password, salt), plain);
  }
}

}  // namespace
}  // namespace KelmCrypt::Testing
