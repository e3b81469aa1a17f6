// SodiumCryptor's behaviour: round trips, what each input contributes to the
// key, tampering, truncation, garbage, hostile parameters, and the seam.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/Primitives.h"
#include "QuarnelTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Quarnel::Argon2Parameters;
using Quarnel::CipherAlgorithm;
using Quarnel::Cryptor;
using Quarnel::SodiumCryptor;
using Code = Quarnel::CryptorError::Code;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif

// Envelope sizes as the format document gives them.
constexpr std::size_t headerSize(CipherAlgorithm algorithm) { return algorithm == CipherAlgorithm::argon2id ? 50 : 42; }
constexpr std::size_t smallestEnvelope = 58;
constexpr std::size_t tagSize = 16;

CipherAlgorithm otherAlgorithm(CipherAlgorithm algorithm) {
  return algorithm == CipherAlgorithm::argon2id ? CipherAlgorithm::blake2b : CipherAlgorithm::argon2id;
}

// Most cases run at the cheapest Argon2id cost the format allows, so that the
// suite stays fast; CipherFormatTest runs the default cost.
class CryptorTest : public ::testing::TestWithParam<CipherAlgorithm> {
 protected:
  const Cryptor& cryptor() const { return *cryptor_; }
  CipherAlgorithm algorithm() const { return GetParam(); }

  std::string seal(std::string_view plain, std::string_view password = secretPassword,
                   std::string_view salt = secretSalt) const {
    return cryptor().encrypt(plain, password, salt, algorithm());
  }
  std::string open(std::string_view text, std::string_view password = secretPassword,
                   std::string_view salt = secretSalt) const {
    return cryptor().decrypt(text, password, salt, algorithm());
  }
  std::function<void()> opening(std::string text, std::string password = std::string(secretPassword),
                                std::string salt = std::string(secretSalt)) const {
    return [this, text = std::move(text), password = std::move(password), salt = std::move(salt)] {
      open(text, password, salt);
    };
  }

 private:
  std::shared_ptr<const Cryptor> cryptor_ = fastCryptor();
};

INSTANTIATE_TEST_SUITE_P(BothAlgorithms, CryptorTest,
                         ::testing::Values(CipherAlgorithm::argon2id, CipherAlgorithm::blake2b), algorithmLabel);

