// The machine binding the master vault rests on: where it comes from, the
// binding secret that only its user can read, the distinct errors of an
// unreadable or changed binding, and re-binding after a change. The binding
// is read once per process, so every case runs its library calls in child
// processes with their own settings.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "KelmCrypt/MachineBinding.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "kelmcrypt/kelmcrypt.h"
#include "support/FaultyVaultStore.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Tollvane::VaultError;
using Code = VaultError::Code;
using Source = KelmVaultManager::MasterCredentialsSource;

// What a child process runs under: settings, a base path.
struct Machine {
  std::optional<std::string> uuidFile;
  std::optional<std::string> bindingFile;
  std::optional<std::string> masterKeyTable;
  fs::path base;
};

int asMachine(const Machine& machine, const std::function<int()>& body) {
  return Testing::runInChildProcess([&] {
    const Testing::ScopedEnvironment uuid(detail::platformUuidFileSetting, machine.uuidFile);
    const Testing::ScopedEnvironment binding(detail::bindingFileSetting, machine.bindingFile);
    const Testing::ScopedEnvironment table("KELMCRYPT_MASTER_KEY_TABLE", machine.masterKeyTable);
    // The base path exists, as the agent's installer leaves it: the library
    // makes no installation of its own.
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(machine.base))) fs::create_directory(machine.base, ignored);
    KelmAgent::setBasePath(machine.base.string());
    const int status = body();
    // The child leaves by _exit: fold the write-ahead logs of the
    // connections it kept back into the vault files, as a normal exit does.
    Tollvane::VaultDirectory::closeIdleConnections();
    return status;
  });
}

// The code of the VaultError `body` throws; -1 when it throws none, -2 for
// any other exception.
int vaultErrorCode(const std::function<void()>& body, std::string* what = nullptr) {
  try {
    body();
  } catch (const VaultError& error) {
    if (what != nullptr) *what = error.what();
    return static_cast<int>(error.code());
  } catch (const std::exception& error) {
    if (what != nullptr) *what = error.what();
    return -2;
  }
  return -1;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string hexOf(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

// Every entry below `root`, by relative path, with its type and bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_regular_file() ? "file " + fileBytes(entry.path()) : "other";
  }
  return tree;
}

// The firmware's UUID wins over a binding secret where this process can
// read it; these cases are about the secret.
bool productUuidReadable() { return ::access(detail::productUuidFile, R_OK) == 0; }

// Values stored by `populate` and checked by `valuesReadBack`.
int populate() {
  KelmVaultManager("Agent", "Security").store("approval", "ApprovalKey");
  KelmVaultManager("Tools", "Main").store("tool", "Setting");
  return SecureKeyGenerator().fetchAgentKey().size() == 32 ? 0 : 90;
}

bool valuesReadBack() {
  return KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{}).retrieveValue("ApprovalKey") ==
             "approval" &&
         KelmVaultManager("Tools", "Main", KelmVaultManager::ExistingOnly{}).retrieveValue("Setting") == "tool";
}

class MachineBindingTest : public ::testing::Test {
 protected:
  Testing::TempDirectory root;

  fs::path path(std::string_view name) const { return root / name; }

  std::string writeFile(std::string_view name, std::string_view content) const {
    Testing::writeFileText(path(name), content);
    return path(name).string();
  }

  std::string tableFile(std::string_view name, std::int64_t offset) const {
    std::string text;
    const auto& table = detail::builtInMasterKeyTable();
    for (const auto& row : table) {
      for (const std::int64_t value : row) text += std::to_string(value + offset) + " ";
    }
    return writeFile(name, text);
  }
};

