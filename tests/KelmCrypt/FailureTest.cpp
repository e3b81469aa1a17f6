// lastFailure(): the reason of every kind of failure of the string
// operations, that the reason of a key that could not be had wins over the
// cipher's refusal of the empty key, that a success clears it, that it is
// per thread, and that no description holds a secret given to the call.
// The machine binding and the master-key table are read once per process,
// so every case runs its library calls in a child process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelmCrypt/MachineBinding.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Quarnel/Primitives.h"
#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Algorithm = KelmCryptor::KelmCryptAlgorithm;
using Result = std::optional<std::string>;

// What every case hands to the library: none of it may come back in a
// description.
constexpr std::string_view plainText = "Plain-Secret-7731";
constexpr std::string_view password = "Pass-Word-4419";
constexpr std::string_view salt = "Salt-Value-2207";

// A cipher text of the real cipher with one byte of its envelope changed.
std::string alteredEnvelope(const KelmCryptor& cryptor, Algorithm algorithm, std::size_t index,
                            unsigned char value) {
  const Result sealed = cryptor.encrypt(plainText, password, salt, algorithm);
  std::vector<unsigned char> bytes = Quarnel::base64Decode(sealed.value_or("")).value_or(std::vector<unsigned char>{});
  if (bytes.size() <= index) return {};
  bytes[index] = value;
  return Quarnel::base64Encode(bytes);
}

void writeServerInfo(const fs::path& base, std::string_view installTime) {
  fs::create_directories(base / "data");
  Testing::writeFileText(base / "data" / "serverinfo.plist",
                         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                     "<key>INSTALLTIME</key><string>") +
                             std::string(installTime) + "</string></dict></plist>\n");
}

// A cryptor whose core fails without saying why, as an overriding subclass
// may.
class SilentlyFailingCryptor final : public KelmCryptor {
 public:
  Result decrypt(std::string_view, std::string_view, std::string_view, Algorithm) const override {
    return std::nullopt;
  }
};

struct Case {
  const char* name;
  FailureCode code;
  const char* fragment;  // the description holds it
  // Run first, in a child process of its own under the default binding.
  std::function<void(const fs::path& base)> prepare;
  // The settings of the failing call's process.
  std::function<void(const fs::path& root)> settings;
  std::function<Result(const fs::path& base)> call;
};

void PrintTo(const Case& testCase, std::ostream* out) { *out << testCase.name; }

// The cheap cipher's Env, silent: the failures are expected. Its base path
// is set by inChild.
const Platform::Env& cheapEnv() {
  static const Platform::Env env = Testing::makeEnv([](Platform::Env::Parts& parts) {
    parts.cipher = Testing::fastCryptor();
    parts.sink = nullptr;
  });
  return env;
}

const KelmCryptor& cryptor() {
  static const KelmCryptor instance(Testing::keyGeneratorIn(cheapEnv()));
  return instance;
}

