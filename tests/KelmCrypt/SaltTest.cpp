// Salts from integers, the server salt from the server information file, the
// digits of a string, time-based salts and new keys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "KelmCrypt/UnicodeNumeric.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t twoTo32 = std::int64_t{1} << 32;
// The largest hash whose twenty signed 64-bit updates all fit.
constexpr std::int64_t lastFittingHash = 1370995482174529790;

std::string repeated(char c) { return std::string(detail::saltLength, c); }

// ---- Salts from integers ----------------------------------------------------

// Known answers computed outside this library, by a model of the documented
// arithmetic on unbounded integers (explicit 32- or 64-bit wrap-around) over
// the library's alphabets.
TEST(SaltFromHash, KnownAnswers) {
  const SecureKeyGenerator generator;
  const struct {
    std::int64_t hash;
    const char* serverSalt;
    const char* salt;
  } cases[] = {
      {0, "AAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA"},
      {51, "AFKQWdltDNYkxNdvQmLl", nullptr},
      {1700000000, "RiRIrLVliLVMqEhUPAsl", "crdm2jIVRS4fVEvzHgKp"},
      // The seed wraps below zero after the first update and the offset
      // brings it back.
      {int32Max, "ZLKynfXJSXjbwavTtMhZ", nullptr},
      {int32Min, "AOPaltBPGBovZuZBZGjq", nullptr},
      {1234567890, nullptr, "1oliNgXZbwKRMNCsLSm8"},
      {lastFittingHash, nullptr, "XHT5NOtxFdmjmvC5Uol7"},
      // Beyond the last fitting hash the updates wrap around.
      {lastFittingHash + 1, nullptr, "YIV7QRx1Jirpt3LGf0zN"},
      {int64Max, "ZZZZZZZZZZZZZZZZZZZZ", "H003OHN7KoyUa3MFgVKH"},
      {int64Min, "AAAAAAAAAAAAAAAAAAAA", "1IIFu0t8vRHkdAqwUeoq"},
  };
  for (const auto& c : cases) {
    if (c.serverSalt != nullptr) {
      EXPECT_EQ(generator.generateServerSalt(c.hash), c.serverSalt) << c.hash;
    }
    if (c.salt != nullptr) {
      EXPECT_EQ(generator.generateSalt(c.hash), c.salt) << c.hash;
    }
  }
}

TEST(SaltFromHash, ZeroSeedChoosesIndexZeroInEveryRound) {
  const SecureKeyGenerator generator;
  EXPECT_EQ(generator.generateServerSalt(0), repeated(detail::serverSaltAlphabet[0]));
  EXPECT_EQ(generator.generateSalt(0), repeated(detail::saltAlphabet[0]));
  // Outside the 32-bit range only the low 32 bits count, so these are zero
  // seeds too.
  for (const std::int64_t hash : {twoTo32, -twoTo32, int64Min, 12345 * twoTo32}) {
    EXPECT_EQ(generator.generateServerSalt(hash), repeated(detail::serverSaltAlphabet[0])) << hash;
  }
}

TEST(SaltFromHash, FiftyOneChoosesIndexZeroThenFive) {
  const std::string salt = SecureKeyGenerator().generateServerSalt(51);
  ASSERT_EQ(salt.size(), 20U);
  EXPECT_EQ(salt[0], detail::serverSaltAlphabet[0]);
  EXPECT_EQ(salt[1], detail::serverSaltAlphabet[5]);
}

