/*
 * Replaces the process's global allocation functions with ones that keep a hidden header before
 * each block and hand blocks out zeroed. While a FreedMemoryWatch has published its marker in
 * watchedMarker, each block given back is counted and searched for it. The watch resets the two
 * counters and publishes its marker on construction, and clears the pointer on destruction. Each
 * new form below ends in allocate or allocateOrThrow and each delete form in deallocate, so a
 * block can go back through any form.
 */
#include "support/FreedMemoryWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace KelmCrypt::Testing {

namespace {

// Each block carries, just before the caller's bytes, where it came from
// and how many bytes the caller asked for: a search at delete covers
// exactly what the caller owned, whatever the form of delete.
struct Header {
  // What std::malloc returned, which std::free needs back; the caller's block usually starts
  // further in.
  void* base;
  // The size the caller asked for, not the padded size, so padding is never searched.
  std::size_t size;
};
static_assert(sizeof(Header) == 16);

// The marker being watched for; null while no watch is alive.
std::atomic<const std::string*> watchedMarker{nullptr};
std::atomic<std::size_t> freedCount{0};
std::atomic<std::size_t> markedCount{0};

// Over-allocates by alignment plus a header, then rounds up. For size 10, alignment 16 and malloc
// returning 0x1008, first is 0x1018, the block is 0x1020 and the header sits at 0x1010, all inside
// the 42 bytes obtained.
void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  // Returns null instead of letting size + alignment + sizeof(Header) wrap around.
  if (size > SIZE_MAX - alignment - sizeof(Header)) return nullptr;
  void* base = std::malloc(size + alignment + sizeof(Header));
  if (base == nullptr) return nullptr;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + sizeof(Header);
  // Rounding up from first, not from base, always leaves room for the header before the block.
  auto* block = reinterpret_cast<unsigned char*>((first + alignment - 1) / alignment * alignment);
  const Header header{base, size};
  std::memcpy(block - sizeof(Header), &header, sizeof header);
  // Zero from the start: whatever a block holds when it goes back, its
  // owner put there.
  std::memset(block, 0, size);
  return block;
}

// The throwing forms of new must report failure with std::bad_alloc instead of null.
void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// Relies on the header allocate wrote, so each pointer reaching here must come from allocate.
void deallocate(void* block) noexcept {
  if (block == nullptr) return;
  Header header{};
  std::memcpy(&header, static_cast<unsigned char*>(block) - sizeof(Header), sizeof header);
  // The marker is loaded once, so the check uses the watch seen at this moment; with no watch
  // nothing is counted.
  if (const std::string* marker = watchedMarker.load()) {
    freedCount.fetch_add(1);
    if (holds(block, header.size, *marker)) markedCount.fetch_add(1);
  }
  std::free(header.base);
}

}  // namespace

bool holds(const void* bytes, std::size_t size, std::string_view marker) noexcept {
  return ::memmem(bytes, size, marker.data(), marker.size()) != nullptr;
}

FreedMemoryWatch::FreedMemoryWatch(std::string_view marker) : marker_(marker) {
  EXPECT_GE(marker_.size(), 4U) << "a marker too short to be told from chance";
  // The counters are reset before the marker is published, so frees from an earlier watch do not
  // count.
  freedCount = 0;
  markedCount = 0;
  const std::string* none = nullptr;
  // Succeeds only when no watch is registered; otherwise the test fails and the earlier marker
  // stays in place.
  EXPECT_TRUE(watchedMarker.compare_exchange_strong(none, &marker_)) << "one watch at a time";
}

FreedMemoryWatch::~FreedMemoryWatch() { watchedMarker = nullptr; }

std::size_t FreedMemoryWatch::blocksWithMarker() const noexcept { return markedCount.load(); }
std::size_t FreedMemoryWatch::blocksFreed() const noexcept { return freedCount.load(); }

}  // namespace KelmCrypt::Testing

// ---- The replaced global forms ----------------------------------------------

using KelmCrypt::Testing::allocate;
using KelmCrypt::Testing::allocateOrThrow;
using KelmCrypt::Testing::deallocate;

constexpr std::size_t defaultAlignment = alignof(std::max_align_t);

void* operator new(std::size_t size) { return allocateOrThrow(size, defaultAlignment); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, defaultAlignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, defaultAlignment); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, defaultAlignment); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}

// Sizes and alignments passed to delete are ignored: the header holds what deallocate needs.
void operator delete(void* block) noexcept { deallocate(block); }
void operator delete[](void* block) noexcept { deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { deallocate(block); }
void operator delete(void* block, std::align_val_t) noexcept { deallocate(block); }
void operator delete[](void* block, std::align_val_t) noexcept { deallocate(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { deallocate(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { deallocate(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { deallocate(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { deallocate(block); }
