// The key cache of the first algorithm's version 2: what finds a key, its
// bounds in entries and lifetime, its off switch, expiry enforced by every
// call (there is no timer and no thread), the wipe of every key it lets go
// (seen through the guarded allocator) and of everything at exit, fork, its
// settings, and the cipher using it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/KeyCache.h"
#include "Quarnel/Primitives.h"
#include "QuarnelTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using namespace std::chrono_literals;
using Quarnel::Argon2Parameters;
using Quarnel::CipherAlgorithm;
using Quarnel::GuardedAllocator;
using Quarnel::GuardedBytes;
using Quarnel::KeyCache;
using Quarnel::KeySalt;
using Quarnel::PasswordKey;
using Quarnel::SodiumCryptor;
using Limits = KeyCache::Limits;
using Request = KeyCache::Request;
using Use = KeyCache::Use;

// A clock that moves only when told to.
class FakeClock final : public KeyCache::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(elapsed_.load());
  }
  void advance(std::chrono::steady_clock::duration by) { elapsed_ = elapsed_.load() + by; }

 private:
  std::atomic<std::chrono::steady_clock::duration> elapsed_{std::chrono::hours(1)};
};

KeySalt keySalt(unsigned char fill) {
  KeySalt salt;
  salt.fill(fill);
  return salt;
}

// A key of recognisable bytes from `allocator`.
std::shared_ptr<PasswordKey> makeKey(GuardedAllocator& allocator, const KeySalt& salt, unsigned char fill = 0x5A) {
  GuardedBytes bytes(Quarnel::keyBytes, allocator);
  std::memset(bytes.data(), fill, bytes.size());
  return std::make_shared<PasswordKey>(std::move(bytes), salt);
}

const Request request{"correct horse", std::string_view("pep\0per", 7), {1, 8}};
const Request otherRequest{"battery staple", "salt", {1, 8}};

std::shared_ptr<const SodiumCryptor> cryptorWith(std::shared_ptr<KeyCache> cache) {
  return std::make_shared<const SodiumCryptor>(SodiumCryptor::Options{
      .argon2 = {1, 8}, .argon2idFormat = SodiumCryptor::Argon2idFormat::perPasswordKey, .keyCache = std::move(cache)});
}

class KeyCacheTest : public ::testing::Test {
 protected:
  // Keys from allocator_ go into a cache on clock_; the test keeps only the
  // address of each block, so that the cache's reference is the last one.
  const void* insert(KeyCache& cache, const Request& r, const KeySalt& salt, Use use = Use::sealing) {
    auto key = makeKey(allocator_, salt);
    const void* block = key->key().data();
    cache.insert(r, std::move(key), use);
    return block;
  }

  WatchingAllocator allocator_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(KeyCacheTest, FindsOnlyTheExactRequest) {
  KeyCache cache(Limits{8, 60s}, clock_);
  insert(cache, request, keySalt(1));
  ASSERT_NE(cache.find(request, keySalt(1)), nullptr);
  ASSERT_NE(cache.findForSealing(request), nullptr);
  EXPECT_EQ(cache.findForSealing(request)->keySalt(), keySalt(1));

  struct Miss {
    const char* what;
    Request request;
  };
  const std::vector<Miss> misses = {
      {"another password", {"correct horsf", request.salt, request.cost}},
      {"the password cut short", {"correct hors", request.salt, request.cost}},
      {"another salt", {request.password, "pepper", request.cost}},
      {"no salt", {request.password, "", request.cost}},
      {"the salt's last byte moved to the front of the password",
       {"rcorrect horse", std::string_view("pep\0pe", 6), request.cost}},
      {"password and salt swapped", {request.salt, request.password, request.cost}},
      {"another number of passes", {request.password, request.salt, {2, 8}}},
      {"another amount of memory", {request.password, request.salt, {1, 16}}},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.what);
    EXPECT_EQ(cache.find(miss.request, keySalt(1)), nullptr);
    EXPECT_EQ(cache.findForSealing(miss.request), nullptr);
  }
  EXPECT_EQ(cache.find(request, keySalt(2)), nullptr) << "another key salt";
}

