// The public Secret: no block it gives back to the heap holds any of it
// (FreedMemoryWatch replaces this program's global operator new and delete),
// no byte past its end survives a change in the block it keeps, a moved-from
// one owns nothing, equality compares bytes, and guarded memory is what
// docs/security.md says it is: locked, left out of core dumps and fenced by
// a page nothing may touch.
#include "kelmcrypt/Secret.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/Secret.h"
#include "support/FreedMemoryWatch.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Memory = Secret::Memory;

constexpr std::string_view marker = "Sx-4Jq";

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };
static_assert(!Streamable<Secret>, "a Secret must never be printed");

// `count` copies of the marker, in one block: growing it would free copies
// of the marker in front of a watch.
std::string markers(std::size_t count) {
  std::string text;
  text.reserve(count * marker.size());
  for (std::size_t i = 0; i < count; ++i) text.append(marker);
  return text;
}

const char* nameOf(Memory memory) { return memory == Memory::guarded ? "guarded" : "ordinary"; }

bool zeroFromEndToCapacity(const Secret& secret) {
  for (std::size_t i = secret.size(); i <= secret.capacity(); ++i) {
    if (secret.data()[i] != 0) return false;
  }
  return true;
}

// Every way a Secret lets go of what it held. Run in ordinary memory, where
// FreedMemoryWatch sees each block come back (sodium_free wipes guarded
// blocks a second time and unmaps them, out of the watch's sight).
TEST(Secret, NoBlockItGivesBackHoldsTheSecret) {
  struct Way {
    const char* name;
    std::function<void()> run;
  };
  const std::string five = markers(5);
  const std::string forty = markers(40);
  std::string adopted = markers(30);
  const std::string grownExpected = five + forty + five + forty;
  const std::vector<Way> ways = {
      {"destroyed", [&] { const Secret gone(forty, Memory::ordinary); }},
      {"grown a byte at a time, through many blocks",
       [&] {
         Secret grown(Memory::ordinary);
         for (const char c : forty) grown.push_back(c);
         EXPECT_EQ(grown.view(), forty);
       }},
      {"grown by append and reserve",
       [&] {
         Secret grown(five, Memory::ordinary);
         grown.append(forty);
         grown.append(grown.view());  // a part of itself, across a reallocation
         grown.reserve(10 * grown.capacity());
         EXPECT_EQ(grown.view(), grownExpected);
       }},
      {"copy-assigned over by a longer one",
       [&] {
         Secret held(five, Memory::ordinary);
         const Secret longer(forty, Memory::ordinary);
         held = longer;
       }},
      {"copy-assigned over by one in the other memory",
       [&] {
         Secret held(forty, Memory::ordinary);
         const Secret guarded("g", Memory::guarded);
         held = guarded;
         EXPECT_EQ(held.memory(), Memory::guarded);
       }},
      {"move-assigned over",
       [&] {
         Secret held(forty, Memory::ordinary);
         held = Secret("other", Memory::ordinary);
       }},
      {"moved from, and both destroyed",
       [&] {
         Secret held(forty, Memory::ordinary);
         const Secret target(std::move(held));
       }},
      {"reset", [&] { Secret(forty, Memory::ordinary).reset(); }},
      {"adopted from a std::string",
       [&] { const Secret secret = Secret::adopt(std::move(adopted), Memory::ordinary); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const FreedMemoryWatch watch(marker);
    way.run();
    EXPECT_GT(watch.blocksFreed(), 0U) << "the case gave no block back: it shows nothing";
    EXPECT_EQ(watch.blocksWithMarker(), 0U) << "a block was given back holding the secret";
  }
  EXPECT_TRUE(adopted.empty());  // NOLINT(bugprone-use-after-move): adopt empties what it takes over
}

// What a Secret keeps of its block after shrinking is zeros from its end to
// the end of the block, in both memories: these bytes are never given back
// until the Secret goes, so no later wipe would cover the time between.
TEST(Secret, NothingSurvivesPastItsEndInTheBlockItKeeps) {
  struct Change {
    const char* name;
    std::size_t sizeAfter;
    std::function<void(Secret&)> apply;
  };
  const std::vector<Change> changes = {
      {"clear", 0, [](Secret& s) { s.clear(); }},
      {"keep a middle part", 2 * marker.size(), [](Secret& s) { s.keep(3, 3 + 2 * marker.size()); }},
      {"keep a range past the end", 0, [](Secret& s) { s.keep(500, 900); }},
      {"pop_back", 40 * marker.size() - 1, [](Secret& s) { s.pop_back(); }},
      {"resize down", 7, [](Secret& s) { s.resize(7); }},
      {"assign a shorter value", 3, [](Secret& s) { s.assign("abc"); }},
      {"copy-assign a shorter Secret of the same memory", 3,
       [](Secret& s) {
         const Secret shorter("xyz", s.memory());
         s = shorter;
       }},
      {"assign a part of itself", marker.size(),
       [](Secret& s) { s.assign(s.view().substr(marker.size(), marker.size())); }},
  };
  for (const Memory memory : {Memory::guarded, Memory::ordinary}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(nameOf(memory)) + ", " + change.name);
      Secret secret(markers(40), memory);
      const std::size_t capacity = secret.capacity();
      change.apply(secret);
      EXPECT_EQ(secret.size(), change.sizeAfter);
      EXPECT_EQ(secret.memory(), memory);
      ASSERT_GE(secret.capacity(), secret.size());
      EXPECT_EQ(secret.capacity(), capacity) << "the change was to keep the block";
      EXPECT_TRUE(zeroFromEndToCapacity(secret)) << "bytes past the end were left behind";
    }
  }
}

