// The key families of KelmCryptor: master, setup and agent keys from the key
// generator, approval and dynamic keys from the security vault, and
// authentication tokens under a caller's dynamic key.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelmCrypt/ProcessEnv.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/FaultyVaultStore.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

using Algorithm = KelmCryptor::KelmCryptAlgorithm;
using Quarnel::CipherAlgorithm;
using Testing::FaultyVaultStore;
using Testing::Row;
using Tollvane::VaultError;

// generateServerSalt(1700000000), the install time of the fixture's file.
constexpr std::string_view serverSaltOf1700000000 = "RiRIrLVliLVMqEhUPAsl";
// The values SetUp stores under ApprovalKey and DynamicKey in the Agent Security vault; tests
// expect exactly these to reach the cipher as passwords.
constexpr std::string_view approvalKeyValue = "approval key 7f3a";
constexpr std::string_view dynamicKeyValue = "dynamic key c41e";

using FamilyOperation = std::optional<std::string> (KelmCryptor::*)(std::string_view) const;

// Where an operation's password or salt comes from.
enum class Key { none, masterKey, serverSalt, agentKey, agentSalt, approvalKey, dynamicKey };

// One row of the table: a name for messages, the member to call, whether it encrypts, its password
// and salt sources, and the expected algorithm. A salt of Key::none means the cipher must receive
// an empty salt, since valueOf gives "" for it.
struct FamilyCase {
  const char* name;
  FamilyOperation operation;
  bool encrypts;
  Key password;
  Key salt;
  CipherAlgorithm algorithm;
};

// Every family operation with one text argument, with the sources and the
// algorithm that must reach the cipher.
const FamilyCase familyCases[] = {
    {"encryptWithMasterKey", &KelmCryptor::encryptWithMasterKey, true, Key::masterKey, Key::none,
     CipherAlgorithm::argon2id},
    {"decryptWithMasterKey", &KelmCryptor::decryptWithMasterKey, false, Key::masterKey, Key::none,
     CipherAlgorithm::argon2id},
    {"encryptWithMasterKeyAndSalt", &KelmCryptor::encryptWithMasterKeyAndSalt, true, Key::masterKey,
     Key::serverSalt, CipherAlgorithm::argon2id},
    {"decryptWithMasterKeyAndSalt", &KelmCryptor::decryptWithMasterKeyAndSalt, false, Key::masterKey,
     Key::serverSalt, CipherAlgorithm::argon2id},
    {"encryptWithSetupKey", &KelmCryptor::encryptWithSetupKey, true, Key::serverSalt, Key::none,
     CipherAlgorithm::argon2id},
    {"decryptWithSetupKey", &KelmCryptor::decryptWithSetupKey, false, Key::serverSalt, Key::none,
     CipherAlgorithm::argon2id},
    {"encryptWithAgentKey", &KelmCryptor::encryptWithAgentKey, true, Key::agentKey, Key::none,
     CipherAlgorithm::blake2b},
    {"decryptWithAgentKey", &KelmCryptor::decryptWithAgentKey, false, Key::agentKey, Key::none,
     CipherAlgorithm::blake2b},
    {"encryptWithAgentKeyAndSalt", &KelmCryptor::encryptWithAgentKeyAndSalt, true, Key::agentKey, Key::agentSalt,
     CipherAlgorithm::blake2b},
    {"decryptWithAgentKeyAndSalt", &KelmCryptor::decryptWithAgentKeyAndSalt, false, Key::agentKey, Key::agentSalt,
     CipherAlgorithm::blake2b},
    {"encryptWithApprovalKeyAndSalt", &KelmCryptor::encryptWithApprovalKeyAndSalt, true, Key::approvalKey,
     Key::serverSalt, CipherAlgorithm::argon2id},
    {"decryptWithApprovalKeyAndSalt", &KelmCryptor::decryptWithApprovalKeyAndSalt, false, Key::approvalKey,
     Key::serverSalt, CipherAlgorithm::argon2id},
    {"decryptWithDynamicKey", &KelmCryptor::decryptWithDynamicKey, false, Key::dynamicKey, Key::none,
     CipherAlgorithm::argon2id},
    {"decryptWithDynamicKeyAndSalt", &KelmCryptor::decryptWithDynamicKeyAndSalt, false, Key::dynamicKey,
     Key::serverSalt, CipherAlgorithm::argon2id},
};

