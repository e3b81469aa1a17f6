// Service modules and the module cryptor: the two-step password lookup in
// the key-share vault, the server salt, the first algorithm, the access-log
// rows and the one entry of every failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/ServiceModule.h"
#include "KelmCrypt/KelmModuleCryptorInternal.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/KeyCache.h"
#include "Quarnel/Primitives.h"
#include "support/FaultyVaultStore.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

using Quarnel::CipherAlgorithm;
using Testing::FaultyVaultStore;
using Testing::Row;
using Tollvane::VaultError;

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

TEST(ServiceModule, CasesNamesAndRawValues) {
  EXPECT_EQ(ServiceModules::allCases, (std::array{ServiceModule::som, ServiceModule::framework}));
  EXPECT_EQ(ServiceModules::name(ServiceModule::som), "SOM");
  EXPECT_EQ(ServiceModules::name(ServiceModule::framework), "FRAMEWORK");
  for (const ServiceModule module : ServiceModules::allCases) {
    EXPECT_EQ(ServiceModules::fromRawValue(ServiceModules::rawValue(module)), module);
  }
  EXPECT_EQ(ServiceModules::rawValue(ServiceModule::som), 0);
  EXPECT_EQ(ServiceModules::rawValue(ServiceModule::framework), 1);
  for (const std::int64_t raw : {std::int64_t{2}, std::int64_t{-1}, int64Min, int64Max}) {
    EXPECT_FALSE(ServiceModules::fromRawValue(raw).has_value()) << raw;
  }
}

// Only a cast can make a value outside the cases; such a cryptor would have
// no name to look up, so it is never made.
TEST(ServiceModule, AValueOutsideTheCasesIsRefusedAtConstruction) {
  for (const std::int64_t raw : {std::int64_t{2}, std::int64_t{-1}, int64Min}) {
    try {
      const KelmModuleCryptor cryptor(static_cast<ServiceModule>(raw));
      ADD_FAILURE() << "constructed for raw value " << raw;
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::to_string(raw)), std::string::npos) << what;
      EXPECT_NE(what.find("0 SOM, 1 FRAMEWORK"), std::string::npos) << what;
    }
  }
}

// A throwaway installation: a server information file, and the key-share
// vault with SOM -> "som-key" -> its password and FRAMEWORK -> "fw-key" ->
// its password.
class ModuleCryptor : public Testing::AgentInstallation {
 protected:
  void SetUp() override {
    AgentInstallation::SetUp();
    std::filesystem::create_directories(base / "data");
    Testing::writeFileText(serverInfo(),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n");
    {
      KelmVaultManager keyShare("Agent", "KeyShare");
      keyShare.store("som-key", "SOM");
      keyShare.store("som password", "som-key");
      keyShare.store("fw-key", "FRAMEWORK");
      keyShare.store("framework password", "fw-key");
    }
    newRows();
  }

  std::filesystem::path serverInfo() const { return base / "data" / "serverinfo.plist"; }

  // The description the vault gives for `key` when it holds nothing.
  static std::string missingEntryDescription(const std::string& key) {
    try {
      KelmVaultManager("Agent", "KeyShare").retrieveValue(key);
    } catch (const VaultError& e) {
      return e.what();
    }
    ADD_FAILURE() << key << " is not missing";
    return {};
  }

  static void expectOneEntry(const Testing::CapturedLog& log, const std::string& message, bool encrypting,
                             const std::string& label) {
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1U) << label;
    EXPECT_EQ(entries[0].level, Scrivant::Level::error) << label;
    EXPECT_EQ(entries[0].message, message) << label;
    EXPECT_EQ(entries[0].function, encrypting ? "encrypt(_:)" : "decrypt(_:)") << label;
    EXPECT_EQ(entries[0].line, encrypting ? 49U : 60U) << label;
    EXPECT_EQ(entries[0].fileName(), "KelmModuleCryptor") << label;
  }

  const Row masterRecord{"Retrieve", "Master-KeyChain", "Agent"};
  std::shared_ptr<Testing::RecordingCryptor> recorder = std::make_shared<Testing::RecordingCryptor>();
};

