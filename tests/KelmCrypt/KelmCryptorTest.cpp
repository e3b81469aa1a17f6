/*
 * Tests KelmCryptor: how raw numbers map to its two algorithms, how the algorithm is read back
 * from a sealed text's header, and how encrypt and decrypt pass their strings and a cipher
 * algorithm to the cipher of the Env they were built in. Each cryptor is built over a key
 * generator in an Env whose cipher records its calls, always fails, or is the real cipher from
 * fastCryptor. That lets each test check the calls, the results and the log entries of one Env
 * alone. The last tests cover the shared instance, the master-key operations and their dispatch
 * through an overridden encrypt.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Quarnel/Primitives.h"
#include "kelmcrypt/KelmCryptor.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

using Algorithm = KelmCryptor::KelmCryptAlgorithm;
using Quarnel::CipherAlgorithm;

// algorithm(raw) accepts exactly 0 and 1.
TEST(KelmCryptAlgorithm, OnlyZeroAndOneAreCases) {
  EXPECT_EQ(KelmCryptor::algorithm(0), Algorithm::argon2id);
  EXPECT_EQ(KelmCryptor::algorithm(1), Algorithm::blake2b);
  // The int64 extremes check that no narrowing of the raw value wraps it onto a case; 2 and -1 are
  // the nearest values on either side.
  for (std::int64_t raw : {std::int64_t{2}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(KelmCryptor::algorithm(raw).has_value()) << raw;
  }
}

// The algorithm a text records, read from its header: texts of both
// algorithms as the real cipher seals them, and envelopes made byte by byte
// for what it must not name (docs/cipher-text-format.md, "Opening").
TEST(KelmCryptAlgorithm, RecordedAlgorithmIsReadFromTheHeader) {
  // The real cipher is used here, so the sealed texts carry the header as it is really written.
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(Testing::fastCryptor())));
  for (const Algorithm algorithm : {Algorithm::argon2id, Algorithm::blake2b}) {
    const auto sealed = cryptor.encrypt("text", "password", "salt", algorithm);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(KelmCryptor::recordedAlgorithm(*sealed), algorithm) << *sealed;
  }

  // An envelope of `size` bytes beginning with `version` and `algorithm`.
  const auto envelope = [](unsigned char version, unsigned char algorithm, std::size_t size) {
    // Every byte but the first two is 0x5A, so only the version and algorithm bytes differ from
    // case to case.
    std::vector<unsigned char> bytes(size, 0x5A);
    bytes[0] = version;
    bytes[1] = algorithm;
    return Quarnel::base64Encode(bytes);
  };
  const struct {
    const char* what;
    std::string text;
    std::optional<Algorithm> expected;
  } cases[] = {
      {"version 1, argon2id", envelope(1, 0, 66), Algorithm::argon2id},
      {"version 1, blake2b, smallest envelope", envelope(1, 1, 58), Algorithm::blake2b},
      {"version 2, argon2id", envelope(2, 0, 82), Algorithm::argon2id},
      {"version 2 is argon2id only", envelope(2, 1, 82), std::nullopt},
      {"unknown version", envelope(3, 0, 82), std::nullopt},
      {"version 0", envelope(0, 0, 82), std::nullopt},
      {"unknown algorithm", envelope(1, 2, 82), std::nullopt},
      {"shorter than the smallest envelope", envelope(1, 1, 57), std::nullopt},
      {"not base64", std::string("!").append(envelope(1, 1, 66).substr(1)), std::nullopt},
      {"URL-safe alphabet", std::string("-_").append(envelope(1, 1, 66).substr(2)), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(KelmCryptor::recordedAlgorithm(testCase.text), testCase.expected) << testCase.what;
  }
}

class CryptorCore : public ::testing::Test {
 protected:
  // One recorder per test; its calls accumulate in order across every operation the test makes.
  std::shared_ptr<Testing::RecordingCryptor> recorder = std::make_shared<Testing::RecordingCryptor>();
};

TEST_F(CryptorCore, ZeroSelectsTheFirstCipherAlgorithmAndEveryOtherValueTheSecond) {
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(recorder)));
  const struct {
    std::int64_t raw;
    CipherAlgorithm expected;
  } cases[] = {{0, CipherAlgorithm::argon2id},
               {1, CipherAlgorithm::blake2b},
               {7, CipherAlgorithm::blake2b},
               {-1, CipherAlgorithm::blake2b}};
  for (const auto& testCase : cases) {
    ASSERT_TRUE(cryptor.encrypt("text", "pw", "salt", static_cast<Algorithm>(testCase.raw)).has_value());
    ASSERT_TRUE(cryptor.decrypt("enc(text)", "pw", "salt", static_cast<Algorithm>(testCase.raw)).has_value());
  }
  const auto calls = recorder->calls();
  // Each case makes two calls, encrypt then decrypt, so there are 4 × 2 = 8 calls and call i
  // belongs to case i / 2.
  ASSERT_EQ(calls.size(), 8U);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].algorithm, cases[i / 2].expected) << "raw value " << cases[i / 2].raw;
  }
}

TEST_F(CryptorCore, HandsTheStringsOnExactlyAsReceived) {
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(recorder)));
  // The length is given explicitly because of the embedded NULs; the check is that nothing is cut
  // at a NUL, trimmed or otherwise changed.
  const std::string text("  a\0b \n", 7);
  const std::string password("p\0w", 3);
  // The recording cipher seals text as "enc(" + text + ")", which is what this result is compared
  // with.
  ASSERT_EQ(cryptor.encrypt(text, password, "", Algorithm::argon2id), "enc(" + text + ")");
  ASSERT_TRUE(cryptor.decrypt("enc()", "", " salt ", Algorithm::blake2b).has_value());
  const auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].operation, "encrypt");
  EXPECT_EQ(calls[0].text, text);
  EXPECT_EQ(calls[0].password, password);
  EXPECT_EQ(calls[0].salt, "");
  EXPECT_EQ(calls[1].operation, "decrypt");
  EXPECT_EQ(calls[1].password, "");
  EXPECT_EQ(calls[1].salt, " salt ");
}

TEST(CryptorCoreRoundTrip, DecryptGivesBackWhatWasEncrypted) {
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(Testing::fastCryptor())));
  for (const Algorithm algorithm : {Algorithm::argon2id, Algorithm::blake2b}) {
    const auto sealed = cryptor.encrypt("the plain text", "password", "salt", algorithm);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(cryptor.decrypt(*sealed, "password", "salt", algorithm), "the plain text");
    // The same password with a different salt must fail to open the text, so the salt really takes
    // part in sealing.
    EXPECT_FALSE(cryptor.decrypt(*sealed, "password", "other salt", algorithm).has_value());
  }
}

// A cipher failure is an absent result and exactly one error entry with the
// operation's own message prefix, function name and line.
TEST(CryptorCoreFailure, LogsOnceWithTheCoreFunctionAndLine) {
  // One failing cipher serves both cases; each case gets a fresh CapturedLog, so the earlier
  // case's entry is not counted again.
  const auto failing = std::make_shared<Testing::FailingCryptor>("the cipher said no");
  const struct {
    bool encrypt;
    std::string message;
    std::string function;
    std::uint64_t line;
  } cases[] = {
      {true, "Encryption failed: the cipher said no", "encrypt(_:usingPassword:salt:withAlgorithm:)", 68},
      {false, "Decryption failed: the cipher said no", "decrypt(_:usingPassword:salt:withAlgorithm:)", 46},
  };
  for (const auto& testCase : cases) {
    const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.cipher = failing; });
    const KelmCryptor cryptor(Testing::keyGeneratorIn(log.env()));
    const auto result = testCase.encrypt ? cryptor.encrypt("x", "pw", "", Algorithm::blake2b)
                                         : cryptor.decrypt("x", "pw", "", Algorithm::blake2b);
    EXPECT_FALSE(result.has_value());
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, Scrivant::Level::error);
    EXPECT_EQ(entries[0].message, testCase.message);
    EXPECT_EQ(entries[0].function, testCase.function);
    EXPECT_EQ(entries[0].line, testCase.line);
    EXPECT_EQ(entries[0].fileName(), "KelmCryptor");
  }
}

TEST(CryptorCoreFailure, RealCipherErrorsAreLoggedWithTheirReason) {
  const Testing::CapturedLog log([](Platform::Env::Parts& parts) { parts.cipher = Testing::fastCryptor(); });
  // The real cipher refuses an empty password; only the prefix is checked, and that some reason
  // follows it.
  EXPECT_FALSE(KelmCryptor(Testing::keyGeneratorIn(log.env())).encrypt("x", "", "", Algorithm::argon2id).has_value());
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].message.rfind("Encryption failed: ", 0), 0U);
  EXPECT_GT(entries[0].message.size(), std::string("Encryption failed: ").size());
}

// Two cryptors in two Envs of one process: each reaches its own cipher and
// logs to its own sink, and the shared instance neither.
TEST(CryptorEnv, TwoCryptorsInTwoEnvsNeverSeeEachOthersCipherOrLog) {
  const auto recorder = std::make_shared<Testing::RecordingCryptor>();
  const Testing::CapturedLog recording([&](Platform::Env::Parts& parts) { parts.cipher = recorder; });
  const Testing::CapturedLog failing([](Platform::Env::Parts& parts) {
    parts.cipher = std::make_shared<Testing::FailingCryptor>("the cipher said no");
  });
  const KelmCryptor first(Testing::keyGeneratorIn(recording.env()));
  const KelmCryptor second(Testing::keyGeneratorIn(failing.env()));

  EXPECT_EQ(first.encrypt("text", "pw", "", Algorithm::blake2b), "enc(text)");
  EXPECT_FALSE(second.encrypt("text", "pw", "", Algorithm::blake2b).has_value());
  // shared() runs in its own Env: this round trip must reach neither the recorder (still one call)
  // nor either captured log.
  const std::string sealed = *KelmCryptor::shared().encrypt("text", "pw", "", Algorithm::blake2b);
  EXPECT_EQ(KelmCryptor::shared().decrypt(sealed, "pw", "", Algorithm::blake2b), "text");

  EXPECT_EQ(recorder->calls().size(), 1U);
  EXPECT_TRUE(recording.entries().empty());
  ASSERT_EQ(failing.entries().size(), 1U);
  EXPECT_EQ(failing.entries()[0].message, "Encryption failed: the cipher said no");
}

TEST(CryptorShared, IsOneInstanceAndNewCryptorsHaveTheirOwnGenerator) {
  KelmCryptor& shared = KelmCryptor::shared();
  EXPECT_EQ(&KelmCryptor::shared(), &shared);
  const KelmCryptor other;
  EXPECT_NE(&other, &shared);
  // A default-constructed cryptor owns its own key generator and does not share the shared
  // instance's.
  EXPECT_NE(&other.keyGenerator(), &shared.keyGenerator());
}

TEST(CryptorShared, ConcurrentFirstUseBuildsOneInstance) {
  // A fresh process, so that this really is the first use.
  EXPECT_EQ(Testing::runInChildProcess([] {
              std::vector<const KelmCryptor*> seen(8);
              std::vector<std::thread> threads;
              for (std::size_t i = 0; i < seen.size(); ++i) {
                threads.emplace_back([&seen, i] { seen[i] = &KelmCryptor::shared(); });
              }
              for (auto& thread : threads) thread.join();
              // The child exits 0 only when all eight threads saw the same address.
              return std::set<const KelmCryptor*>(seen.begin(), seen.end()).size() == 1 ? 0 : 1;
            }),
            0);
}

TEST_F(CryptorCore, MasterKeyFamilyUsesTheMasterKeyNoSaltAndTheFirstAlgorithm) {
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(recorder)));
  ASSERT_TRUE(cryptor.encryptWithMasterKey("secret").has_value());
  ASSERT_TRUE(cryptor.decryptWithMasterKey("enc(secret)").has_value());
  // The expected key comes from a new SecureKeyGenerator, so the test requires the master key to
  // be the same for any generator.
  const std::string masterKey = SecureKeyGenerator().fetchMasterKey();
  for (const auto& call : recorder->calls()) {
    EXPECT_EQ(call.password, masterKey);
    EXPECT_EQ(call.salt, "");
    EXPECT_EQ(call.algorithm, CipherAlgorithm::argon2id);
  }
}

TEST(CryptorMasterKeyFamily, RoundTripsUnderTheRealCipher) {
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(Testing::fastCryptor())));
  const auto sealed = cryptor.encryptWithMasterKey("agent secret");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(cryptor.decryptWithMasterKey(*sealed), "agent secret");
  // A text sealed under the master key must not open with another password under the same empty
  // salt and argon2id.
  EXPECT_FALSE(cryptor.decrypt(*sealed, "not the master key", "", Algorithm::argon2id).has_value());
}

// The family operations reach the core through the object, so a subclass
// that overrides the core sees them.
TEST(CryptorOverride, FamilyOperationsGoThroughTheOverriddenCore) {
  // Only encrypt is overridden; encryptWithMasterKey returning "counted" shows that it calls
  // encrypt through the object's virtual function.
  class Counting final : public KelmCryptor {
   public:
    mutable int encrypts = 0;
    std::optional<std::string> encrypt(std::string_view, std::string_view, std::string_view,
                                       KelmCryptAlgorithm) const override {
      ++encrypts;
      return "counted";
    }
  };
  const Counting cryptor;
  EXPECT_EQ(cryptor.encryptWithMasterKey("x"), "counted");
  EXPECT_EQ(cryptor.encrypts, 1);
}

}  // namespace
}  // namespace KelmCrypt