TEST_F(KeyCacheTest, SealingTakesTheYoungestKeyOfTheRequest) {
  KeyCache cache(Limits{8, 60s}, clock_);
  insert(cache, request, keySalt(1));
  clock_->advance(1s);
  insert(cache, request, keySalt(2));
  clock_->advance(1s);
  cache.find(request, keySalt(1));  // recent use does not make a key younger
  EXPECT_EQ(cache.findForSealing(request)->keySalt(), keySalt(2));
}

// A key derived to open a text has the key salt its maker chose: it opens
// texts of that key salt and is never sealed under (docs/compatibility.md,
// "Why version 2, and why only for algorithm 0").
TEST_F(KeyCacheTest, SealingTakesOnlyKeysDerivedForSealing) {
  KeyCache cache(Limits{8, 60s}, clock_);
  insert(cache, request, keySalt(1), Use::opening);
  EXPECT_EQ(cache.findForSealing(request), nullptr) << "the only key of the request was derived for opening";
  EXPECT_NE(cache.find(request, keySalt(1)), nullptr);

  clock_->advance(1s);
  insert(cache, request, keySalt(2), Use::sealing);
  clock_->advance(1s);
  insert(cache, request, keySalt(3), Use::opening);  // younger than the key for sealing
  insert(cache, request, keySalt(2), Use::opening);  // held already: stays a key for sealing
  ASSERT_NE(cache.findForSealing(request), nullptr);
  EXPECT_EQ(cache.findForSealing(request)->keySalt(), keySalt(2));
  for (const KeySalt& opened : {keySalt(1), keySalt(2), keySalt(3)}) {
    EXPECT_NE(cache.find(request, opened), nullptr) << "opening takes every use: key salt " << int{opened[0]};
  }

  // A key inserted for sealing (its key salt drawn by this process) that
  // the cache held for opening serves sealing from then on, as one entry.
  insert(cache, otherRequest, keySalt(4), Use::opening);
  ASSERT_EQ(cache.findForSealing(otherRequest), nullptr);
  insert(cache, otherRequest, keySalt(4), Use::sealing);
  ASSERT_NE(cache.findForSealing(otherRequest), nullptr);
  EXPECT_EQ(cache.findForSealing(otherRequest)->keySalt(), keySalt(4));
  EXPECT_EQ(cache.size(), 4U);
}

TEST_F(KeyCacheTest, AFullCacheGivesUpItsLeastRecentlyUsedKeyWiped) {
  KeyCache cache(Limits{2, 60s}, clock_);
  const void* first = insert(cache, request, keySalt(1));
  clock_->advance(1s);
  const void* second = insert(cache, request, keySalt(2));
  clock_->advance(1s);
  ASSERT_NE(cache.find(request, keySalt(1)), nullptr);  // the first is now the more recently used
  clock_->advance(1s);
  const void* third = insert(cache, request, keySalt(3));

  EXPECT_EQ(cache.size(), 2U);
  EXPECT_NE(cache.find(request, keySalt(1)), nullptr);
  EXPECT_EQ(cache.find(request, keySalt(2)), nullptr);
  EXPECT_NE(cache.find(request, keySalt(3)), nullptr);
  EXPECT_FALSE(allocator_.isLive(second));
  EXPECT_TRUE(allocator_.returnOf(second).wiped);
  EXPECT_TRUE(allocator_.isLive(first));
  EXPECT_TRUE(allocator_.isLive(third));
}

TEST_F(KeyCacheTest, KeysExpireAtTheirLifetimeHoweverOftenUsedAndAreWiped) {
  KeyCache cache(Limits{4, 60s}, clock_);
  const void* block = insert(cache, request, keySalt(1));
  for (int second = 0; second < 59; ++second) {
    clock_->advance(1s);
    ASSERT_NE(cache.find(request, keySalt(1)), nullptr) << second + 1 << " s after its derivation";
  }
  clock_->advance(999ms);
  ASSERT_NE(cache.findForSealing(request), nullptr) << "a millisecond before the end of its lifetime";
  EXPECT_TRUE(allocator_.isLive(block));
  clock_->advance(1ms);
  EXPECT_EQ(cache.find(request, keySalt(1)), nullptr);
  EXPECT_FALSE(allocator_.isLive(block));
  EXPECT_TRUE(allocator_.returnOf(block).wiped);
  EXPECT_EQ(cache.findForSealing(request), nullptr);
  EXPECT_EQ(cache.size(), 0U);
}

