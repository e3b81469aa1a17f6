#include "Quarnel/Secret.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace KelmCrypt::Quarnel {

void secureWipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void secureWipe(std::string& text) noexcept {
  // capacity() excludes the terminator; data() is valid for capacity() + 1.
  secureWipe(text.data(), text.capacity());
  text.clear();
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

class SodiumAllocator final : public GuardedAllocator {
 public:
  void* allocate(std::size_t size) override {
    // sodium_malloc works before sodium_init too, but the canary it checks on
    // free is drawn by sodium_init.
    if (sodium_init() < 0) throw std::bad_alloc();
    void* block = sodium_malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  void deallocate(void* block, std::size_t) noexcept override { sodium_free(block); }
};

}  // namespace

GuardedAllocator& GuardedAllocator::sodium() noexcept {
  // Never destroyed: blocks may be given back during static destruction.
  static SodiumAllocator* const allocator = new SodiumAllocator();
  return *allocator;
}

GuardedBytes::GuardedBytes(std::size_t size, GuardedAllocator& allocator) {
  if (size == 0) return;
  data_ = static_cast<unsigned char*>(allocator.allocate(size));
  size_ = size;
  allocator_ = &allocator;
  secureWipe(data_, size_);
}

GuardedBytes GuardedBytes::copyOf(std::string_view bytes, GuardedAllocator& allocator) {
  GuardedBytes copy(bytes.size(), allocator);
  if (!bytes.empty()) std::memcpy(copy.data_, bytes.data(), bytes.size());
  return copy;
}

GuardedBytes::GuardedBytes(GuardedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      allocator_(std::exchange(other.allocator_, nullptr)) {}

GuardedBytes& GuardedBytes::operator=(GuardedBytes&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    allocator_ = std::exchange(other.allocator_, nullptr);
  }
  return *this;
}

void GuardedBytes::reset() noexcept {
  if (data_ == nullptr) return;
  // sodium_free wipes too; wiping here first keeps the promise for every
  // allocator and lets a test allocator see it kept.
  secureWipe(data_, size_);
  allocator_->deallocate(data_, size_);
  data_ = nullptr;
  size_ = 0;
  allocator_ = nullptr;
}

}  // namespace KelmCrypt::Quarnel