// Every hash, in range or not, gives 20 characters of the alphabet and never
// its last one. Run under the sanitizers this also shows that no hash has
// undefined behaviour.
TEST(SaltFromHash, EveryHashGivesTwentyCharactersAndNeverTheLastOne) {
  std::vector<std::int64_t> hashes = {0,
                                      1,
                                      -1,
                                      9,
                                      10,
                                      -10,
                                      50,
                                      51,
                                      60,
                                      61,
                                      -61,
                                      -62,
                                      int32Max,
                                      int32Max + 1,
                                      int32Min,
                                      int32Min - 1,
                                      -1932735285,
                                      twoTo32 - 1,
                                      lastFittingHash,
                                      lastFittingHash + 1,
                                      int64Max,
                                      int64Max - 1,
                                      int64Min,
                                      int64Min + 1,
                                      int64Min / 10};
  std::mt19937_64 random(20240607);
  for (int i = 0; i < 20000; ++i) {
    const auto bits = random();
    hashes.push_back(static_cast<std::int64_t>(bits));
    hashes.push_back(static_cast<std::int64_t>(bits >> 33));  // small non-negative
    hashes.push_back(-static_cast<std::int64_t>(bits >> 20));
  }
  const SecureKeyGenerator generator;
  const struct {
    std::string_view alphabet;
    std::string (SecureKeyGenerator::*operation)(std::int64_t) const;
  } operations[] = {
      {detail::serverSaltAlphabet, &SecureKeyGenerator::generateServerSalt},
      {detail::saltAlphabet, &SecureKeyGenerator::generateSalt},
  };
  for (const auto& [alphabet, operation] : operations) {
    const std::string_view allowed = alphabet.substr(0, alphabet.size() - 1);
    for (const std::int64_t hash : hashes) {
      const std::string salt = (generator.*operation)(hash);
      ASSERT_EQ(salt.size(), 20U) << hash;
      ASSERT_EQ(salt.find_first_not_of(allowed), std::string::npos) << hash << " gives " << salt;
      ASSERT_EQ((generator.*operation)(hash), salt) << hash;
    }
  }
}

TEST(SaltFromHash, ServerSaltTakesHashesOutsideThe32BitRangeByTheirLowBits) {
  const SecureKeyGenerator generator;
  for (const std::int64_t hash : {std::int64_t{51}, std::int64_t{1700000000}, int32Max, int32Min, std::int64_t{-1}}) {
    for (const std::int64_t multiple : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{1000003}}) {
      EXPECT_EQ(generator.generateServerSalt(hash + multiple * twoTo32), generator.generateServerSalt(hash))
          << hash << " + " << multiple << " * 2^32";
    }
  }
  EXPECT_EQ(generator.generateServerSalt(int64Max), generator.generateServerSalt(-1));
}

TEST(SaltFromHash, NegativeSeedsTakeTheNonNegativeRemainder) {
  const SecureKeyGenerator generator;
  // -1 / 10 is 0, so the seed stays -1, whose non-negative remainder is 60.
  EXPECT_EQ(generator.generateSalt(-1), repeated(detail::saltAlphabet[60]));
  // -61 rem 61 is 0; then -61 - 6 = -67, and -67 mod 61 = 55.
  const std::string salt = generator.generateSalt(-61);
  EXPECT_EQ(salt[0], detail::saltAlphabet[0]);
  EXPECT_EQ(salt[1], detail::saltAlphabet[55]);
  // For the server salt, the offset turns -1 into 2147483647, and 2147483647
  // rem 51 is 25.
  EXPECT_EQ(generator.generateServerSalt(-1), repeated(detail::serverSaltAlphabet[25]));
}

// ---- Install-time parse and digit extraction --------------------------------

TEST(DecimalParse, AcceptsAnOptionalSignThenAsciiDigitsWithinInt64) {
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-1", -1},
      {"-0", 0},
      {"0001700000000", 1700000000},
      {"9223372036854775807", int64Max},
      {"-9223372036854775808", int64Min},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12\n", std::nullopt},
      {"12a", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1_000", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\xD9\xA1\xD9\xA2", std::nullopt},  // Arabic-Indic one, two
      {"\xEF\xBC\x91", std::nullopt},      // fullwidth one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parseDecimalInteger(c.text), c.expected) << '"' << c.text << '"';
  }
  // An embedded NUL is not a digit either.
  EXPECT_EQ(detail::parseDecimalInteger(std::string_view("1\0" "2", 3)), std::nullopt);
}

