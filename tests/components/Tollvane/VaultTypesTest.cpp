/*
 * Tests the vault credentials type: its Coding must return the password, salt and algorithm
 * exactly, and must refuse every malformed record with corruptData. Equality must compare every
 * field and must ignore where the password and salt are held in memory. The memory kind of each
 * Secret must follow how the credentials were built, and copies must keep it. Decode failures are
 * read through vaultErrorCode from the test helpers, which returns the code of any VaultError
 * thrown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/Tollvane/VaultTestHelpers.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane {
namespace {

using Quarnel::CipherAlgorithm;
using Testing::vaultErrorCode;

TEST(VaultCredentialsCoding, RoundTripsEveryField) {
  // The cases cover empty fields and NUL bytes; the NUL cases are built with explicit lengths so
  // the strings are not cut at the first NUL. They also cover multibyte UTF-8 and fields of 70,000
  // and 100,000 bytes, which are more than 16 bits can count.
  const std::vector<VaultCredentials> cases = {
      {"p", "", CipherAlgorithm::blake2b},
      {"", "", CipherAlgorithm::argon2id},
      {std::string("pass\0word", 9), std::string("\0salt\0", 6), CipherAlgorithm::blake2b},
      {"pässwörd ✓ 🔑", "sälz", CipherAlgorithm::argon2id},
      {std::string(100'000, 'x'), std::string(70'000, '\xff'), CipherAlgorithm::blake2b},
  };
  for (const VaultCredentials& credentials : cases) {
    const std::string encoded = Coding<VaultCredentials>::encode(credentials);
    const VaultCredentials decoded = Coding<VaultCredentials>::decode(encoded);
    EXPECT_EQ(decoded.password, credentials.password);
    EXPECT_EQ(decoded.salt, credentials.salt);
    EXPECT_EQ(decoded.algorithm, credentials.algorithm);
    // Checking each field before operator== means a failure names the field that differs.
    EXPECT_TRUE(decoded == credentials);
  }
}

// Where the password and the salt live: guarded when the caller hands over
// strings, as given when it hands over Secrets, ordinary when decoded for
// one opening (docs/security.md, "Secrets in memory"). Copies keep it.
TEST(VaultCredentialsPlacement, PasswordAndSaltLiveWhereTheirMakerSays) {
  using Memory = Secret::Memory;
  // Encoded before the table so that the "decoded" case can decode it in its initializer.
  const std::string encoded = Coding<VaultCredentials>::encode({"pw", "salt", CipherAlgorithm::blake2b});
  const struct {
    const char* name;
    VaultCredentials credentials;
    Memory password;
    Memory salt;
  } cases[] = {
      {"from strings", {"pw", "salt", CipherAlgorithm::blake2b}, Memory::guarded, Memory::guarded},
      {"from Secrets",
       {Secret("pw", Memory::ordinary), Secret("salt", Memory::guarded), CipherAlgorithm::blake2b},
       Memory::ordinary,
       Memory::guarded},
      {"decoded", Coding<VaultCredentials>::decode(encoded), Memory::ordinary, Memory::ordinary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.credentials.password.memory(), c.password);
    EXPECT_EQ(c.credentials.salt.memory(), c.salt);
    // Copying must keep each Secret's memory kind, not reset it to a default.
    const VaultCredentials copy = c.credentials;
    EXPECT_EQ(copy.password.memory(), c.password);
    EXPECT_EQ(copy.salt.memory(), c.salt);
    // The memory takes no part in equality.
    EXPECT_TRUE(c.credentials == cases[0].credentials);
  }
}

TEST(VaultCredentialsEquality, ComparesEveryField) {
  const VaultCredentials base{"password", "salt", CipherAlgorithm::blake2b};
  const struct {
    const char* name;
    VaultCredentials other;
    bool equal;
  } cases[] = {
      {"the same", {"password", "salt", CipherAlgorithm::blake2b}, true},
      {"another password", {"passwore", "salt", CipherAlgorithm::blake2b}, false},
      {"a longer password", {"password!", "salt", CipherAlgorithm::blake2b}, false},
      {"another salt", {"password", "sale", CipherAlgorithm::blake2b}, false},
      {"no salt", {"password", "", CipherAlgorithm::blake2b}, false},
      {"another algorithm", {"password", "salt", CipherAlgorithm::argon2id}, false},
  };
  // Both orders are checked, so the test also shows that equality is symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.name;
    EXPECT_EQ(c.other == base, c.equal) << c.name;
  }
}

TEST(VaultCredentialsCoding, RefusesEveryMalformedRecord) {
  const std::string valid = Coding<VaultCredentials>::encode({"password", "salt", CipherAlgorithm::blake2b});
  std::vector<std::pair<std::string, std::string>> cases;
  // Every strict prefix of a valid record, from 0 bytes up to one byte short, must be refused, so
  // no truncation point decodes.
  for (std::size_t length = 0; length < valid.size(); ++length) {
    cases.emplace_back("cut to " + std::to_string(length) + " bytes", valid.substr(0, length));
  }
  cases.emplace_back("one byte too many", valid + "x");
  std::string badVersion = valid;
  // The test treats the first byte as the format version.
  badVersion[0] = 2;
  cases.emplace_back("version 2", badVersion);
  std::string badAlgorithm = valid;
  // The test treats the last byte as the algorithm.
  badAlgorithm.back() = 2;
  cases.emplace_back("algorithm 2", badAlgorithm);
  std::string hugeLength = valid;
  // Bytes 1 to 4 are set to all ones, a password length far beyond the record's size, which decode
  // must refuse.
  hugeLength.replace(1, 4, "\xff\xff\xff\xff");
  cases.emplace_back("password length 2^32-1", hugeLength);
  cases.emplace_back("a plain string", "correct horse battery staple");

  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // An init-capture: clang 14 cannot capture a structured binding.
    EXPECT_EQ(vaultErrorCode([&bytes = bytes] { Coding<VaultCredentials>::decode(bytes); }),
              VaultError::Code::corruptData);
  }
}

TEST(VaultCredentials, EqualityLooksAtEveryField) {
  const VaultCredentials base{"password", "salt", CipherAlgorithm::blake2b};
  // The copy-constructed value must equal its source.
  EXPECT_TRUE(base == VaultCredentials(base));
  EXPECT_FALSE(base == VaultCredentials("passwore", "salt", CipherAlgorithm::blake2b));
  EXPECT_FALSE(base == VaultCredentials("password", "salu", CipherAlgorithm::blake2b));
  EXPECT_FALSE(base == VaultCredentials("password", "salt", CipherAlgorithm::argon2id));
  EXPECT_FALSE(base == VaultCredentials("password1", "salt", CipherAlgorithm::blake2b));
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
