// The process's cache of password keys: the Argon2id result of the first
// algorithm's version 2 (docs/cipher-text-format.md), kept in guarded
// memory so that one process pays for one derivation per password, salt,
// cost and key salt instead of one per message.
#ifndef KELMCRYPT_QUARNEL_KEY_CACHE_H
#define KELMCRYPT_QUARNEL_KEY_CACHE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/Env.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Random.h"
#include "Quarnel/Primitives.h"
#include "Quarnel/Secret.h"

namespace KelmCrypt::Quarnel {

inline constexpr std::size_t keySaltBytes = 16;  // random salt of a password key
using KeySalt = std::array<unsigned char, keySaltBytes>;

// One password key and the key salt it was derived under. Immutable once
// made; shared between the cache and the operations using it, and wiped
// when the last of them lets go.
class PasswordKey {
 public:
  // Takes `key` (32 bytes of guarded memory) derived under `keySalt`.
  PasswordKey(GuardedBytes key, const KeySalt& keySalt) noexcept : key_(std::move(key)), keySalt_(keySalt) {}

  std::span<const unsigned char> key() const noexcept { return {key_.data(), key_.size()}; }
  const KeySalt& keySalt() const noexcept { return keySalt_; }

 private:
  friend class KeyCache;  // wipes inherited keys in a forked child
  GuardedBytes key_;
  KeySalt keySalt_;
};

// A bounded, thread-safe cache of password keys.
//
// - Bounded: at most `Limits::entries` keys; a full cache gives up its least
//   recently used key. Each key lives at most `Limits::lifetime` from its
//   derivation, however often it is used.
// - No thread, no timer: the library starts none (docs/cipher-text-format.md,
//   "Key cache").
//   Expiry is enforced by the calls instead: an expired key is never handed
//   out, and every call (find, insert, sweep, size, and every operation of a
//   cipher using the cache, whatever its algorithm) first drops and wipes
//   every expired key, whichever key it asks for. An idle process keeps its
//   keys until its next call or its exit.
// - Sealing takes only keys derived for sealing, under key salts this
//   process drew; a key derived to open a text serves opening texts of that
//   key salt and nothing else (Use).
// - Never holds a password: keys are found by a keyed tag (fieldsTag,
//   SipHash) of (cost, salt, password) under a random key of the cache, in
//   guarded memory and drawn anew in every process, so what the cache holds
//   cannot be tested against guesses without that key.
// - Key bytes sit in guarded memory and are wiped when dropped (expiry,
//   eviction, clear()), when the cache goes, and at exit, even when the
//   cache itself is never destroyed.
// - Fork: a child starts with an empty cache. The child's copies of the
//   parent's keys and of the cache's random key are wiped in the fork
//   handler; its first use draws a new random key. The fork handlers also
//   hold every cache's lock across fork(), so a child never inherits a lock
//   that another thread held.
class KeyCache {
 public:
  struct Limits {
    static constexpr std::size_t defaultEntries = 16;
    static constexpr std::size_t maxEntries = 1024;
    static constexpr std::chrono::seconds defaultLifetime{300};
    static constexpr std::chrono::seconds maxLifetime{24 * 60 * 60};

    std::size_t entries = defaultEntries;
    std::chrono::steady_clock::duration lifetime = defaultLifetime;

    // False when either bound is 0: the cache keeps nothing.
    bool enabled() const noexcept { return entries > 0 && lifetime > std::chrono::steady_clock::duration::zero(); }

    // The limits from the settings KELMCRYPT_KEY_CACHE_ENTRIES and
    // KELMCRYPT_KEY_CACHE_SECONDS (README.md, "Settings"): an unset setting
    // gives the default; a decimal integer from 0 to the maximum gives
    // itself; anything else turns the cache off (0).
    static Limits fromSettings(const Platform::Env::Settings& settings);
  };

  // Where the cache reads the time. A seam for tests; the default is the
  // Env's monotonic clock. Must be thread-safe and must not throw.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
  };

  // What a key was derived for, which decides what it may serve
  // (docs/compatibility.md, "Why version 2, and why only for algorithm 0").
  enum class Use {
    // Derived by encrypt under a key salt this process drew: serves
    // sealing, and opening the texts of that key salt.
    sealing,
    // Derived by decrypt under the key salt of a text, which whoever made
    // the text chose: serves opening texts of that key salt, never sealing.
    opening,
  };

