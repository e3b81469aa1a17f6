// The endpoint key (the hardware UUID, read once per process) and the agent
// salt built from it. The key is built once per process, so every case runs in
// a child process of its own and reports each failed check by its own exit
// code; the setting KELMCRYPT_PLATFORM_UUID_FILE points it at a test file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

// Expected messages of the two endpoint-key log entries: the first when the UUID file does not
// exist, the second when it exists but yields no key (empty, blank, a directory, far too large, or
// not readable by the process).
constexpr const char* providerMessage = "Error fetching endpoint Specific Key provider";
constexpr const char* unreadableMessage = "Error fetching endpoint Specific Key";

// Whether `entries` is exactly one endpoint-key entry with `message` at `line`.
bool isOneEndpointEntry(const std::vector<Scrivant::LogEntry>& entries, const char* message, std::uint64_t line) {
  // All five checks must hold, so a second entry, or one at another level, function or file name,
  // makes the result false; both the function and the file name are expected to be
  // "SecureKeyGenerator".
  return entries.size() == 1 && entries[0].message == message && entries[0].line == line &&
         entries[0].level == Scrivant::Level::error && entries[0].function == "SecureKeyGenerator" &&
         entries[0].fileName() == "SecureKeyGenerator";
}

// Nothing is derived from an empty endpoint key: without a readable binding
// the agent salt is empty, and the failure names the binding.
bool refusesTheAgentSalt(const SecureKeyGenerator& generator) {
  // A non-empty salt returns false before lastFailure() is read; the description must begin with
  // this exact prefix, so a bindingUnreadable failure worded differently still fails.
  if (!generator.fetchAgentSalt().empty()) return false;
  const std::optional<Failure> failure = lastFailure();
  return failure && failure->code == FailureCode::bindingUnreadable &&
         failure->description.starts_with("no agent salt: the machine binding is not readable by this process: ");
}

// Each test gets a fresh temporary directory, and every file written by uuidFile lives inside it.
class EndpointKey : public ::testing::Test {
 protected:
  Testing::TempDirectory directory;

  // Always writes to the one name "uuid", so a second call in the same test overwrites the first
  // file and returns the same path.
  std::string uuidFile(const std::string& content) {
    const auto path = directory / "uuid";
    Testing::writeFileText(path, content);
    return path.string();
  }

  // Runs `body` in a child with the setting pointing at `path`.
  static int inChild(const std::string& path, const std::function<int()>& body) {
    // The setting exists only inside the child, so the parent's environment and its
    // once-per-process key are untouched; body's return value becomes the child's status, where 0
    // means every check passed and each other number names the check that failed.
    return Testing::runInChildProcess([&] {
      const Testing::ScopedEnvironment setting(detail::platformUuidFileSetting, path);
      return body();
    });
  }
};

TEST_F(EndpointKey, IsTheFileContentLessSurroundingWhiteSpace) {
  const std::string uuid = "4C4C4544-0042-3510-8052-B4C04F4E4D32";
  // Leading space, tab and newline, and trailing carriage return, newline, vertical tab, form feed
  // and space, must all be stripped to leave exactly the UUID.
  const std::string path = uuidFile(" \t\n" + uuid + "\r\n\v\f ");
  EXPECT_EQ(inChild(path,
                    [&] {
                      const Testing::CapturedLog log;
                      if (detail::endpointSpecificKey(log.env()) != uuid) return 1;
                      const auto generatorInLog = Testing::keyGeneratorIn(log.env());
                      const SecureKeyGenerator& generator = *generatorInLog;
                      // The first ten digits of this UUID, read in order, are 4,4,4,5,4,4 from the
                      // first group and 0,0,4,2 from the second: 4445440042.
                      if (generator.fetchAgentSalt() != generator.generateSalt(4445440042) + uuid) return 2;
                      // Reading a valid key writes no log entry at all.
                      if (!log.entries().empty()) return 3;
                      return 0;
                    }),
            0);
}