TEST_P(CryptorTest, RoundTripsAnyBytesUnderAnyPasswordAndSalt) {
  std::string large(64 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::vector<std::string> plainTexts = {
      "",
      std::string("\0\0\0", 3),
      "\xff\xfe\xc3\x28\x80",  // not UTF-8
      "h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91",
      large,
  };
  const std::vector<std::string> passwords = {"p", std::string("pass\0word", 9), std::string(1, '\0'),
                                              std::string(1000, 'k')};
  const std::vector<std::string> salts = {"", std::string(1, '\0'), std::string("s\0a\0lt", 6), std::string(300, 's')};

  for (const auto& plain : plainTexts) {
    for (const auto& password : passwords) {
      for (const auto& salt : salts) {
        SCOPED_TRACE(::testing::Message() << "plain " << plain.size() << " bytes, password " << password.size()
                                          << " bytes, salt " << salt.size() << " bytes");
        const std::string text = seal(plain, password, salt);
        EXPECT_EQ(open(text, password, salt), plain);
        const auto envelope = envelopeOf(text);
        ASSERT_EQ(envelope.size(), headerSize(algorithm()) + plain.size() + tagSize);
        EXPECT_EQ(envelope[0], 0x01);
        EXPECT_EQ(envelope[1], static_cast<unsigned char>(algorithm()));
      }
    }
  }
}

TEST_P(CryptorTest, SealingTwiceGivesDifferentTexts) {
  const std::string first = seal(secretPlainText);
  const std::string second = seal(secretPlainText);
  EXPECT_NE(first, second);
  EXPECT_EQ(open(first), secretPlainText);
  EXPECT_EQ(open(second), secretPlainText);
}

TEST_P(CryptorTest, EveryByteOfPasswordAndSaltMatters) {
  struct Case {
    const char* what;
    std::string sealPassword, sealSalt, openPassword, openSalt;
  };
  const std::vector<Case> cases = {
      {"password cut at a NUL", "a", "s", std::string("a\0b", 3), "s"},
      {"password with a NUL", std::string("a\0b", 3), "s", "a", "s"},
      {"password with a trailing NUL", std::string("a\0", 2), "s", "a", "s"},
      {"password one letter off", "password", "s", "passwore", "s"},
      {"salt empty vs NUL", "p", "", "p", std::string(1, '\0')},
      {"salt with a trailing NUL", "p", "salt", "p", std::string("salt\0", 5)},
      {"salt differing after a NUL", "p", std::string("s\0x", 3), "p", std::string("s\0y", 3)},
      {"password and salt swapped", "x", "y", "y", "x"},
      {"password and salt split elsewhere", "ab", "c", "a", "bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = seal(secretPlainText, c.sealPassword, c.sealSalt);
    EXPECT_EQ(open(text, c.sealPassword, c.sealSalt), secretPlainText);
    EXPECT_TRUE(failsWith(opening(text, c.openPassword, c.openSalt), Code::authenticationFailed));
  }
}

TEST_P(CryptorTest, RefusesTheOtherAlgorithm) {
  const std::string text = seal(secretPlainText);
  EXPECT_TRUE(failsWith([&] { cryptor().decrypt(text, secretPassword, secretSalt, otherAlgorithm(algorithm())); },
                        Code::algorithmMismatch));
}

TEST_P(CryptorTest, RefusesAnEmptyPasswordFirst) {
  EXPECT_TRUE(failsWith([&] { seal(secretPlainText, ""); }, Code::emptyPassword));
  const std::string text = seal(secretPlainText);
  EXPECT_TRUE(failsWith(opening(text, ""), Code::emptyPassword));
  // Checked before the text is even looked at.
  EXPECT_TRUE(failsWith(opening("", ""), Code::emptyPassword));
  EXPECT_TRUE(failsWith(opening("garbage!", ""), Code::emptyPassword));
}

TEST_P(CryptorTest, EveryFlippedBitIsRefusedWithTheCodeOfItsRegion) {
  const std::string text = seal("hello");
  const auto envelope = envelopeOf(text);
  const std::size_t header = headerSize(algorithm());
  const bool argon2 = algorithm() == CipherAlgorithm::argon2id;
  ASSERT_EQ(envelope.size(), header + 5 + tagSize);

  auto regionOf = [&](std::size_t index) -> std::string {
    if (index == 0) return "version";
    if (index == 1) return "algorithm";
    if (argon2 && index < 6) return "passes";
    if (argon2 && index < 10) return "memory";
    if (index < header - 24) return "message salt";
    if (index < header) return "nonce";
    if (index < envelope.size() - tagSize) return "ciphertext";
    return "tag";
  };
  auto expectedCode = [&](const std::vector<unsigned char>& altered, std::size_t index) {
    const std::string region = regionOf(index);
    if (region == "version") return Code::unsupportedVersion;
    if (region == "algorithm") return altered[1] <= 1 ? Code::algorithmMismatch : Code::unsupportedAlgorithm;
    if (region == "passes" || region == "memory") {
      const std::uint32_t passes = readU32(altered, 2);
      const std::uint32_t memory = readU32(altered, 6);
      const bool inBounds = passes >= 1 && passes <= 8 && memory >= 8 && memory <= 256 * 1024;
      // In bounds, a changed cost derives another key and the header is
      // authenticated anyway.
      return inBounds ? Code::authenticationFailed : Code::parametersOutOfBounds;
    }
    return Code::authenticationFailed;
  };

  for (std::size_t index = 0; index < envelope.size(); ++index) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      auto altered = envelope;
      altered[index] = static_cast<unsigned char>(altered[index] ^ (1U << bit));
      SCOPED_TRACE(::testing::Message() << regionOf(index) << ", byte " << index << ", bit " << bit);
      EXPECT_TRUE(failsWith(opening(textOf(altered)), expectedCode(altered, index)));
    }
  }
  EXPECT_EQ(open(text), "hello");
}

