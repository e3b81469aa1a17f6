#include "support/TestSupport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "KelmCrypt/ProcessEnv.h"
#include "kelmcrypt/KelmAgent.h"

namespace KelmCrypt::Testing {

std::filesystem::path testDataPath(std::string_view relative) {
  return std::filesystem::path(KELMCRYPT_TEST_DATA_DIR) / relative;
}

TempDirectory::TempDirectory() {
  // mkdtemp rewrites the X characters in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelmcrypt-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // Gives the owner full rights back first, as a test may have removed them and remove_all could
  // not then clear the directory. Errors are ignored so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate getenv's pointer; previous_ stays empty
  // when the setting was unset, so an empty value is restored as empty, not removed.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

class CapturedLog::Sink final : public Scrivant::LogSink {
 public:
  // Entries may arrive from several threads, so each access takes the mutex, and entries() returns
  // a copy.
  void write(const Scrivant::LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<Scrivant::LogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Scrivant::LogEntry> entries_;
};

Platform::Env::Parts realParts() {
  Platform::Env::Parts parts = detail::realEnvParts();
  // Reads KelmAgent::basePath() when called, not now, so a path a fixture sets later is still
  // seen.
  parts.basePath = [] { return KelmAgent::basePath(); };
  return parts;
}

Platform::Env makeEnv(const std::function<void(Platform::Env::Parts&)>& adjust) {
  Platform::Env::Parts parts = realParts();
  if (adjust) adjust(parts);
  return Platform::Env(std::move(parts));
}

Platform::Env envWithCipher(std::shared_ptr<const Quarnel::Cryptor> cipher) {
  return makeEnv([&](Platform::Env::Parts& parts) { parts.cipher = std::move(cipher); });
}

std::unique_ptr<SecureKeyGenerator> keyGeneratorIn(const Platform::Env& env) {
  return std::make_unique<detail::EnvKeyGenerator>(env);
}

const Platform::Env& realEnv() {
  // One per base path, kept for the process: callers hold the reference.
  static std::mutex mutex;
  // Never freed, so the references handed out stay valid through static destruction at exit.
  static auto* const byBasePath = new std::map<std::string, std::unique_ptr<Platform::Env>>();
  const std::string basePath = KelmAgent::basePath();
  const std::lock_guard guard(mutex);
  // The Env sits behind a unique_ptr and never moves, so earlier references survive later
  // insertions.
  std::unique_ptr<Platform::Env>& env = (*byBasePath)[basePath];
  if (!env) {
    Platform::Env::Parts parts = realParts();
    // Captured by value: this Env keeps the base path current when it was made.
    parts.basePath = [basePath] { return basePath; };
    env = std::make_unique<Platform::Env>(std::move(parts));
  }
  return *env;
}

CapturedLog::CapturedLog() : CapturedLog(nullptr) {}

CapturedLog::CapturedLog(const std::function<void(Platform::Env::Parts&)>& adjust)
    : sink_(std::make_shared<Sink>()), env_(makeEnv([&](Platform::Env::Parts& parts) {
        if (adjust) adjust(parts);
        parts.sink = sink_;
      })) {}

CapturedLog::~CapturedLog() = default;
std::shared_ptr<Scrivant::LogSink> CapturedLog::sink() const { return sink_; }
std::vector<Scrivant::LogEntry> CapturedLog::entries() const {
  std::vector<Scrivant::LogEntry> failures = sink_->entries();
  std::erase_if(failures, [](const Scrivant::LogEntry& entry) { return entry.level == Scrivant::Level::info; });
  return failures;
}
std::vector<Scrivant::LogEntry> CapturedLog::allEntries() const { return sink_->entries(); }
void CapturedLog::clear() { sink_->clear(); }

std::shared_ptr<const Quarnel::Cryptor> fastCryptor() {
  static const auto cryptor = std::make_shared<const Quarnel::SodiumCryptor>(Quarnel::SodiumCryptor::Options{
      .argon2 = {Quarnel::Argon2Parameters::minOpsLimit, Quarnel::Argon2Parameters::minMemLimitKiB}});
  return cryptor;
}

std::string FailingCryptor::encrypt(std::string_view, std::string_view, std::string_view, Algorithm) const {
  throw Quarnel::CryptorError(Quarnel::CryptorError::Code::wrongCredentials, description_);
}

std::string FailingCryptor::decrypt(std::string_view, std::string_view, std::string_view, Algorithm) const {
  throw Quarnel::CryptorError(Quarnel::CryptorError::Code::wrongCredentials, description_);
}

std::string RecordingCryptor::encrypt(std::string_view text, std::string_view password, std::string_view salt,
                                      Algorithm algorithm) const {
  std::lock_guard lock(mutex_);
  // Recorded before the text is checked, so a decrypt that throws still shows in calls().
  calls_.push_back({"encrypt", std::string(text), std::string(password), std::string(salt), algorithm});
  return "enc(" + std::string(text) + ")";
}

std::string RecordingCryptor::decrypt(std::string_view text, std::string_view password, std::string_view salt,
                                      Algorithm algorithm) const {
  std::lock_guard lock(mutex_);
  calls_.push_back({"decrypt", std::string(text), std::string(password), std::string(salt), algorithm});
  // For "enc(ab)" (7 bytes) the result is substr(4, 2), "ab"; "enc()" gives an empty string.
  if (text.size() < 5 || text.substr(0, 4) != "enc(" || text.back() != ')') {
    throw Quarnel::CryptorError(Quarnel::CryptorError::Code::malformedText, "not recorded cipher text");
  }
  return std::string(text.substr(4, text.size() - 5));
}

std::vector<RecordingCryptor::Call> RecordingCryptor::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

pid_t forkChild(const std::function<int()>& body, ChildExit leaving) {
  // Without this flush, output buffered in the parent would be written a second time by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    int status = 124;
    try {
      status = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child %d: %s\n", ::getpid(), error.what());
    }
    // exit runs exit handlers and static destructors; the other path flushes by hand and _exit
    // skips them.
    if (leaving == ChildExit::normally) std::exit(status);
    std::fflush(nullptr);
    ::_exit(status);
  }
  return pid;
}

int waitForChild(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait; any other failure throws.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runInChildProcess(const std::function<int()>& body) { return waitForChild(forkChild(body)); }

std::vector<int> runGatedChildren(int count, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::vector<pid_t> children;
  // All children are forked before the parent closes its ends, so none gets past the gate until
  // every one exists.
  for (int index = 0; index < count; ++index) {
    children.push_back(forkChild([&, index] {
      ::close(gate[1]);
      char ignored;
      // Returns 0 (end of file) when the parent closes its end.
      while (::read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      return body(index);
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (const pid_t pid : children) statuses.push_back(waitForChild(pid));
  return statuses;
}

bool canRunAsOtherUser() { return ::geteuid() == 0; }

bool skipsForWantOfRoot(bool needsRoot, std::string_view caseName) {
  if (!needsRoot || ::geteuid() == 0) return false;
  std::cout << "[ skipped  ] " << caseName << ": needs root\n";
  return true;
}

int runAsOtherUser(const std::function<int()>& body, unsigned seconds) {
  // The alarm is set in the child, so SIGALRM's default action ends only the child, as 128 +
  // SIGALRM.
  return runInChildProcess([&] {
    ::alarm(seconds);
    // Order matters: once setuid drops root, the child could no longer change its groups or gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(otherUser) != 0 || ::setuid(otherUser) != 0) {
      return cannotBecomeOtherUser;
    }
    return body();
  });
}

int runInBoundedChildProcess(const std::function<int()>& body, unsigned seconds) {
  return runInChildProcess([&] {
    ::alarm(seconds);
    return body();
  });
}

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT, not ASSERT: gtest's ASSERT_* return from the function, which needs a void return type.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFileText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // On failure this ends only writeFileText; the calling test goes on.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace KelmCrypt::Testing