TEST_F(EndpointKey, AgentSaltIsTheSaltOfTheFirstTenDigitsFollowedByTheKey) {
  // Digits are taken in order, letters skipped: "a1b2c3d4-e5f6-a7b8-9c0d-…" gives
  // 1,2,3,4,5,6,7,8,9,0, that is 1234567890; a key without a digit gives 0, and so does the
  // all-zero UUID.
  const struct {
    std::string key;
    std::int64_t firstTenDigits;
  } cases[] = {
      {"a1b2c3d4-e5f6-a7b8-9c0d-123456789abc", 1234567890},
      {"abcdef-ABCDEF-fedcba", 0},
      {"00000000-0000-0000-0000-000000000000", 0},
  };
  for (const auto& c : cases) {
    const std::string path = uuidFile(c.key);
    EXPECT_EQ(inChild(path,
                      [&] {
                        const SecureKeyGenerator generator;
                        if (detail::extractFirst10Digits(detail::endpointSpecificKey(Testing::realEnv())) != c.firstTenDigits) return 1;
                        const std::string salt = generator.fetchAgentSalt();
                        if (salt != generator.generateSalt(c.firstTenDigits) + c.key) return 2;
                        // The generateSalt part is 20 characters long, so for these keys the salt
                        // is 20 + 36 = 56 characters, and 20 + 20 = 40 for the shorter one.
                        if (salt.size() != 20 + c.key.size()) return 3;
                        return 0;
                      }),
              0)
        << c.key;
  }
  // The known answer of the salt part, computed outside this library.
  const std::string key = cases[0].key;
  // A fixed expected string rather than a call to generateSalt, so a change that alters both sides
  // of the comparisons above still fails here.
  EXPECT_EQ(inChild(uuidFile(key),
                    [&] { return SecureKeyGenerator().fetchAgentSalt() == "1oliNgXZbwKRMNCsLSm8" + key ? 0 : 1; }),
            0);
}

TEST_F(EndpointKey, MissingFileLogsTheProviderEntryOnceAndLeavesTheKeyEmpty) {
  // This path names a file that is never created.
  const std::string path = (directory / "no-such-file").string();
  EXPECT_EQ(inChild(path,
                    [&] {
                      const Testing::CapturedLog log;
                      const auto generatorInLog = Testing::keyGeneratorIn(log.env());
                      const SecureKeyGenerator& generator = *generatorInLog;
                      if (!refusesTheAgentSalt(generator)) return 1;
                      if (!isOneEndpointEntry(log.entries(), providerMessage, 207)) return 2;
                      // Later uses do not log again.
                      if (!refusesTheAgentSalt(generator) || !refusesTheAgentSalt(SecureKeyGenerator())) return 3;
                      // Still exactly one entry after three more refused fetches, one of them from
                      // a new generator, so the failure is kept for the whole process and not per
                      // generator.
                      if (log.entries().size() != 1) return 4;
                      return 0;
                    }),
            0);
}

TEST_F(EndpointKey, UnreadableOrBlankFileLogsTheOtherEntryOnce) {
  // 4096 characters, against the 36 of a UUID.
  const auto tooLarge = std::string(4096, '7');
  const struct {
    const char* label;
    std::optional<std::string> content;  // nothing: a directory in the file's place
  } cases[] = {
      {"empty file", ""},
      {"white space only", " \n\t\r\n "},
      {"a directory in its place", std::nullopt},
      {"far larger than a UUID", tooLarge},
  };
  for (const auto& c : cases) {
    // The label doubles as the file name, so each case has a path of its own in the one directory.
    const auto path = directory / c.label;
    if (c.content) {
      Testing::writeFileText(path, *c.content);
    } else {
      // A directory at the path: it exists, but cannot be read as a file.
      std::filesystem::create_directory(path);
    }
    EXPECT_EQ(inChild(path.string(),
                      [&] {
                        const Testing::CapturedLog log;
                        const auto generatorInLog = Testing::keyGeneratorIn(log.env());
                        const SecureKeyGenerator& generator = *generatorInLog;
                        if (!refusesTheAgentSalt(generator)) return 1;
                        if (!isOneEndpointEntry(log.entries(), unreadableMessage, 216)) return 2;
                        // After the failure the endpoint key itself stays empty.
                        if (!detail::endpointSpecificKey(log.env()).empty()) return 3;
                        if (log.entries().size() != 1) return 4;
                        return 0;
                      }),
              0)
        << c.label;
  }
}

// A file that this process may not read, or may not even look at, still
// exists: the entry is the unreadable one, not the missing provider. Run as
// an unprivileged user, since permissions do not bind the superuser.
TEST_F(EndpointKey, FileThatMayNotBeReadLogsTheUnreadableEntry) {
  namespace fs = std::filesystem;
  const std::string uuid = "4C4C4544-0042-3510-8052-B4C04F4E4D32";
  // Gives others search permission on the test directory, so the unprivileged child can reach the
  // entries inside it.
  fs::permissions(directory.path(), fs::perms::others_exec, fs::perm_options::add);
  const auto lockedFile = directory / "locked-file";
  Testing::writeFileText(lockedFile, uuid);
  // This file exists but grants no one any access; the file inside the locked directory, below,
  // cannot even be looked up.
  fs::permissions(lockedFile, fs::perms::none);
  const auto lockedDirectory = directory / "locked-directory";
  fs::create_directory(lockedDirectory);
  Testing::writeFileText(lockedDirectory / "uuid", uuid);
  fs::permissions(lockedDirectory, fs::perms::none);

  // A status outside the check codes 0 to 2, so the parent can tell an environment that cannot
  // drop privileges from a failed check.
  constexpr int cannotDropPrivileges = 50;
  for (const fs::path& path : {lockedFile, lockedDirectory / "uuid"}) {
    const int status = inChild(path.string(), [&] {
      constexpr uid_t nobody = 65534;
      // Only a child running as root drops to the id named nobody; the group is changed first,
      // since once the user id is no longer root the process may not change its group.
      if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return cannotDropPrivileges;
      const Testing::CapturedLog log;
      const auto generatorInLog = Testing::keyGeneratorIn(log.env());
      const SecureKeyGenerator& generator = *generatorInLog;
      if (!refusesTheAgentSalt(generator)) return 1;
      if (!isOneEndpointEntry(log.entries(), unreadableMessage, 216)) return 2;
      return 0;
    });
    // GTEST_SKIP returns from the test body, so nothing below it runs for a skipped case.
    if (status == cannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0) << path;
  }
  // Gives the owner full rights on the locked directory again, so the temporary directory can be
  // removed.
  fs::permissions(lockedDirectory, fs::perms::owner_all);
}

