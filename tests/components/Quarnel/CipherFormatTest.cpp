// The cipher text format as the README ("Cipher text format") gives it: known
// answers computed without libsodium (format_vectors.py), and a decoder and an
// encoder written here from the document alone with bare libsodium calls.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "QuarnelTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Quarnel::Argon2Parameters;
using Quarnel::CipherAlgorithm;
using Quarnel::Cryptor;
using Quarnel::SodiumCryptor;

// ---------------------------------------------------------------------------
// Known answers: message salt 00..0f and nonce 10..27 (CountingRandom).

constexpr std::string_view katPassword = "correct horse";
const std::string katSalt("pepper\0salt", 11);
constexpr std::string_view katPlainText = "attack at dawn";

struct KnownAnswer {
  const char* name;
  CipherAlgorithm algorithm;
  Argon2Parameters cost;
  const char* cipherText;
};

const KnownAnswer cheapAnswers[] = {
    {"blake2b", CipherAlgorithm::blake2b, {1, 8},
     "AQEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnMWOuYPVo2pwf+9gBKUJNKdgsscEkkKlfbQxeZhWy"},
    {"argon2id, 1 pass, 8 KiB", CipherAlgorithm::argon2id, {1, 8},
     "AQABAAAACAAAAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJiduP62b5jYqb0OM+Ynn5pMO6ZRLWF7SQYEZIz3phYA="},
};

constexpr const char* defaultCostAnswer =
    "AQACAAAAAAABAAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicJH6RMDW/ZXV1P0B0Q4M8NNVNezgzeccD9xOCK+JU=";

TEST(CipherFormatTest, KnownAnswersSealAndOpen) {
  const ScopedRandom counting(std::make_shared<const CountingRandom>());
  for (const auto& answer : cheapAnswers) {
    SCOPED_TRACE(answer.name);
    const SodiumCryptor cryptor(SodiumCryptor::Options{.argon2 = answer.cost});
    EXPECT_EQ(cryptor.encrypt(katPlainText, katPassword, katSalt, answer.algorithm), answer.cipherText);
    EXPECT_EQ(cryptor.decrypt(answer.cipherText, katPassword, katSalt, answer.algorithm), katPlainText);
  }
}

// The one round trip at the production cost, through the default shared
// cipher: it must be a SodiumCryptor with the default cost.
TEST(CipherFormatTest, DefaultSharedCipherSealsAtTheDefaultCost) {
  const ScopedCryptor defaultCipher(nullptr);
  const ScopedRandom counting(std::make_shared<const CountingRandom>());
  const auto cryptor = Cryptor::shared();
  EXPECT_EQ(cryptor->encrypt(katPlainText, katPassword, katSalt, CipherAlgorithm::argon2id), defaultCostAnswer);
  EXPECT_EQ(cryptor->decrypt(defaultCostAnswer, katPassword, katSalt, CipherAlgorithm::argon2id), katPlainText);
}

// ---------------------------------------------------------------------------
// An independent implementation of the document, on bare libsodium.

constexpr std::string_view argon2Label = "KelmCrypt argon2id salt v1";
constexpr std::string_view blake2bLabel = "KelmCrypt blake2b key v1";

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::vector<unsigned char> documentKey(unsigned char algorithm, std::string_view password, std::string_view salt,
                                       const unsigned char* messageSalt, std::uint32_t passes,
                                       std::uint32_t memoryKiB) {
  std::vector<unsigned char> key(32);
  if (algorithm == 0) {
    unsigned char argon2Salt[16];
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, sizeof argon2Salt);
    crypto_generichash_update(&state, bytes(argon2Label), argon2Label.size());
    crypto_generichash_update(&state, messageSalt, 16);
    crypto_generichash_update(&state, bytes(salt), salt.size());
    crypto_generichash_final(&state, argon2Salt, sizeof argon2Salt);
    EXPECT_EQ(crypto_pwhash_argon2id(key.data(), key.size(), password.data(), password.size(), argon2Salt, passes,
                                     static_cast<std::size_t>(memoryKiB) * 1024,
                                     crypto_pwhash_argon2id_ALG_ARGON2ID13),
              0);
  } else {
    unsigned char passwordKey[64];
    crypto_generichash(passwordKey, sizeof passwordKey, bytes(password), password.size(), nullptr, 0);
    std::string input(blake2bLabel);
    input.append(reinterpret_cast<const char*>(messageSalt), 16);
    input.append(salt);
    crypto_generichash(key.data(), key.size(), bytes(input), input.size(), passwordKey, sizeof passwordKey);
  }
  return key;
}