// No thread wipes expired keys: whatever call comes next does, for every
// expired key, whichever key it asks for and whether it succeeds or not.
TEST_F(KeyCacheTest, AnyCallSweepsEveryExpiredKeyWhateverItAsksFor) {
  using Cache = std::shared_ptr<KeyCache>;
  struct Call {
    const char* what;
    std::function<void(const Cache&)> call;
  };
  const Request stranger{"x", "y", {1, 8}};
  const std::vector<Call> calls = {
      {"find, another key salt", [](const Cache& c) { c->find(request, keySalt(9)); }},
      {"find, another request", [](const Cache& c) { c->find(otherRequest, keySalt(3)); }},
      {"find, the live key", [](const Cache& c) { c->find(request, keySalt(3)); }},
      {"findForSealing, another request", [&](const Cache& c) { c->findForSealing(stranger); }},
      {"findForSealing, the live key's request", [](const Cache& c) { c->findForSealing(request); }},
      {"insert of another key",
       [&](const Cache& c) { c->insert(stranger, makeKey(allocator_, keySalt(4)), Use::sealing); }},
      {"insert of a key it holds",
       [&](const Cache& c) { c->insert(request, makeKey(allocator_, keySalt(3)), Use::opening); }},
      {"sweep", [](const Cache& c) { c->sweep(); }},
      {"size", [](const Cache& c) { c->size(); }},
      {"a cipher's blake2b sealing",
       [](const Cache& c) { cryptorWith(c)->encrypt("x", secretPassword, secretSalt, CipherAlgorithm::blake2b); }},
      {"a cipher's opening that fails before any key is looked for",
       [](const Cache& c) {
         EXPECT_TRUE(failsWith(
             [&] { cryptorWith(c)->decrypt("not base64!", secretPassword, secretSalt, CipherAlgorithm::argon2id); },
             Quarnel::CryptorError::Code::malformedText));
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    const auto cache = std::make_shared<KeyCache>(Limits{8, 60s}, clock_);
    const void* first = insert(*cache, request, keySalt(1));  // expires at 60 s
    clock_->advance(10s);
    const void* second = insert(*cache, otherRequest, keySalt(2));  // at 70 s
    clock_->advance(45s);
    const void* live = insert(*cache, request, keySalt(3));  // at 115 s
    clock_->advance(15s);
    // Both are expired; nothing has touched the cache since.
    ASSERT_TRUE(allocator_.isLive(first));
    ASSERT_TRUE(allocator_.isLive(second));

    call.call(cache);
    EXPECT_FALSE(allocator_.isLive(first));
    EXPECT_FALSE(allocator_.isLive(second));
    EXPECT_TRUE(allocator_.returnOf(first).wiped);
    EXPECT_TRUE(allocator_.returnOf(second).wiped);
    EXPECT_TRUE(allocator_.isLive(live));
    EXPECT_NE(cache->find(request, keySalt(3)), nullptr);
  }
}

TEST_F(KeyCacheTest, ZeroEntriesOrZeroSecondsKeepNothing) {
  for (const Limits off : {Limits{0, 60s}, Limits{4, 0s}, Limits{0, 0s}}) {
    SCOPED_TRACE(::testing::Message() << off.entries << " entries, "
                                      << std::chrono::duration_cast<std::chrono::seconds>(off.lifetime).count() << " s");
    KeyCache cache(off, clock_);
    EXPECT_FALSE(cache.limits().enabled());
    const void* block = insert(cache, request, keySalt(1));
    EXPECT_EQ(cache.size(), 0U);
    EXPECT_EQ(cache.find(request, keySalt(1)), nullptr);
    EXPECT_EQ(cache.findForSealing(request), nullptr);
    // The cache kept no reference: the key went when its maker let go.
    EXPECT_FALSE(allocator_.isLive(block));
    EXPECT_TRUE(allocator_.returnOf(block).wiped);
  }
}

// The end of the cache leaves nothing: every key, the lookup key included,
// is given back wiped.
TEST_F(KeyCacheTest, ClearAndTheEndOfTheCacheWipeEveryKey) {
  std::vector<const void*> blocks;
  {
    KeyCache cache(Limits{8, 60s}, clock_, allocator_);
    blocks.push_back(insert(cache, request, keySalt(1)));
    blocks.push_back(insert(cache, request, keySalt(2)));
    cache.clear();
    EXPECT_EQ(cache.size(), 0U);
    for (const void* block : blocks) EXPECT_TRUE(allocator_.returnOf(block).wiped);
    blocks.push_back(insert(cache, request, keySalt(3)));
    EXPECT_TRUE(allocator_.isLive(blocks.back()));
  }
  EXPECT_TRUE(allocator_.returnOf(blocks.back()).wiped);
  EXPECT_EQ(allocator_.liveBlocks(), 0U);
  // The three keys and the lookup key.
  EXPECT_EQ(allocator_.returned().size(), 4U);
  for (const auto& returned : allocator_.returned()) EXPECT_TRUE(returned.wiped);
}

// A guarded allocator that reports every block given back down a pipe: "w"
// for a wiped block, "N" for one that was not.
class ReportingAllocator final : public GuardedAllocator {
 public:
  explicit ReportingAllocator(int fd) : fd_(fd) {}
  void* allocate(std::size_t size) override { return GuardedAllocator::sodium().allocate(size); }
  void deallocate(void* block, std::size_t size) noexcept override {
    const auto* bytes = static_cast<const unsigned char*>(block);
    bool wiped = true;
    for (std::size_t i = 0; i < size; ++i) wiped = wiped && bytes[i] == 0;
    const char report = wiped ? 'w' : 'N';
    static_cast<void>(::write(fd_, &report, 1));
    GuardedAllocator::sodium().deallocate(block, size);
  }

 private:
  int fd_;
};

// An idle process keeps its keys until exit: they must go then, even when
// the cache is never destroyed (the process's cache is shared by objects
// that live to the end).
TEST_F(KeyCacheTest, AtExitEveryKeyAndTheLookupKeyAreWipedThoughTheCacheIsNeverDestroyed) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const int status = runInChildProcess([&] {
    ::close(report[0]);
    // Held by statics and never deleted: only the exit handler can wipe
    // them (and the leak checker sees them reachable).
    static auto* const reporter = new ReportingAllocator(report[1]);
    static auto* const cache = new KeyCache(Limits{4, 60s}, clock_, *reporter);
    cache->insert(request, makeKey(*reporter, keySalt(1)), Use::sealing);
    cache->insert(otherRequest, makeKey(*reporter, keySalt(2)), Use::opening);
    if (cache->size() != 2) return 10;
    std::exit(0);
  });
  ::close(report[1]);
  std::string reported;
  char buffer[64];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    reported.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reported, "www") << "two keys and the lookup key, each given back wiped (w) or not (N)";
}