TEST_F(EndpointKey, IsReadOncePerProcess) {
  const std::string first = "11111111-2222-3333-4444-555555555555";
  const std::string path = uuidFile(first);
  EXPECT_EQ(inChild(path,
                    [&] {
                      const SecureKeyGenerator generator;
                      const std::string salt = generator.fetchAgentSalt();
                      // The first ten digits of this key are 1111111122: eight 1s, then two 2s.
                      if (salt != generator.generateSalt(1111111122) + first) return 1;
                      // The file now holds another UUID, yet the salt must not change, since the
                      // key was already read.
                      Testing::writeFileText(path, "99999999-8888-7777-6666-555555555555");
                      if (generator.fetchAgentSalt() != salt) return 2;
                      std::filesystem::remove(path);
                      const Testing::ScopedEnvironment unset(detail::platformUuidFileSetting, std::nullopt);
                      // With the file gone and the setting unset, a new generator still returns
                      // the salt read first.
                      if (SecureKeyGenerator().fetchAgentSalt() != salt) return 3;
                      return 0;
                    }),
            0);
}

// Threads released together all make the first use; they must agree on one
// value, and a failure is logged once.
TEST_F(EndpointKey, ConcurrentFirstUseBuildsOneValueAndLogsAtMostOnce) {
  // Sixteen threads make the first use together.
  constexpr int threadCount = 16;
  const std::string key = "a1b2c3d4-e5f6-a7b8-9c0d-123456789abc";
  const struct {
    std::string path;
    std::size_t expectedEntries;
    std::string expectedSalt;
  } cases[] = {
      {uuidFile(key), 0, SecureKeyGenerator().generateSalt(1234567890) + key},
      {(directory / "missing").string(), 1, ""},  // no binding: no salt
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inChild(c.path,
                      [&] {
                        const Testing::CapturedLog log;
                        // Every thread waits on the latch until all sixteen have arrived, so their
                        // first fetches start together.
                        std::latch start(threadCount);
                        std::vector<std::string> salts(threadCount);
                        {
                          std::vector<std::jthread> threads;
                          for (int i = 0; i < threadCount; ++i) {
                            threads.emplace_back([&, i] {
                              start.arrive_and_wait();
                              // Each thread writes only its own slot, with i copied into the
                              // lambda.
                              salts[static_cast<std::size_t>(i)] = Testing::keyGeneratorIn(log.env())->fetchAgentSalt();
                            });
                          }
                        }
                        for (const std::string& salt : salts) {
                          if (salt != c.expectedSalt) return 1;
                        }
                        if (log.entries().size() != c.expectedEntries) return 2;
                        return 0;
                      }),
              0)
        << c.path;
  }
}

// Returns the hash between angle brackets, so the result shows which number fetchAgentSalt passes
// to generateSalt.
class RecordingGenerator final : public SecureKeyGenerator {
 public:
  // Appended piece by piece: for "<" + std::string, GCC 12 at -O3 reports a
  // false -Wrestrict overlap.
  std::string generateSalt(std::int64_t hash) const override {
    return std::string("<").append(std::to_string(hash)).append(">");
  }
};

TEST_F(EndpointKey, AgentSaltGoesThroughAnOverrideOfGenerateSalt) {
  const std::string key = "a1b2c3d4-e5f6-a7b8-9c0d-123456789abc";
  EXPECT_EQ(inChild(uuidFile(key),
                    [&] {
                      const RecordingGenerator generator;
                      // Called through a base reference, so fetchAgentSalt must reach the
                      // override; "<1234567890>" followed by the key shows that the first ten
                      // digits are passed and the key is appended.
                      const SecureKeyGenerator& base = generator;
                      return base.fetchAgentSalt() == "<1234567890>" + key ? 0 : 1;
                    }),
            0);
}

}  // namespace
}  // namespace KelmCrypt