TEST(Secret, AMovedFromSecretIsEmptyAndOwnsNoBlock) {
  for (const Memory memory : {Memory::guarded, Memory::ordinary}) {
    SCOPED_TRACE(nameOf(memory));
    const std::string expected = markers(3);
    Secret source(expected, memory);
    const char* const block = source.data();
    Secret target(std::move(source));
    EXPECT_EQ(target.view(), expected);
    EXPECT_EQ(target.data(), block) << "a move copies no byte: the block changes hands";
    EXPECT_EQ(target.memory(), memory);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the contract says so
    EXPECT_EQ(source.capacity(), 0U);
    EXPECT_STREQ(std::as_const(source).data(), "");
    EXPECT_EQ(source.data(), nullptr);

    Secret assigned("older", memory);
    assigned = std::move(target);
    EXPECT_EQ(assigned.view(), expected);
    EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.capacity(), 0U);
  }
}

TEST(Secret, ComparesBytesWhateverTheirMemory) {
  const std::string_view withNul("a\0b", 3);
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"correct horse", "correct horse", true},
      {"correct horse", "correct horsf", false},
      {"correct horse", "dorrect horse", false},
      {"correct horse", "correct hors", false},
      {"", "", true},
      {"", "x", false},
      {withNul, withNul, true},
      {withNul, std::string_view("a\0c", 3), false},
      {withNul, "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    const Secret guarded(c.a, Memory::guarded);
    const Secret ordinary(c.b, Memory::ordinary);
    EXPECT_EQ(guarded == ordinary, c.equal);
    EXPECT_EQ(ordinary == guarded, c.equal);
    EXPECT_EQ(guarded == c.b, c.equal);
    EXPECT_EQ(c.b == guarded, c.equal);
  }
}

TEST(Secret, GivesItsBytesAsTextAndAsACopy) {
  const Secret secret("pass\0word", Memory::guarded);
  const std::string_view view = secret;
  EXPECT_EQ(view, std::string_view("pass\0word"));
  EXPECT_EQ(Secret(std::string_view("pass\0word", 9)).size(), 9U);
  EXPECT_EQ(Secret(std::string_view("pass\0word", 9)).toString(), std::string("pass\0word", 9));
  EXPECT_EQ(secret.data()[secret.size()], '\0');
  const Secret empty;
  EXPECT_STREQ(empty.data(), "");
  Secret grown(Memory::ordinary);
  grown.resize(4);
  EXPECT_EQ(grown.view(), std::string_view("\0\0\0\0", 4));
}

// The mapping of /proc/self/smaps that holds `address`: its VmFlags line
// ("rd wr mr mw me lo dd ..."), or nothing.
std::string vmFlagsAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = at >= begin && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

bool hasFlag(const std::string& flags, std::string_view flag) {
  std::istringstream words(flags);
  std::string word;
  while (words >> word) {
    if (word == flag) return true;
  }
  return false;
}

TEST(Secret, GuardedMemoryIsLockedAndLeftOutOfCoreDumps) {
  const Secret guarded(markers(4), Memory::guarded);
  const std::string flags = vmFlagsAt(guarded.data());
  ASSERT_FALSE(flags.empty()) << "no mapping holds the guarded block";
  EXPECT_TRUE(hasFlag(flags, "dd")) << flags;
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer replaces mlock with a call that always succeeds and
  // locks nothing; the optimised builds check the lock.
  if (Quarnel::GuardedAllocator::sodiumBlocksLocked()) {
    EXPECT_TRUE(hasFlag(flags, "lo")) << flags;
  }
#endif

  const Secret ordinary(markers(4), Memory::ordinary);
  EXPECT_FALSE(hasFlag(vmFlagsAt(ordinary.data()), "dd")) << "the ordinary heap is not set apart";
}

TEST(Secret, GuardedMemoryEndsAtAPageNothingMayTouch) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer turns the fault into a report and an exit; the optimised builds run this test";
#endif
  for (const std::size_t size : {1U, 32U, 5000U}) {
    SCOPED_TRACE(size);
    const Secret secret(std::string(size, 'k'), Memory::guarded);
    // Past the block and its alignment, whatever libsodium rounds.
    const volatile char* beyond = secret.data() + secret.capacity() + 1 + 16;
    const int status = runInChildProcess([beyond] { return *beyond == 0 ? 0 : 1; });
    EXPECT_EQ(status, 128 + SIGSEGV) << "the byte past the block could be read";
  }
}

}  // namespace
}  // namespace KelmCrypt::Testing
