#include "Quarnel/KeyCache.h"

#include <pthread.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Files.h"
#include "Quarnel/Primitives.h"

namespace KelmCrypt::Quarnel {

namespace {

constexpr std::string_view idLabel = "KelmCrypt key cache id v1";

class SteadyClock final : public KeyCache::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A setting's value as a count from 0 to `max`; nothing when it is anything
// else (empty, signed, not decimal, too large, trailing characters).
std::optional<std::uint64_t> countSetting(const std::optional<std::string>& value, std::uint64_t max) {
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t count = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, count);
  if (error != std::errc() || stop != end || count > max) return std::nullopt;
  return count;
}

void put(crypto_generichash_state& state, std::span<const unsigned char> bytes) {
  crypto_generichash_update(&state, bytes.data(), bytes.size());
}

void putU64(crypto_generichash_state& state, std::uint64_t value) {
  unsigned char bytes[8];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  put(state, bytes);
}

}  // namespace

// Every live cache, for the fork and exit handlers. Never destroyed: caches
// may go during static destruction, after the exit handler ran.
struct KeyCache::Registry {
  std::mutex mutex;
  std::vector<KeyCache*> caches;

  static Registry& get() {
    static Registry* const registry = [] {
      auto* made = new Registry();
      ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
      std::atexit(&atExit);
      return made;
    }();
    return *registry;
  }

  // fork() waits here until no thread is inside any cache, and the child
  // gets every lock unheld.
  static void beforeFork() {
    Registry& registry = get();
    registry.mutex.lock();
    for (KeyCache* cache : registry.caches) cache->mutex_.lock();
  }
  static void afterForkInParent() {
    Registry& registry = get();
    for (KeyCache* cache : registry.caches) cache->mutex_.unlock();
    registry.mutex.unlock();
  }
  static void afterForkInChild() {
    Registry& registry = get();
    for (KeyCache* cache : registry.caches) {
      cache->wipeInChild();
      cache->mutex_.unlock();
    }
    registry.mutex.unlock();
  }

  static void atExit() {
    Registry& registry = get();
    const std::lock_guard lock(registry.mutex);
    for (KeyCache* cache : registry.caches) cache->shutDown();
  }
};

KeyCache::Limits KeyCache::Limits::fromSettings() {
  Limits limits;
  if (const auto value = Platform::setting("KELMCRYPT_KEY_CACHE_ENTRIES")) {
    limits.entries = static_cast<std::size_t>(countSetting(value, maxEntries).value_or(0));
  }
  if (const auto value = Platform::setting("KELMCRYPT_KEY_CACHE_SECONDS")) {
    limits.lifetime = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(countSetting(value, maxLifetime.count()).value_or(0)));
  }
  return limits;
}

KeyCache::KeyCache(Limits limits, std::shared_ptr<const Clock> clock)
    : limits_{std::min(limits.entries, Limits::maxEntries),
              std::clamp<std::chrono::steady_clock::duration>(limits.lifetime, std::chrono::steady_clock::duration::zero(),
                                                              Limits::maxLifetime)},
      clock_(clock ? std::move(clock) : std::make_shared<const SteadyClock>()) {
  Registry& registry = Registry::get();
  const std::lock_guard lock(registry.mutex);
  registry.caches.push_back(this);
}

KeyCache::~KeyCache() {
  {
    Registry& registry = Registry::get();
    const std::lock_guard lock(registry.mutex);
    std::erase(registry.caches, this);
  }
  shutDown();
}

std::shared_ptr<KeyCache> KeyCache::process() {
  static const std::shared_ptr<KeyCache> cache = std::make_shared<KeyCache>(Limits::fromSettings());
  return cache;
}

void KeyCache::shutDown() noexcept {
  std::unique_ptr<std::thread> reaper;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    reaper = std::move(reaper_);
    if (wake_) wake_->notify_all();
  }
  if (reaper && reaper->joinable()) reaper->join();
  clear();
  const std::lock_guard lock(mutex_);
  idKey_.reset();
}

void KeyCache::wipeInChild() noexcept {
  // Runs in the child of fork() with mutex_ held. Only the forking thread
  // exists here: the reaper and its condition variable are the parent's, so
  // both handles are let go of without touching them. The keys are wiped in
  // place now, because the child's copies of their pages are no longer
  // locked in memory; they are freed at the child's first use.
  for (Entry& entry : entries_) entry.key->key_.wipe();
  idKey_.wipe();
  inherited_ = true;
  static_cast<void>(reaper_.release());
  static_cast<void>(wake_.release());
}