TEST_P(CryptorTest, TruncatedAndExtendedEnvelopesAreRefused) {
  const auto envelope = envelopeOf(seal("hello"));
  const std::size_t smallestOfAlgorithm = headerSize(algorithm()) + tagSize;
  for (std::size_t length = 0; length < envelope.size(); ++length) {
    SCOPED_TRACE(::testing::Message() << "first " << length << " of " << envelope.size() << " bytes");
    const std::vector<unsigned char> cut(envelope.begin(), envelope.begin() + static_cast<std::ptrdiff_t>(length));
    const Code expected = length < smallestOfAlgorithm ? Code::malformedCipherText : Code::authenticationFailed;
    EXPECT_TRUE(failsWith(opening(textOf(cut)), expected));
  }
  auto extended = envelope;
  extended.push_back(0);
  EXPECT_TRUE(failsWith(opening(textOf(extended)), Code::authenticationFailed));
}

TEST_P(CryptorTest, TruncatedTextIsRefused) {
  const std::string text = seal("hello");
  const std::size_t smallestOfAlgorithm = headerSize(algorithm()) + tagSize;
  for (std::size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(::testing::Message() << "first " << length << " of " << text.size() << " characters");
    // Only whole groups of four characters are base64; a prefix of the text
    // holds no padding.
    const bool decodes = length % 4 == 0;
    const bool longEnough = length / 4 * 3 >= smallestOfAlgorithm;
    const Code expected = decodes && longEnough ? Code::authenticationFailed : Code::malformedCipherText;
    EXPECT_TRUE(failsWith(opening(text.substr(0, length)), expected));
  }
}

TEST_P(CryptorTest, GarbageIsMalformed) {
  const std::string text = seal(secretPlainText);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not base64", "this is not base64!"},
      {"a NUL character", std::string("AAAA\0AAA", 8)},
      {"a trailing newline", text + "\n"},
      {"a leading space", " " + text},
      {"a line break inside", text.substr(0, 8) + "\r\n" + text.substr(8)},
      {"a character after the end", text + "#"},
      {"padding after the end", text + "="},
      {"three bytes", "AAAA"},
      {"one byte short of the smallest envelope", textOf(std::vector<unsigned char>(smallestEnvelope - 1, 0x01))},
  };
  for (const auto& [what, garbage] : cases) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(failsWith(opening(garbage), Code::malformedCipherText));
  }
}

TEST_P(CryptorTest, UnknownVersionsAndAlgorithmsAreRefused) {
  auto envelope = envelopeOf(seal(secretPlainText));
  for (const int version : {0x00, 0x02, 0x7f, 0xff}) {
    auto altered = envelope;
    altered[0] = static_cast<unsigned char>(version);
    EXPECT_TRUE(failsWith(opening(textOf(altered)), Code::unsupportedVersion)) << "version " << version;
  }
  for (const int algorithmByte : {0x02, 0x10, 0xff}) {
    auto altered = envelope;
    altered[1] = static_cast<unsigned char>(algorithmByte);
    EXPECT_TRUE(failsWith(opening(textOf(altered)), Code::unsupportedAlgorithm)) << "algorithm " << algorithmByte;
  }
  // The version is judged before anything else in the envelope.
  const std::vector<unsigned char> zeros(smallestEnvelope, 0x00);
  EXPECT_TRUE(failsWith(opening(textOf(zeros)), Code::unsupportedVersion));
}

TEST_P(CryptorTest, UnknownRequestedAlgorithmIsRefused) {
  const auto unknown = static_cast<CipherAlgorithm>(7);
  const std::string text = seal(secretPlainText);
  EXPECT_TRUE(failsWith([&] { cryptor().encrypt(secretPlainText, secretPassword, secretSalt, unknown); },
                        Code::unsupportedAlgorithm));
  EXPECT_TRUE(failsWith([&] { cryptor().decrypt(text, secretPassword, secretSalt, unknown); },
                        Code::unsupportedAlgorithm));
}

TEST_P(CryptorTest, OneCipherServesConcurrentCallers) {
  std::vector<std::thread> threads;
  std::vector<int> results(4, 0);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string plain = "thread " + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        if (open(seal(plain)) == plain) ++results[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int result : results) EXPECT_EQ(result, 20);
}

