/*
 * Implements Env as a handle over one shared State. The constructor rejects missing parts and
 * builds that State. The accessors forward to the parts. The sink sits in an atomic shared_ptr, so
 * sink() and replaceSink() may run concurrently. The base path is fetched on first access under a
 * mutex. Every copy shares state_, so a replaced sink or a new base path is seen through all
 * copies.
 */
#include "Platform/Env.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace KelmCrypt::Platform {

struct Env::State {
  // The atomic starts as a copy of parts.sink; replaceSink changes only the atomic, so
  // parts().sink keeps the sink first given.
  explicit State(Parts given) : parts(std::move(given)), sink(parts.sink) {}

  Parts parts;
  std::atomic<std::shared_ptr<Scrivant::LogSink>> sink;
  std::mutex basePathMutex;
  std::optional<std::string> basePath;  // nothing until the first access

  // Requiring the lock_guard means only a holder of basePathMutex can call this. The source runs
  // once, even when setBasePath comes first and overwrites its value.
  std::string& basePathLocked(const std::lock_guard<std::mutex>&) {
    if (!basePath) basePath = parts.basePath();
    return *basePath;
  }
};

Env::Env(Parts parts) {
  // The sink is not checked, because a null sink means diagnostics are dropped.
  if (!parts.files || !parts.random || !parts.cipher || !parts.vaults || !parts.clock || !parts.monotonic ||
      !parts.settings || !parts.basePath) {
    throw std::invalid_argument("Env: every part but the diagnostic sink must be given");
  }
  state_ = std::make_shared<State>(std::move(parts));
}

FileManager& Env::files() const noexcept { return *state_->parts.files; }
const Random& Env::random() const noexcept { return *state_->parts.random; }
const Env::Parts& Env::parts() const noexcept { return state_->parts; }
const Quarnel::Cryptor& Env::cipher() const noexcept { return *state_->parts.cipher; }
const Tollvane::VaultStore& Env::vaults() const noexcept { return *state_->parts.vaults; }
std::chrono::system_clock::time_point Env::now() const { return state_->parts.clock(); }
std::chrono::steady_clock::time_point Env::monotonicNow() const { return state_->parts.monotonic(); }
std::optional<std::string> Env::setting(std::string_view name) const { return state_->parts.settings(name); }

Env::Settings Env::processSettings() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in NUL, so a terminated copy is made for secure_getenv, which
    // yields null in secure-execution programs.
    const std::string terminated(name);
    const char* value = ::secure_getenv(terminated.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Env::Clock Env::systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

Env::MonotonicClock Env::steadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<Scrivant::LogSink> Env::sink() const { return state_->sink.load(); }

std::shared_ptr<Scrivant::LogSink> Env::replaceSink(std::shared_ptr<Scrivant::LogSink> sink) const {
  return state_->sink.exchange(std::move(sink));
}

std::string Env::basePath() const {
  const std::lock_guard lock(state_->basePathMutex);
  return state_->basePathLocked(lock);
}

void Env::setBasePath(std::string path) const {
  const std::lock_guard lock(state_->basePathMutex);
  state_->basePathLocked(lock) = std::move(path);
}

}  // namespace KelmCrypt::Platform
