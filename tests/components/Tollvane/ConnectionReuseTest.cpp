// A closed vault gives its connection back to the process, and the next
// opening of the file reuses it with the containers it unlocked. These tests
// change the file behind such a kept connection, from another process or by
// other means than SQLite, and check that the next opening sees the file as
// it is now, never what the connection remembers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tollvane/Connections.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Tollvane {
namespace {

namespace fs = std::filesystem;
using Code = VaultError::Code;
using Testing::RawVaultFile;
using Testing::vaultCredentials;
using Testing::vaultDetails;
using Testing::vaultErrorCode;

// How many descriptors of this process are open on `path`.
int descriptorsOpenOn(const fs::path& path) {
  const fs::path wanted = fs::canonical(path);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == wanted) ++count;
  }
  return count;
}

class ConnectionReuse : public ::testing::Test {
 protected:
  fs::path location() const { return directory_ / "vault"; }
  fs::path file() const { return location() / "Agent"; }

  std::unique_ptr<VaultManager> open(const VaultCredentials& credentials = vaultCredentials()) const {
    return VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Agent", "Security", credentials));
  }

  void TearDown() override { VaultDirectory::closeIdleConnections(); }

  Testing::TempDirectory directory_;
};

TEST_F(ConnectionReuse, AClosedVaultLeavesOneConnectionThatTheNextOpeningTakes) {
  for (int round = 0; round < 20; ++round) {
    auto vault = VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Agent", round % 2 == 0 ? "Security" : "KeyShare"));
    vault->store("value " + std::to_string(round), "key");
    EXPECT_EQ(vault->retrieveValue("key"), "value " + std::to_string(round));
  }
  EXPECT_EQ(descriptorsOpenOn(file()), 1) << "each opening connected anew, or connections were not kept";
  VaultDirectory::closeIdleConnections();
  EXPECT_EQ(descriptorsOpenOn(file()), 0);
  EXPECT_FALSE(fs::exists(location() / "Agent-wal")) << "closing did not fold the write-ahead log back";
}