// A throwaway installation with a server information file and the two
// vault-held keys stored.
class KeyFamilies : public Testing::AgentInstallation {
 protected:
  // Writes the server file with install time 1700000000, from which serverSaltOf1700000000 comes,
  // and stores the two vault keys; newRows() then drains every row of this setup, so each test
  // starts with none.
  void SetUp() override {
    AgentInstallation::SetUp();
    std::filesystem::create_directories(base / "data");
    writeInstallTime("1700000000");
    {
      KelmVaultManager security("Agent", "Security");
      security.store(approvalKeyValue, "ApprovalKey");
      security.store(dynamicKeyValue, "DynamicKey");
    }
    newRows();
  }

  std::filesystem::path serverInfo() const { return base / "data" / "serverinfo.plist"; }

  // A minimal property-list dict whose INSTALLTIME key holds the given text; the generator reads
  // the server salt from this file, and removing the file leaves that salt empty.
  void writeInstallTime(const std::string& installTime) {
    Testing::writeFileText(serverInfo(),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>INSTALLTIME</key><string>" +
                               installTime + "</string></dict></plist>\n");
  }

  // The value a source gives in this installation. Asking for the agent key
  // opens the master vault; the rows it writes are dropped.
  std::string valueOf(Key key) {
    std::string value;
    switch (key) {
      // The empty string, which is what the cipher receives as the salt for unsalted operations.
      case Key::none:
        break;
      case Key::masterKey:
        // A separate default SecureKeyGenerator gives the expected master key, agent key and agent
        // salt, so the cryptor's own generator is checked against one built independently.
        value = SecureKeyGenerator().fetchMasterKey();
        break;
      case Key::serverSalt:
        value = serverSaltOf1700000000;
        break;
      case Key::agentKey:
        value = SecureKeyGenerator().fetchAgentKey();
        break;
      case Key::agentSalt:
        value = SecureKeyGenerator().fetchAgentSalt();
        break;
      case Key::approvalKey:
        value = approvalKeyValue;
        break;
      case Key::dynamicKey:
        value = dynamicKeyValue;
        break;
    }
    // Drop any rows the lookup wrote (the agent key opens the master vault), so callers' row
    // checks are not disturbed.
    newRows();
    return value;
  }

  // Exactly one error entry, from KelmCryptor, with the given message, function and location;
  // label names the case in failure output.
  static void expectOneEntry(const Testing::CapturedLog& log, const std::string& message,
                             const std::string& function, std::uint64_t line, const std::string& label = "") {
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1U) << label;
    EXPECT_EQ(entries[0].level, Scrivant::Level::error) << label;
    EXPECT_EQ(entries[0].message, message) << label;
    EXPECT_EQ(entries[0].function, function) << label;
    EXPECT_EQ(entries[0].line, line) << label;
    EXPECT_EQ(entries[0].fileName(), "KelmCryptor") << label;
  }

  // A recording cipher shared by the tests. As the table test shows, it turns "text" into
  // "enc(text)" and back, and keeps every call for inspection.
  std::shared_ptr<Testing::RecordingCryptor> recorder = std::make_shared<Testing::RecordingCryptor>();
};

// ---- What reaches the cipher ------------------------------------------------

TEST_F(KeyFamilies, EveryOperationHandsTheCipherItsPasswordSaltAndAlgorithm) {
  // The recorder is wrapped in the Env, so every family operation below reaches it through the
  // cryptor's own generator.
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(recorder)));
  std::size_t calls = 0;
  for (const FamilyCase& c : familyCases) {
    const std::string password = valueOf(c.password);
    const std::string salt = valueOf(c.salt);
    // Decrypt operations get the recorder's sealed form, so a correct call yields "text".
    const auto result = (cryptor.*c.operation)(c.encrypts ? "text" : "enc(text)");
    EXPECT_EQ(result, c.encrypts ? "enc(text)" : "text") << c.name;
    const auto recorded = recorder->calls();
    // calls counts up, so each operation must add exactly one cipher call, no more and no fewer.
    ASSERT_EQ(recorded.size(), ++calls) << c.name;
    const auto& call = recorded.back();
    EXPECT_EQ(call.operation, c.encrypts ? "encrypt" : "decrypt") << c.name;
    EXPECT_EQ(call.text, c.encrypts ? "text" : "enc(text)") << c.name;
    EXPECT_EQ(call.password, password) << c.name;
    EXPECT_EQ(call.salt, salt) << c.name;
    EXPECT_EQ(call.algorithm, c.algorithm) << c.name;
    // No family may reach the cipher with an empty password in this installation.
    EXPECT_FALSE(call.password.empty()) << c.name;
  }
}