// The agent key's master vault, made under the default binding.
void makeMasterVault(const fs::path&) {
  if (SecureKeyGenerator().fetchAgentKey().empty()) throw std::runtime_error("no agent key");
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"EmptyPassword", FailureCode::emptyPassword, "empty password", nullptr, nullptr,
       [](const fs::path&) { return cryptor().encrypt(plainText, "", salt, Algorithm::argon2id); }},
      {"WrongPassword", FailureCode::wrongCredentials, "did not authenticate", nullptr, nullptr,
       [](const fs::path&) {
         const Result sealed = cryptor().encrypt(plainText, password, salt, Algorithm::blake2b);
         return cryptor().decrypt(sealed.value_or(""), "Wrong-Pass-0001", salt, Algorithm::blake2b);
       }},
      {"MalformedText", FailureCode::malformedText, "Malformed cipher text", nullptr, nullptr,
       [](const fs::path&) { return cryptor().decrypt("%%% not base64", password, salt, Algorithm::argon2id); }},
      {"UnsupportedVersion", FailureCode::unsupportedVersion, "format version 9", nullptr, nullptr,
       [](const fs::path&) {
         return cryptor().decrypt(alteredEnvelope(cryptor(), Algorithm::argon2id, 0, 9), password, salt,
                                  Algorithm::argon2id);
       }},
      {"UnsupportedAlgorithm", FailureCode::unsupportedAlgorithm, "unsupported algorithm 7", nullptr, nullptr,
       [](const fs::path&) {
         return cryptor().decrypt(alteredEnvelope(cryptor(), Algorithm::blake2b, 1, 7), password, salt,
                                  Algorithm::blake2b);
       }},
      {"AlgorithmMismatch", FailureCode::algorithmMismatch, "was requested", nullptr, nullptr,
       [](const fs::path&) {
         const Result sealed = cryptor().encrypt(plainText, password, salt, Algorithm::argon2id);
         return cryptor().decrypt(sealed.value_or(""), password, salt, Algorithm::blake2b);
       }},
      {"UnsupportedCost", FailureCode::unsupportedCost, "out of bounds", nullptr, nullptr,
       [](const fs::path&) {
         // The first byte of the passes field of an Argon2id envelope.
         return cryptor().decrypt(alteredEnvelope(cryptor(), Algorithm::argon2id, 2, 0xFF), password, salt,
                                  Algorithm::argon2id);
       }},
      {"NoServerInformationFile", FailureCode::serverInfoUnavailable, "serverinfo.plist", nullptr, nullptr,
       [](const fs::path&) { return cryptor().encryptWithSetupKey(plainText); }},
      {"InstallTimeNotANumber", FailureCode::serverInfoUnavailable, "INSTALLTIME is not a decimal integer",
       [](const fs::path& base) { writeServerInfo(base, "soon"); }, nullptr,
       [](const fs::path&) { return cryptor().decryptWithSetupKey("AAAA"); }},
      {"SaltMissingBeforeAMalformedText", FailureCode::malformedText, "; before that: no server salt", nullptr,
       nullptr, [](const fs::path&) { return cryptor().decryptWithMasterKeyAndSalt("%%%"); }},
      {"NoApprovalKey", FailureCode::notFound, "Error fetching approval key: ", nullptr, nullptr,
       [](const fs::path&) { return cryptor().encryptWithApprovalKeyAndSalt(plainText); }},
      {"NoModulePassword", FailureCode::notFound, "Failed to encrypt for SOM : ", nullptr, nullptr,
       [](const fs::path&) { return KelmModuleCryptor(ServiceModule::som).encrypt(plainText); }},
      {"DynamicKeyNotMasterKeyText", FailureCode::malformedText, "the dynamic key given does not decrypt", nullptr,
       nullptr, [](const fs::path&) { return cryptor().decryptAuthToken("AAAA", password); }},
      {"AgentKeyUnderAnotherBinding", FailureCode::bindingChanged, "kelmcrypt rebind", makeMasterVault,
       [](const fs::path& root) {
         Testing::writeFileText(root / "other-uuid", "9F1A2B3C-1111-2222-3333-444455556666\n");
         ::setenv(detail::platformUuidFileSetting, (root / "other-uuid").c_str(), 1);
       },
       [](const fs::path&) { return cryptor().encryptWithAgentKey(plainText); }},
      {"AgentKeyWithoutTheBinding", FailureCode::bindingUnreadable, "the agent key", makeMasterVault,
       [](const fs::path& root) {
         ::unsetenv(detail::platformUuidFileSetting);
         ::setenv(detail::bindingFileSetting, (root / "no-such-binding").c_str(), 1);
       },
       [](const fs::path&) { return cryptor().decryptWithAgentKeyAndSalt("AAAA"); }},
      // An installation copied from another machine, whose binding secret
      // stayed there: the reason says how to move it here.
      {"AVaultOfACopiedInstallation", FailureCode::bindingUnreadable,
       "comes from another machine, move it to this one with kelmcrypt rebind --from-binding-file OLD", makeMasterVault,
       [](const fs::path& root) {
         ::unsetenv(detail::platformUuidFileSetting);
         ::setenv(detail::bindingFileSetting, (root / "no-such-binding").c_str(), 1);
       },
       [](const fs::path&) { return cryptor().encryptWithApprovalKeyAndSalt(plainText); }},
      // No binding at all (no UUID file, no readable firmware UUID, no
      // binding secret): no salt of an empty endpoint key, and the reading
      // makes no binding secret.
      {"AgentSaltWithoutAnyBinding", FailureCode::bindingUnreadable,
       "no agent salt: the machine binding is not readable by this process: there is no binding secret at ", nullptr,
       [](const fs::path& root) {
         ::unsetenv(detail::platformUuidFileSetting);
         ::setenv(detail::bindingFileSetting, (root / "machine" / "binding").c_str(), 1);
       },
       [](const fs::path& base) {
         const std::string agentSalt = SecureKeyGenerator().fetchAgentSalt();
         if (fs::exists(base.parent_path() / "machine")) return Result("a binding secret was made");
         return agentSalt.empty() ? Result() : Result(agentSalt);
       }},
      {"MalformedMasterKeyTable", FailureCode::masterKeyUnavailable, "master-key table", nullptr,
       [](const fs::path& root) {
         Testing::writeFileText(root / "table", "1 2 3\n");
         ::setenv("KELMCRYPT_MASTER_KEY_TABLE", (root / "table").c_str(), 1);
       },
       [](const fs::path&) { return cryptor().encryptWithMasterKey(plainText); }},
      {"CoreFailsWithoutAReason", FailureCode::internal, "without giving a reason", nullptr, nullptr,
       [](const fs::path&) { return SilentlyFailingCryptor().decryptWithMasterKey("AAAA"); }},
  };
  return all;
}

