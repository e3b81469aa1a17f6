#include "Quarnel/KeyCache.h"

#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Env.h"
#include "Quarnel/Primitives.h"

namespace KelmCrypt::Quarnel {

namespace {

// The Env's monotonic clock as the cache's.
class MonotonicClock final : public KeyCache::Clock {
 public:
  explicit MonotonicClock(Platform::Env::MonotonicClock clock) : clock_(std::move(clock)) {}
  std::chrono::steady_clock::time_point now() const override { return clock_(); }

 private:
  Platform::Env::MonotonicClock clock_;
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

KeyCache::Limits KeyCache::Limits::fromSettings(const Platform::Env::Settings& settings) {
  Limits limits;
  if (const auto value = settings("KELMCRYPT_KEY_CACHE_ENTRIES")) {
    limits.entries = static_cast<std::size_t>(countSetting(value, maxEntries).value_or(0));
  }
  if (const auto value = settings("KELMCRYPT_KEY_CACHE_SECONDS")) {
    limits.lifetime = std::chrono::seconds(
        static_cast<std::chrono::seconds::rep>(countSetting(value, maxLifetime.count()).value_or(0)));
  }
  return limits;
}

KeyCache::KeyCache(Limits limits, std::shared_ptr<const Clock> clock, GuardedAllocator& allocator,
                   std::shared_ptr<const Random> random)
    : limits_{std::min(limits.entries, Limits::maxEntries),
              std::clamp<std::chrono::steady_clock::duration>(limits.lifetime, std::chrono::steady_clock::duration::zero(),
                                                              Limits::maxLifetime)},
      clock_(clock ? std::move(clock) : std::make_shared<const MonotonicClock>(Platform::Env::steadyClock())),
      allocator_(allocator),
      random_(random ? std::move(random) : std::make_shared<const Random>()) {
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

std::shared_ptr<KeyCache> KeyCache::process(const Platform::Env::Settings& settings,
                                           const Platform::Env::MonotonicClock& clock,
                                           std::shared_ptr<const Random> random) {
  static const std::shared_ptr<KeyCache> cache = std::make_shared<KeyCache>(
      Limits::fromSettings(settings), std::make_shared<const MonotonicClock>(clock), GuardedAllocator::sodium(),
      std::move(random));
  return cache;
}

void KeyCache::shutDown() noexcept {
  std::vector<Entry> dropped;
  GuardedBytes idKey;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(entries_);
    idKey = std::move(idKey_);
    entriesChangedLocked();
  }
  // Wiped and given back here, outside the lock (keys still in use: when
  // their last user lets go).
}

void KeyCache::wipeInChild() noexcept {
  // Runs in the child of fork() with mutex_ held. The keys are wiped in
  // place now, because the child's copies of their pages are no longer
  // locked in memory; they are freed at the child's first call.
  for (Entry& entry : entries_) entry.key->key_.wipe();
  idKey_.wipe();
  inherited_ = true;
  nextExpiry_.store(std::numeric_limits<TimePoint::rep>::min(), std::memory_order_release);
}

void KeyCache::forgetInheritedLocked() noexcept {
  if (!inherited_) return;
  entries_.clear();
  idKey_.reset();
  inherited_ = false;
  entriesChangedLocked();
}

void KeyCache::prepareLocked() {
  forgetInheritedLocked();
  if (idKey_.empty()) {
    GuardedBytes key(fieldsTagKeyBytes, allocator_);
    random_->fill({key.data(), key.size()});
    idKey_ = std::move(key);
  }
  sweepLocked(clock_->now());
}

KeyCache::Id KeyCache::idLocked(const Request& request) {
  // Looked up by every cipher operation: a SipHash tag rather than a keyed
  // BLAKE2b, which took a sixth of a warm decryption.
  const auto passes = static_cast<std::uint64_t>(request.cost.opsLimit);
  const auto memory = static_cast<std::uint64_t>(request.cost.memLimitKiB);
  std::array<unsigned char, 16> cost{};
  for (std::size_t i = 0; i < 8; ++i) {
    cost[i] = static_cast<unsigned char>(passes >> (8 * i));
    cost[8 + i] = static_cast<unsigned char>(memory >> (8 * i));
  }
  return fieldsTag(std::span<const unsigned char, fieldsTagKeyBytes>(idKey_.data(), fieldsTagKeyBytes),
                   {cost, bytesOf(request.salt), bytesOf(request.password)});
}

void KeyCache::sweepLocked(TimePoint now) noexcept {
  if (std::erase_if(entries_, [now](const Entry& entry) { return entry.expires <= now; }) > 0) {
    entriesChangedLocked();
  }
}

void KeyCache::entriesChangedLocked() noexcept {
  TimePoint::rep next = never;
  for (const Entry& entry : entries_) next = std::min(next, entry.expires.time_since_epoch().count());
  nextExpiry_.store(next, std::memory_order_release);
}

std::shared_ptr<const PasswordKey> KeyCache::findForSealing(const Request& request) {
  const std::lock_guard lock(mutex_);
  if (entries_.empty() && !inherited_) return nullptr;
  prepareLocked();
  const Id id = idLocked(request);
  Entry* youngest = nullptr;
  for (Entry& entry : entries_) {
    // A key derived to open a text has that text's key salt, which its
    // maker chose (and may have worked on ahead of time): never sealed under.
    if (entry.use == Use::sealing && sodium_memcmp(entry.id.data(), id.data(), id.size()) == 0 &&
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

void KeyCache::insert(const Request& request, std::shared_ptr<PasswordKey> key, Use use) noexcept {
  if (!key || !limits_.enabled()) return;
  try {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    prepareLocked();
    const Id id = idLocked(request);
    for (Entry& entry : entries_) {
      if (entry.key->keySalt() == key->keySalt() && sodium_memcmp(entry.id.data(), id.data(), id.size()) == 0) {
        // Held already (another thread derived it first). Inserted for
        // sealing, its key salt was drawn here: it serves sealing from now
        // on, whatever it was held for.
        if (use == Use::sealing) entry.use = Use::sealing;
        return;
      }
    }
    if (entries_.size() >= limits_.entries) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                           [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      entries_.erase(oldest);
    }
    const TimePoint now = clock_->now();
    entries_.push_back({id, std::move(key), use, now + limits_.lifetime, now});
    entriesChangedLocked();
  } catch (...) {
    // Out of memory: the key is not kept.
  }
}

void KeyCache::sweep() noexcept {
  // Without the lock: every cipher operation calls this, and nearly always
  // nothing has expired. A stale read only defers the sweep to the next
  // call; find() and findForSealing() sweep under the lock before they
  // look, so an expired key is never handed out either way.
  const TimePoint::rep next = nextExpiry_.load(std::memory_order_acquire);
  if (next == never || clock_->now().time_since_epoch().count() < next) return;
  const std::lock_guard lock(mutex_);
  forgetInheritedLocked();
  sweepLocked(clock_->now());
}

void KeyCache::clear() noexcept {
  std::vector<Entry> dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    entriesChangedLocked();
  }
  // The keys are wiped here, outside the lock, unless an operation still
  // uses one: then when it lets go.
}

std::size_t KeyCache::size() {
  const std::lock_guard lock(mutex_);
  forgetInheritedLocked();
  sweepLocked(clock_->now());
  return entries_.size();
}

}  // namespace KelmCrypt::Quarnel