// Whatever the family, a cipher failure is the core's one entry, under the
// core's name and line, never the family operation's.
TEST_F(KeyFamilies, ACipherFailureIsTheCoresOneEntry) {
  Testing::CapturedLog log([](Platform::Env::Parts& parts) {
    // A cipher that always fails with this fixed reason.
    parts.cipher = std::make_shared<Testing::FailingCryptor>("the cipher said no");
  });
  const KelmCryptor cryptor(Testing::keyGeneratorIn(log.env()));
  for (const FamilyCase& c : familyCases) {
    log.clear();
    // Each family returns no value, and the only log entry is the core's, carrying the core's
    // function and location.
    EXPECT_FALSE((cryptor.*c.operation)("text").has_value()) << c.name;
    if (c.encrypts) {
      expectOneEntry(log, "Encryption failed: the cipher said no", "encrypt(_:usingPassword:salt:withAlgorithm:)", 68,
                     c.name);
    } else {
      expectOneEntry(log, "Decryption failed: the cipher said no", "decrypt(_:usingPassword:salt:withAlgorithm:)", 46,
                     c.name);
    }
  }
}

// Without a server information file the server salt is empty: an empty salt
// leaves the master key's arguments exactly as without a salt.
TEST_F(KeyFamilies, WithoutAServerSaltMasterKeyAndSaltEqualsMasterKey) {
  // With the file removed the server salt is empty, so both calls must reach the cipher with
  // identical arguments, the salt included.
  std::filesystem::remove(serverInfo());
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(recorder)));
  ASSERT_TRUE(cryptor.encryptWithMasterKeyAndSalt("text").has_value());
  ASSERT_TRUE(cryptor.encryptWithMasterKey("text").has_value());
  const auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].operation, calls[1].operation);
  EXPECT_EQ(calls[0].text, calls[1].text);
  EXPECT_EQ(calls[0].password, calls[1].password);
  EXPECT_EQ(calls[0].salt, "");
  EXPECT_EQ(calls[1].salt, "");
  EXPECT_EQ(calls[0].algorithm, calls[1].algorithm);
}

// The setup key is the server salt. Without the file it is empty, and the
// cipher refuses to seal or open anything under an empty password: the
// result is absent after the generator's entry and the core's, never a text
// "encrypted" under no key.
TEST_F(KeyFamilies, WithoutAServerSaltTheSetupKeyOperationsFail) {
  std::filesystem::remove(serverInfo());
  Testing::CapturedLog log([](Platform::Env::Parts& parts) { parts.cipher = Testing::fastCryptor(); });
  const KelmCryptor cryptor(Testing::keyGeneratorIn(log.env()));
  // Text sealed under a real password, so the decrypt case fails because the setup key is empty
  // and not because the input is malformed.
  const std::string sealedUnderSomeKey = *cryptor.encrypt("text", "some key", "", Algorithm::argon2id);
  const struct {
    FamilyOperation operation;
    std::string_view text;
    const char* prefix;
    const char* function;
    std::uint64_t line;
  } cases[] = {
      {&KelmCryptor::encryptWithSetupKey, "text", "Encryption failed: ", "encrypt(_:usingPassword:salt:withAlgorithm:)",
       68},
      {&KelmCryptor::decryptWithSetupKey, sealedUnderSomeKey, "Decryption failed: ",
       "decrypt(_:usingPassword:salt:withAlgorithm:)", 46},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_FALSE((cryptor.*c.operation)(c.text).has_value()) << c.function;
    const auto entries = log.entries();
    // Two entries: the generator's complaint about the missing salt comes first, then the core's
    // failure.
    ASSERT_EQ(entries.size(), 2U) << c.function;
    EXPECT_EQ(entries[0].function, "fetchServerSalt()");
    EXPECT_EQ(entries[0].fileName(), "SecureKeyGenerator");
    EXPECT_EQ(entries[1].fileName(), "KelmCryptor");
    EXPECT_EQ(entries[1].function, c.function);
    EXPECT_EQ(entries[1].line, c.line);
    // rfind with position 0 tests that the message starts with the prefix; the size check below
    // requires some reason after it.
    EXPECT_EQ(entries[1].message.rfind(c.prefix, 0), 0U) << entries[1].message;
    EXPECT_GT(entries[1].message.size(), std::string_view(c.prefix).size());
  }
}