std::optional<std::string> documentOpen(std::string_view text, std::string_view password, std::string_view salt) {
  std::vector<unsigned char> envelope(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(envelope.data(), envelope.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  envelope.resize(length);
  if (envelope.size() < 58 || envelope[0] != 0x01 || envelope[1] > 1) return std::nullopt;
  const unsigned char algorithm = envelope[1];
  std::size_t offset = 2;
  std::uint32_t passes = 0;
  std::uint32_t memoryKiB = 0;
  if (algorithm == 0) {
    if (envelope.size() < 66) return std::nullopt;
    passes = readU32(envelope, 2);
    memoryKiB = readU32(envelope, 6);
    if (passes < 1 || passes > 8 || memoryKiB < 8 || memoryKiB > 262144) return std::nullopt;
    offset = 10;
  }
  const unsigned char* messageSalt = &envelope[offset];
  const unsigned char* nonce = &envelope[offset + 16];
  const std::size_t headerLength = offset + 16 + 24;
  const auto key = documentKey(algorithm, password, salt, messageSalt, passes, memoryKiB);

  std::string plain(envelope.size() - headerLength - 16, '\0');
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plainLength,
                                                 nullptr, &envelope[headerLength], envelope.size() - headerLength,
                                                 envelope.data(), headerLength, nonce, key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(plainLength));
  return plain;
}

std::string documentSeal(unsigned char algorithm, std::string_view plain, std::string_view password,
                         std::string_view salt, std::uint32_t passes, std::uint32_t memoryKiB) {
  std::vector<unsigned char> header = {0x01, algorithm};
  if (algorithm == 0) {
    header.resize(10);
    writeU32(header, 2, passes);
    writeU32(header, 6, memoryKiB);
  }
  const std::size_t saltOffset = header.size();
  header.resize(header.size() + 16 + 24);
  randombytes_buf(&header[saltOffset], 16 + 24);
  const auto key = documentKey(algorithm, password, salt, &header[saltOffset], passes, memoryKiB);

  std::vector<unsigned char> envelope(header);
  envelope.resize(header.size() + plain.size() + 16);
  unsigned long long sealedLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(&envelope[header.size()], &sealedLength, bytes(plain), plain.size(),
                                             header.data(), header.size(), nullptr, &header[saltOffset + 16],
                                             key.data());
  std::string text(sodium_base64_ENCODED_LEN(envelope.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), envelope.data(), envelope.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);
  return text;
}

class CipherFormatDocumentTest : public ::testing::TestWithParam<CipherAlgorithm> {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, CipherFormatDocumentTest,
                         ::testing::Values(CipherAlgorithm::argon2id, CipherAlgorithm::blake2b),
                         algorithmLabel);

TEST_P(CipherFormatDocumentTest, IndependentDecoderOpensOurTexts) {
  const std::string plain("any\0bytes \xff", 11);
  const std::string password("pass\0word", 9);
  const std::string salt("s\0alt", 5);
  const std::string text = fastCryptor()->encrypt(plain, password, salt, GetParam());
  EXPECT_EQ(documentOpen(text, password, salt), plain);
  EXPECT_EQ(documentOpen(text, password, "salt"), std::nullopt);  // and it is not a decoder that opens anything
}

TEST_P(CipherFormatDocumentTest, OurDecoderOpensIndependentTexts) {
  const std::string plain("any\0bytes \xff", 11);
  const std::string password("pass\0word", 9);
  const std::string salt("s\0alt", 5);
  const auto algorithm = static_cast<unsigned char>(GetParam());
  const std::string text = documentSeal(algorithm, plain, password, salt, 3, 16);
  EXPECT_EQ(fastCryptor()->decrypt(text, password, salt, GetParam()), plain);
  EXPECT_EQ(documentOpen(text, password, salt), plain);
}

}  // namespace
}  // namespace KelmCrypt::Testing
