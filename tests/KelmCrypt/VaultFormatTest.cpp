// The known-answer test of the vault format: a vault directory made once by
// an earlier build (tests/data/vault, MANIFEST.md there) must open with this
// build, through the public interface, and hold exactly the values it was
// given. A change to the key derivation, the associated data, the key-set
// digest or the file layout that would leave existing vaults unreadable
// after an upgrade fails here, however consistent the new build is with
// itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VaultKnownAnswers.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
namespace Known = Testing::VaultKnownAnswers;
using Tollvane::VaultCredentials;
using Tollvane::VaultError;

// What the generator printed when it made the directory: the values that
// were random then (MANIFEST.md).
constexpr std::string_view knownAgentKey = "G8Ol8dZHGKZIn3tf1Ka0t5cv9AdXgwAg";
constexpr std::string_view knownRecordPassword = "ssXG34QNQJFW5atQLUlZopqEocCe4wSE";
constexpr std::string_view knownRecordSalt = "sFqumX3XZVvbXZzl0gdN";

class VaultFormatKnownAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy, so that the checked-in files stay as they are; with the modes
    // the library asks of its files, which a checkout does not keep.
    const fs::path source = Testing::testDataPath("vault");
    fs::copy(source, copy.path(), fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(copy.path())) {
      fs::permissions(entry.path(), entry.is_directory() ? fs::perms::owner_all
                                                         : fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // Runs `body` in a child process with the settings the directory was made
  // under: the master-key table and the machine binding are read once per
  // process.
  int withKnownSettings(const std::function<int()>& body) const {
    return Testing::runInBoundedChildProcess([&] {
      const Testing::ScopedEnvironment table("KELMCRYPT_MASTER_KEY_TABLE",
                                             (copy / Known::masterKeyTableFile).string());
      const Testing::ScopedEnvironment uuid("KELMCRYPT_PLATFORM_UUID_FILE", (copy / Known::uuidFile).string());
      KelmAgent::setBasePath((copy / Known::baseDirectory).string());
      try {
        return body();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 100;
      }
    });
  }

  Testing::TempDirectory copy;
};

bool failed(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return true;
}

TEST_F(VaultFormatKnownAnswers, EveryValueOfAnEarlierBuildReadsBack) {
  EXPECT_EQ(withKnownSettings([] {
              using Existing = KelmVaultManager::ExistingOnly;
              for (const Known::Entry& entry : Known::agentEntries()) {
                const std::string value = KelmVaultManager("Agent", entry.container, Existing{}).retrieveValue(entry.key);
                if (value != entry.value) {
                  std::fprintf(stderr, "%s / %s read back otherwise\n", entry.container.c_str(), entry.key.c_str());
                  return 1;
                }
              }
              const VaultCredentials credentials =
                  KelmVaultManager("Agent", "KeyShare", Existing{}).retrieve<VaultCredentials>(Known::credentialsKey);
              if (!(credentials == VaultCredentials(std::string(Known::credentialsPassword),
                                                    std::string(Known::credentialsSalt),
                                                    Quarnel::CipherAlgorithm::argon2id)) &&
                  failed("the credentials value reads back otherwise")) {
                return 2;
              }
              // The master vault: the module's record and the common credential.
              const VaultCredentials record =
                  KelmVaultManager(KelmVaultManager::MasterVault{}, Existing{}).retrieve<VaultCredentials>("Agent");
              if (!(record == VaultCredentials(std::string(knownRecordPassword), std::string(knownRecordSalt),
                                               Quarnel::CipherAlgorithm::blake2b)) &&
                  failed("the module's record reads back otherwise")) {
                return 3;
              }
              if (SecureKeyGenerator().fetchAgentKey() != knownAgentKey && failed("the agent key reads otherwise")) {
                return 4;
              }
              return 0;
            }),
            0);
}

// The key-set digest (the second subkey) answers "never stored" only when it
// matches the stored keys: an absent key is notFound, not corruptData, and
// the listing lists exactly the keys stored.
TEST_F(VaultFormatKnownAnswers, KeyListingsAndAbsentKeysAgreeWithTheStoredDigests) {
  EXPECT_EQ(withKnownSettings([] {
              std::vector<std::string> expected;
              for (const Known::Entry& entry : Known::agentEntries()) {
                if (entry.container == "Security") expected.push_back(entry.key);
              }
              std::sort(expected.begin(), expected.end());
              KelmVaultManager security("Agent", "Security", KelmVaultManager::ExistingOnly{});
              if (security.listKeys() != expected && failed("the listing differs")) return 1;
              try {
                security.retrieveValue("never stored");
                return 2;
              } catch (const VaultError& error) {
                if (error.code() != VaultError::Code::notFound) {
                  std::fprintf(stderr, "%s\n", error.what());
                  return 3;
                }
              }
              const std::vector<std::string> master =
                  KelmVaultManager(KelmVaultManager::MasterVault{}, KelmVaultManager::ExistingOnly{}).listKeys();
              if (master != std::vector<std::string>{"Agent", "Utility"} && failed("the master vault lists otherwise")) {
                return 4;
              }
              return 0;
            }),
            0);
}

// This build writes into the earlier build's files: a new value, an
// overwritten one and a new container, all read back by a fresh opening.
TEST_F(VaultFormatKnownAnswers, ThisBuildWritesIntoTheEarlierFiles) {
  EXPECT_EQ(withKnownSettings([] {
              KelmVaultManager("Agent", "Security").store("written now", "New");
              KelmVaultManager("Agent", "Security").store("overwritten now", "ApprovalKey");
              KelmVaultManager("Agent", "Third").store("in a new container", "Key");
              return 0;
            }),
            0);
  EXPECT_EQ(withKnownSettings([] {
              using Existing = KelmVaultManager::ExistingOnly;
              const bool read = KelmVaultManager("Agent", "Security", Existing{}).retrieveValue("New") == "written now" &&
                                KelmVaultManager("Agent", "Security", Existing{}).retrieveValue("ApprovalKey") ==
                                    "overwritten now" &&
                                KelmVaultManager("Agent", "Third", Existing{}).retrieveValue("Key") ==
                                    "in a new container" &&
                                KelmVaultManager("Agent", "KeyShare", Existing{}).retrieveValue("Tools") ==
                                    "module password of Tools";
              return read ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace KelmCrypt