// Without the common credential the agent key is empty; the operation goes
// on with it and the cipher refuses it.
TEST_F(KeyFamilies, WithoutTheAgentKeyTheAgentOperationsFailAfterTheGeneratorsEntry) {
  // Failing the opening of the master vault leaves the generator unable to read the agent key.
  const FaultyVaultStore faults(FaultyVaultStore::Fault::on(FaultyVaultStore::Operation::open, "Master")
                                    .thrown(VaultError::Code::storage, "master vault locked"));
  const Testing::CapturedLog log([&](Platform::Env::Parts& parts) {
    parts.cipher = Testing::fastCryptor();
    parts.vaults = faults.store();
  });
  // The generator logs once and the core encrypt logs once; the family operation adds no entry of
  // its own.
  EXPECT_FALSE(KelmCryptor(Testing::keyGeneratorIn(log.env())).encryptWithAgentKeyAndSalt("text").has_value());
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].function, "fetchAgentKey()");
  EXPECT_EQ(entries[1].function, "encrypt(_:usingPassword:salt:withAlgorithm:)");
  EXPECT_EQ(entries[1].line, 68U);
}

// A generator whose agent key and salt are its own, and which records the
// order in which it was asked.
class ScriptedGenerator final : public detail::EnvKeyGenerator {
 public:
  ScriptedGenerator(const Platform::Env& env, std::vector<std::string>& asked)
      : detail::EnvKeyGenerator(env), asked_(asked) {}
  std::string fetchAgentKey() const override {
    asked_.push_back("agent key");
    return "scripted agent key";
  }
  std::string fetchAgentSalt() const override {
    asked_.push_back("agent salt");
    return "scripted agent salt";
  }

 private:
  std::vector<std::string>& asked_;
};

TEST_F(KeyFamilies, AgentKeyAndSaltAreAskedOfTheCryptorsOwnGeneratorKeyFirstOnceEach) {
  std::vector<std::string> asked;
  // The cryptor owns this generator, so any use of the scripted values proves the agent operations
  // ask it and not some other generator.
  const KelmCryptor cryptor(std::make_unique<ScriptedGenerator>(Testing::envWithCipher(recorder), asked));

  ASSERT_TRUE(cryptor.encryptWithAgentKeyAndSalt("text").has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"agent key", "agent salt"}));
  asked.clear();
  // An unsalted agent operation asks only for the key and passes an empty salt.
  ASSERT_TRUE(cryptor.decryptWithAgentKey("enc(text)").has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"agent key"}));

  const auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].password, "scripted agent key");
  EXPECT_EQ(calls[0].salt, "scripted agent salt");
  EXPECT_EQ(calls[1].password, "scripted agent key");
  EXPECT_EQ(calls[1].salt, "");
  // The scripted generator never touched the vault.
  EXPECT_TRUE(newRows().empty());
}

// ---- Real round trips ---------------------------------------------------------

// Each family opens what it sealed, and only that: no two families share a
// password and salt.
TEST_F(KeyFamilies, EachFamilyOpensItsOwnCipherTextAndNoOtherFamilys) {
  // fastCryptor really seals, so a wrong password or salt really fails to open.
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(Testing::fastCryptor())));
  const struct {
    const char* name;
    FamilyOperation encrypt;
    FamilyOperation decrypt;
  } families[] = {
      {"master", &KelmCryptor::encryptWithMasterKey, &KelmCryptor::decryptWithMasterKey},
      {"master and salt", &KelmCryptor::encryptWithMasterKeyAndSalt, &KelmCryptor::decryptWithMasterKeyAndSalt},
      {"setup", &KelmCryptor::encryptWithSetupKey, &KelmCryptor::decryptWithSetupKey},
      {"agent", &KelmCryptor::encryptWithAgentKey, &KelmCryptor::decryptWithAgentKey},
      {"agent and salt", &KelmCryptor::encryptWithAgentKeyAndSalt, &KelmCryptor::decryptWithAgentKeyAndSalt},
      {"approval and salt", &KelmCryptor::encryptWithApprovalKeyAndSalt,
       &KelmCryptor::decryptWithApprovalKeyAndSalt},
  };
  std::vector<std::string> sealed;
  for (const auto& family : families) {
    const auto text = (cryptor.*family.encrypt)(std::string("sealed by ") + family.name);
    ASSERT_TRUE(text.has_value()) << family.name;
    sealed.push_back(*text);
  }
  // Every decrypt is tried on every sealed text. Only matching indices may open; any other success
  // means two families share a password and salt.
  for (std::size_t opener = 0; opener < std::size(families); ++opener) {
    for (std::size_t sealer = 0; sealer < sealed.size(); ++sealer) {
      const auto opened = (cryptor.*families[opener].decrypt)(sealed[sealer]);
      if (opener == sealer) {
        EXPECT_EQ(opened, std::string("sealed by ") + families[sealer].name);
      } else {
        EXPECT_FALSE(opened.has_value()) << families[opener].name << " opened " << families[sealer].name;
      }
    }
  }
}