TEST_F(ModuleCryptor, UsesTheModulesPasswordTheServerSaltAndTheFirstAlgorithm) {
  const Platform::Env env = Testing::envWithCipher(recorder);
  const struct {
    ServiceModule module;
    const char* keyName;
    const char* password;
  } cases[] = {{ServiceModule::som, "som-key", "som password"},
               {ServiceModule::framework, "fw-key", "framework password"}};
  for (const auto& c : cases) {
    const std::string name(ServiceModules::name(c.module));
    const auto made = detail::KelmModuleCryptorAccess::make(env, c.module);
    const KelmModuleCryptor& cryptor = *made;
    EXPECT_EQ(cryptor.encrypt("text"), "enc(text)") << name;
    // The master vault's row of the opening, then the two lookups in order.
    EXPECT_EQ(newRows(), (std::vector<Row>{masterRecord,
                                           {"Retrieve", "Agent-KeyShare", name},
                                           {"Retrieve", "Agent-KeyShare", c.keyName}}))
        << name;
    EXPECT_EQ(cryptor.decrypt("enc(text)"), "text") << name;
    EXPECT_EQ(newRows().size(), 3U) << name;
  }
  const auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 4U);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, i % 2 == 0 ? "encrypt" : "decrypt");
    EXPECT_EQ(calls[i].password, cases[i / 2].password);
    EXPECT_EQ(calls[i].salt, "RiRIrLVliLVMqEhUPAsl");
    EXPECT_EQ(calls[i].algorithm, CipherAlgorithm::argon2id);
  }
}

TEST_F(ModuleCryptor, AnEmptyTextIsHandedToTheCipherUnchanged) {
  EXPECT_EQ(detail::KelmModuleCryptorAccess::make(Testing::envWithCipher(recorder), ServiceModule::som)->encrypt(""),
            "enc()");
  ASSERT_EQ(recorder->calls().size(), 1U);
  EXPECT_EQ(recorder->calls()[0].text, "");
}

// The server salt's own failure is its own entry; the module goes on with
// the empty salt.
TEST_F(ModuleCryptor, WithoutAServerSaltTheEmptySaltIsUsed) {
  std::filesystem::remove(serverInfo());
  const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.cipher = recorder; });
  EXPECT_EQ(detail::KelmModuleCryptorAccess::make(log.env(), ServiceModule::framework)->encrypt("text"), "enc(text)");
  ASSERT_EQ(recorder->calls().size(), 1U);
  EXPECT_EQ(recorder->calls()[0].salt, "");
  ASSERT_EQ(log.entries().size(), 1U);
  EXPECT_EQ(log.entries()[0].function, "fetchServerSalt()");
}

TEST_F(ModuleCryptor, RoundTripsUnderTheRealCipherAndModulesDoNotOpenEachOther) {
  const Platform::Env env = Testing::envWithCipher(Testing::fastCryptor());
  const auto som = detail::KelmModuleCryptorAccess::make(env, ServiceModule::som);
  const auto framework = detail::KelmModuleCryptorAccess::make(env, ServiceModule::framework);
  const auto sealed = som->encrypt("for SOM only");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(som->decrypt(*sealed), "for SOM only");
  EXPECT_FALSE(framework->decrypt(*sealed).has_value());
}

// The module cryptor seals through its environment's cipher, and so through
// that cipher's key cache: a text made elsewhere that it opens must not
// choose the key salt of the texts it seals afterwards
// (docs/cipher-text-format.md, "Key cache"). Each side's cipher has a cache of its own, as two processes do.
TEST_F(ModuleCryptor, ATextOpenedFromElsewhereDoesNotChooseTheKeySaltOfLaterTexts) {
  const auto cipherWithItsOwnCache = [] {
    return std::make_shared<const Quarnel::SodiumCryptor>(Quarnel::SodiumCryptor::Options{
        .argon2 = {Quarnel::Argon2Parameters::minOpsLimit, Quarnel::Argon2Parameters::minMemLimitKiB},
        .keyCache = std::make_shared<Quarnel::KeyCache>(Quarnel::KeyCache::Limits{})});
  };
  // The key salt, bytes 10 to 25 of a version-2 envelope
  // (docs/cipher-text-format.md, "Envelope").
  const auto keySaltOf = [](const std::optional<std::string>& text) {
    const auto envelope = Quarnel::base64Decode(text.value_or(""));
    const bool version2 = envelope && envelope->size() > 26 && (*envelope)[0] == 2;
    EXPECT_TRUE(version2) << "not a version-2 text";
    return version2 ? std::vector<unsigned char>(envelope->begin() + 10, envelope->begin() + 26)
                    : std::vector<unsigned char>{};
  };
  const auto elsewhere =
      detail::KelmModuleCryptorAccess::make(Testing::envWithCipher(cipherWithItsOwnCache()), ServiceModule::som);
  const auto here =
      detail::KelmModuleCryptorAccess::make(Testing::envWithCipher(cipherWithItsOwnCache()), ServiceModule::som);

  const auto theirs = elsewhere->encrypt("theirs");
  ASSERT_EQ(here->decrypt(theirs.value_or("")), "theirs");
  const auto first = here->encrypt("one");
  const auto second = here->encrypt("two");
  EXPECT_NE(keySaltOf(first), keySaltOf(theirs));
  EXPECT_EQ(keySaltOf(second), keySaltOf(first)) << "its own key salt serves every text it seals";
  EXPECT_EQ(here->decrypt(theirs.value_or("")), "theirs");
  EXPECT_EQ(here->decrypt(first.value_or("")), "one");
  EXPECT_EQ(elsewhere->decrypt(second.value_or("")), "two");
}

