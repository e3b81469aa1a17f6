// Helpers shared by the tests.
#ifndef KELMCRYPT_TESTS_SUPPORT_H
#define KELMCRYPT_TESTS_SUPPORT_H

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Env.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Random.h"
#include "Scrivant/Logger.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace KelmCrypt::Testing {

// The tests' own data directory (tests/data).
std::filesystem::path testDataPath(std::string_view relative);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDirectory {
 public:
  TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment setting and restores the
// previous value when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value);
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets the process umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The real parts of an Env (the process default's kind), with the base path
// taken from the process default's (KelmAgent::basePath(), which fixtures
// set) at the Env's first access. Tests replace the parts they fake.
Platform::Env::Parts realParts();
// An Env of realParts() with `adjust` applied to them.
Platform::Env makeEnv(const std::function<void(Platform::Env::Parts&)>& adjust = {});

// An Env of realParts() whose cipher is `cipher`.
Platform::Env envWithCipher(std::shared_ptr<const Quarnel::Cryptor> cipher);

// A key generator bound to `env` (detail::EnvKeyGenerator): a KelmCryptor
// made with it lives in `env`, as does everything it opens.
std::unique_ptr<SecureKeyGenerator> keyGeneratorIn(const Platform::Env& env);

// An Env of realParts() for tests that fake nothing, of the base path the
// agent has now (an Env keeps the base path it first read: a test binary
// run whole changes it from test to test); its diagnostics go where the
// process default's would.
const Platform::Env& realEnv();

// A diagnostic sink that keeps every entry, and an Env of real parts that
// logs into it (env()); further Envs log into it through sink().
class CapturedLog {
 public:
  CapturedLog();
  // The Env of realParts() adjusted by `adjust`, with this log's sink.
  explicit CapturedLog(const std::function<void(Platform::Env::Parts&)>& adjust);
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog();

  const Platform::Env& env() const noexcept { return env_; }
  std::shared_ptr<Scrivant::LogSink> sink() const;

  // The error and critical entries: what tests of failures look at.
  std::vector<Scrivant::LogEntry> entries() const;
  // Every entry, info included.
  std::vector<Scrivant::LogEntry> allEntries() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  Platform::Env env_;
};

// The real cipher with the cheapest Argon2id cost the format allows, for
// tests that need real sealing but not the production cost.
std::shared_ptr<const Quarnel::Cryptor> fastCryptor();

// A cipher that throws CryptorError(wrongCredentials, description) from
// every call, and counts the calls.
class FailingCryptor final : public Quarnel::Cryptor {
 public:
  explicit FailingCryptor(std::string description) : description_(std::move(description)) {}
  std::string encrypt(std::string_view, std::string_view, std::string_view, Algorithm) const override;
  std::string decrypt(std::string_view, std::string_view, std::string_view, Algorithm) const override;

 private:
  std::string description_;
};

// A cipher that records every call's arguments and answers with a fixed
// transformation ("enc(" + text + ")", and back), for tests of what reaches
// the cipher service.
class RecordingCryptor final : public Quarnel::Cryptor {
 public:
  struct Call {
    std::string operation;  // "encrypt" or "decrypt"
    std::string text;
    std::string password;
    std::string salt;
    Algorithm algorithm;
  };

  std::string encrypt(std::string_view text, std::string_view password, std::string_view salt,
                      Algorithm algorithm) const override;
  std::string decrypt(std::string_view text, std::string_view password, std::string_view salt,
                      Algorithm algorithm) const override;
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// How a forked child leaves: with exit(), which runs the exit handlers (the
// library's among them) as a program that ends normally does, or with
// _exit(), which runs none.
enum class ChildExit { normally, immediately };

// Forks a child that runs `body` and leaves with its result (124 when it
// throws, after printing why on standard error). Returns the child's PID,
// for waitForChild.
pid_t forkChild(const std::function<int()>& body, ChildExit leaving = ChildExit::immediately);

// The exit status of the child `pid` once it has ended, or 128 + the signal
// that killed it.
int waitForChild(pid_t pid);

// Runs `body` in a forked child process and returns its exit status, or
// 128 + the signal number when the child was killed. The child never returns
// into the test framework: it leaves with _exit(body()).
int runInChildProcess(const std::function<int()>& body);

// Forks `count` children that all wait at one gate, opened only once every
// child exists, so that they start their work together. Child `index` leaves
// with _exit(body(index)) (124 when body throws). Returns each child's exit
// status, or 128 + the signal that killed it.
std::vector<int> runGatedChildren(int count, const std::function<int(int)>& body);

// A T in memory shared with the processes forked while it lives (where
// children of runGatedChildren leave what they saw, or words that several
// processes map, as they would a lock file's page). Value-initialised.
template <class T>
class SharedMemory {
 public:
  SharedMemory() {
    void* mapped = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    value_ = new (mapped) T{};
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory() { ::munmap(value_, sizeof(T)); }

  T* get() const noexcept { return value_; }
  T* operator->() const noexcept { return value_; }
  T& operator*() const noexcept { return *value_; }

 private:
  T* value_;
};

// The other local user of the tests: nobody (uid and gid 65534).
inline constexpr uid_t otherUser = 65534;
// The exit status of runAsOtherUser's child when it could not become the
// other user.
inline constexpr int cannotBecomeOtherUser = 121;

// Whether this process can run children as the other user (it is root).
// Tests that need another user skip with a message otherwise.
bool canRunAsOtherUser();

// For a table of cases some of which need root: true, after a line saying
// that `caseName` is skipped, when the case needs root and this process is
// not root.
bool skipsForWantOfRoot(bool needsRoot, std::string_view caseName);

// Runs `body` as runInChildProcess does, in a child that first drops every
// group and becomes uid and gid 65534; cannotBecomeOtherUser when it cannot.
// The child is killed by SIGALRM after `seconds`, so that a body that hangs
// ends as 128 + SIGALRM instead of holding the test up.
int runAsOtherUser(const std::function<int()>& body, unsigned seconds = 60);

// runInChildProcess with the same bound: a child that is still running after
// `seconds` ends as 128 + SIGALRM.
int runInBoundedChildProcess(const std::function<int()>& body, unsigned seconds = 60);

// Reads a whole file into a string; fails the calling test when it cannot.
std::string readFileText(const std::filesystem::path& path);
void writeFileText(const std::filesystem::path& path, std::string_view text);

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_SUPPORT_H