// What the file holds after each change, seen through a connection the
// process kept from before it.
TEST_F(ConnectionReuse, AnOpeningSeesTheFileAsItIsNowNeverWhatItsConnectionRemembers) {
  const VaultCredentials credentials = vaultCredentials();
  const VaultCredentials otherCredentials = vaultCredentials("other password", "other salt");
  struct Case {
    const char* name;
    std::function<void()> change;  // runs in a child process unless said otherwise
    bool inThisProcess;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"another process stored a value",
       [&] { open()->store("stored elsewhere", "new"); }, false,
       [&] { EXPECT_EQ(open()->retrieveValue("new"), "stored elsewhere"); }},
      {"another process removed a value",
       [&] { open()->remove("gone"); }, false,
       [&] { EXPECT_VAULT_ERROR(Code::notFound, open()->retrieveValue("gone")); }},
      {"another process altered a sealed row behind the store",
       [&] {
         RawVaultFile raw(file());
         raw.run("UPDATE " + raw.table("Security") + " SET sealed = X'00' || substr(sealed, 2) WHERE entry_key = ?1",
                 {"kept"});
       },
       false, [&] { EXPECT_VAULT_ERROR(Code::corruptData, open()->retrieveValue("kept")); }},
      {"another process re-keyed the container",
       [&] { open()->rotateVaultKays(otherCredentials); }, false,
       [&] {
         EXPECT_VAULT_ERROR(Code::wrongCredentials, open(credentials));
         EXPECT_EQ(open(otherCredentials)->retrieveValue("kept"), "one");
       }},
      // SQLite pairs a database with the -wal and -shm files beside it, so
      // a file is only ever replaced together with them.
      {"another process put a different vault file in its place",
       [&] {
         const fs::path elsewhere = directory_ / "elsewhere";
         VaultManager::open(Testing::realEnv(), vaultDetails(elsewhere, "Agent", "Security", otherCredentials))->store("replacement", "kept");
         VaultDirectory::closeIdleConnections();
         for (const char* suffix : {"", "-wal", "-shm"}) {
           fs::rename(location() / ("Agent" + std::string(suffix)), directory_ / ("old" + std::string(suffix)));
         }
         fs::rename(elsewhere / "Agent", file());
       },
       false,
       [&] {
         EXPECT_VAULT_ERROR(Code::wrongCredentials, open(credentials));
         EXPECT_EQ(open(otherCredentials)->retrieveValue("kept"), "replacement");
       }},
      {"another process put a different vault directory in its place",
       [&] {
         const fs::path replacement = directory_ / "replacement";
         VaultManager::open(Testing::realEnv(), vaultDetails(replacement, "Agent", "Security", otherCredentials))
             ->store("replacement", "kept");
         VaultDirectory::closeIdleConnections();
         fs::rename(location(), directory_ / "old");
         fs::rename(replacement, location());
       },
       false,
       [&] {
         EXPECT_VAULT_ERROR(Code::wrongCredentials, open(credentials));
         EXPECT_EQ(open(otherCredentials)->retrieveValue("kept"), "replacement");
       }},
      // The connection kept both containers unlocked; a commit seen while
      // using one of them must not leave the other trusted as it was.
      {"another process altered the key check of the container the connection did not use last",
       [&] {
         RawVaultFile raw(file());
         raw.run("UPDATE kelmcrypt_containers SET check_sealed = X'00' || substr(check_sealed, 2) WHERE name = ?1",
                 {"KeyShare"});
       },
       false,
       [&] {
         EXPECT_EQ(open()->retrieveValue("kept"), "one");
         EXPECT_THROW(VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Agent", "KeyShare", credentials)), VaultError);
       }},
      {"the file was made readable by others",
       [&] { fs::permissions(file(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add); }, true,
       [&] {
         std::string what;
         EXPECT_EQ(vaultErrorCode([&] { open(); }, &what), Code::storage);
         EXPECT_NE(what.find("refusing"), std::string::npos) << what;
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    VaultDirectory::closeIdleConnections();
    for (const auto& entry : fs::directory_iterator(directory_.path())) fs::remove_all(entry.path());
    VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Agent", "KeyShare", credentials))->store("shared", "kept");
    {
      auto vault = open(credentials);
      vault->store("one", "kept");
      vault->store("two", "gone");
    }
    // A read after the writes: the connection is kept with what it found
    // current then, as a process that has only been reading keeps it.
    ASSERT_EQ(open(credentials)->retrieveValue("kept"), "one");
    ASSERT_EQ(descriptorsOpenOn(file()), 1) << "no connection was kept: the case would test nothing";
    if (testCase.inThisProcess) {
      testCase.change();
    } else {
      // The child reports an exception by its status.
      ASSERT_EQ(Testing::runInChildProcess([&] {
                  testCase.change();
                  VaultDirectory::closeIdleConnections();
                  return 0;
                }),
                0);
    }
    try {
      testCase.check();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// A vault that has read, then writes after another process committed: its
// own commit must not make the connection's kept containers look current.
TEST_F(ConnectionReuse, AWriteAfterAnotherProcessCommittedLeavesTheKeptContainersToBeCheckedAgain) {
  const VaultCredentials credentials = vaultCredentials();
  const auto keyShare = [&] {
    return VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Agent", "KeyShare", credentials));
  };
  keyShare()->store("shared", "kept");
  auto held = open(credentials);
  held->store("one", "kept");
  ASSERT_EQ(held->retrieveValue("kept"), "one");
  ASSERT_EQ(Testing::runInChildProcess([&] {
              RawVaultFile raw(file());
              raw.run("UPDATE kelmcrypt_containers SET check_sealed = X'00' || substr(check_sealed, 2) WHERE name = ?1",
                      {"KeyShare"});
              return 0;
            }),
            0);
  held->store("two", "after");
  held.reset();
  ASSERT_EQ(descriptorsOpenOn(file()), 1) << "no connection was kept: the test would test nothing";
  // Opened from what the connection kept, the container is checked by its
  // first operation.
  EXPECT_THROW(keyShare()->retrieveValue("kept"), VaultError);
  EXPECT_EQ(open(credentials)->retrieveValue("after"), "two");
}

// A vault kept open while the process used more files than it keeps
// connections to: its connection is closed between two of its calls (the
// least recently used first) and opened again by its next call, which
// reads and writes as before. When its file went away meanwhile, its writes
// fail and its reads find the file now at the path, as with a connection
// that stayed open.
TEST_F(ConnectionReuse, AVaultWhoseConnectionWasClosedBetweenCallsOpensItAgain) {
  const VaultCredentials credentials = vaultCredentials();
  auto held = open(credentials);
  held->store("one", "kept");
  const auto useOtherFiles = [&] {
    const std::size_t bound = ConnectionCache::instance().bound();
    for (std::size_t index = 0; index <= bound; ++index) {
      VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Other" + std::to_string(index)))->store("x", "y");
    }
  };
  useOtherFiles();
  ASSERT_EQ(descriptorsOpenOn(file()), 0) << "the held vault's connection was not closed: the test would test nothing";
  EXPECT_LE(ConnectionCache::instance().counts().open, ConnectionCache::instance().bound());
  EXPECT_EQ(held->retrieveValue("kept"), "one");
  held->store("two", "kept");
  EXPECT_EQ(open(credentials)->retrieveValue("kept"), "two");

  // Closed again, and its file replaced by another process meanwhile.
  useOtherFiles();
  ASSERT_EQ(descriptorsOpenOn(file()), 0);
  ASSERT_EQ(Testing::runInChildProcess([&] {
              const fs::path elsewhere = directory_ / "elsewhere";
              VaultManager::open(Testing::realEnv(), vaultDetails(elsewhere, "Agent", "Security", credentials))
                  ->store("replacement", "kept");
              VaultDirectory::closeIdleConnections();
              fs::rename(elsewhere / "Agent", file());
              return 0;
            }),
            0);
  std::string what;
  EXPECT_EQ(vaultErrorCode([&] { held->store("lost", "kept"); }, &what), Code::storage);
  EXPECT_NE(what.find("replaced or removed"), std::string::npos) << what;
  EXPECT_EQ(held->retrieveValue("kept"), "replacement");
}

// The write-ahead log of a file the process keeps open does not keep the
// size of the largest transaction it ever held.
TEST_F(ConnectionReuse, TheLogOfAKeptFileShrinksAfterALargeTransaction) {
  auto vault = open();
  vault->store(std::string(std::size_t{16} << 20, 'v'), "large");
  for (int index = 0; index < 3; ++index) vault->store("small", "key" + std::to_string(index));
  ASSERT_EQ(descriptorsOpenOn(file()), 1);
  EXPECT_LE(fs::file_size(location() / "Agent-wal"), std::uintmax_t{1} << 20);
  EXPECT_EQ(vault->retrieveValue("large").size(), std::size_t{16} << 20);
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