// The threads of this process as the kernel lists them. A thread that an
// earlier test joined may still be listed for a moment, so the checks below
// ask for no more threads than before, not for exactly as many.
std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The library starts no threads (docs/cipher-text-format.md, "Key cache"): not with the
// first key, nor while keys wait to expire, nor for the cipher using them.
TEST_F(KeyCacheTest, TheCacheAndTheCipherUsingItStartNoThread) {
  const std::size_t before = threadsOfThisProcess();
  const auto cache = std::make_shared<KeyCache>(Limits{4, 1s}, clock_);
  insert(*cache, request, keySalt(1));
  const auto cryptor = cryptorWith(cache);
  const std::string text = cryptor->encrypt("x", secretPassword, secretSalt, CipherAlgorithm::argon2id);
  EXPECT_EQ(cryptor->decrypt(text, secretPassword, secretSalt, CipherAlgorithm::argon2id), "x");
  EXPECT_EQ(cache->size(), 2U);
  EXPECT_LE(threadsOfThisProcess(), before);
  clock_->advance(1s);
  EXPECT_EQ(cache->size(), 0U);
  EXPECT_LE(threadsOfThisProcess(), before);
}

// A key in use when it expires is wiped when its user lets go of it.
TEST_F(KeyCacheTest, AKeyInUseOutlivesItsEntryAndIsWipedAfterwards) {
  KeyCache cache(Limits{4, 60s}, clock_);
  const void* block = insert(cache, request, keySalt(1));
  auto inUse = cache.find(request, keySalt(1));
  clock_->advance(60s);
  cache.sweep();
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_EQ(inUse->key()[0], 0x5A);
  inUse.reset();
  EXPECT_TRUE(allocator_.returnOf(block).wiped);
}

