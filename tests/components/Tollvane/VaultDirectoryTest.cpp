// The vault directory as the owner of its files: listing a database's
// containers without creating anything, and refusing what is not a vault.
#include "Tollvane/VaultDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tollvane/DirectoryLock.h"
#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Tollvane {
namespace {

namespace fs = std::filesystem;
using Testing::containerNames;
using Testing::vaultDetails;

// containerNames only reads: neither an empty vault directory nor a missing one yields containers,
// and neither call creates a file or directory.
TEST(VaultDirectoryContainerNames, NoDatabaseMeansNoContainersAndCreatesNothing) {
  Testing::TempDirectory directory;
  fs::create_directory(directory / "vault");
  EXPECT_TRUE(containerNames(directory / "vault", "Utility").empty());
  EXPECT_TRUE(containerNames(directory / "missing", "Utility").empty());
  EXPECT_FALSE(fs::exists(directory / "missing"));
  EXPECT_TRUE(fs::is_empty(directory / "vault"));
}

TEST(VaultDirectoryContainerNames, ListsTheContainersAsGivenAndNoInternalTable) {
  Testing::TempDirectory directory;
  // Names are kept as given, including an empty name, one that looks like an internal table name
  // and one with an embedded NUL byte.
  const std::vector<std::string> containers = {"Security", "KeyShare", "", "kelmcrypt_file", std::string("a\0b", 3)};
  for (const std::string& container : containers) {
    VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault", "Agent", container));
  }
  // The listing is in byte order: "" < "KeyShare" < "Security" < "a\0b" < "kelmcrypt_file",
  // uppercase letters sorting before lowercase.
  EXPECT_EQ(containerNames(directory / "vault", "Agent"),
            (std::vector<std::string>{"", "KeyShare", "Security", std::string("a\0b", 3), "kelmcrypt_file"}));
  // Re-opening an existing container adds nothing.
  VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault", "Agent", "Security"));
  // Still five names after the reopen.
  EXPECT_EQ(containerNames(directory / "vault", "Agent").size(), containers.size());
}

TEST(VaultDirectoryContainerNames, AnythingButAVaultDatabaseIsAnError) {
  Testing::TempDirectory directory;
  const fs::path vault = directory / "vault";
  VaultManager::open(Testing::realEnv(), vaultDetails(vault));
  Testing::writeFileText(vault / "text", "not a database\n");
  Testing::writeFileText(vault / "empty", "");
  fs::permissions(vault / "text", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(vault / "empty", fs::perms::owner_read | fs::perms::owner_write);
  // Five kinds of wrong file follow: text, empty, a directory, a foreign SQLite database, and
  // copies of a real vault with one change each.
  fs::create_directory(vault / "directory");
  {
    Testing::RawVaultFile raw(vault / "foreign");
    raw.run("CREATE TABLE people (name TEXT)");
  }
  // "newer" carries a user_version of 2 and "renamed" has its container's name altered; otherwise
  // both are exact copies of the healthy file.
  fs::copy_file(vault / "Agent", vault / "newer");
  {
    Testing::RawVaultFile raw(vault / "newer");
    raw.run("PRAGMA user_version = 2");
  }
  fs::copy_file(vault / "Agent", vault / "renamed");
  {
    Testing::RawVaultFile raw(vault / "renamed");
    raw.run("UPDATE kelmcrypt_containers SET name = ?1", {"Securitz"});
  }
  for (const char* name : {"foreign", "newer", "renamed"}) {
    fs::permissions(vault / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const char* name : {"text", "empty", "directory", "foreign", "newer", "renamed"}) {
    SCOPED_TRACE(name);
    // Every one of these is reported as corruptData, never as an empty listing.
    EXPECT_VAULT_ERROR(Code::corruptData, containerNames(vault, name));
  }
  // A file where a directory should be is a storage failure.
  EXPECT_VAULT_ERROR(Code::storage, containerNames(vault / "text", "below"));
}

// KELMCRYPT_LOCK_TIMEOUT is the Env's, read at each call: whole seconds from
// 0 to 3600; anything else, or nothing, is the default of 30 s.
TEST(LockTimeout, IsTheSettingOfTheEnvInSecondsOrThirtySeconds) {
  using std::chrono::seconds;
  // Only whole numbers from 0 to 3600 with no sign, space or fraction are taken; "3601", "12345",
  // "-1", "1.5", " 5", "ten", an empty string or no setting all give 30 s.
  const struct {
    std::optional<std::string> setting;
    seconds expected;
  } cases[] = {
      {std::nullopt, seconds(30)}, {"1", seconds(1)},    {"0", seconds(0)},     {"3600", seconds(3600)},
      {"3601", seconds(30)},       {"", seconds(30)},    {"-1", seconds(30)},   {"1.5", seconds(30)},
      {" 5", seconds(30)},         {"12345", seconds(30)}, {"ten", seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    // Each case builds its own Env, so the timeout comes from that Env's setting and not from the
    // process environment.
    const Platform::Env env = Testing::envWithSettings({{"KELMCRYPT_LOCK_TIMEOUT", c.setting}});
    EXPECT_EQ(lockTimeout(env), c.expected);
  }
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