TEST_F(KeyFamilies, DynamicKeyAndAuthTokensOpenWhatWasSealedUnderTheDynamicKey) {
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(Testing::fastCryptor())));
  // Tokens sealed directly under the dynamic key, with and without the server salt; the salted
  // decrypt must reject the unsalted token.
  const auto token = cryptor.encrypt("token", dynamicKeyValue, "", Algorithm::argon2id);
  const auto saltedToken = cryptor.encrypt("salted token", dynamicKeyValue, serverSaltOf1700000000, Algorithm::argon2id);
  ASSERT_TRUE(token && saltedToken);
  EXPECT_EQ(cryptor.decryptWithDynamicKey(*token), "token");
  EXPECT_EQ(cryptor.decryptWithDynamicKeyAndSalt(*saltedToken), "salted token");
  EXPECT_FALSE(cryptor.decryptWithDynamicKeyAndSalt(*token).has_value());

  // decryptAuthToken receives the dynamic key sealed under the master key, opens it first, and
  // then opens the token with it.
  const auto encryptedDynamicKey = cryptor.encryptWithMasterKey(dynamicKeyValue);
  ASSERT_TRUE(encryptedDynamicKey.has_value());
  EXPECT_EQ(cryptor.decryptAuthToken(*token, *encryptedDynamicKey), "token");
}

// ---- Vault-held keys: rows and failures ---------------------------------------

TEST_F(KeyFamilies, EachVaultKeyCallReadsTheVaultAfreshWithOneRowForItsKey) {
  // Each call reads the master record and then its key again: six rows for three calls, with
  // nothing cached between them.
  const KelmCryptor cryptor(Testing::keyGeneratorIn(Testing::envWithCipher(recorder)));
  ASSERT_TRUE(cryptor.decryptWithApprovalKeyAndSalt("enc(a)").has_value());
  ASSERT_TRUE(cryptor.decryptWithApprovalKeyAndSalt("enc(b)").has_value());
  ASSERT_TRUE(cryptor.decryptWithDynamicKey("enc(c)").has_value());
  const Row masterRecord{"Retrieve", "Master-KeyChain", "Agent"};
  EXPECT_EQ(newRows(), (std::vector<Row>{masterRecord,
                                         {"Retrieve", "Agent-Security", "ApprovalKey"},
                                         masterRecord,
                                         {"Retrieve", "Agent-Security", "ApprovalKey"},
                                         masterRecord,
                                         {"Retrieve", "Agent-Security", "DynamicKey"}}));
}