TEST_F(MachineBindingTest, ABindingSecretIsMadeOnlyWithANewMasterVaultAndOnlyItsUserCanReadIt) {
  if (productUuidReadable()) GTEST_SKIP() << "this process reads the firmware's product UUID, which comes first";
  const fs::path secret = root / "machine" / "binding";
  const Machine machine{std::nullopt, secret.string(), std::nullopt, root / "agent"};
  fs::create_directory(machine.base);
  EXPECT_EQ(asMachine(machine,
                      [&] {
                        // Reads make nothing, and say why they cannot go on.
                        std::string what;
                        if (vaultErrorCode([] { KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{}); },
                                           &what) != static_cast<int>(Code::bindingUnreadable)) {
                          return 1;
                        }
                        if (!contains(what, "the machine binding is not readable by this process") ||
                            !contains(what, secret.string())) {
                          return 2;
                        }
                        if (fs::exists(secret.parent_path()) || !fs::is_empty(root / "agent")) return 3;
                        if (!contains(SecureKeyGenerator::describeMachineBinding(), "not readable")) return 4;
                        // The first master vault makes it.
                        if (populate() != 0) return 5;
                        return 0;
                      }),
            0);
  ASSERT_TRUE(fs::is_regular_file(secret));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read);
  EXPECT_EQ(fs::status(secret.parent_path()).permissions(), fs::perms::owner_all);
  const std::string bytes = fileBytes(secret);
  ASSERT_EQ(bytes.size(), 32U);
  EXPECT_EQ(asMachine(machine,
                      [&] {
                        if (detail::endpointSpecificKey(Testing::realEnv()) != hexOf(bytes)) return 1;
                        // machine-id, which every user reads, is never the binding.
                        const std::string machineId = fileBytes("/etc/machine-id");
                        if (!machineId.empty() && contains(detail::endpointSpecificKey(Testing::realEnv()), machineId.substr(0, 32))) {
                          return 2;
                        }
                        if (SecureKeyGenerator::describeMachineBinding() != "binding secret " + secret.string()) return 3;
                        return valuesReadBack() ? 0 : 4;
                      }),
            0);
}

// Like OpenSSH's StrictModes: a binding secret another user could read or
// change, or that is not a secret's file at all, is refused and left alone.
TEST_F(MachineBindingTest, ABindingSecretThatIsNotOnlyItsUsersIsRefused) {
  if (productUuidReadable()) GTEST_SKIP() << "this process reads the firmware's product UUID, which comes first";
  const std::string good(32, '\x5a');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* problem;
  };
  const Case cases[] = {
      {"readable by group",
       [&](const fs::path& p) {
         Testing::writeFileText(p, good);
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
       },
       "readable by group or others"},
      {"readable by others",
       [&](const fs::path& p) {
         Testing::writeFileText(p, good);
         fs::permissions(p, fs::perms::owner_read | fs::perms::others_read);
       },
       "readable by group or others"},
      {"writable by others",
       [&](const fs::path& p) {
         Testing::writeFileText(p, good);
         fs::permissions(p, fs::perms::owner_read | fs::perms::others_write);
       },
       "writable by group or others"},
      {"a symbolic link",
       [&](const fs::path& p) {
         Testing::writeFileText(p.string() + ".real", good);
         fs::permissions(p.string() + ".real", fs::perms::owner_read);
         fs::create_symlink(p.string() + ".real", p);
       },
       "symbolic link"},
      {"31 bytes",
       [&](const fs::path& p) {
         Testing::writeFileText(p, good.substr(1));
         fs::permissions(p, fs::perms::owner_read);
       },
       "not a binding secret"},
      {"a directory", [&](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0400), 0); }, "not a regular file"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const fs::path directory = root / testCase.name;
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms::owner_all);
    const fs::path secret = directory / "binding";
    testCase.plant(secret);
    fs::create_directory(directory / "agent");
    const auto before = snapshot(directory);
    const Machine machine{std::nullopt, secret.string(), std::nullopt, directory / "agent"};
    EXPECT_EQ(asMachine(machine,
                        [&] {
                          std::string what;
                          if (vaultErrorCode([] { KelmVaultManager("Agent", "Security"); }, &what) !=
                              static_cast<int>(Code::bindingUnreadable)) {
                            std::fprintf(stderr, "%s\n", what.c_str());
                            return 1;
                          }
                          if (!contains(what, secret.string()) || !contains(what, testCase.problem)) {
                            std::fprintf(stderr, "%s\n", what.c_str());
                            return 2;
                          }
                          return 0;
                        }),
              0);
    EXPECT_EQ(snapshot(directory), before) << "the refused secret or its directory changed";
  }
}