// Every failure: absent, one entry naming the module and the reason, and the
// rows of the lookups that succeeded before it (none for the one that
// failed). A failed lookup reaches neither the server information file nor
// the cipher.
TEST_F(ModuleCryptor, EachFailureIsOneEntryWithTheModuleAndTheReason) {
  // Each lookup fails in turn: SOM has no key name, and FRAMEWORK's key name
  // names nothing.
  {
    KelmVaultManager keyShare("Agent", "KeyShare");
    keyShare.remove("SOM");
    keyShare.remove("fw-key");
  }
  const std::string missingSom = missingEntryDescription("SOM");
  const std::string missingFrameworkKey = missingEntryDescription("fw-key");
  newRows();

  using Op = FaultyVaultStore::Operation;
  const auto fault = [](Op operation, std::string vaultName) {
    return FaultyVaultStore::Fault::on(operation, std::move(vaultName));
  };
  const struct {
    const char* name;
    ServiceModule module;
    bool encrypting;
    std::optional<FaultyVaultStore::Fault> fault;
    std::string message;
    std::vector<Row> rows;
  } cases[] = {
      {"no entry for the module's name", ServiceModule::som, true, std::nullopt,
       "Failed to encrypt for SOM : " + missingSom, {masterRecord}},
      {"no entry for the key name", ServiceModule::framework, false, std::nullopt,
       "Failed to decrypt for FRAMEWORK : " + missingFrameworkKey,
       {masterRecord, {"Retrieve", "Agent-KeyShare", "FRAMEWORK"}}},
      {"the vault does not open", ServiceModule::framework, true, fault(Op::open, "Master"),
       "Failed to encrypt for FRAMEWORK : injected vault fault", {}},
  };
  std::filesystem::remove(serverInfo());  // a read of it would add an entry
  for (const auto& c : cases) {
    std::optional<FaultyVaultStore> faults;
    if (c.fault) faults.emplace(*c.fault);
    const Testing::CapturedLog log([&](Platform::Env::Parts& parts) {
      parts.cipher = recorder;
      if (faults) parts.vaults = faults->store();
    });
    const auto made = detail::KelmModuleCryptorAccess::make(log.env(), c.module);
    const KelmModuleCryptor& cryptor = *made;
    const auto result = c.encrypting ? cryptor.encrypt("enc(text)") : cryptor.decrypt("enc(text)");
    EXPECT_FALSE(result.has_value()) << c.name;
    expectOneEntry(log, c.message, c.encrypting, c.name);
    EXPECT_EQ(newRows(), c.rows) << c.name;
  }
  EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(ModuleCryptor, ACipherFailureComesAfterBothLookups) {
  Testing::CapturedLog log([](Platform::Env::Parts& parts) {
    parts.cipher = std::make_shared<Testing::FailingCryptor>("the cipher said no");
  });
  const auto cryptor = detail::KelmModuleCryptorAccess::make(log.env(), ServiceModule::framework);
  for (const bool encrypting : {true, false}) {
    log.clear();
    EXPECT_FALSE((encrypting ? cryptor->encrypt("text") : cryptor->decrypt("text")).has_value());
    expectOneEntry(log,
                   std::string(encrypting ? "Failed to encrypt for " : "Failed to decrypt for ") +
                       "FRAMEWORK : the cipher said no",
                   encrypting, encrypting ? "encrypt" : "decrypt");
    EXPECT_EQ(newRows(), (std::vector<Row>{masterRecord,
                                           {"Retrieve", "Agent-KeyShare", "FRAMEWORK"},
                                           {"Retrieve", "Agent-KeyShare", "fw-key"}}));
  }
}

}  // namespace
}  // namespace KelmCrypt
