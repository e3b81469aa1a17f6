// The environment a component is given: the operating system's settings,
// clocks and random source, and the library's own parts (docs/environment.md).
#ifndef KELMCRYPT_PLATFORM_ENV_H
#define KELMCRYPT_PLATFORM_ENV_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace KelmCrypt {

namespace Quarnel {
class Cryptor;
}  // namespace Quarnel

namespace Scrivant {
class LogSink;
}  // namespace Scrivant

namespace Tollvane {
class VaultStore;
}  // namespace Tollvane

namespace Platform {

class FileManager;
class Random;

// The settings (the KELMCRYPT_* environment variables), the wall and
// monotonic clocks and the random source of the operating system, with the
// library's own parts (the file layer of rotations, the cipher, where
// diagnostics go, the vault store and the agent's base path), as one object
// that components are given (or reach through an object that was given
// one), in the manner of leveldb's Options::env.
//
// Every setting, clock reading and random draw of the library comes from an
// Env: outside components/Platform/ nothing reads them another way
// (scripts/run-tests.sh checks with a grep, docs/architecture.md). Files,
// directories and locks do not go through it yet: components open them with
// Platform::TrustedDirectory and work on the descriptors themselves
// (docs/environment.md, "What does not go through the Env").
//
// The library's public objects use processDefault(). Tests and tools build
// an Env of their own from the real parts (detail::realEnvParts() in the
// façade) with a fake put in where they need one; two Envs in one process
// never see each other's parts.
//
// An Env is a handle: copies share the same parts, the same diagnostic sink
// and the same base path. Thread-safe.
class Env {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  // The value of the setting `name` (one of the KELMCRYPT_* settings of
  // README.md, "Settings"), or nothing when it is unset. Thread-safe.
  using Settings = std::function<std::optional<std::string>(std::string_view name)>;
  using BasePathSource = std::function<std::string()>;

  struct Parts {
    std::shared_ptr<FileManager> files;
    std::shared_ptr<const Random> random;
    std::shared_ptr<const Quarnel::Cryptor> cipher;
    std::shared_ptr<Scrivant::LogSink> sink;  // nullptr: diagnostics are dropped
    std::shared_ptr<const Tollvane::VaultStore> vaults;
    Clock clock;  // wall time: timestamps of entries, rows and salts
    // Intervals: waits, deadlines, key lifetimes. Its time points are the
    // steady clock's: a lock's waits within the process end on a condition
    // variable at the deadline it gives, and the writers' turns compare it
    // with other processes' readings, so a fake must keep to the steady
    // clock's scale wherever such a wait can happen.
    MonotonicClock monotonic;
    Settings settings;
    // Gives the agent's base path at its first access (KelmAgent): called at
    // most once per Env, unless setBasePath came first.
    BasePathSource basePath;
  };

  // Throws std::invalid_argument when a part other than the sink is missing.
  explicit Env(Parts parts);

  // The environment of the library's public objects: the real file system,
  // clock, random source, cipher and SQLite vault store; diagnostics on
  // standard error or in the file KELMCRYPT_LOG_FILE names; the base path
  // from the launch daemon's property list. Created at first use and never
  // destroyed. Thread-safe. Defined by the façade (KelmCrypt/ProcessEnv.cpp),
  // the one place that knows every real part; components are given an Env
  // and never ask for this one.
  static const Env& processDefault();

  // The operating system's own parts, for an Env that uses them (they are
  // what processDefault() has): the process environment read with
  // secure_getenv (settings are ignored in set-user-ID programs), the system
  // clock and the steady clock. Thread-safe.
  static Settings processSettings();
  static Clock systemClock();
  static MonotonicClock steadyClock();

  // The parts it was made of, for an Env that differs in one of them (the
  // sink as it was given, whatever replaceSink did since).
  const Parts& parts() const noexcept;

  FileManager& files() const noexcept;
  const Random& random() const noexcept;
  const Quarnel::Cryptor& cipher() const noexcept;
  const Tollvane::VaultStore& vaults() const noexcept;
  std::chrono::system_clock::time_point now() const;
  std::chrono::steady_clock::time_point monotonicNow() const;
  // The setting `name` as Parts::settings gives it now.
  std::optional<std::string> setting(std::string_view name) const;

  // Where diagnostic entries go now (nullptr: nowhere).
  std::shared_ptr<Scrivant::LogSink> sink() const;
  // Sends later entries to `sink` (nullptr drops them) and returns the one
  // it replaces. For the owner of this Env: the public diagnostics
  // interface is the owner of the process default's sink.
  std::shared_ptr<Scrivant::LogSink> replaceSink(std::shared_ptr<Scrivant::LogSink> sink) const;

  // The agent's base path: from Parts::basePath at the first access, then
  // what setBasePath last set. A set is a first access too: the source is
  // still asked once, and the value set then replaces what it gave.
  std::string basePath() const;
  void setBasePath(std::string path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace Platform

}  // namespace KelmCrypt

#endif  // KELMCRYPT_PLATFORM_ENV_H