// Runs `body` in a child with the test's base path and cheap cipher; the
// child's vault connections are closed as a normal exit would.
int inChild(const fs::path& base, const std::function<int()>& body) {
  return Testing::runInChildProcess([&] {
    KelmAgent::setBasePath(base.string());
    cheapEnv().setBasePath(base.string());
    const int status = body();
    Tollvane::VaultDirectory::closeIdleConnections();
    return status;
  });
}

class FailureReason : public ::testing::TestWithParam<Case> {
 protected:
  Testing::TempDirectory root;
  fs::path base = root / "agent";
};

TEST_P(FailureReason, NamesTheCauseAndNoSecret) {
  const Case& testCase = GetParam();
  const std::string_view name = testCase.name;
  if ((name == "AgentKeyWithoutTheBinding" || name == "AgentSaltWithoutAnyBinding") &&
      ::access(detail::productUuidFile, R_OK) == 0) {
    GTEST_SKIP() << "this process reads the firmware's product UUID, which comes before a binding secret";
  }
  fs::create_directories(base);
  if (testCase.prepare) {
    ASSERT_EQ(inChild(base, [&] { return testCase.prepare(base), 0; }), 0);
  }
  const fs::path report = root / "report";
  ASSERT_EQ(inChild(base,
                    [&] {
                      if (testCase.settings) testCase.settings(root.path());
                      const Result result = testCase.call(base);
                      const std::optional<Failure> failure = lastFailure();
                      if (result.has_value()) return 1;
                      if (!failure) return 2;
                      Testing::writeFileText(report, std::to_string(static_cast<int>(failure->code)) + "\n" +
                                                         failure->description);
                      return 0;
                    }),
            0)
      << "1: the call succeeded; 2: it failed without a last failure";
  const std::string text = Testing::readFileText(report);
  const std::string code = text.substr(0, text.find('\n'));
  const std::string description = text.substr(text.find('\n') + 1);
  EXPECT_EQ(code, std::to_string(static_cast<int>(testCase.code))) << description;
  EXPECT_NE(description.find(testCase.fragment), std::string::npos) << description;
  for (const std::string_view secret : {plainText, password, salt}) {
    EXPECT_EQ(description.find(secret), std::string::npos) << description;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCode, FailureReason, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& testCase) { return std::string(testCase.param.name); });