// Processes that all make the first master vault at once agree on one
// binding secret: it is put in place only when its name is free.
TEST_F(MachineBindingTest, FirstUsersInSeveralProcessesAgreeOnOneSecret) {
  if (productUuidReadable()) GTEST_SKIP() << "this process reads the firmware's product UUID, which comes first";
  const fs::path secret = root / "machine" / "binding";
  const std::vector<int> statuses = Testing::runGatedChildren(8, [&](int index) {
    const Platform::Env env = Testing::envWithSettings(
        {{detail::platformUuidFileSetting, std::nullopt}, {detail::bindingFileSetting, secret.string()}});
    const std::string key(detail::machineBinding(env, true).endpointKey.view());
    Testing::writeFileText(root / ("seen-" + std::to_string(index)), key);
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(8, 0));
  const std::string expected = hexOf(fileBytes(secret));
  for (int index = 0; index < 8; ++index) {
    EXPECT_EQ(fileBytes(root / ("seen-" + std::to_string(index))), expected) << index;
  }
}

// Another local user, given the agent's files or not, opens nothing of a
// root installation and makes nothing: it cannot read the binding.
TEST_F(MachineBindingTest, AnotherUserCannotOpenARootInstallationAndMakesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as another user (uid 65534)";
  if (productUuidReadable()) GTEST_SKIP() << "the firmware's product UUID is readable here";
  const fs::path secret = root / "machine" / "binding";
  const Machine machine{std::nullopt, secret.string(), std::nullopt, root / "agent"};
  fs::create_directory(machine.base);
  ASSERT_EQ(asMachine(machine, populate), 0);
  // Everything the other user could be handed: readable and traversable.
  for (const auto& entry : fs::recursive_directory_iterator(machine.base)) {
    fs::permissions(entry.path(), fs::perms::others_read | (entry.is_directory() ? fs::perms::others_exec : fs::perms::none),
                    fs::perm_options::add);
  }
  fs::permissions(root.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(machine.base, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const auto before = snapshot(root.path());

  const int status = asMachine(machine, [&] {
    const gid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 100;
    std::string what;
    if (vaultErrorCode([] { KelmVaultManager("Agent", "Security"); }, &what) !=
        static_cast<int>(Code::bindingUnreadable)) {
      std::fprintf(stderr, "%s\n", what.c_str());
      return 1;
    }
    if (vaultErrorCode([] { KelmVaultManager(KelmVaultManager::MasterVault{}); }) !=
        static_cast<int>(Code::bindingUnreadable)) {
      return 2;
    }
    // The C interface says the same, with a code of its own.
    KelmError* error = nullptr;
    ::KelmVaultManager* vault = KelmVaultManager_initWithVaultWithModule_andSubmodule_error("Agent", "Security", &error);
    const bool refused = vault == nullptr && error != nullptr && KelmError_code(error) == KELM_ERROR_BINDING_UNREADABLE;
    KelmError_free(error);
    KelmVaultManager_release(vault);
    if (!refused) return 3;
    return SecureKeyGenerator().fetchAgentKey().empty() ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(snapshot(root.path()), before) << "the other user's attempts changed files";
}

// A copy of the agent's files without its binding secret opens nothing:
// without a secret the reason is the binding that cannot be read, with
// another machine's secret the master vault says what changed.
TEST_F(MachineBindingTest, ACopyOfTheFilesWithoutTheBindingSecretOpensNothing) {
  if (productUuidReadable()) GTEST_SKIP() << "this process reads the firmware's product UUID, which comes first";
  const Machine original{std::nullopt, (root / "machine-a" / "binding").string(), std::nullopt, root / "agent"};
  fs::create_directory(original.base);
  ASSERT_EQ(asMachine(original, populate), 0);
  fs::copy(original.base, root / "copy", fs::copy_options::recursive);
  const auto before = snapshot(root / "copy");

  const Machine withoutSecret{std::nullopt, (root / "machine-b" / "binding").string(), std::nullopt, root / "copy"};
  EXPECT_EQ(asMachine(withoutSecret,
                      [] {
                        return vaultErrorCode([] { KelmVaultManager("Agent", "Security"); }) ==
                                       static_cast<int>(Code::bindingUnreadable)
                                   ? 0
                                   : 1;
                      }),
            0);
  EXPECT_FALSE(fs::exists(root / "machine-b")) << "opening a copied master vault made a binding secret";

  const Machine otherMachine{std::nullopt, (root / "machine-c" / "binding").string(), std::nullopt, root / "other"};
  fs::create_directory(otherMachine.base);
  ASSERT_EQ(asMachine(otherMachine, populate), 0);
  EXPECT_EQ(asMachine({std::nullopt, otherMachine.bindingFile, std::nullopt, root / "copy"},
                      [] {
                        std::string what;
                        if (vaultErrorCode([] { KelmVaultManager("Agent", "Security"); }, &what) !=
                            static_cast<int>(Code::bindingChanged)) {
                          return 1;
                        }
                        if (!contains(what, "another machine binding") || !contains(what, "kelmcrypt rebind")) return 2;
                        KelmError* error = nullptr;
                        ::KelmVaultManager* vault = KelmVaultManager_initWithVaultWithModule_andSubmodule_error(
                            "Agent", "Security", &error);
                        const bool refused =
                            vault == nullptr && error != nullptr && KelmError_code(error) == KELM_ERROR_BINDING_CHANGED;
                        KelmError_free(error);
                        KelmVaultManager_release(vault);
                        return refused ? 0 : 3;
                      }),
            0);
  EXPECT_EQ(snapshot(root / "copy"), before);
}

// The machine's UUID changed (a new motherboard): the master vault says so,
// and re-binding from the old UUID brings every value back, the agent key
// included; the old UUID then opens nothing.
TEST_F(MachineBindingTest, RebindingAfterTheUuidChangedBringsEveryValueBack) {
  const std::string oldUuid = writeFile("old-uuid", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n");
  const std::string newUuid = writeFile("new-uuid", "9F1A2B3C-1111-2222-3333-444455556666\n");
  const Machine before{oldUuid, std::nullopt, std::nullopt, root / "agent"};
  const Machine after{newUuid, std::nullopt, std::nullopt, root / "agent"};
  fs::create_directory(before.base);
  ASSERT_EQ(asMachine(before, populate), 0);
  ASSERT_EQ(asMachine(before, [&] { return Testing::writeFileText(root / "agent-key", SecureKeyGenerator().fetchAgentKey()), 0; }),
            0);

  EXPECT_EQ(asMachine(after,
                      [] {
                        std::string what;
                        if (vaultErrorCode([] { KelmVaultManager("Agent", "Security"); }, &what) !=
                            static_cast<int>(Code::bindingChanged)) {
                          return 1;
                        }
                        return contains(what, "another machine binding") && contains(what, "--from-uuid-file") &&
                                       !contains(what, "master-key table")
                                   ? 0
                                   : 2;
                      }),
            0);
  EXPECT_EQ(asMachine(after,
                      [&] {
                        KelmVaultManager::rebindMasterVault(Source{.masterKeyTableFile = {}, .uuidFile = oldUuid, .bindingSecretFile = {}});
                        if (!valuesReadBack()) return 1;
                        return SecureKeyGenerator().fetchAgentKey() == fileBytes(root / "agent-key") ? 0 : 2;
                      }),
            0);
  EXPECT_EQ(asMachine(before,
                      [] {
                        return vaultErrorCode([] { KelmVaultManager(KelmVaultManager::MasterVault{}); }) ==
                                       static_cast<int>(Code::bindingChanged)
                                   ? 0
                                   : 1;
                      }),
            0);
}

// A re-binding whose re-keyed master vault does not open under the new
// binding (the store re-keyed it under something else and said nothing)
// fails before the backup goes, and is put back: the old binding still
// opens every value, and nothing is left half done.
TEST_F(MachineBindingTest, ARebindingWhoseMasterVaultDoesNotOpenAfterwardsIsPutBack) {
  const std::string oldUuid = writeFile("old-uuid", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n");
  const std::string newUuid = writeFile("new-uuid", "9F1A2B3C-1111-2222-3333-444455556666\n");
  const Machine before{oldUuid, std::nullopt, std::nullopt, root / "agent"};
  const Machine after{newUuid, std::nullopt, std::nullopt, root / "agent"};
  fs::create_directory(before.base);
  ASSERT_EQ(asMachine(before, populate), 0);

  EXPECT_EQ(asMachine(after,
                      [&] {
                        using Faults = Testing::FaultyVaultStore;
                        const Faults wrongly(Faults::Fault::on(Faults::Operation::rotateVaultKays, "Master").silentlyWrong());
                        try {
                          detail::KelmVaultManagerAccess::rebindMasterVault(
                              wrongly.env(Testing::realEnv()),
                              Source{.masterKeyTableFile = {}, .uuidFile = oldUuid, .bindingSecretFile = {}}, nullptr);
                        } catch (const VaultError& error) {
                          return wrongly.faultsThrown() == 1 && error.code() == Code::wrongCredentials ? 0 : 2;
                        }
                        return 1;  // reported done, with a master vault nobody can open
                      }),
            0);
  EXPECT_EQ(asMachine(before, [] { return valuesReadBack() && !KelmVaultManager::isRotationPending() ? 0 : 1; }), 0);
}

// The same for a new master-key table, and a rotation to a new table: the
// master vault then opens in a fresh process that has the new table.
TEST_F(MachineBindingTest, MasterKeyTablesChangeByRotationAndComeBackByRebinding) {
  const std::string uuid = writeFile("uuid", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n");
  const std::string oldTable = tableFile("old-table", 0);
  const std::string newTable = tableFile("new-table", 7);
  const Machine old{uuid, std::nullopt, oldTable, root / "agent"};
  const Machine renewed{uuid, std::nullopt, newTable, root / "agent"};
  fs::create_directory(old.base);
  ASSERT_EQ(asMachine(old, populate), 0);

  // A table changed behind the vault's back: the error names the table.
  EXPECT_EQ(asMachine(renewed,
                      [] {
                        std::string what;
                        if (vaultErrorCode([] { KelmVaultManager("Agent", "Security"); }, &what) !=
                            static_cast<int>(Code::bindingChanged)) {
                          return 1;
                        }
                        return contains(what, "another master-key table") && contains(what, "--from-master-table") &&
                                       !contains(what, "machine binding")
                                   ? 0
                                   : 2;
                      }),
            0);
  EXPECT_EQ(asMachine(renewed,
                      [&] {
                        KelmVaultManager::rebindMasterVault(Source{.masterKeyTableFile = oldTable, .uuidFile = {}, .bindingSecretFile = {}});
                        return valuesReadBack() ? 0 : 1;
                      }),
            0);

  // And back, by a rotation that re-keys every vault and the master vault to
  // the table given.
  EXPECT_EQ(asMachine(renewed,
                      [&] {
                        KelmVaultManager::rotateVaultKeysToMaster(Source{.masterKeyTableFile = oldTable, .uuidFile = {}, .bindingSecretFile = {}});
                        return 0;
                      }),
            0);
  EXPECT_EQ(asMachine(old, [] { return valuesReadBack() ? 0 : 1; }), 0);
  EXPECT_EQ(asMachine(renewed,
                      [] {
                        return vaultErrorCode([] { KelmVaultManager(KelmVaultManager::MasterVault{}); }) ==
                                       static_cast<int>(Code::bindingChanged)
                                   ? 0
                                   : 1;
                      }),
            0);
  // A table that cannot be read is refused before anything happens.
  EXPECT_EQ(asMachine(old,
                      [&] {
                        std::string what;
                        const int code = vaultErrorCode(
                            [&] { KelmVaultManager::rotateVaultKeysToMaster(Source{.masterKeyTableFile = uuid, .uuidFile = {}, .bindingSecretFile = {}}); },
                            &what);
                        return code == -2 && contains(what, "master-key table") && valuesReadBack() ? 0 : 1;
                      }),
            0);
}

// Re-bindings killed with SIGKILL at random points, each followed by a fresh
// process: every value reads back each time, under the binding the last
// completed re-binding chose.
TEST_F(MachineBindingTest, ARebindingKilledAnywhereLosesNothing) {
  const std::string uuids[2] = {writeFile("uuid-a", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n"),
                                writeFile("uuid-b", "9F1A2B3C-1111-2222-3333-444455556666\n")};
  fs::create_directory(root / "agent");
  ASSERT_EQ(asMachine({uuids[0], std::nullopt, std::nullopt, root / "agent"}, populate), 0);
  int current = 0;  // the binding the master vault is sealed for
  std::mt19937 random(20261213);
  constexpr int runs = 12;
  int killedBeforeCommit = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int target = 1 - current;
    const Machine there{uuids[target], std::nullopt, std::nullopt, root / "agent"};
    // Half the runs are killed at a step of the re-binding, half after a
    // random delay.
    const int step = static_cast<int>(random() % 4);
    const auto delay = std::chrono::microseconds(random() % 40'000);
    const bool byStep = run % 2 == 0;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const Testing::ScopedEnvironment setting(detail::platformUuidFileSetting, uuids[target]);
      KelmAgent::setBasePath((root / "agent").string());
      int seen = 0;
      try {
        KelmVaultManager::rebindMasterVault(Source{.masterKeyTableFile = {}, .uuidFile = uuids[current], .bindingSecretFile = {}}, [&](const auto& progress) {
          static_cast<void>(progress);
          if (byStep && seen++ == step) ::raise(SIGKILL);
        });
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    if (!byStep) {
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFSIGNALED(raw) || (WIFEXITED(raw) && WEXITSTATUS(raw) == 0)) << "the re-binding failed";
    // A fresh process on the machine it was moving to finds either the
    // completed re-binding or, once the interrupted one is put back, the old
    // binding: then it re-binds again.
    const int status = asMachine(there, [&] {
      const int code = vaultErrorCode([] { KelmVaultManager(KelmVaultManager::MasterVault{}, KelmVaultManager::ExistingOnly{}); });
      if (code == static_cast<int>(Code::bindingChanged)) {
        KelmVaultManager::rebindMasterVault(Source{.masterKeyTableFile = {}, .uuidFile = uuids[current], .bindingSecretFile = {}});
        return valuesReadBack() ? 10 : 1;
      }
      if (code != -1) return 2;
      return valuesReadBack() ? 0 : 3;
    });
    ASSERT_TRUE(status == 0 || status == 10) << status;
    killedBeforeCommit += status == 10;
    current = target;
    EXPECT_FALSE(fs::exists(root / "agent" / "data" / "vault.rotating"));
  }
  std::cout << "[ rebind    ] " << runs << " re-bindings killed, " << killedBeforeCommit << " before they committed\n";
  EXPECT_EQ(asMachine({uuids[current], std::nullopt, std::nullopt, root / "agent"}, [] { return valuesReadBack() ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace KelmCrypt
