// SodiumCryptor's behaviour: round trips, what each input contributes to the
// key, tampering, truncation, garbage, hostile parameters, and the seam.
#include <gtest/gtest.h>
#include <sodium.h>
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

using Format = SodiumCryptor::Argon2idFormat;

// Every layout of the format: the format document's versions and algorithms.
struct Kind {
  const char* name;
  CipherAlgorithm algorithm;
  Format format;  // what the cipher under test writes
  unsigned char version;
  std::size_t header;  // envelope bytes before the ciphertext
};

const Kind kinds[] = {
    {"version1_blake2b", CipherAlgorithm::blake2b, Format::perPasswordKey, 1, 42},
    {"version1_argon2id", CipherAlgorithm::argon2id, Format::perMessage, 1, 50},
    {"version2_argon2id", CipherAlgorithm::argon2id, Format::perPasswordKey, 2, 66},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

constexpr std::size_t smallestEnvelope = 58;
constexpr std::size_t tagSize = 16;

CipherAlgorithm otherAlgorithm(CipherAlgorithm algorithm) {
  return algorithm == CipherAlgorithm::argon2id ? CipherAlgorithm::blake2b : CipherAlgorithm::argon2id;
}

// Most cases run at the cheapest Argon2id cost the format allows, so that the
// suite stays fast; CipherFormatTest runs the default cost.
class CryptorTest : public ::testing::TestWithParam<Kind> {
 protected:
  const Cryptor& cryptor() const { return *cryptor_; }
  CipherAlgorithm algorithm() const { return GetParam().algorithm; }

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
  std::shared_ptr<const Cryptor> cryptor_ = std::make_shared<const SodiumCryptor>(
      SodiumCryptor::Options{.argon2 = {1, 8}, .argon2idFormat = GetParam().format, .keyCache = nullptr});
};

INSTANTIATE_TEST_SUITE_P(EveryLayout, CryptorTest, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& instance) { return std::string(instance.param.name); });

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
        ASSERT_EQ(envelope.size(), GetParam().header + plain.size() + tagSize);
        EXPECT_EQ(envelope[0], GetParam().version);
        EXPECT_EQ(envelope[1], static_cast<unsigned char>(algorithm()));
      }
    }
  }
}