// ---------------------------------------------------------------------------
// Argon2id cost read from the cipher text.

// A first-algorithm envelope with the given cost, random salt and nonce and a
// junk tag: everything a forger controls.
std::string forgedArgon2Text(std::uint32_t passes, std::uint32_t memoryKiB) {
  std::vector<unsigned char> envelope(50 + tagSize, 0xA5);
  envelope[0] = 0x01;
  envelope[1] = 0x00;
  writeU32(envelope, 2, passes);
  writeU32(envelope, 6, memoryKiB);
  return textOf(envelope);
}

// Runs `operation` in a child process whose address space may grow by only
// 64 MiB (not under AddressSanitizer, whose shadow memory needs more), and
// returns 100 + the CryptorError code it threw, 1 when it returned, 2 for any
// other exception. The CPU limit is no measurement: it turns a cost that
// slipped through (billions of passes) into a failure instead of a hang.
int codeInConstrainedChild(const std::function<void()>& operation) {
  return runInChildProcess([&] {
    const rlimit cpu{60, 60};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return 3;
    if (!addressSanitizer) {
      std::ifstream statm("/proc/self/statm");
      unsigned long long pages = 0;
      statm >> pages;
      const auto headroom = static_cast<rlim_t>(64) << 20;
      const rlimit limit{static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE))) + headroom,
                         RLIM_INFINITY};
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    }
    try {
      operation();
      return 1;
    } catch (const Quarnel::CryptorError& error) {
      return 100 + static_cast<int>(error.code());
    } catch (...) {
      return 2;
    }
  });
}

constexpr int childCode(Code code) { return 100 + static_cast<int>(code); }

TEST(CryptorParametersTest, HostileCostIsRefusedBeforeAnyWork) {
  struct Case {
    const char* what;
    std::uint32_t passes, memoryKiB;
  };
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Case> cases = {
      {"4 GiB of memory", 2, 4U * 1024 * 1024},
      {"2^32-1 passes", max, 8},
      {"everything at the maximum", max, max},
      {"zero passes", 0, 8},
      {"zero memory", 2, 0},
      {"one pass too many", 9, 8},
      {"one KiB too little", 1, 7},
      {"one KiB too much", 1, 256 * 1024 + 1},
  };
  const auto cryptor = fastCryptor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = forgedArgon2Text(c.passes, c.memoryKiB);
    auto open = [&] { cryptor->decrypt(text, secretPassword, secretSalt, CipherAlgorithm::argon2id); };
    // In a child first: a missing bound shows up there as an allocation
    // failure instead of swapping the test machine.
    ASSERT_EQ(codeInConstrainedChild(open), childCode(Code::parametersOutOfBounds));
    EXPECT_TRUE(failsWith(open, Code::parametersOutOfBounds));
  }
}

// The vault store derives keys without the envelope; the derivation keeps
// its own bounds.
TEST(CryptorParametersTest, DeriveKeyRefusesHostileCostToo) {
  const std::array<unsigned char, Quarnel::messageSaltBytes> messageSalt{};
  for (const Argon2Parameters cost : {Argon2Parameters{2, 4U * 1024 * 1024},
                                      Argon2Parameters{std::numeric_limits<std::uint32_t>::max(), 8}, Argon2Parameters{0, 8},
                                      Argon2Parameters{1, 7}}) {
    auto derive = [&] {
      Quarnel::deriveKey(CipherAlgorithm::argon2id, secretPassword, secretSalt, messageSalt, cost);
    };
    ASSERT_EQ(codeInConstrainedChild(derive), childCode(Code::parametersOutOfBounds))
        << cost.opsLimit << " passes, " << cost.memLimitKiB << " KiB";
    EXPECT_TRUE(failsWith(derive, Code::parametersOutOfBounds));
  }
}

