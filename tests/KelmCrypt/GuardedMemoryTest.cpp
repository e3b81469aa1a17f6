// Guarded memory that cannot be locked in RAM: the blocks are still handed
// out, one error entry per process says so with the limit and what to
// raise, and SecureKeyGenerator::isGuardedMemoryLocked() says "not locked";
// a process with room to lock sees neither. Each case runs in a forked
// child that drops to uid and gid 65534, since root is not bound by
// RLIMIT_MEMLOCK.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Quarnel/Secret.h"
#include "kelmcrypt/Diagnostics.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace KelmCrypt {
namespace {

constexpr uid_t nobody = 65534;

// What a child saw: whether guarded memory was locked after it kept its
// keys, and the messages of the entries about guarded memory.
struct Seen {
  bool locked = false;
  std::vector<std::string> entries;
};

// Keeps `keys` keys of 32 bytes in guarded memory at once, each in its own
// block (one page to lock each); true when every block held its key.
bool keepKeys(int keys) {
  std::vector<Quarnel::GuardedBytes> kept;
  for (int i = 0; i < keys; ++i) {
    kept.emplace_back(32);
    std::memset(kept.back().data(), i, kept.back().size());
  }
  for (int i = 0; i < keys; ++i) {
    if (kept[static_cast<std::size_t>(i)].data()[31] != static_cast<unsigned char>(i)) return false;
  }
  return true;
}

// Runs in a forked child with RLIMIT_MEMLOCK at `limit` bytes, as uid and
// gid 65534 when this process is root: keeps `keys` keys and reports what
// it saw. Nothing when the child failed (the reason is on standard error).
std::optional<Seen> seenInChild(rlim_t limit, int keys) {
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(report[0]);
    std::mutex mutex;
    std::vector<std::string> entries;
    setDiagnosticSink([&](const DiagnosticEntry& entry) {
      if (entry.level != DiagnosticLevel::error || entry.message.find("Guarded memory") == std::string::npos) return;
      const std::lock_guard lock(mutex);
      entries.emplace_back(entry.message);
    });
    const struct rlimit lowered {limit, limit};
    if (::setrlimit(RLIMIT_MEMLOCK, &lowered) != 0) {
      std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
      ::_exit(2);
    }
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::getuid() != nobody)) {
      std::fprintf(stderr, "cannot become uid %u: %s\n", nobody, std::strerror(errno));
      ::_exit(2);
    }
    if (!keepKeys(keys)) ::_exit(3);
    std::string text = SecureKeyGenerator::isGuardedMemoryLocked() ? "locked\n" : "not locked\n";
    {
      const std::lock_guard lock(mutex);
      for (const std::string& entry : entries) text += entry + "\n";
    }
    const bool written = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(report[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::istringstream lines(text);
  std::string line;
  Seen seen;
  std::getline(lines, line);
  seen.locked = line == "locked";
  while (std::getline(lines, line)) seen.entries.push_back(line);
  return seen;
}

TEST(GuardedMemory, BlocksThatCannotBeLockedAreReportedOnceAndShownAsNotLocked) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces mlock with a call that always succeeds; the optimised builds run this test";
#endif
  constexpr int keys = 64;
  constexpr rlim_t room = 1 << 20;  // four times what the keys need
  struct rlimit current {};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &current), 0);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < room) {
    GTEST_SKIP() << "RLIMIT_MEMLOCK's hard limit leaves no room to lock " << keys << " keys";
  }
  struct Case {
    const char* name;
    rlim_t limit;
    bool locked;
    const char* limitNamed;  // in the entry; none is expected when locked
  };
  const Case cases[] = {
      {"room for 16 of the keys", 16 * 4096, false, "RLIMIT_MEMLOCK 65536 bytes"},
      {"no room at all", 0, false, "RLIMIT_MEMLOCK 0 bytes"},
      {"room for every key", room, true, nullptr},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::optional<Seen> seen = seenInChild(testCase.limit, keys);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->locked, testCase.locked);
    if (testCase.locked) {
      EXPECT_TRUE(seen->entries.empty()) << seen->entries.front();
      continue;
    }
    // One entry however many blocks were refused.
    ASSERT_EQ(seen->entries.size(), 1U);
    const std::string& entry = seen->entries.front();
    for (const char* part : {"Guarded memory could not be locked", testCase.limitNamed, "LimitMEMLOCK=", "ulimit -l"}) {
      EXPECT_NE(entry.find(part), std::string::npos) << part << " is missing from: " << entry;
    }
  }
}

}  // namespace
}  // namespace KelmCrypt
