/*
 * Tests KeyValueStorage::tableNames on vault files. A missing file gives an empty list and creates
 * nothing. Containers opened through VaultManager::open come back exactly once, in byte order, and
 * the internal table is left out. Any file that is not a vault database, or a path leading through
 * a regular file, is reported as a vault error.
 */
#include "Pellarium/KeyValueStorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Pellarium {
namespace {

namespace fs = std::filesystem;
using Testing::vaultDetails;
using Tollvane::VaultError;
using Tollvane::VaultManager;

TEST(KeyValueStorageTableNames, NoFileMeansNoTablesAndCreatesNothing) {
  Testing::TempDirectory directory;
  EXPECT_TRUE(KeyValueStorage::tableNames((directory / "Utility").string()).empty());
  // A missing parent directory also gives an empty list, and the check below shows that neither
  // call created a file or directory.
  EXPECT_TRUE(KeyValueStorage::tableNames((directory / "missing" / "Utility").string()).empty());
  EXPECT_TRUE(fs::is_empty(directory.path()));
}

TEST(KeyValueStorageTableNames, ListsTheContainersAsGivenAndNoInternalTable) {
  Testing::TempDirectory directory;
  // The names include an empty one, one with an embedded NUL byte, and one that looks like an
  // internal name, so that each must survive the round trip unchanged.
  const std::vector<std::string> containers = {"Security", "KeyShare", "", "kelmcrypt_file", std::string("a\0b", 3)};
  for (const std::string& container : containers) {
    VaultManager::open(vaultDetails(directory / "vault", "Agent", container));
  }
  // The expected order is by byte: uppercase sorts before lowercase, and "a\0b" comes before
  // "kelmcrypt_file" because 'a' < 'k'.
  EXPECT_EQ(KeyValueStorage::tableNames((directory / "vault" / "Agent").string()),
            (std::vector<std::string>{"", "KeyShare", "Security", std::string("a\0b", 3), "kelmcrypt_file"}));
  // Re-opening an existing container adds nothing.
  VaultManager::open(vaultDetails(directory / "vault", "Agent", "Security"));
  EXPECT_EQ(KeyValueStorage::tableNames((directory / "vault" / "Agent").string()).size(), containers.size());
}

TEST(KeyValueStorageTableNames, AnythingButAVaultDatabaseIsAnError) {
  Testing::TempDirectory directory;
  Testing::writeFileText(directory / "text", "not a database\n");
  Testing::writeFileText(directory / "empty", "");
  fs::create_directory(directory / "directory");
  {
    Testing::RawVaultFile raw(directory / "foreign");
    raw.run("CREATE TABLE people (name TEXT)");
  }
  // The vault copies below are each changed in one way, a raised user_version or a rewritten
  // container name, and each must then be refused as corrupt data.
  VaultManager::open(vaultDetails(directory / "vault"));
  fs::copy_file(directory / "vault" / "Agent", directory / "newer");
  {
    Testing::RawVaultFile raw(directory / "newer");
    raw.run("PRAGMA user_version = 2");
  }
  fs::copy_file(directory / "vault" / "Agent", directory / "renamed");
  {
    Testing::RawVaultFile raw(directory / "renamed");
    raw.run("UPDATE kelmcrypt_containers SET name = ?1", {"Securitz"});
  }
  for (const char* name : {"text", "empty", "directory", "foreign", "newer", "renamed"}) {
    SCOPED_TRACE(name);
    EXPECT_VAULT_ERROR(Code::corruptData, KeyValueStorage::tableNames((directory / name).string()));
  }
  // A file where a directory should be is a storage failure.
  EXPECT_VAULT_ERROR(Code::storage, KeyValueStorage::tableNames((directory / "text" / "below").string()));
}

}  // namespace
}  // namespace KelmCrypt::Pellarium