// A key that cannot be had stops the operation before the salt is read and
// before the cipher: one entry of the getter, and no row for the key.
TEST_F(KeyFamilies, AKeyThatCannotBeReadIsTheGettersOneEntryAndNoCipherCall) {
  // The exact text the vault gives for a missing entry.
  std::string missingApproval;
  {
    // Remove the approval key and capture the vault's own text for the missing entry, so the
    // "approval key missing" case can expect that text verbatim in the getter's message.
    KelmVaultManager security("Agent", "Security");
    security.remove("ApprovalKey");
    try {
      security.retrieveValue("ApprovalKey");
    } catch (const VaultError& e) {
      missingApproval = e.what();
    }
  }
  ASSERT_FALSE(missingApproval.empty());
  newRows();
  // Were the server salt read, its missing file would add an entry.
  std::filesystem::remove(serverInfo());

  // The third argument narrows a fault to one container, here Security; the master case passes
  // none.
  const auto fault = [](FaultyVaultStore::Operation operation, std::string vaultName,
                        std::optional<std::string> container) {
    return FaultyVaultStore::Fault::on(operation, std::move(vaultName), std::move(container));
  };
  using Op = FaultyVaultStore::Operation;
  const Row masterRecord{"Retrieve", "Master-KeyChain", "Agent"};
  // rows is what newRows must show: nothing when the master vault cannot open, otherwise only the
  // master record's Retrieve, since the key read failed and wrote no row.
  const struct {
    const char* name;
    std::optional<FaultyVaultStore::Fault> fault;
    FamilyOperation operation;
    std::string message;
    const char* function;
    std::uint64_t line;
    std::vector<Row> rows;
  } cases[] = {
      {"master vault does not open", fault(Op::open, "Master", std::nullopt), &KelmCryptor::decryptWithDynamicKeyAndSalt,
       "Error fetching dynamic key: injected vault fault", "dynamicKey()", 172, {}},
      {"security vault does not open", fault(Op::open, "Agent", "Security"), &KelmCryptor::decryptWithDynamicKey,
       "Error fetching dynamic key: injected vault fault", "dynamicKey()", 172, {masterRecord}},
      {"dynamic key read fails", fault(Op::retrieveValue, "Agent", "Security"),
       &KelmCryptor::decryptWithDynamicKeyAndSalt, "Error fetching dynamic key: injected vault fault",
       "dynamicKey()", 172, {masterRecord}},
      {"approval key missing", std::nullopt, &KelmCryptor::encryptWithApprovalKeyAndSalt,
       "Error fetching approval key: " + missingApproval, "approvalKey()", 135, {masterRecord}},
      {"approval key read fails", fault(Op::retrieveValue, "Agent", "Security"),
       &KelmCryptor::decryptWithApprovalKeyAndSalt, "Error fetching approval key: injected vault fault",
       "approvalKey()", 135, {masterRecord}},
  };
  // Each case gets a fresh log and, if it has one, a fresh fault store; the recorder is shared, so
  // the final check covers every case.
  for (const auto& c : cases) {
    std::optional<FaultyVaultStore> faults;
    if (c.fault) faults.emplace(*c.fault);
    const Testing::CapturedLog log([&](Platform::Env::Parts& parts) {
      parts.cipher = recorder;
      if (faults) parts.vaults = faults->store();
    });
    const KelmCryptor cryptor(Testing::keyGeneratorIn(log.env()));
    EXPECT_FALSE((cryptor.*c.operation)("enc(text)").has_value()) << c.name;
    expectOneEntry(log, c.message, c.function, c.line, c.name);
    EXPECT_EQ(newRows(), c.rows) << c.name;
    if (faults) {
      // The fault fired exactly once, so the getter did not retry.
      EXPECT_EQ(faults->faultsThrown(), 1U) << c.name;
    }
  }
  // No case reached the cipher at all.
  EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(KeyFamilies, AnAuthTokenUnderAnUndecryptableDynamicKeyIsNeverTouched) {
  const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.cipher = recorder; });
  // The encrypted dynamic key is not master-key text, so the only cipher call is that decrypt
  // under the master key; the token is never passed on, and the entry carries the recorder's
  // reason.
  EXPECT_FALSE(KelmCryptor(Testing::keyGeneratorIn(log.env())).decryptAuthToken("enc(token)", "not master-key cipher text").has_value());
  const auto calls = recorder->calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].text, "not master-key cipher text");
  EXPECT_EQ(calls[0].password, SecureKeyGenerator().fetchMasterKey());
  expectOneEntry(log, "Decryption failed: not recorded cipher text", "decrypt(_:usingPassword:salt:withAlgorithm:)",
                 46);
}

TEST_F(KeyFamilies, AnAuthTokenOpensWithoutAnyVault) {
  // everyOpening sets only the operation; the checks below show that decryptAuthToken never opens
  // a vault, so it logs nothing and writes no row.
  FaultyVaultStore::Fault everyOpening;
  everyOpening.operation = FaultyVaultStore::Operation::open;
  const FaultyVaultStore faults(everyOpening);
  const Testing::CapturedLog log([&](Platform::Env::Parts& parts) {
    parts.cipher = Testing::fastCryptor();
    parts.vaults = faults.store();
  });
  const KelmCryptor cryptor(Testing::keyGeneratorIn(log.env()));
  // Token and key are sealed under a caller-chosen key that is held in no vault.
  const auto token = cryptor.encrypt("token", "caller's dynamic key", "", Algorithm::argon2id);
  const auto encryptedDynamicKey = cryptor.encryptWithMasterKey("caller's dynamic key");
  ASSERT_TRUE(token && encryptedDynamicKey);

  EXPECT_EQ(cryptor.decryptAuthToken(*token, *encryptedDynamicKey), "token");
  EXPECT_EQ(faults.calls(FaultyVaultStore::Operation::open), 0U);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(newRows().empty());
}

}  // namespace
}  // namespace KelmCrypt