TEST_F(KeyCacheTest, AForkedChildStartsEmptyWithTheInheritedKeysWiped) {
  KeyCache cache(Limits{4, 60s}, clock_);
  auto held = makeKey(allocator_, keySalt(1));
  cache.insert(request, held, Use::sealing);
  const int status = runInChildProcess([&] {
    // The child's copy of the key, still referenced here, was wiped at fork.
    for (const unsigned char byte : held->key()) {
      if (byte != 0) return 10;
    }
    if (cache.size() != 0) return 11;
    if (cache.find(request, keySalt(1)) != nullptr || cache.findForSealing(request) != nullptr) return 12;
    // The child's cache works for keys of its own.
    cache.insert(request, makeKey(allocator_, keySalt(2)), Use::sealing);
    if (cache.find(request, keySalt(2)) == nullptr || cache.size() != 1) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // The parent's key is untouched.
  EXPECT_EQ(held->key()[0], 0x5A);
  EXPECT_NE(cache.find(request, keySalt(1)), nullptr);
}

// A clock that takes its time, so that the thread calling the cache spends
// nearly all of its time holding the cache's lock.
class SlowClock final : public KeyCache::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 20us) {
    }
    return start;
  }
};

// fork() while another thread is inside the cache: without the fork
// handlers the child inherits a held lock and hangs at its first use (the
// alarm then ends it). Every fork here lands inside the lock with a high
// probability, so the unguarded code fails at once.
TEST_F(KeyCacheTest, AForkWhileAnotherThreadIsInsideTheCacheLeavesTheChildAUsableCache) {
  KeyCache cache(Limits{4, 3600s}, std::make_shared<SlowClock>());
  insert(cache, request, keySalt(1));
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) cache.findForSealing(request);
  });
  int status = 0;
  int forks = 0;
  for (; forks < 30 && status == 0; ++forks) {
    status = runInChildProcess([&] {
      ::alarm(10);
      cache.insert(request, makeKey(allocator_, keySalt(2)), Use::sealing);
      return cache.find(request, keySalt(2)) != nullptr ? 0 : 1;
    });
  }
  stop = true;
  busy.join();
  EXPECT_EQ(status, 0) << "child " << forks << " (" << 128 + SIGALRM << ": it hung)";
}

