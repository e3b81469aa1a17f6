// A seam that sees the heap memory a test program gives back. Linking
// FreedMemoryWatch.cpp into a test program replaces its global operator
// new and operator delete (every form): blocks are handed out zeroed, and
// while a FreedMemoryWatch is alive every block given back is searched, at
// that moment, for the watch's marker. A secret that shows up there was
// freed unwiped. Only for test programs of their own: the replacement
// applies to the whole process.
#ifndef KELMCRYPT_TESTS_FREED_MEMORY_WATCH_H
#define KELMCRYPT_TESTS_FREED_MEMORY_WATCH_H

#include <cstddef>
#include <string>
#include <string_view>

namespace KelmCrypt::Testing {

class FreedMemoryWatch {
 public:
  // Starts watching for `marker` (at least 4 bytes). One watch at a time.
  explicit FreedMemoryWatch(std::string_view marker);
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch();

  // Blocks given back since the watch began that held the marker.
  std::size_t blocksWithMarker() const noexcept;
  // Blocks given back since the watch began.
  std::size_t blocksFreed() const noexcept;

 private:
  std::string marker_;
};

// Whether the `size` bytes at `bytes` hold `marker` anywhere.
bool holds(const void* bytes, std::size_t size, std::string_view marker) noexcept;

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_FREED_MEMORY_WATCH_H