TEST(ExtractFirst10Digits, KeepsTheFirstTenNumericCharacters) {
  const struct {
    std::string text;
    std::int64_t expected;
  } cases[] = {
      {"abc-def", 0},
      {"", 0},
      {"a1b2", 12},
      {"12345678901234", 1234567890},
      {"0000000000", 0},
      {"-5", 5},  // a sign is no numeric character
      {"1a2b3c4d5e6f7g8h9i0j1k2", 1234567890},
      {"4c4c4544-0042-3510-8052-b4c04f4e4d32", 4445440042},
      // A non-ASCII numeric character among the first ten kept ones makes the
      // number unreadable ...
      {"12345\xD9\xA6" "7890", 0},  // U+0666 ARABIC-INDIC DIGIT SIX
      {"\xC2\xBD" "1", 0},         // U+00BD VULGAR FRACTION ONE HALF
      {"\xE4\xB8\x80" "2", 0},     // U+4E00 CJK ideograph one
      {"\xC2\xB2", 0},             // U+00B2 SUPERSCRIPT TWO
      {"\xEF\xBC\x91", 0},         // U+FF11 FULLWIDTH DIGIT ONE
      // ... but not after the tenth.
      {"1234567890\xD9\xA1", 1234567890},
      {"12345678901\xC2\xBD", 1234567890},
      // Non-numeric characters of other scripts are skipped.
      {"\xC2\xAA" "1\xD0\x96" "2", 12},  // U+00AA, U+0416
      // Invalid UTF-8 counts as non-numeric characters: a stray byte, an
      // overlong '1', an encoded surrogate, a sequence cut short at the end.
      {"1\xFF" "2", 12},
      {"\xC0\xB1" "5", 5},
      {"\xED\xA0\x80" "7", 7},
      {"\xE0\x80\xB1" "8", 8},
      {"\xF4\x90\x80\x80" "9", 9},
      {"3\xE4\xB8", 3},
      {"\x80\x80" "42", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::extractFirst10Digits(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(UnicodeNumeric, GeneratedTableKnowsNumericCodePoints) {
  const struct {
    char32_t codePoint;
    bool numeric;
  } cases[] = {
      {U'0', true},      {U'5', true},      {U'9', true},       {U'/', false},     {U':', false},
      {U'a', false},     {U'\0', false},    {0x00AA, false},    {0x00B2, true},    {0x00BD, true},
      {0x0661, true},    {0x2155, true},    {0x3007, true},     {0x4E00, true},    {0x4E01, false},
      {0xFF11, true},    {0xFF21, false},   {0x1D7CE, true},    {0xD800, false},   {0x10FFFF, false},
      {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::hasNumericType(c.codePoint), c.numeric) << std::hex << static_cast<std::uint32_t>(c.codePoint);
  }
  EXPECT_STRNE(detail::unicodeNumericVersion(), "");
  // Digit extraction takes ASCII without the table; the two must agree.
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(detail::hasNumericType(c), c >= U'0' && c <= U'9') << static_cast<std::uint32_t>(c);
  }
}

// ---- Server salt from the server information file ---------------------------

// Points the agent's base path at a temporary directory and restores it.
class ServerInfoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    previousBase_ = KelmAgent::basePath();
    KelmAgent::setBasePath(base_.string());
    std::filesystem::create_directories(base_ / "data");
  }
  void TearDown() override { KelmAgent::setBasePath(previousBase_); }

  std::filesystem::path serverInfo() const { return base_ / "data" / "serverinfo.plist"; }
  void installCorpusFile(const std::string& name) {
    std::filesystem::copy_file(Testing::testDataPath("plist/" + name), serverInfo(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void installInstallTime(const std::string& value) {
    Testing::writeFileText(serverInfo(),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>INSTALLTIME</key><string>" +
                               value + "</string></dict></plist>\n");
  }

 private:
  Testing::TempDirectory base_;
  std::string previousBase_;
};

enum class Expect { salt, errorEntry, criticalEntry };

void checkEntries(const std::vector<Scrivant::LogEntry>& entries, Expect expect, const std::string& label) {
  if (expect == Expect::salt) {
    EXPECT_TRUE(entries.empty()) << label;
    return;
  }
  ASSERT_EQ(entries.size(), 1U) << label;
  const Scrivant::LogEntry& entry = entries[0];
  if (expect == Expect::errorEntry) {
    EXPECT_EQ(entry.level, Scrivant::Level::error) << label;
    EXPECT_EQ(entry.message, "Unable to load plist as NSDictionary") << label;
    EXPECT_EQ(entry.line, 110U) << label;
  } else {
    EXPECT_EQ(entry.level, Scrivant::Level::critical) << label;
    EXPECT_EQ(entry.message, "Empty saltkey. Returning empty salt") << label;
    EXPECT_EQ(entry.line, 105U) << label;
  }
  EXPECT_EQ(entry.function, "fetchServerSalt()") << label;
  EXPECT_EQ(entry.fileName(), "SecureKeyGenerator") << label;
}

// Each corpus case in both formats, XML and binary.
TEST_F(ServerInfoFile, CorpusCasesGiveTheSaltOrTheEmptyStringWithOneEntry) {
  const struct {
    const char* stem;
    Expect expect;
    std::int64_t installTime;  // for Expect::salt
  } cases[] = {
      {"it_1700000000", Expect::salt, 1700000000},
      {"it_leading_zeros", Expect::salt, 1700000000},
      {"it_plus7", Expect::salt, 7},
      {"it_minus1", Expect::salt, -1},
      {"it_zero", Expect::salt, 0},
      {"it_int64max", Expect::salt, int64Max},
      {"combined_ok", Expect::salt, 1700000000},
      {"big_10k", Expect::salt, 1700000000},
      {"it_missing", Expect::errorEntry, 0},
      {"it_integer", Expect::errorEntry, 0},
      {"it_integer_neg", Expect::errorEntry, 0},
      {"it_real", Expect::errorEntry, 0},
      {"root_array", Expect::errorEntry, 0},
      {"it_empty", Expect::criticalEntry, 0},
      {"it_12a", Expect::criticalEntry, 0},
      {"it_space12", Expect::criticalEntry, 0},
      {"it_12space", Expect::criticalEntry, 0},
      {"it_newline", Expect::criticalEntry, 0},
      {"it_exp", Expect::criticalEntry, 0},
      {"it_hex", Expect::criticalEntry, 0},
      {"it_2pow63", Expect::criticalEntry, 0},
      {"it_overflow20", Expect::criticalEntry, 0},
      {"it_arabic_indic", Expect::criticalEntry, 0},
      {"it_fullwidth", Expect::criticalEntry, 0},
  };
  Testing::CapturedLog log;
  const auto generatorInLog = Testing::keyGeneratorIn(log.env());
  const SecureKeyGenerator& generator = *generatorInLog;
  for (const auto& c : cases) {
    for (const char* format : {".xml.plist", ".bin.plist"}) {
      const std::string name = std::string(c.stem) + format;
      installCorpusFile(name);
      log.clear();
      const std::string salt = generator.fetchServerSalt();
      if (c.expect == Expect::salt) {
        EXPECT_EQ(salt, generator.generateServerSalt(c.installTime)) << name;
        EXPECT_EQ(salt.size(), 20U) << name;
      } else {
        EXPECT_EQ(salt, "") << name;
      }
      checkEntries(log.entries(), c.expect, name);
    }
  }
}

TEST_F(ServerInfoFile, FilesThatAreNoDictionaryGiveTheErrorEntry) {
  Testing::CapturedLog log;
  const auto generatorInLog = Testing::keyGeneratorIn(log.env());
  const SecureKeyGenerator& generator = *generatorInLog;
  EXPECT_EQ(generator.fetchServerSalt(), "");
  checkEntries(log.entries(), Expect::errorEntry, "no file");
  for (const char* name : {"empty_0byte.plist", "random_4k.plist", "json_not_plist.plist", "bin_truncated.bin.plist",
                           "root_string.bin.plist"}) {
    installCorpusFile(name);
    log.clear();
    EXPECT_EQ(generator.fetchServerSalt(), "") << name;
    checkEntries(log.entries(), Expect::errorEntry, name);
  }
  std::filesystem::remove(serverInfo());
  std::filesystem::create_directory(serverInfo());
  log.clear();
  EXPECT_EQ(generator.fetchServerSalt(), "");
  checkEntries(log.entries(), Expect::errorEntry, "a directory in the file's place");
}

TEST_F(ServerInfoFile, ZeroInstallTimeGivesIndexZeroInEveryRound) {
  installInstallTime("0");
  EXPECT_EQ(SecureKeyGenerator().fetchServerSalt(), repeated(detail::serverSaltAlphabet[0]));
}

TEST_F(ServerInfoFile, IsReadAfreshOnEveryCall) {
  const Testing::CapturedLog log;
  const auto generatorInLog = Testing::keyGeneratorIn(log.env());
  const SecureKeyGenerator& generator = *generatorInLog;
  installInstallTime("1700000000");
  EXPECT_EQ(generator.fetchServerSalt(), "RiRIrLVliLVMqEhUPAsl");
  installInstallTime("51");
  EXPECT_EQ(generator.fetchServerSalt(), "AFKQWdltDNYkxNdvQmLl");

  // A change of base path counts at the next call too.
  const Testing::TempDirectory other;
  log.env().setBasePath(other.string());
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(generator.fetchServerSalt(), "");
  checkEntries(log.entries(), Expect::errorEntry, "new base path without a file");
}

// ---- Time-based salts and new keys ------------------------------------------

std::int64_t nowInSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records the hashes it is asked for and answers with a marker, to show which
// calls go through the object.
class RecordingGenerator final : public SecureKeyGenerator {
 public:
  std::string generateSalt(std::int64_t hash) const override {
    const std::lock_guard lock(mutex_);
    hashes_.push_back(hash);
    return "salt of " + std::to_string(hash);
  }
  std::vector<std::int64_t> hashes() const {
    const std::lock_guard lock(mutex_);
    return hashes_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::int64_t> hashes_;
};

TEST(NewSalt, IsTheSaltOfTheCurrentSecondAndStableWithinIt) {
  const SecureKeyGenerator generator;
  // A second boundary may fall between the readings; then try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::int64_t before = nowInSeconds();
    const std::string first = generator.generateNewSalt();
    const std::string second = generator.generateNewSalt();
    const std::int64_t after = nowInSeconds();
    if (before != after) continue;
    EXPECT_EQ(first, generator.generateSalt(before));
    EXPECT_EQ(second, first);
    return;
  }
  FAIL() << "the second changed during every attempt";
}

TEST(NewSalt, GoesThroughAnOverrideOfGenerateSalt) {
  const RecordingGenerator generator;
  const std::int64_t before = nowInSeconds();
  const std::string salt = generator.generateNewSalt();
  const std::int64_t after = nowInSeconds();
  const std::vector<std::int64_t> hashes = generator.hashes();
  ASSERT_EQ(hashes.size(), 1U);
  EXPECT_GE(hashes[0], before);
  EXPECT_LE(hashes[0], after);
  EXPECT_EQ(salt, "salt of " + std::to_string(hashes[0]));
}

// Answers with a fixed string and records the counts asked for.
class FixedRandom final : public Quarnel::Random {
 public:
  std::string generateSecureRandomString(std::size_t count) const override {
    const std::lock_guard lock(mutex_);
    counts_.push_back(count);
    return std::string(count, 'q');
  }
  std::vector<std::size_t> counts() const {
    const std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::size_t> counts_;
};

TEST(NewKey, ComesFromTheRandomSourceOfItsEnvWithCount32) {
  const auto random = std::make_shared<FixedRandom>();
  const Platform::Env env = Testing::makeEnv([&](Platform::Env::Parts& parts) { parts.random = random; });
  EXPECT_EQ(Testing::keyGeneratorIn(env)->generateNewKey(), std::string(32, 'q'));
  EXPECT_EQ(random->counts(), std::vector<std::size_t>{32});
  // Another Env's generator draws from its own source.
  EXPECT_NE(Testing::keyGeneratorIn(Testing::realEnv())->generateNewKey(), std::string(32, 'q'));
  EXPECT_EQ(random->counts(), std::vector<std::size_t>{32});
}

// The time of a new salt is the clock of the generator's Env.
TEST(NewSalt, IsTheSaltOfTheSecondsOfItsEnvsClock) {
  const Platform::Env env = Testing::makeEnv([](Platform::Env::Parts& parts) {
    parts.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999)); };
  });
  const auto generator = Testing::keyGeneratorIn(env);
  EXPECT_EQ(generator->generateNewSalt(), generator->generateSalt(1700000000));
}

TEST(NewKey, Is32CharactersOfTheRandomAlphabetAndFreshEachTime) {
  const SecureKeyGenerator generator;
  const std::string first = generator.generateNewKey();
  const std::string second = generator.generateNewKey();
  for (const std::string& key : {first, second}) {
    EXPECT_EQ(key.size(), 32U);
    EXPECT_EQ(key.find_first_not_of(Quarnel::Random::alphabet), std::string::npos) << key;
  }
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace KelmCrypt
