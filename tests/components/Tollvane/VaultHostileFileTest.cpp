// Vault files reshaped by somebody else: a schema that is not exactly the
// store's is corrupt data, refused before any row is read, so that a column
// rewritten to compute a huge value never makes an opening allocate it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Tollvane {
namespace {

namespace fs = std::filesystem;
using Testing::RawVaultFile;
using Testing::vaultDetails;

// Peak resident memory of this process, in KiB, since the last reset.
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Starts peak measurement afresh where the kernel allows it (otherwise the
// peak so far only weakens the check, it never fails it wrongly).
void resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The catalogue's CREATE statement with `from` replaced by `to`, written
// straight into sqlite_schema.
std::function<void(RawVaultFile&)> rewriteCatalogue(std::string from, std::string to) {
  return [from, to](RawVaultFile& raw) {
    raw.run("PRAGMA writable_schema = ON");
    EXPECT_EQ(raw.run("UPDATE sqlite_schema SET sql = replace(sql, ?1, ?2) WHERE name = 'kelmcrypt_containers'",
                      {from, to}),
              1);
    raw.run("PRAGMA writable_schema = OFF");
  };
}

constexpr const char* sealedCheck = "check_sealed BLOB NOT NULL";

TEST(VaultHostileFile, AReshapedSchemaIsCorruptDataAndAllocatesNothingLarge) {
  // Under SQLITE_LIMIT_LENGTH (about 68 MB for vault files), so only the
  // schema check stops it; and the 900 MB of the original report.
  const std::string justUnderTheLimit = std::to_string(60 << 20);
  const std::string huge = "900000000";
  struct Case {
    const char* name;
    std::function<void(RawVaultFile&)> reshape;
  };
  const Case cases[] = {
      {"a generated key check of 60 MiB",
       rewriteCatalogue(sealedCheck, "check_sealed BLOB GENERATED ALWAYS AS (zeroblob(" + justUnderTheLimit + "))")},
      {"a generated key check of 900 MB",
       rewriteCatalogue(sealedCheck, "check_sealed BLOB GENERATED ALWAYS AS (zeroblob(" + huge + "))")},
      {"a stored generated key check",
       rewriteCatalogue(sealedCheck, "check_sealed BLOB GENERATED ALWAYS AS (zeroblob(" + justUnderTheLimit +
                                         ")) STORED")},
      {"a default",
       rewriteCatalogue(sealedCheck, std::string(sealedCheck) + " DEFAULT (zeroblob(" + justUnderTheLimit + "))")},
      {"an extra column",
       [](RawVaultFile& raw) { raw.run("ALTER TABLE kelmcrypt_containers ADD COLUMN extra BLOB DEFAULT x'00'"); }},
      {"a view in place of the catalogue",
       [&](RawVaultFile& raw) {
         raw.run("CREATE TABLE saved AS SELECT * FROM kelmcrypt_containers");
         raw.run("DROP TABLE kelmcrypt_containers");
         raw.run("CREATE VIEW kelmcrypt_containers AS SELECT id, name, algorithm, kdf_passes, kdf_memory_kib, salt,"
                 " check_nonce, zeroblob(" + justUnderTheLimit + ") AS check_sealed, key_set_digest FROM saved");
       }},
      {"a view of a container",
       [&](RawVaultFile& raw) {
         const std::string table = raw.table("Security");
         raw.run("ALTER TABLE " + table + " RENAME TO saved");
         raw.run("CREATE VIEW " + table + " AS SELECT entry_key, type_name, nonce, zeroblob(" + justUnderTheLimit +
                 ") AS sealed FROM saved");
       }},
      {"a trigger",
       [&](RawVaultFile& raw) {
         raw.run("CREATE TRIGGER grow AFTER UPDATE ON " + raw.table("Security") +
                 " BEGIN SELECT zeroblob(" + justUnderTheLimit + "); END");
       }},
      {"an index on an expression",
       [&](RawVaultFile& raw) { raw.run("CREATE INDEX grow ON " + raw.table("Security") + " (length(sealed))"); }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Testing::TempDirectory directory;
    const fs::path location = directory / "vault";
    VaultManager::open(Testing::realEnv(), vaultDetails(location))->store("value", "key");
    {
      RawVaultFile raw(location / "Agent");
      testCase.reshape(raw);
    }
    // In a child: its peak memory is its own, and a runaway opening is
    // stopped by the time bound instead of holding up the suite.
    const int status = Testing::runInBoundedChildProcess(
        [&] {
          resetPeakResident();
          const long before = peakResidentKib();
          std::string description;
          const auto code = Testing::vaultErrorCode(
              [&] { VaultManager::open(Testing::realEnv(), vaultDetails(location))->retrieveValue("key"); }, &description);
          const long grown = peakResidentKib() - before;
          int outcome = 0;
          if (grown > 16 * 1024) {
            std::fprintf(stderr, "the opening took %ld KiB more memory\n", grown);
            outcome |= 1;
          }
          if (code != VaultError::Code::corruptData) {
            std::fprintf(stderr, "%s: %s\n", Testing::codeName(code), description.c_str());
            outcome |= 2;
          } else if (description.find("schema") == std::string::npos) {
            std::fprintf(stderr, "refused for another reason: %s\n", description.c_str());
            outcome |= 4;
          }
          return outcome;
        },
        60);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
