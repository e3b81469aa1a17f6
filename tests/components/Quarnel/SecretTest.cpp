// Guarded memory for key material: wiped before it is given back, zeroed
// when handed out, and, from libsodium's allocator, locked, kept out of core
// dumps and fenced by guard pages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/Secret.h"
#include "QuarnelTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Quarnel::GuardedBytes;

#if defined(__SANITIZE_ADDRESS__)
// True only when the compiler defines __SANITIZE_ADDRESS__; the lock check and the guard-page
// check below take their other branch on it.
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif

// The fill of 0xAB makes the block nonzero, so a return recorded as wiped shows that the bytes
// were zeroed rather than never written; 32 is the size every returnOf check expects.
GuardedBytes filled(WatchingAllocator& allocator, std::size_t size = 32) {
  GuardedBytes bytes(size, allocator);
  std::memset(bytes.data(), 0xAB, bytes.size());
  return bytes;
}

TEST(GuardedBytesTest, EveryWayOfLettingGoWipesTheBlockFirst) {
  // Each way ends the life of the 32-byte block; "assigned over" also makes an 8-byte block, which
  // is returned only when `bytes` leaves its scope.
  const std::vector<std::pair<const char*, std::function<void(GuardedBytes&, WatchingAllocator&)>>> ways = {
      {"destruction", [](GuardedBytes& bytes, WatchingAllocator&) { GuardedBytes gone(std::move(bytes)); }},
      {"reset", [](GuardedBytes& bytes, WatchingAllocator&) { bytes.reset(); }},
      {"assigned over", [](GuardedBytes& bytes, WatchingAllocator& allocator) { bytes = filled(allocator, 8); }},
      {"assigned empty", [](GuardedBytes& bytes, WatchingAllocator&) { bytes = GuardedBytes(); }},
  };
  for (const auto& [what, letGo] : ways) {
    SCOPED_TRACE(what);
    WatchingAllocator allocator;
    const void* block = nullptr;
    {
      GuardedBytes bytes = filled(allocator);
      block = bytes.data();
      letGo(bytes, allocator);
      // ASSERT ends the round if the block is still live, before returnOf would add a second
      // failure for the same fault.
      ASSERT_FALSE(allocator.isLive(block));
      const auto returned = allocator.returnOf(block);
      EXPECT_TRUE(returned.wiped);
      // The size given back must be the size allocated, 32, and not that of what replaced it (8 in
      // "assigned over").
      EXPECT_EQ(returned.size, 32U);
    }
    // Each block came back exactly once: moved-from objects give nothing back.
    for (const auto& entry : allocator.returned()) EXPECT_TRUE(entry.wiped);
    EXPECT_EQ(allocator.liveBlocks(), 0U);
    std::size_t returnsOfBlock = 0;
    // Counting returns of the first address: two would mean a moved-from object gave the block
    // back a second time.
    for (const auto& entry : allocator.returned()) returnsOfBlock += entry.block == block ? 1 : 0;
    EXPECT_EQ(returnsOfBlock, 1U);
  }
}

TEST(GuardedBytesTest, MovingHandsOverTheBlockAndEmptiesTheSource) {
  WatchingAllocator allocator;
  GuardedBytes source = filled(allocator);
  const unsigned char* block = source.data();
  GuardedBytes target(std::move(source));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the contract says so
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(target.data(), block);
  EXPECT_EQ(target.size(), 32U);
  EXPECT_EQ(target.data()[31], 0xAB);
  // Nothing was returned: the move hands the block over without freeing or copying it.
  EXPECT_EQ(allocator.returned().size(), 0U);
}

TEST(GuardedBytesTest, NewBlocksAreZeroAndEmptyOnesHoldNothing) {
  // libsodium fills new blocks with 0xdb; a key buffer starts as zeros.
  const GuardedBytes bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes.data()[i], 0) << i;
  WatchingAllocator allocator;
  // Three ways to ask for zero bytes, none of which may take a block: default construction, a zero
  // size and a copy of an empty string.
  for (const GuardedBytes& none : {GuardedBytes(), GuardedBytes(0, allocator), GuardedBytes::copyOf("", allocator)}) {
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.view(), "");
  }
  // The allocator saw no call at all, neither a live block nor a returned one.
  EXPECT_EQ(allocator.returned().size() + allocator.liveBlocks(), 0U) << "an empty object took a block";
}

TEST(GuardedBytesTest, CopyOfHoldsEveryByte) {
  // Ten bytes with an embedded NUL and a 0xFF byte, built with an explicit length, so copyOf must
  // go by size and not stop at a terminator.
  const std::string password("pass\0word\xff", 10);
  const GuardedBytes copy = GuardedBytes::copyOf(password);
  EXPECT_EQ(copy.size(), password.size());
  EXPECT_EQ(copy.view(), password);
  EXPECT_NE(static_cast<const void*>(copy.data()), static_cast<const void*>(password.data()));
}

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string vmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream header(line);
    // A mapping header reads as hex begin, '-', hex end, then its fields, with its first space
    // before its first colon; a field line such as "Size:   4 kB" has the colon first and is
    // passed over.
    if (header >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= target && target < end;
      continue;
    }
    // The prefix is cut and a space appended, so every two-letter flag, the last one included,
    // sits between spaces and " dd " or " lo " matches only a whole flag.
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "";
}

TEST(GuardedBytesTest, SodiumBlocksAreKeptOutOfCoreDumpsAndLocked) {
  const GuardedBytes bytes(32);
  const std::string flags = vmFlagsOf(bytes.data());
  ASSERT_FALSE(flags.empty()) << "no mapping holds the block";
  // dd is the kernel's flag for an area left out of core dumps, and lo for a locked one.
  EXPECT_NE(flags.find(" dd "), std::string::npos) << "not excluded from core dumps: " << flags;
  if (addressSanitizer) {
    std::cout << "[ skipped  ] the lock check: AddressSanitizer turns mlock into a no-op\n";
    return;
  }
  rlimit memlock{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
  // Below 1 MiB of lockable memory an unprivileged process may not get its lock granted, so the
  // flag is not checked then.
  if (::geteuid() != 0 && memlock.rlim_cur < 1024 * 1024) {
    std::cout << "[ skipped  ] the lock check: RLIMIT_MEMLOCK is " << memlock.rlim_cur << " bytes and not root\n";
    return;
  }
  EXPECT_NE(flags.find(" lo "), std::string::npos) << "not locked in memory: " << flags;
}

TEST(GuardedBytesTest, WritingPastTheEndHitsAGuardPage) {
  const int status = runInChildProcess([] {
    GuardedBytes bytes(32);
    // volatile keeps the compiler from dropping a write that is never read; the child should die
    // on it, so reaching the return means no guard page was there.
    volatile unsigned char* past = bytes.data() + bytes.size();
    *past = 1;
    return 0;  // the write went through: no guard page
  });
  if (addressSanitizer) {
    // The sanitizer reports the fault itself and exits with its own status.
    EXPECT_NE(status, 0);
  } else {
    // A child ended by a signal reports 128 plus the signal's number, so this is a death by
    // SIGSEGV.
    EXPECT_EQ(status, 128 + SIGSEGV);
  }
}

}  // namespace
}  // namespace KelmCrypt::Testing