void KeyCache::prepareLocked() {
  if (inherited_) {
    entries_.clear();
    idKey_.reset();
    inherited_ = false;
  }
  if (idKey_.empty()) {
    GuardedBytes key(crypto_generichash_KEYBYTES);
    ensureSodium();
    randombytes_buf(key.data(), key.size());
    idKey_ = std::move(key);
  }
  sweepLocked(clock_->now());
}

KeyCache::Id KeyCache::idLocked(const Request& request) {
  Id id;
  crypto_generichash_state state;
  crypto_generichash_init(&state, idKey_.data(), idKey_.size(), id.size());
  put(state, bytesOf(idLabel));
  putU64(state, request.cost.opsLimit);
  putU64(state, request.cost.memLimitKiB);
  putU64(state, request.salt.size());
  put(state, bytesOf(request.salt));
  put(state, bytesOf(request.password));
  crypto_generichash_final(&state, id.data(), id.size());
  secureWipe(&state, sizeof state);
  return id;
}

void KeyCache::sweepLocked(TimePoint now) {
  std::erase_if(entries_, [now](const Entry& entry) { return entry.expires <= now; });
}

std::shared_ptr<const PasswordKey> KeyCache::findForSealing(const Request& request) {
  const std::lock_guard lock(mutex_);
  if (entries_.empty() && !inherited_) return nullptr;
  prepareLocked();
  const Id id = idLocked(request);
  Entry* youngest = nullptr;
  for (Entry& entry : entries_) {
    if (sodium_memcmp(entry.id.data(), id.data(), id.size()) == 0 &&
        (youngest == nullptr || entry.expires > youngest->expires)) {
      youngest = &entry;
    }
  }
  if (youngest == nullptr) return nullptr;
  youngest->lastUse = clock_->now();
  return youngest->key;
}

std::shared_ptr<const PasswordKey> KeyCache::find(const Request& request,
                                                  std::span<const unsigned char, keySaltBytes> keySalt) {
  const std::lock_guard lock(mutex_);
  if (entries_.empty() && !inherited_) return nullptr;
  prepareLocked();
  const Id id = idLocked(request);
  for (Entry& entry : entries_) {
    if (std::equal(keySalt.begin(), keySalt.end(), entry.key->keySalt().begin()) &&
        sodium_memcmp(entry.id.data(), id.data(), id.size()) == 0) {
      entry.lastUse = clock_->now();
      return entry.key;
    }
  }
  return nullptr;
}

void KeyCache::insert(const Request& request, std::shared_ptr<PasswordKey> key) noexcept {
  if (!key || !limits_.enabled()) return;
  try {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    prepareLocked();
    const Id id = idLocked(request);
    for (const Entry& entry : entries_) {
      if (entry.key->keySalt() == key->keySalt() && sodium_memcmp(entry.id.data(), id.data(), id.size()) == 0) {
        return;  // another thread derived the same key first
      }
    }
    if (entries_.size() >= limits_.entries) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                           [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      entries_.erase(oldest);
    }
    const TimePoint now = clock_->now();
    entries_.push_back({id, std::move(key), now + limits_.lifetime, now});
    startReaperLocked();
  } catch (...) {
    // Out of memory or no thread: the key is not kept, or kept without a
    // reaper until the next call sweeps it.
  }
}

void KeyCache::startReaperLocked() {
  if (!wake_) wake_ = std::make_unique<std::condition_variable>();
  if (reaper_) {
    wake_->notify_one();
    return;
  }
  // The reaper blocks every signal: a process's handlers must not run on a
  // thread of the library.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    reaper_ = std::make_unique<std::thread>([this] { reap(); });
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void KeyCache::reap() {
  std::unique_lock lock(mutex_);
  // wake_ is only replaced in a forked child, where this thread does not run.
  std::condition_variable& wake = *wake_;
  while (!closed_) {
    sweepLocked(clock_->now());
    if (entries_.empty()) {
      wake.wait(lock);
      continue;
    }
    TimePoint next = entries_.front().expires;
    for (const Entry& entry : entries_) next = std::min(next, entry.expires);
    // The clock may be a test's; the wait is on the real steady clock, for
    // at least a millisecond so that a stopped clock cannot make this spin.
    const auto wait = std::max<std::chrono::steady_clock::duration>(next - clock_->now(), std::chrono::milliseconds(1));
    wake.wait_for(lock, wait);
  }
}

void KeyCache::sweep() {
  const std::lock_guard lock(mutex_);
  if (inherited_) {
    prepareLocked();
    return;
  }
  sweepLocked(clock_->now());
}

void KeyCache::clear() noexcept {
  std::vector<Entry> dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
  // The keys are wiped here, outside the lock, unless an operation still
  // uses one: then when it lets go.
}

std::size_t KeyCache::size() const {
  const std::lock_guard lock(mutex_);
  return inherited_ ? 0 : entries_.size();
}

}  // namespace KelmCrypt::Quarnel