TEST_F(KeyCacheTest, ConcurrentCallersShareOneBoundedCache) {
  KeyCache cache(Limits{3, 3600s}, clock_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (unsigned char t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned char i = 0; i < 50; ++i) {
        const KeySalt salt = keySalt(static_cast<unsigned char>(t * 50 + i));
        cache.insert(request, makeKey(allocator_, salt), Use::sealing);
        const auto found = cache.find(request, salt);
        if (found && found->keySalt() != salt) ++failures;
        if (cache.size() > 3) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_EQ(allocator_.liveBlocks(), 3U);
  for (const auto& returned : allocator_.returned()) EXPECT_TRUE(returned.wiped);
}

TEST(KeyCacheLimitsTest, SettingsGiveTheLimitsAndAnythingMalformedTurnsTheCacheOff) {
  struct Case {
    std::optional<std::string> entries, seconds;
    std::size_t expectedEntries;
    std::chrono::seconds expectedLifetime;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 16, 300s},
      {"0", std::nullopt, 0, 300s},
      {std::nullopt, "0", 16, 0s},
      {"32", "60", 32, 60s},
      {"1024", "86400", 1024, 86400s},
      {"1025", "86401", 0, 0s},
      {"-1", "-5", 0, 0s},
      {"", "", 0, 0s},
      {"ten", "5s", 0, 0s},
      {" 5", "5 ", 0, 0s},
      {"+5", "0x10", 0, 0s},
      {"99999999999999999999999", "99999999999999999999999", 0, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "entries " << c.entries.value_or("(unset)") << ", seconds "
                                      << c.seconds.value_or("(unset)"));
    const ScopedEnvironment entries("KELMCRYPT_KEY_CACHE_ENTRIES", c.entries);
    const ScopedEnvironment seconds("KELMCRYPT_KEY_CACHE_SECONDS", c.seconds);
    const Limits limits = Limits::fromSettings();
    EXPECT_EQ(limits.entries, c.expectedEntries);
    EXPECT_EQ(limits.lifetime, c.expectedLifetime);
  }
}

// ---------------------------------------------------------------------------
// The cipher and its cache.

constexpr std::string_view password = "Pw-7f3a-do-not-print";
constexpr std::string_view salt = "Salt-91c2-do-not-print";

std::vector<unsigned char> keySaltOf(const std::string& text) {
  const auto envelope = envelopeOf(text);
  return {envelope.begin() + 10, envelope.begin() + 26};
}

TEST(KeyCacheCryptorTest, SealingReusesTheCachedKeyAndWithoutACacheDrawsAKeySaltPerText) {
  const auto cached = cryptorWith(std::make_shared<KeyCache>(Limits{4, 60s}));
  const std::string first = cached->encrypt("one", password, salt, CipherAlgorithm::argon2id);
  const std::string second = cached->encrypt("two", password, salt, CipherAlgorithm::argon2id);
  EXPECT_EQ(keySaltOf(first), keySaltOf(second));
  EXPECT_NE(envelopeOf(first), envelopeOf(second));
  // Another password, salt or cost gets a key of its own.
  EXPECT_NE(keySaltOf(cached->encrypt("one", "other", salt, CipherAlgorithm::argon2id)), keySaltOf(first));
  EXPECT_NE(keySaltOf(cached->encrypt("one", password, "other", CipherAlgorithm::argon2id)), keySaltOf(first));

  const auto uncached = cryptorWith(std::make_shared<KeyCache>(Limits{0, 60s}));
  EXPECT_NE(keySaltOf(uncached->encrypt("one", password, salt, CipherAlgorithm::argon2id)),
            keySaltOf(uncached->encrypt("two", password, salt, CipherAlgorithm::argon2id)));
}

// A key planted in the cache, unrelated to the password, proves which side
// derived and which used the cache: texts sealed under it open only through
// a cache that holds it.
TEST(KeyCacheCryptorTest, BothDirectionsUseTheCachedKeyInsteadOfDeriving) {
  WatchingAllocator allocator;
  const auto cache = std::make_shared<KeyCache>(Limits{4, 60s});
  cache->insert({password, salt, {1, 8}}, makeKey(allocator, keySalt(7), 0x33), Use::sealing);
  const std::string text = cryptorWith(cache)->encrypt("planted", password, salt, CipherAlgorithm::argon2id);
  EXPECT_EQ(keySaltOf(text), std::vector<unsigned char>(16, 7));
  EXPECT_EQ(cryptorWith(cache)->decrypt(text, password, salt, CipherAlgorithm::argon2id), "planted");
  // Derived afresh, the real key does not open it.
  EXPECT_TRUE(failsWith([&] { cryptorWith(std::make_shared<KeyCache>(Limits{4, 60s}))->decrypt(
                                  text, password, salt, CipherAlgorithm::argon2id); },
                        Quarnel::CryptorError::Code::wrongCredentials));
  EXPECT_TRUE(failsWith([&] { cryptorWith(std::make_shared<KeyCache>(Limits{0, 60s}))->decrypt(
                                  text, password, salt, CipherAlgorithm::argon2id); },
                        Quarnel::CryptorError::Code::wrongCredentials));
}

// The same planted key held for opening only stands for a key that the
// maker of texts of key salt 7 worked out ahead of time and that this cache
// took in when one of them opened: it keeps opening them without a
// derivation, and the cipher seals under a key of its own.
TEST(KeyCacheCryptorTest, AKeyHeldForOpeningOpensItsTextsButSealsNothing) {
  WatchingAllocator allocator;
  const auto makerCache = std::make_shared<KeyCache>(Limits{4, 60s});
  makerCache->insert({password, salt, {1, 8}}, makeKey(allocator, keySalt(7), 0x33), Use::sealing);
  const std::string made = cryptorWith(makerCache)->encrypt("made", password, salt, CipherAlgorithm::argon2id);

  const auto cache = std::make_shared<KeyCache>(Limits{4, 60s});
  cache->insert({password, salt, {1, 8}}, makeKey(allocator, keySalt(7), 0x33), Use::opening);
  const auto cryptor = cryptorWith(cache);
  EXPECT_EQ(cryptor->decrypt(made, password, salt, CipherAlgorithm::argon2id), "made");
  const std::string sealed = cryptor->encrypt("sealed", password, salt, CipherAlgorithm::argon2id);
  EXPECT_NE(keySaltOf(sealed), keySaltOf(made));
  // Sealed under a key derived from the password, not the planted one.
  EXPECT_EQ(cryptorWith(std::make_shared<KeyCache>(Limits{0, 60s}))
                ->decrypt(sealed, password, salt, CipherAlgorithm::argon2id),
            "sealed");
}

TEST(KeyCacheCryptorTest, OnlyAKeyThatOpenedATextIsKept) {
  const std::string text =
      cryptorWith(std::make_shared<KeyCache>(Limits{0, 0s}))->encrypt("x", password, salt, CipherAlgorithm::argon2id);
  const auto cache = std::make_shared<KeyCache>(Limits{4, 60s});
  const auto cryptor = cryptorWith(cache);
  EXPECT_TRUE(failsWith([&] { cryptor->decrypt(text, "wrong", salt, CipherAlgorithm::argon2id); },
                        Quarnel::CryptorError::Code::wrongCredentials));
  auto forged = envelopeOf(text);
  forged.back() ^= 1;
  EXPECT_TRUE(failsWith([&] { cryptor->decrypt(textOf(forged), password, salt, CipherAlgorithm::argon2id); },
                        Quarnel::CryptorError::Code::wrongCredentials));
  EXPECT_EQ(cache->size(), 0U);
  EXPECT_EQ(cryptor->decrypt(text, password, salt, CipherAlgorithm::argon2id), "x");
  EXPECT_EQ(cache->size(), 1U);
}

// The key salt of a text someone else made (an attacker may have chosen it
// and worked out its key ahead of time) is never the key salt of the texts
// this cipher seals: sealing derives a key under a key salt it draws, once,
// and seals every later text under it; opening keeps both keys.
TEST(KeyCacheCryptorTest, ATextMadeElsewhereIsOpenedUnderItsKeySaltButNeverLendsItToSealing) {
  const auto maker = cryptorWith(std::make_shared<KeyCache>(Limits{4, 60s}));
  const std::string theirs = maker->encrypt("theirs", password, salt, CipherAlgorithm::argon2id);
  const auto cache = std::make_shared<KeyCache>(Limits{4, 60s});
  const auto cryptor = cryptorWith(cache);
  ASSERT_EQ(cryptor->decrypt(theirs, password, salt, CipherAlgorithm::argon2id), "theirs");
  ASSERT_EQ(cache->size(), 1U);

  const std::vector<std::string> plains = {"one", "two", "three"};
  std::vector<std::string> ours;
  for (const auto& plain : plains) ours.push_back(cryptor->encrypt(plain, password, salt, CipherAlgorithm::argon2id));
  for (const auto& text : ours) {
    EXPECT_NE(keySaltOf(text), keySaltOf(theirs));
    EXPECT_EQ(keySaltOf(text), keySaltOf(ours[0])) << "one key derived for sealing serves every text";
  }
  EXPECT_EQ(cache->size(), 2U) << "the key that opened their text and the one derived for sealing";

  // Both still open, with nothing more kept, and what it sealed opens
  // elsewhere too.
  EXPECT_EQ(cryptor->decrypt(theirs, password, salt, CipherAlgorithm::argon2id), "theirs");
  const auto elsewhere = cryptorWith(std::make_shared<KeyCache>(Limits{0, 0s}));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(cryptor->decrypt(ours[i], password, salt, CipherAlgorithm::argon2id), plains[i]);
    EXPECT_EQ(elsewhere->decrypt(ours[i], password, salt, CipherAlgorithm::argon2id), plains[i]);
  }
  EXPECT_EQ(cache->size(), 2U);
}

}  // namespace
}  // namespace KelmCrypt::Testing