// Texts of megabytes, the larger one on the large-buffer path (huge pages
// offered for the output); a byte out of place anywhere shows.
TEST_P(CryptorTest, TextsOfMegabytesRoundTripWhole) {
  for (const std::size_t size : {(std::size_t{1} << 20) - 1, (std::size_t{32} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 2654435761U) >> 11);
    const std::string text = seal(plain, "password", "salt");
    EXPECT_EQ(envelopeOf(text).size(), GetParam().header + size + tagSize);
    EXPECT_TRUE(open(text, "password", "salt") == plain);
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
    EXPECT_TRUE(failsWith(opening(text, c.openPassword, c.openSalt), Code::wrongCredentials));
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
  const std::size_t header = GetParam().header;
  const bool argon2 = algorithm() == CipherAlgorithm::argon2id;
  const bool version2 = GetParam().version == 2;
  ASSERT_EQ(envelope.size(), header + 5 + tagSize);

  auto regionOf = [&](std::size_t index) -> std::string {
    if (index == 0) return "version";
    if (index == 1) return "algorithm";
    if (argon2 && index < 6) return "passes";
    if (argon2 && index < 10) return "memory";
    if (version2 && index < 26) return "key salt";
    if (index < header - 24) return "message salt";
    if (index < header) return "nonce";
    if (index < envelope.size() - tagSize) return "ciphertext";
    return "tag";
  };
  auto expectedCode = [&](const std::vector<unsigned char>& altered, std::size_t index) {
    const std::string region = regionOf(index);
    // One flipped bit never turns 1 into 2 or back.
    if (region == "version") return Code::unsupportedVersion;
    if (region == "algorithm") {
      // Version 2 is defined for the first algorithm only.
      return altered[1] <= 1 && !version2 ? Code::algorithmMismatch : Code::unsupportedAlgorithm;
    }
    if (region == "passes" || region == "memory") {
      const Argon2Parameters cost{readU32(altered, 2), readU32(altered, 6)};
      // In bounds, a changed cost derives another key and the header is
      // authenticated anyway.
      return cost.withinBounds() ? Code::wrongCredentials : Code::unsupportedCost;
    }
    return Code::wrongCredentials;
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
  const std::size_t smallestOfAlgorithm = GetParam().header + tagSize;
  for (std::size_t length = 0; length < envelope.size(); ++length) {
    SCOPED_TRACE(::testing::Message() << "first " << length << " of " << envelope.size() << " bytes");
    const std::vector<unsigned char> cut(envelope.begin(), envelope.begin() + static_cast<std::ptrdiff_t>(length));
    const Code expected = length < smallestOfAlgorithm ? Code::malformedText : Code::wrongCredentials;
    EXPECT_TRUE(failsWith(opening(textOf(cut)), expected));
  }
  auto extended = envelope;
  extended.push_back(0);
  EXPECT_TRUE(failsWith(opening(textOf(extended)), Code::wrongCredentials));
}

TEST_P(CryptorTest, TruncatedTextIsRefused) {
  const std::string text = seal("hello");
  const std::size_t smallestOfAlgorithm = GetParam().header + tagSize;
  for (std::size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(::testing::Message() << "first " << length << " of " << text.size() << " characters");
    // Only whole groups of four characters are base64; a prefix of the text
    // holds no padding.
    const bool decodes = length % 4 == 0;
    const bool longEnough = length / 4 * 3 >= smallestOfAlgorithm;
    const Code expected = decodes && longEnough ? Code::wrongCredentials : Code::malformedText;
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
    EXPECT_TRUE(failsWith(opening(garbage), Code::malformedText));
    // A text broken into lines says so: the usual cause, and its remedy.
    const bool broken = garbage.find_first_of("\r\n") != std::string::npos;
    try {
      opening(garbage)();
    } catch (const Quarnel::CryptorError& error) {
      EXPECT_EQ(std::string(error.what()).find("broken into lines") != std::string::npos, broken) << error.what();
    }
  }
}

TEST_P(CryptorTest, UnknownVersionsAndAlgorithmsAreRefused) {
  auto envelope = envelopeOf(seal(secretPlainText));
  for (const int version : {0x00, 0x03, 0x7f, 0xff}) {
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

// The version byte is authenticated: a text relabelled as the other version
// is read with the other layout and does not open.
TEST(CryptorVersionTest, ATextRelabelledAsTheOtherVersionDoesNotOpen) {
  for (const Format format : {Format::perMessage, Format::perPasswordKey}) {
    const SodiumCryptor cryptor(SodiumCryptor::Options{.argon2 = {1, 8}, .argon2idFormat = format, .keyCache = nullptr});
    auto envelope = envelopeOf(cryptor.encrypt(std::string(40, 'x'), secretPassword, secretSalt, CipherAlgorithm::argon2id));
    envelope[0] = format == Format::perMessage ? 0x02 : 0x01;
    EXPECT_TRUE(failsWith([&] { cryptor.decrypt(textOf(envelope), secretPassword, secretSalt, CipherAlgorithm::argon2id); },
                          Code::wrongCredentials));
  }
}

TEST(CryptorVersionTest, Version2OfTheSecondAlgorithmIsRefused) {
  // A well-formed version-1 text of the second algorithm, relabelled.
  auto envelope = envelopeOf(fastCryptor()->encrypt("hello", secretPassword, secretSalt, CipherAlgorithm::blake2b));
  envelope[0] = 0x02;
  for (const CipherAlgorithm requested : {CipherAlgorithm::blake2b, CipherAlgorithm::argon2id}) {
    EXPECT_TRUE(failsWith([&] { fastCryptor()->decrypt(textOf(envelope), secretPassword, secretSalt, requested); },
                          Code::unsupportedAlgorithm));
  }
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

// A first-algorithm envelope of `version` with the given cost, random salts
// and nonce and a junk tag: everything a forger controls.
std::string forgedArgon2Text(unsigned char version, std::uint32_t passes, std::uint32_t memoryKiB) {
  std::vector<unsigned char> envelope((version == 2 ? 66 : 50) + tagSize, 0xA5);
  envelope[0] = version;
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

constexpr std::uint32_t MiB = 1024;  // in KiB

// The documented bounds (docs/cipher-text-format.md, "Argon2id cost"): every cost this
// library writes, passes 1 to 4, memory 8 KiB to 128 MiB, and passes x
// memory at most twice the default's.
struct CostCase {
  const char* what;
  std::uint32_t passes, memoryKiB;
  bool accepted;
};

const CostCase costTable[] = {
    {"the default, 2 passes over 64 MiB", 2, 64 * MiB, true},
    {"the cheapest, 1 pass over 8 KiB", 1, 8, true},
    {"most passes at the least memory", 4, 8, true},
    {"most passes at the default memory", 4, 64 * MiB, true},
    {"most memory in one pass", 1, 128 * MiB, true},
    {"most memory in two passes", 2, 128 * MiB, true},
    {"zero passes", 0, 8, false},
    {"one pass too many", 5, 8, false},
    {"zero memory", 2, 0, false},
    {"one KiB too little", 1, 7, false},
    {"one KiB too much", 1, 128 * MiB + 1, false},
    {"three passes over the most memory: twice the default's work exceeded", 3, 128 * MiB, false},
    {"four passes one KiB over the default memory", 4, 64 * MiB + 1, false},
    {"the former maximum, 8 passes over 256 MiB", 8, 256 * MiB, false},
    {"4 GiB of memory", 2, 4U * 1024 * MiB, false},
    {"2^32-1 passes", std::numeric_limits<std::uint32_t>::max(), 8, false},
    {"everything at the maximum", std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
     false},
};

// A forged text of either version with each cost of the table: refused ones
// before any work, accepted ones get as far as the derivation (which, in the
// constrained child, cannot get more than 64 MiB) or the tag.
TEST(CryptorParametersTest, CostBoundsTable) {
  const auto cryptor = fastCryptor();
  for (const unsigned char version : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const auto& c : costTable) {
      SCOPED_TRACE(::testing::Message() << "version " << int{version} << ", " << c.what);
      EXPECT_EQ((Argon2Parameters{c.passes, c.memoryKiB}.withinBounds()), c.accepted);
      const std::string text = forgedArgon2Text(version, c.passes, c.memoryKiB);
      auto open = [&] { cryptor->decrypt(text, secretPassword, secretSalt, CipherAlgorithm::argon2id); };
      // In a child first: a missing bound shows up there as an allocation
      // failure instead of swapping the test machine.
      const int code = codeInConstrainedChild(open);
      if (c.accepted) {
        EXPECT_TRUE(code == childCode(Code::wrongCredentials) || code == childCode(Code::outOfMemory))
            << "child ended with " << code;
      } else {
        ASSERT_EQ(code, childCode(Code::unsupportedCost));
        EXPECT_TRUE(failsWith(open, Code::unsupportedCost));
      }
    }
  }
}

// The vault store derives keys without the envelope, and version 2 derives
// password keys: both derivations keep the same bounds.
TEST(CryptorParametersTest, DerivationsRefuseHostileCostToo) {
  const std::array<unsigned char, Quarnel::messageSaltBytes> salt{};
  for (const auto& c : costTable) {
    if (c.accepted) continue;
    SCOPED_TRACE(c.what);
    const Argon2Parameters cost{c.passes, c.memoryKiB};
    auto derive = [&] { Quarnel::deriveKey(CipherAlgorithm::argon2id, secretPassword, secretSalt, salt, cost); };
    auto derivePasswordKey = [&] { Quarnel::derivePasswordKey(secretPassword, secretSalt, salt, cost); };
    ASSERT_EQ(codeInConstrainedChild(derive), childCode(Code::unsupportedCost));
    ASSERT_EQ(codeInConstrainedChild(derivePasswordKey), childCode(Code::unsupportedCost));
    EXPECT_TRUE(failsWith(derive, Code::unsupportedCost));
    EXPECT_TRUE(failsWith(derivePasswordKey, Code::unsupportedCost));
  }
}

TEST(CryptorParametersTest, MemoryExhaustionIsAResourceFailure) {
  if (addressSanitizer) GTEST_SKIP() << "the memory limit of the child cannot coexist with AddressSanitizer";
  for (const Format format : {Format::perMessage, Format::perPasswordKey}) {
    const SodiumCryptor greedy(
        SodiumCryptor::Options{.argon2 = {1, Argon2Parameters::maxMemLimitKiB}, .argon2idFormat = format,
                               .keyCache = nullptr});
    EXPECT_EQ(codeInConstrainedChild([&] {
                greedy.encrypt(secretPlainText, secretPassword, secretSalt, CipherAlgorithm::argon2id);
              }),
              childCode(Code::outOfMemory));
  }
}

TEST(CryptorParametersTest, NewTextsCarryTheConfiguredCost) {
  const std::vector<Argon2Parameters> costs = {{1, 8}, {3, 16}, {4, 8}};
  for (const Format format : {Format::perMessage, Format::perPasswordKey}) {
    for (const auto& cost : costs) {
      const SodiumCryptor cryptor(SodiumCryptor::Options{.argon2 = cost, .argon2idFormat = format, .keyCache = nullptr});
      const std::string text = cryptor.encrypt(secretPlainText, secretPassword, secretSalt, CipherAlgorithm::argon2id);
      const auto envelope = envelopeOf(text);
      EXPECT_EQ(envelope[0], static_cast<unsigned char>(format));
      EXPECT_EQ(readU32(envelope, 2), cost.opsLimit);
      EXPECT_EQ(readU32(envelope, 6), cost.memLimitKiB);
      // Any cipher reads any in-bounds cost: it comes from the text.
      EXPECT_EQ(fastCryptor()->decrypt(text, secretPassword, secretSalt, CipherAlgorithm::argon2id), secretPlainText);
    }
  }
}

TEST(CryptorParametersTest, OptionsOutOfBoundsAreRefused) {
  for (const auto& c : costTable) {
    const SodiumCryptor::Options options{.argon2 = {c.passes, c.memoryKiB}, .argon2idFormat = Format::perPasswordKey,
                                         .keyCache = nullptr};
    if (c.accepted) {
      EXPECT_NO_THROW(SodiumCryptor{options}) << c.what;
    } else {
      EXPECT_THROW(SodiumCryptor{options}, std::invalid_argument) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// The random source comes with the options: two cryptors in one process,
// one on a fake generator and one on the system's, never share theirs.

TEST(CryptorRandomTest, EachCryptorDrawsFromItsOwnGenerator) {
  const auto counting = std::make_shared<const CountingRandom>();
  const SodiumCryptor fake(SodiumCryptor::Options{.random = counting});
  const SodiumCryptor real;
  const auto envelopeOf = [](const std::string& text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                                text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
  };
  // The second algorithm's version 1: message salt at 2, nonce at 18, both
  // drawn in one call.
  const std::string fromFake = envelopeOf(fake.encrypt("x", "p", "s", CipherAlgorithm::blake2b));
  const std::string fromReal = envelopeOf(real.encrypt("x", "p", "s", CipherAlgorithm::blake2b));
  std::string counted(40, '\0');
  for (std::size_t i = 0; i < counted.size(); ++i) counted[i] = static_cast<char>(i);
  EXPECT_EQ(fromFake.substr(2, 40), counted);
  EXPECT_NE(fromReal.substr(2, 40), counted);
  EXPECT_EQ(real.decrypt(fake.encrypt("y", "p", "s", CipherAlgorithm::blake2b), "p", "s", CipherAlgorithm::blake2b),
            "y");
}

}  // namespace
}  // namespace KelmCrypt::Testing