class LastFailure : public ::testing::Test {
 protected:
  Testing::TempDirectory base;
};

// Run in children, as the cases above: the master-key table they read stays
// unread in this process.
TEST_F(LastFailure, ASuccessClearsItAndSoDoesAFamilyCallWhoseSaltSourceFailed) {
  EXPECT_EQ(inChild(base.path(),
                    [] {
                      const KelmCryptor& cryptor = ::KelmCrypt::cryptor();
                      EXPECT_FALSE(cryptor.encrypt("x", "", "", Algorithm::argon2id));
                      EXPECT_TRUE(lastFailure().has_value());
                      EXPECT_TRUE(cryptor.encrypt("x", "pw", "", Algorithm::argon2id));
                      EXPECT_FALSE(lastFailure().has_value());

                      // No server information file: the salt is empty (logged),
                      // the call succeeds, and the salt's failure inside it is
                      // not left behind.
                      EXPECT_FALSE(cryptor.encrypt("x", "", "", Algorithm::argon2id));
                      const Result sealed = cryptor.encryptWithMasterKeyAndSalt("x");
                      EXPECT_TRUE(sealed.has_value());
                      EXPECT_FALSE(lastFailure().has_value());
                      EXPECT_EQ(cryptor.decryptWithMasterKeyAndSalt(sealed.value_or("")), "x");
                      return ::testing::Test::HasFailure() ? 1 : 0;
                    }),
            0);
}

TEST_F(LastFailure, TheKeySourcesSetItToo) {
  EXPECT_EQ(inChild(base.path(),
                    [] {
                      const SecureKeyGenerator generator;
                      EXPECT_EQ(generator.fetchServerSalt(), "");
                      EXPECT_EQ(lastFailure().value_or(Failure{}).code, FailureCode::serverInfoUnavailable);
                      EXPECT_FALSE(generator.fetchMasterKey().empty());
                      EXPECT_FALSE(lastFailure().has_value());
                      return ::testing::Test::HasFailure() ? 1 : 0;
                    }),
            0);
}

TEST_F(LastFailure, EachThreadSeesItsOwn) {
  const KelmCryptor& cryptor = ::KelmCrypt::cryptor();
  // Both threads fail before either looks, and a third only succeeds.
  std::latch bothFailed(2);
  std::optional<Failure> seenByFirst;
  std::optional<Failure> seenBySecond;
  std::optional<Failure> seenByThird = Failure{};
  std::thread first([&] {
    (void)cryptor.encrypt("x", "", "", Algorithm::argon2id);
    bothFailed.arrive_and_wait();
    seenByFirst = lastFailure();
  });
  std::thread second([&] {
    (void)cryptor.decrypt("%%%", "pw", "", Algorithm::argon2id);
    bothFailed.arrive_and_wait();
    seenBySecond = lastFailure();
  });
  first.join();
  second.join();
  std::thread third([&] {
    (void)cryptor.encrypt("x", "pw", "", Algorithm::blake2b);
    seenByThird = lastFailure();
  });
  third.join();
  ASSERT_TRUE(seenByFirst && seenBySecond);
  EXPECT_EQ(seenByFirst->code, FailureCode::emptyPassword);
  EXPECT_EQ(seenBySecond->code, FailureCode::malformedText);
  EXPECT_FALSE(seenByThird.has_value());
  // This thread called nothing that failed.
  EXPECT_FALSE(lastFailure().has_value());
}

}  // namespace
}  // namespace KelmCrypt
