/*
 * Exercises the vault store through VaultManager: round trips, naming rules, credentials,
 * tampering, nonce use, key rotation, file modes and error texts. The VaultStore fixture gives
 * each test a fresh temporary directory and opens managers at directory/vault/<name>, defaulting
 * to vault "Agent", container "Security" and vaultCredentials(). Many tests write through one
 * manager, close it, alter the SQLite file directly through RawVaultFile, and then expect a new
 * opening or read to fail with a given VaultError code. Note and its Coding specialisation give
 * the tests a codable type of their own, so that values of different types can be checked not to
 * mix.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quarnel/Random.h"
#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

// A value type of the tests' own, to check that types do not mix.
namespace KelmCrypt::Tollvane {
// A test value type whose bytes are only its text, so a Note and a plain string with equal bytes
// can be told apart only by the type name.
struct Note {
  std::string text;
};
template <>
struct Coding<Note> {
  // The name that sets Note apart from VaultCredentials and from plain strings; the type tests
  // expect a mismatch here to be refused as corrupt data.
  static constexpr std::string_view typeName = "Note";
  static std::string encode(const Note& note) { return note.text; }
  // Any bytes decode into a Note, so a type mismatch can never surface as a decode failure; it has
  // to be caught before decode is called.
  static Note decode(std::string_view bytes) { return Note{std::string(bytes)}; }
};
}  // namespace KelmCrypt::Tollvane

namespace KelmCrypt::Tollvane {
namespace {

namespace fs = std::filesystem;
using Quarnel::CipherAlgorithm;
using Testing::RawVaultFile;
using Testing::vaultCredentials;
using Testing::vaultDetails;
using Testing::vaultErrorCode;

// Each test gets its own TempDirectory; the vault directory inside it does not exist until a
// manager creates it.
class VaultStore : public ::testing::Test {
 protected:
  // The location is one level below the temporary directory, so the store has to make it on the
  // first opening.
  fs::path location() const { return directory_ / "vault"; }
  // Path of a vault's main file, which sits directly in the location under the vault name.
  fs::path file(const std::string& name = "Agent") const { return location() / name; }

  // Every call makes a new manager, so tests use it both to reopen a vault and to hold several
  // managers on the same file at once.
  std::unique_ptr<VaultManager> open(const std::string& name = "Agent", const std::string& container = "Security",
                                     const VaultCredentials& credentials = vaultCredentials()) const {
    return VaultManager::open(Testing::realEnv(), vaultDetails(location(), name, container, credentials));
  }

  Testing::TempDirectory directory_;
};

// Takes its argument by value and returns it sorted, leaving the caller's vector as it was.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST_F(VaultStore, RoundTripsTrickyKeysAndValues) {
  // A 4 MiB value with no runs of equal bytes: byte i is (i * 131) >> 3, cut to a char, so i = 1
  // gives 16, i = 2 gives 32 and i = 8 gives 131.
  std::string large(4 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  // A std::map keeps keys in std::string byte order, so "" comes first and the single NUL key
  // second; keys with embedded NULs are built with explicit lengths so they are not cut short.
  const std::map<std::string, std::string> entries = {
      {"", ""},
      {"plain", "value"},
      {"'); DROP TABLE kelmcrypt_containers; --", "\"double\" and 'single' quotes"},
      {" spaces around ", "   "},
      {"ключ 🔑", "значение ✓"},
      {std::string("nul\0key", 7), std::string("nul\0value\0", 10)},
      {std::string("\0", 1), std::string("\0\0", 2)},
      {"entry_key", "a key named like a column"},
      {std::string(1000, 'k'), "a long key"},
      {"large", large},
  };
  {
    // This manager goes out of scope before the reads, so every value below is read back by a
    // second opening of the file, not from the writer's own state.
    auto vault = open();
    for (const auto& [key, value] : entries) vault->store(value, key);
  }
  auto vault = open();
  for (const auto& [key, value] : entries) {
    EXPECT_EQ(vault->retrieveValue(key), value) << "key of " << key.size() << " bytes";
  }
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.first);
  // The expected list is in std::string order, so this also checks that retrieveKeys returns keys
  // sorted that way.
  EXPECT_EQ(vault->retrieveKeys(), sorted(keys));
}

TEST_F(VaultStore, OverwriteRemoveAndWipe) {
  auto vault = open();
  // Storing under a key that already exists replaces its value, and the key is still listed only
  // once.
  vault->store("first", "key");
  vault->store("second", "key");
  vault->store("other", "other key");
  EXPECT_EQ(vault->retrieveValue("key"), "second");
  EXPECT_EQ(vault->retrieveKeys(), (std::vector<std::string>{"key", "other key"}));

  vault->remove("key");
  EXPECT_VAULT_ERROR(Code::notFound, vault->retrieveValue("key"));
  // A second remove of the same key has to succeed quietly.
  vault->remove("key");  // removing an absent key is not an error
  EXPECT_EQ(vault->retrieveValue("other key"), "other");

  vault->wipeAll();
  EXPECT_TRUE(vault->retrieveKeys().empty());
  EXPECT_VAULT_ERROR(Code::notFound, vault->retrieveValue("other key"));
  // After wipeAll the container still takes new entries, and a fresh manager reads them back.
  vault->store("after wipe", "key");
  EXPECT_EQ(open()->retrieveValue("key"), "after wipe");
}

TEST_F(VaultStore, ContainerNamesAreDataNotSql) {
  // Names that differ only in case, names of the store's own tables, SQL and quoting fragments, an
  // embedded NUL and a lone space must each get a container of their own.
  const std::vector<std::string> containers = {
      "",
      "Security",
      "security",
      "SECURITY",
      "kelmcrypt_containers",
      "container_1",
      "sqlite_schema",
      "\"; DROP TABLE kelmcrypt_containers; --",
      "[bracketed]",
      "`backticked`",
      std::string("nul\0inside", 10),
      "容器 ✓",
      " ",
  };
  for (std::size_t i = 0; i < containers.size(); ++i) {
    // Each container gets a value carrying its index, so a read from the wrong container would
    // show a different number.
    open("Agent", containers[i])->store("value " + std::to_string(i), "key");
  }
  for (std::size_t i = 0; i < containers.size(); ++i) {
    SCOPED_TRACE("container #" + std::to_string(i));
    auto vault = open("Agent", containers[i]);
    EXPECT_EQ(vault->retrieveValue("key"), "value " + std::to_string(i));
    // Each container lists only its own key, so no entries leak between containers.
    EXPECT_EQ(vault->retrieveKeys(), std::vector<std::string>{"key"});
  }
  // The catalogue has to hold exactly these names, byte for byte, with no extra or merged
  // containers.
  EXPECT_EQ(Testing::containerNames(location(), "Agent"), sorted(containers));
}

TEST_F(VaultStore, VaultNamesMustBeOnePathComponent) {
  // Empty, dot names, names with a slash or NUL, an over-long name, the names SQLite gives its
  // side files, and one shaped like the store's temporary file names are all refused.
  const std::vector<std::string> refused = {
      "",
      ".",
      "..",
      "a/b",
      "/etc",
      "../escape",
      "trailing/",
      std::string("nul\0", 4),
      std::string(300, 'n'),
      "Agent-wal",
      "Agent-shm",
      "Agent-journal",
      ".kelmcrypt-new-abcdef",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE("vault name \"" + name + "\"");
    EXPECT_VAULT_ERROR(Code::invalidName, open(name));
  }
  // An empty location is refused the same way, even though the vault name is valid.
  EXPECT_VAULT_ERROR(Code::invalidName, VaultManager::open(Testing::realEnv(), vaultDetails("", "Agent")));
  // None of the refusals above may have created the vault directory.
  EXPECT_FALSE(fs::exists(location())) << "a refused name must not touch the file system";

  // Odd but single components are vaults like any other, at exactly
  // location + "/" + name.
  const std::vector<std::string> accepted = {"...", ".hidden", "with spaces", "-wal", "back\\slash", "Ünïcödé"};
  for (const std::string& name : accepted) {
    SCOPED_TRACE("vault name \"" + name + "\"");
    open(name)->store("v", "k");
    // symlink_status makes a link at the vault path fail this check, so the vault has to be a
    // plain file at exactly that path.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file(name))));
    EXPECT_EQ(open(name)->retrieveValue("k"), "v");
  }
}

TEST_F(VaultStore, WrongCredentialsAreRefusedAtOpening) {
  const VaultCredentials right = vaultCredentials();
  // The vault is first created under the right credentials, so each wrong set below is checked
  // against an existing record.
  open("Agent", "Security", right)->store("the secret", "key");

  const std::vector<std::pair<std::string, VaultCredentials>> wrong = {
      {"other password", {Secret("correct horse battery!"), right.salt, right.algorithm}},
      {"password prefix", {Secret("correct horse"), right.salt, right.algorithm}},
      {"other salt", {right.password, Secret("pinch of pepper"), right.algorithm}},
      {"salt with a NUL appended",
       {right.password, Secret(right.salt.toString() + std::string(1, '\0')), right.algorithm}},
      {"empty salt", {right.password, Secret(), right.algorithm}},
      {"other algorithm", {right.password, right.salt, CipherAlgorithm::argon2id}},
      {"empty password", {Secret(), right.salt, right.algorithm}},
  };
  for (const auto& [name, credentials] : wrong) {
    SCOPED_TRACE(name);
    std::string description;
    // An init-capture: clang 14 cannot capture a structured binding.
    EXPECT_EQ(vaultErrorCode([&, &credentials = credentials] { open("Agent", "Security", credentials); },
                             &description),
              VaultError::Code::wrongCredentials);
    // The error text has to name the vault and the container in quotes and must not contain any
    // part of the password or salt.
    EXPECT_NE(description.find("\"Agent\""), std::string::npos) << description;
    EXPECT_NE(description.find("\"Security\""), std::string::npos) << description;
    EXPECT_EQ(description.find("horse"), std::string::npos) << description;
    EXPECT_EQ(description.find("pinch"), std::string::npos) << description;
  }
  // Failed openings leave the vault intact: the right credentials still read the secret.
  EXPECT_EQ(open("Agent", "Security", right)->retrieveValue("key"), "the secret");

  // An empty password is refused before anything is created.
  EXPECT_VAULT_ERROR(Code::wrongCredentials, open("Fresh", "Security", {"", "salt", CipherAlgorithm::blake2b}));
  // No file is left behind for the vault whose opening was refused.
  EXPECT_FALSE(fs::exists(file("Fresh")));
}

// All containers of a vault open with one credentials record: a container is
// never added under credentials that do not open the others, so a record
// that a rotation replaced can never seal new data.
TEST_F(VaultStore, ContainersOfOneFileShareTheirCredentials) {
  // Credentials that differ from the ones already recorded in the Agent file.
  const VaultCredentials other{"another password", "another salt", CipherAlgorithm::blake2b};
  open("Agent", "Security")->store("s", "k");
  EXPECT_VAULT_ERROR(Code::wrongCredentials, open("Agent", "KeyShare", other));
  EXPECT_EQ(Testing::containerNames(location(), "Agent"), std::vector<std::string>{"Security"});
  // With the file's own credentials the same container name can then be added.
  open("Agent", "KeyShare")->store("k", "k");
  EXPECT_VAULT_ERROR(Code::wrongCredentials, open("Agent", "Security", other));
  EXPECT_EQ(open("Agent", "KeyShare")->retrieveValue("k"), "k");
  // Another vault of the directory has credentials of its own.
  open("Other", "Security", other)->store("o", "k");
  // The file "Other" was never opened before, so it takes the other credentials as its own.
  EXPECT_EQ(open("Other", "Security", other)->retrieveValue("k"), "o");
}

// Each case moves or alters stored bytes behind the store's back; the value
// must then refuse to open rather than read as something else.
TEST_F(VaultStore, AMovedOrAlteredRowDoesNotOpen) {
  // Each case damages a freshly filled directory and then checks that exactly the damaged value is
  // refused.
  struct Case {
    std::string name;
    std::function<void(const fs::path& location)> tamper;
    std::function<void(const fs::path& location)> check;
  };
  // Opens a manager with the default credentials at an arbitrary location, since each case has its
  // own temporary directory.
  const auto openAt = [](const fs::path& location, const std::string& name, const std::string& container) {
    return VaultManager::open(Testing::realEnv(), vaultDetails(location, name, container));
  };
  const std::vector<Case> cases = {
      {"copied to another key",
       [](const fs::path& location) {
         RawVaultFile raw(location / "Agent");
         const std::string table = raw.table("Security");
         // Copies the type name, nonce and sealed bytes of ApprovalKey over the DynamicKey row, so
         // the sealed value has to be bound to its key for the read to fail.
         EXPECT_EQ(raw.run("UPDATE " + table + " SET (type_name, nonce, sealed) = (SELECT type_name, nonce, sealed"
                           " FROM " + table + " WHERE entry_key = ?1) WHERE entry_key = ?2",
                           {"ApprovalKey", "DynamicKey"}),
                   1);
       },
       [&](const fs::path& location) {
         EXPECT_VAULT_ERROR(Code::corruptData, openAt(location, "Agent", "Security")->retrieveValue("DynamicKey"));
       }},
      {"copied to another container of the same file",
       [](const fs::path& location) {
         RawVaultFile raw(location / "Agent");
         // Copies the whole ApprovalKey row, key included, into the KeyShare table of the same
         // file, so a sealed value also has to be bound to its container.
         EXPECT_EQ(raw.run("INSERT INTO " + raw.table("KeyShare") + " SELECT * FROM " + raw.table("Security") +
                           " WHERE entry_key = ?1",
                           {"ApprovalKey"}),
                   1);
       },
       [&](const fs::path& location) {
         EXPECT_VAULT_ERROR(Code::corruptData, openAt(location, "Agent", "KeyShare")->retrieveValue("ApprovalKey"));
       }},
      {"copied to the same container of another vault",
       [](const fs::path& location) {
         RawVaultFile raw(location / "Other");
         const std::string target = raw.table("Security");
         // The source file is attached so rows can be copied between the two vaults in one
         // statement.
         raw.run("ATTACH DATABASE ?1 AS source", {(location / "Agent").string()});
         const std::int64_t sourceId =
             raw.run("SELECT id FROM source.kelmcrypt_containers WHERE name = ?1", {"Security"});
         // The value returned for the SELECT is used as the source catalogue id, which names the
         // source table container_<id>.
         EXPECT_EQ(raw.run("INSERT INTO " + target + " SELECT * FROM source.\"container_" +
                           std::to_string(sourceId) + "\" WHERE entry_key = ?1",
                           {"ApprovalKey"}),
                   1);
       },
       [&](const fs::path& location) {
         EXPECT_VAULT_ERROR(Code::corruptData, openAt(location, "Other", "Security")->retrieveValue("ApprovalKey"));
       }},
      {"one bit of the sealed value flipped",
       [](const fs::path& location) {
         RawVaultFile raw(location / "Agent");
         const std::string table = raw.table("Security");
         // Replaces the fourth byte of the sealed value with 0x01 and keeps its length, so only
         // authentication can detect the change.
         EXPECT_EQ(raw.run("UPDATE " + table +
                           " SET sealed = substr(sealed, 1, 3) || X'01' || substr(sealed, 5) WHERE entry_key = ?1",
                           {"ApprovalKey"}),
                   1);
       },
       [&](const fs::path& location) {
         EXPECT_VAULT_ERROR(Code::corruptData, openAt(location, "Agent", "Security")->retrieveValue("ApprovalKey"));
       }},
      {"nonce replaced",
       [](const fs::path& location) {
         RawVaultFile raw(location / "Agent");
         // Twenty-four zero bytes, the same length as the nonces the store writes.
         EXPECT_EQ(raw.run("UPDATE " + raw.table("Security") + " SET nonce = zeroblob(24) WHERE entry_key = ?1",
                           {"ApprovalKey"}),
                   1);
       },
       [&](const fs::path& location) {
         EXPECT_VAULT_ERROR(Code::corruptData, openAt(location, "Agent", "Security")->retrieveValue("ApprovalKey"));
       }},
      {"type name of a credentials record changed to string",
       [](const fs::path& location) {
         RawVaultFile raw(location / "Agent");
         // Gives the Record entry an empty type name, the one the test treats as that of a plain
         // string, so a typed read has to refuse it.
         EXPECT_EQ(raw.run("UPDATE " + raw.table("Security") + " SET type_name = ?2 WHERE entry_key = ?1",
                           {"Record", ""}),
                   1);
       },
       [&](const fs::path& location) {
         EXPECT_VAULT_ERROR(Code::corruptData, openAt(location, "Agent", "Security")->retrieveValue("Record"));
       }},
      {"whole file copied to another vault name",
       [](const fs::path& location) {
         // Idle connections are closed first, so the copy is taken while no connection holds the
         // file open.
         Tollvane::VaultDirectory::closeIdleConnections();
         fs::copy_file(location / "Agent", location / "Copy");
       },
       [&](const fs::path& location) {
         // The copied file holds valid data, yet under a new vault name its credentials do not
         // open it.
         EXPECT_VAULT_ERROR(Code::wrongCredentials, openAt(location, "Copy", "Security"));
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Testing::TempDirectory directory;
    const fs::path location = directory / "vault";
    {
      // Every case starts from the same content: three entries in Agent's Security container, one
      // in KeyShare and one in a second vault.
      auto security = openAt(location, "Agent", "Security");
      security->store("approval secret", "ApprovalKey");
      security->store("dynamic secret", "DynamicKey");
      // A VaultCredentials value stored as an entry, used by the case that changes its type name.
      security->store(vaultCredentials("record password", "record salt"), "Record");
      openAt(location, "Agent", "KeyShare")->store("share", "unrelated");
      openAt(location, "Other", "Security")->store("other", "unrelated");
    }
    testCase.tamper(location);
    // The KeyShare read after this line is a control: the damage must not spread beyond the
    // altered row.
    testCase.check(location);
    // What was not touched still reads back.
    EXPECT_EQ(openAt(location, "Agent", "KeyShare")->retrieveValue("unrelated"), "share");
  }
}

// Every sealing draws its own nonce: a key check or value sealed under a
// nonce already used with the same key would give away the XOR of two plain
// texts and let the tag be forged. Read behind the store's back, every nonce
// of the file differs: across keys, across containers (which share
// credentials), and from the nonce a value had before it was overwritten.
TEST_F(VaultStore, EverySealingHasANonceOfItsOwn) {
  // Gathers every nonce in the Agent file straight from SQLite: one check_nonce per catalogue row,
  // then each entry's nonce in both containers.
  const auto nonces = [&] {
    std::vector<std::string> all;
    RawVaultFile raw(file());
    const auto collect = [&](const std::string& sql) {
      sqlite3_stmt* statement = nullptr;
      // A length of -1 makes SQLite read the SQL up to its terminating NUL.
      EXPECT_EQ(sqlite3_prepare_v2(raw.handle(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // The blob pointer is taken before the byte count, the order SQLite requires for a
        // reliable length.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        all.emplace_back(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        EXPECT_EQ(all.back().size(), 24U) << sql;
      }
      sqlite3_finalize(statement);
    };
    collect("SELECT check_nonce FROM kelmcrypt_containers");
    for (const char* container : {"Security", "KeyShare"}) collect("SELECT nonce FROM " + raw.table(container));
    return all;
  };
  // Takes the list by value so sorting leaves the caller's copy alone; after sorting, any repeated
  // nonce sits next to its twin.
  const auto expectAllDistinct = [](std::vector<std::string> all, std::size_t count) {
    // ASSERT_EQ ends only this lambda on a mismatch, not the whole test.
    ASSERT_EQ(all.size(), count);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a nonce was used twice";
  };
  auto security = open("Agent", "Security");
  auto keyShare = open("Agent", "KeyShare");
  for (VaultManager* vault : {security.get(), keyShare.get()}) {
    vault->store("same value", "first");
    vault->store("same value", "second");
  }
  std::vector<std::string> seen = nonces();
  // Two catalogue rows (Security and KeyShare) plus two entries in each container gives 2 + 4
  // nonces.
  expectAllDistinct(seen, 2 + 4);
  // Overwritten with the very same value, and with another.
  security->store("same value", "first");
  keyShare->store("other value", "second");
  std::vector<std::string> now = nonces();
  expectAllDistinct(now, 2 + 4);
  // The union of the nonces before and after has to hold 8 distinct ones: the 6 old ones plus a
  // new nonce for each of the two overwritten entries.
  seen.insert(seen.end(), now.begin(), now.end());
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 2U + 4U + 2U) << "an overwritten value kept its nonce";
  EXPECT_EQ(security->retrieveValue("first"), "same value");
  EXPECT_EQ(keyShare->retrieveValue("second"), "other value");
}

TEST_F(VaultStore, NotFoundOnlyWhenNothingWasEverStored) {
  {
    auto vault = open();
    EXPECT_VAULT_ERROR(Code::notFound, vault->retrieveValue("absent"));
    EXPECT_VAULT_ERROR(Code::notFound, vault->retrieve<VaultCredentials>("absent"));
    // The bookkeeping that backs "not found" follows every kind of change.
    vault->store("a", "a");
    vault->store("b", "b");
    vault->store("b2", "b");
    vault->storeIfAbsent(vaultCredentials(), "c");
    vault->remove("b");
    // Removing a key that never existed must not upset the bookkeeping either.
    vault->remove("never there");
    EXPECT_VAULT_ERROR(Code::notFound, vault->retrieveValue("b"));
    vault->wipeAll();
    vault->store("a", "a");
    vault->store("d", "d");
    vault->rotateVaultKays(vaultCredentials("new password"));
    EXPECT_VAULT_ERROR(Code::notFound, vault->retrieveValue("absent"));
  }
  // vaultCredentials("new password") is built again here and is expected to equal the set used in
  // the rotation above.
  const VaultCredentials rotated = vaultCredentials("new password");

  // A row that disappears or changes its key behind the store's back is not
  // "absent": callers would answer that with fresh secrets.
  {
    RawVaultFile raw(file());
    // Deletes the row for "a" directly in the file, so the store's key bookkeeping and its rows no
    // longer agree.
    EXPECT_EQ(raw.run("DELETE FROM " + raw.table("Security") + " WHERE entry_key = ?1", {"a"}), 1);
  }
  auto vault = open("Agent", "Security", rotated);
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieveValue("a"));
  // Once a row is lost, even a key that was never stored reports corrupt data instead of notFound.
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieveValue("absent"));
  // storeIfAbsent is refused too, so the mismatch is never taken as room for a new value.
  EXPECT_VAULT_ERROR(Code::corruptData, vault->storeIfAbsent(vaultCredentials(), "a"));
  // Entries whose rows are intact still read normally.
  EXPECT_EQ(vault->retrieveValue("d"), "d");

  // Storing "a" again brings rows and bookkeeping back into agreement, which the rename below
  // depends on.
  vault->store("a", "a");  // the lost row is back: the key set is whole again
  {
    RawVaultFile raw(file());
    // Renaming a row's key behind the store's back is a loss of "d" and an unknown "e" at once.
    EXPECT_EQ(raw.run("UPDATE " + raw.table("Security") + " SET entry_key = ?2 WHERE entry_key = ?1", {"d", "e"}),
              1);
  }
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieveValue("d"));
}

// A container whose name was damaged in the catalogue looks absent by its
// name; every opening, the ones that create nothing included, says that the
// catalogue is damaged, so that nobody answers with fresh secrets.
TEST_F(VaultStore, AContainerWhoseNameWasDamagedIsDamageNeverAbsent) {
  // Both containers are created first so that KeyShare's catalogue row stays intact when
  // Security's row is damaged.
  open("Agent", "KeyShare")->store("share", "kept");
  open()->store("approval", "kept");
  // Connections are closed so the raw edit below is seen by the next opening.
  VaultDirectory::closeIdleConnections();
  {
    RawVaultFile raw(file());
    // Renames Security's catalogue row, so a lookup by the name "Security" finds no row.
    EXPECT_EQ(raw.run("UPDATE kelmcrypt_containers SET name = ?1 WHERE name = ?2", {"Securitz", "Security"}), 1);
  }
  // Even the mode that would create a missing container has to report damage here instead of
  // making a fresh one.
  for (const Platform::Creation creation : {Platform::Creation::existingOnly, Platform::Creation::createMissing}) {
    SCOPED_TRACE(creation == Platform::Creation::existingOnly ? "existing only" : "creating");
    std::string what;
    EXPECT_EQ(vaultErrorCode(
                  [&] {
                    VaultManager::open(Testing::realEnv(), vaultDetails(location(), "Agent", "Security"), {creation, {}});
                  },
                  &what),
              VaultError::Code::corruptData);
    EXPECT_NE(what.find("the catalogue is damaged"), std::string::npos) << what;
  }
  // A container whose row is intact still opens.
  EXPECT_EQ(open("Agent", "KeyShare")->retrieveValue("kept"), "share");
}

TEST_F(VaultStore, CodableValuesKeepTheirType) {
  auto vault = open();
  // A salt with an embedded NUL, built with an explicit length so it stays 11 bytes.
  const VaultCredentials record("module password", std::string("module\0salt", 11), CipherAlgorithm::blake2b);
  vault->store(record, "Agent");
  vault->store(Note{"a note"}, "note");
  vault->store("a plain string", "plain");
  // The record's encoded bytes stored as a plain string: a typed read of it must still be refused,
  // so types come from what was stored, never from what the bytes look like.
  vault->store(Coding<VaultCredentials>::encode(record), "looks encoded");

  EXPECT_TRUE(vault->retrieve<VaultCredentials>("Agent") == record);
  EXPECT_EQ(vault->retrieve<Note>("note").text, "a note");

  // A typed entry cannot be read as a plain string either.
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieveValue("Agent"));
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieve<VaultCredentials>("plain"));
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieve<VaultCredentials>("looks encoded"));
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieve<VaultCredentials>("note"));
  EXPECT_VAULT_ERROR(Code::corruptData, vault->retrieve<Note>("Agent"));
  // storeEncoded refuses an empty type name as an invalid name.
  EXPECT_VAULT_ERROR(Code::invalidName, vault->storeEncoded("", "bytes", "untyped"));
}

TEST_F(VaultStore, StoreIfAbsentKeepsWhatIsThere) {
  auto vault = open();
  const VaultCredentials first = vaultCredentials("first");
  const VaultCredentials second = vaultCredentials("second");
  // storeIfAbsent returns the value now held under the key: the first call stores and returns
  // "first".
  EXPECT_TRUE(vault->storeIfAbsent(first, "Agent") == first);
  // The second call finds "first" already there and returns it without overwriting.
  EXPECT_TRUE(vault->storeIfAbsent(second, "Agent") == first);
  EXPECT_TRUE(open()->retrieve<VaultCredentials>("Agent") == first);

  vault->store("a string", "taken");
  // An existing entry of another type is refused as corrupt data and left as it was, as the next
  // line checks.
  EXPECT_VAULT_ERROR(Code::corruptData, vault->storeIfAbsent(first, "taken"));
  EXPECT_EQ(vault->retrieveValue("taken"), "a string");
}

TEST_F(VaultStore, RotationReSealsEveryEntryUnderTheNewCredentials) {
  const VaultCredentials old = vaultCredentials();
  const VaultCredentials next{"rotated password", "rotated salt", CipherAlgorithm::blake2b};
  auto vault = open();
  for (int i = 0; i < 100; ++i) vault->store("value " + std::to_string(i), "key " + std::to_string(i));
  vault->store(vaultCredentials("record"), "record");
  open("Agent", "KeyShare")->store("untouched", "key");
  // Opened before the rotation, this manager still holds the old key.
  auto stale = open();

  // The rotating manager keeps working under the new key and can store new entries at once.
  vault->rotateVaultKays(next);
  EXPECT_EQ(vault->retrieveValue("key 7"), "value 7");
  vault->store("stored after", "after");

  // After rotation the old credentials are refused for Security.
  EXPECT_VAULT_ERROR(Code::wrongCredentials, open("Agent", "Security", old));
  auto reopened = open("Agent", "Security", next);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(reopened->retrieveValue("key " + std::to_string(i)), "value " + std::to_string(i));
  EXPECT_TRUE(reopened->retrieve<VaultCredentials>("record") == vaultCredentials("record"));
  EXPECT_EQ(reopened->retrieveValue("after"), "stored after");
  // The KeyShare container of the same file still opens with the old credentials and keeps its
  // value.
  EXPECT_EQ(open("Agent", "KeyShare", old)->retrieveValue("key"), "untouched");

  // A manager opened before the rotation holds the old key: it must neither
  // seal under it nor take the refusal for damage.
  EXPECT_VAULT_ERROR(Code::wrongCredentials, stale->store("sealed under the old key", "stale"));
  EXPECT_VAULT_ERROR(Code::wrongCredentials, stale->retrieveValue("key 1"));
  EXPECT_VAULT_ERROR(Code::wrongCredentials, stale->remove("key 1"));
  // The stale store attempt left nothing behind.
  EXPECT_VAULT_ERROR(Code::notFound, reopened->retrieveValue("stale"));
  EXPECT_EQ(reopened->retrieveValue("key 1"), "value 1");
}

TEST_F(VaultStore, RotationToArgon2idCredentials) {
  const VaultCredentials slow{"person chosen password", "salt", CipherAlgorithm::argon2id};
  auto vault = open();
  vault->store("value", "key");
  // Rotation can also change the algorithm, here to argon2id.
  vault->rotateVaultKays(slow);
  EXPECT_VAULT_ERROR(Code::wrongCredentials, open());
  EXPECT_EQ(open("Agent", "Security", slow)->retrieveValue("key"), "value");
}

// A random source that fails at its n-th draw, to stop a rotation half-way.
class FailingRandom final : public Quarnel::Random {
 public:
  // failAt_ counts from 1: a value of 60 makes the 60th fill call throw, and every other call
  // fills normally.
  explicit FailingRandom(int failAt) : failAt_(failAt) {}
  void fill(std::span<unsigned char> out) const override {
    // draws_ is mutable and atomic because fill is const and may be called from more than one
    // thread.
    if (++draws_ == failAt_) throw std::runtime_error("entropy source failed");
    Random::fill(out);
  }

 private:
  int failAt_;
  mutable std::atomic<int> draws_{0};
};

TEST_F(VaultStore, AFailedRotationChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> damage;
    // With 0 no FailingRandom is installed and the real environment is used.
    int randomFailure;  // 0: none
    VaultError::Code expected;
    // Indices of entries that no longer read back after the damage, and so are skipped in the
    // final check.
    std::vector<int> unreadable;  // entries the damage itself destroys
  };
  const std::vector<Case> cases = {
      {"random source fails half-way", [](const fs::path&) {}, 60, VaultError::Code::storage, {}},
      {"one sealed value damaged",
       [](const fs::path& file) {
         RawVaultFile raw(file);
         // Zeroes the sealed bytes of key 80 while keeping their length.
         raw.run("UPDATE " + raw.table("Security") + " SET sealed = zeroblob(length(sealed)) WHERE entry_key = ?1",
                 {"key 80"});
       },
       0,
       VaultError::Code::corruptData,
       {80}},
      {"one row lost",
       [](const fs::path& file) {
         RawVaultFile raw(file);
         raw.run("DELETE FROM " + raw.table("Security") + " WHERE entry_key = ?1", {"key 80"});
       },
       0,
       VaultError::Code::corruptData,
       {80}},
  };
  const VaultCredentials old = vaultCredentials();
  const VaultCredentials next{"rotated password", "rotated salt", CipherAlgorithm::blake2b};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Testing::TempDirectory directory;
    const auto details = [&](const VaultCredentials& credentials) {
      return vaultDetails(directory / "vault", "Agent", "Security", credentials);
    };
    {
      // The vault is filled and closed before it is damaged, so the damage happens between two
      // openings.
      auto vault = VaultManager::open(Testing::realEnv(), details(old));
      for (int i = 0; i < 100; ++i) vault->store("value " + std::to_string(i), "key " + std::to_string(i));
    }
    // The main file of the vault lies at location / vault name.
    testCase.damage(directory / "vault" / "Agent");
    {
      // Opening an existing container draws nothing: the failing generator
      // fails a draw of the rotation.
      const Platform::Env env = testCase.randomFailure == 0
                                    ? Testing::realEnv()
                                    : Testing::makeEnv([&](Platform::Env::Parts& parts) {
                                        parts.random = std::make_shared<FailingRandom>(testCase.randomFailure);
                                      });
      auto vault = VaultManager::open(env, details(old));
      // The rotation must fail with the expected code: a storage error for the failing random
      // source, corrupt data for the damaged or lost row.
      EXPECT_EQ(vaultErrorCode([&] { vault->rotateVaultKays(next); }), testCase.expected);
      // The manager that failed to rotate goes on with the old key.
      EXPECT_EQ(vault->retrieveValue("key 1"), "value 1");
    }
    // The new credentials must not open the vault, so the failed rotation has left nothing half
    // done.
    EXPECT_VAULT_ERROR(Code::wrongCredentials, VaultManager::open(Testing::realEnv(), details(next)));
    auto vault = VaultManager::open(Testing::realEnv(), details(old));
    for (int i = 0; i < 100; ++i) {
      // Every entry except those the damage itself destroyed still reads back under the old
      // credentials.
      if (std::find(testCase.unreadable.begin(), testCase.unreadable.end(), i) != testCase.unreadable.end()) continue;
      EXPECT_EQ(vault->retrieveValue("key " + std::to_string(i)), "value " + std::to_string(i));
    }
  }
}

// lstat reports on a link itself rather than on its target; masking with 07777 keeps only the
// permission, setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(VaultStore, FilesAndDirectoriesArePrivateWhateverTheUmask) {
  // A umask of 0277 would turn a plain request for 0700 into 0500, so getting exactly 0700 and
  // 0600 under both masks means the store sets the modes itself.
  for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    Testing::TempDirectory directory;
    const fs::path location = directory / "a" / "vault";
    Testing::ScopedUmask umask(mask);
    auto vault = VaultManager::open(Testing::realEnv(), vaultDetails(location));
    vault->store("value", "key");
    // Both directories the store creates, the parent and the vault directory, must be owner-only.
    for (const fs::path& created : {directory / "a", location}) {
      EXPECT_EQ(modeOf(created), 0700u) << created;
    }
    // The side files exist while a manager has the vault open.
    for (const char* name : {"Agent", "Agent-wal", "Agent-shm"}) EXPECT_EQ(modeOf(location / name), 0600u) << name;
    // The manager is released and idle connections closed so that SQLite removes its side files
    // before the directory is listed.
    vault.reset();
    Tollvane::VaultDirectory::closeIdleConnections();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(location)) left.push_back(entry.path().filename());
    // Only the main vault file may remain.
    EXPECT_EQ(left, std::vector<std::string>{"Agent"}) << "no temporary file may be left behind";
  }
}

// The store makes a vault directory and the directory holding it, nothing
// further up: a location whose grandparent is missing (a mistyped path) is
// not found, and nothing is made.
TEST_F(VaultStore, NothingIsMadeAboveTheVaultDirectorysParent) {
  // The temporary directory exists but "typo" and "deeper" do not, so the vault directory's parent
  // is missing.
  const fs::path location = directory_ / "typo" / "deeper" / "vault";
  std::string what;
  EXPECT_EQ(vaultErrorCode([&] { VaultManager::open(Testing::realEnv(), vaultDetails(location)); }, &what),
            VaultError::Code::notFound);
  // The error names the full location that was asked for.
  EXPECT_NE(what.find(location.string()), std::string::npos) << what;
  EXPECT_FALSE(fs::exists(directory_ / "typo"));
}

TEST_F(VaultStore, StorageFailuresAreStorageErrors) {
  // Not the store's file: a symbolic link planted at the vault path.
  Testing::TempDirectory elsewhere;
  // A real vault file is made elsewhere so that the link below points at a valid store file.
  VaultManager::open(Testing::realEnv(), vaultDetails(elsewhere.path()))->store("value", "key");
  fs::create_directories(location());
  // A symbolic link at the vault file's path has to be refused as a storage error, even though its
  // target is a vault.
  fs::create_symlink(elsewhere / "Agent", file());
  EXPECT_VAULT_ERROR(Code::storage, open());

  // A directory at the vault path; a file where the location should be.
  fs::create_directory(file("Directory"));
  // A directory at the vault file's path is a storage error.
  EXPECT_VAULT_ERROR(Code::storage, open("Directory"));
  Testing::writeFileText(directory_ / "plain file", "text");
  // A regular file at the location, or on the path to it, is a storage error rather than notFound.
  EXPECT_VAULT_ERROR(Code::storage, VaultManager::open(Testing::realEnv(), vaultDetails(directory_ / "plain file")));
  EXPECT_VAULT_ERROR(Code::storage, VaultManager::open(Testing::realEnv(), vaultDetails(directory_ / "plain file" / "below")));
}

TEST_F(VaultStore, ErrorsNameTheVaultAndKeyButNeverASecret) {
  const VaultCredentials credentials{"hunter2-password", "sodium-salt", CipherAlgorithm::blake2b};
  {
    auto vault = open("Agent", "Security", credentials);
    vault->store("top-secret-value", "ApprovalKey");
  }
  {
    RawVaultFile raw(file());
    // Zeroes every sealed value in Security while keeping each length, so the read fails
    // authentication.
    raw.run("UPDATE " + raw.table("Security") + " SET sealed = zeroblob(length(sealed))");
  }
  std::string description;
  EXPECT_EQ(vaultErrorCode([&] { open("Agent", "Security", credentials)->retrieveValue("ApprovalKey"); },
                           &description),
            VaultError::Code::corruptData);
  EXPECT_NE(description.find("\"Agent\""), std::string::npos) << description;
  EXPECT_NE(description.find("\"Security\""), std::string::npos) << description;
  // The error text names the vault, the container and the key, each in quotes.
  EXPECT_NE(description.find("\"ApprovalKey\""), std::string::npos) << description;
  // No part of the stored value, password or salt may appear in it.
  for (const char* secret : {"top-secret", "hunter2", "sodium-salt"}) {
    EXPECT_EQ(description.find(secret), std::string::npos) << description;
  }
}

TEST_F(VaultStore, RetrieveKeysLogsOneErrorAndListsNothingWhenTheVaultCannotBeRead) {
  Testing::CapturedLog log;
  // The log of this environment is captured, so the test can count what the store writes to it.
  auto vault = VaultManager::open(log.env(), vaultDetails(location(), "Agent", "Security"));
  vault->store("s3cr3t-v4lue", "key");
  {
    RawVaultFile raw(file());
    // Dropping the container's table makes every read of it fail.
    raw.run("DROP TABLE " + raw.table("Security"));
  }
  // retrieveKeys does not throw here; it returns an empty list.
  EXPECT_TRUE(vault->retrieveKeys().empty());
  const auto entries = log.entries();
  // Exactly one entry is logged, at error level, naming the vault and leaving out the stored
  // value.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Scrivant::Level::error);
  EXPECT_NE(entries[0].message.find("\"Agent\""), std::string::npos) << entries[0].message;
  EXPECT_EQ(entries[0].message.find("s3cr3t"), std::string::npos) << entries[0].message;
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