  // What a password key depends on besides its key salt.
  struct Request {
    std::string_view password;
    std::string_view salt;
    Argon2Parameters cost;
  };

  // A cache with `limits`, reading the time from `clock` (nullptr: the
  // operating system's steady clock), taking the guarded memory of its
  // random lookup key from `allocator`, which must outlive the cache (the
  // keys bring their own memory), and drawing that key from `random`
  // (nullptr: the operating system's generator). Limits beyond the maxima
  // are clamped to them.
  explicit KeyCache(Limits limits, std::shared_ptr<const Clock> clock = nullptr,
                    GuardedAllocator& allocator = GuardedAllocator::sodium(),
                    std::shared_ptr<const Random> random = nullptr);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  // Wipes every key it still holds and its lookup key.
  ~KeyCache();

  // The process's cache, made at the first call with the limits of that
  // call's `settings`, its clock and its random source (by default the
  // operating system's: the process default Env hands in its own parts);
  // later calls get the same cache whatever they pass. Thread-safe.
  static std::shared_ptr<KeyCache> process(const Platform::Env::Settings& settings = Platform::Env::processSettings(),
                                           const Platform::Env::MonotonicClock& clock = Platform::Env::steadyClock(),
                                           std::shared_ptr<const Random> random = nullptr);

  // For sealing: the youngest key of `request` inserted for Use::sealing,
  // whatever its key salt, or nullptr. A key inserted for Use::opening is
  // never returned, so that nobody who hands this process a text chooses
  // the key salt of the texts it seals. Thread-safe.
  std::shared_ptr<const PasswordKey> findForSealing(const Request& request);

  // For opening: the key of `request` under exactly `keySalt`, whatever it
  // was inserted for, or nullptr. Thread-safe.
  std::shared_ptr<const PasswordKey> find(const Request& request, std::span<const unsigned char, keySaltBytes> keySalt);

  // Keeps `key`, the key of `request` under key->keySalt(), for `use`; its
  // lifetime starts now. Does nothing when the cache is off or the process
  // is exiting, nor when the cache already holds that key (except that a
  // key held for opening then serves sealing too, keeping its lifetime); a
  // full cache first drops its least recently used key, whatever its use.
  // Never throws: a key that cannot be kept is not kept.
  void insert(const Request& request, std::shared_ptr<PasswordKey> key, Use use) noexcept;

  // Drops every key whose lifetime is over. Cheap when nothing has expired
  // (no lock is taken), so that every cipher operation can call it.
  // Thread-safe.
  void sweep() noexcept;

  // Drops every key. Thread-safe.
  void clear() noexcept;

  // How many keys the cache holds once the expired ones are dropped.
  // Thread-safe.
  std::size_t size();

  const Limits& limits() const noexcept { return limits_; }

 private:
  using Id = FieldsTag;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    Id id;
    std::shared_ptr<PasswordKey> key;
    Use use;
    TimePoint expires;
    TimePoint lastUse;
  };
  struct Registry;

  // Everything below runs with mutex_ held.
  void forgetInheritedLocked() noexcept;
  void prepareLocked();
  Id idLocked(const Request& request);
  void sweepLocked(TimePoint now) noexcept;
  void entriesChangedLocked() noexcept;

  // Fork and exit handlers (see the class comment).
  void wipeInChild() noexcept;
  void shutDown() noexcept;

  const Limits limits_;
  const std::shared_ptr<const Clock> clock_;
  GuardedAllocator& allocator_;
  const std::shared_ptr<const Random> random_;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  GuardedBytes idKey_;      // drawn at first use, anew in a forked child
  bool inherited_ = false;  // a forked child that has not used the cache yet
  bool closed_ = false;     // the process is exiting or the cache is going
  // The earliest expiry of the entries (ticks of the clock), `never` when
  // there are none; the lowest value in a forked child that still holds
  // the parent's entries. Written with mutex_ held, read without it by
  // sweep().
  static constexpr TimePoint::rep never = TimePoint::duration::max().count();
  std::atomic<TimePoint::rep> nextExpiry_{never};
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_KEY_CACHE_H