TEST(CryptorParametersTest, BoundsAreInclusive) {
  const auto cryptor = fastCryptor();
  // The cheapest cost at the top of the passes range gets as far as the tag.
  EXPECT_TRUE(failsWith([&] { cryptor->decrypt(forgedArgon2Text(8, 8), secretPassword, secretSalt,
                                               CipherAlgorithm::argon2id); },
                        Code::authenticationFailed));
  if (addressSanitizer) GTEST_SKIP() << "the memory limit of the child cannot coexist with AddressSanitizer";
  // The top of the memory range is accepted and reaches the derivation, which
  // then cannot get 256 MiB in the constrained child.
  EXPECT_EQ(codeInConstrainedChild([&] {
              cryptor->decrypt(forgedArgon2Text(1, 256 * 1024), secretPassword, secretSalt, CipherAlgorithm::argon2id);
            }),
            childCode(Code::resourceFailure));
}

TEST(CryptorParametersTest, MemoryExhaustionIsAResourceFailure) {
  if (addressSanitizer) GTEST_SKIP() << "the memory limit of the child cannot coexist with AddressSanitizer";
  const SodiumCryptor greedy(SodiumCryptor::Options{.argon2 = {1, Argon2Parameters::maxMemLimitKiB}});
  EXPECT_EQ(codeInConstrainedChild([&] {
              greedy.encrypt(secretPlainText, secretPassword, secretSalt, CipherAlgorithm::argon2id);
            }),
            childCode(Code::resourceFailure));
}

TEST(CryptorParametersTest, NewTextsCarryTheConfiguredCost) {
  const std::vector<Argon2Parameters> costs = {{1, 8}, {3, 16}, {8, 8}};
  for (const auto& cost : costs) {
    const SodiumCryptor cryptor(SodiumCryptor::Options{.argon2 = cost});
    const std::string text = cryptor.encrypt(secretPlainText, secretPassword, secretSalt, CipherAlgorithm::argon2id);
    const auto envelope = envelopeOf(text);
    EXPECT_EQ(readU32(envelope, 2), cost.opsLimit);
    EXPECT_EQ(readU32(envelope, 6), cost.memLimitKiB);
    // Any cipher reads any in-bounds cost: it comes from the text.
    EXPECT_EQ(fastCryptor()->decrypt(text, secretPassword, secretSalt, CipherAlgorithm::argon2id), secretPlainText);
  }
}

TEST(CryptorParametersTest, OptionsOutOfBoundsAreRefused) {
  const std::vector<Argon2Parameters> refused = {{0, 8}, {9, 8}, {1, 7}, {1, 256 * 1024 + 1}, {0, 0}};
  for (const auto& cost : refused) {
    EXPECT_THROW(SodiumCryptor(SodiumCryptor::Options{.argon2 = cost}), std::invalid_argument)
        << cost.opsLimit << " passes, " << cost.memLimitKiB << " KiB";
  }
  EXPECT_NO_THROW(SodiumCryptor(SodiumCryptor::Options{.argon2 = {1, 8}}));
  EXPECT_NO_THROW(SodiumCryptor(SodiumCryptor::Options{.argon2 = {8, 256 * 1024}}));
}

// ---------------------------------------------------------------------------
// The shared cipher.

TEST(CryptorSharedTest, ExchangeInstallsAndNullRestoresTheDefault) {
  const auto original = Cryptor::shared();
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(Cryptor::shared(), original);  // the same object until replaced
  ASSERT_NE(dynamic_cast<const SodiumCryptor*>(original.get()), nullptr);

  const auto fake = std::make_shared<const FailingCryptor>("always fails");
  EXPECT_EQ(Cryptor::exchangeShared(fake), original);
  EXPECT_EQ(Cryptor::shared(), fake);
  EXPECT_TRUE(failsWith([] { Cryptor::shared()->decrypt("x", "p", "s", CipherAlgorithm::blake2b); },
                        Code::authenticationFailed));

  EXPECT_EQ(Cryptor::exchangeShared(nullptr), fake);
  const auto restored = Cryptor::shared();
  EXPECT_NE(restored, fake);
  ASSERT_NE(dynamic_cast<const SodiumCryptor*>(restored.get()), nullptr);
  const std::string text = restored->encrypt("x", "p", "s", CipherAlgorithm::blake2b);
  EXPECT_EQ(original->decrypt(text, "p", "s", CipherAlgorithm::blake2b), "x");
  Cryptor::exchangeShared(original);
}

}  // namespace
}  // namespace KelmCrypt::Testing
