#include "Quarnel/Secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace KelmCrypt::Quarnel {

void secureWipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void secureWipe(std::string& text) noexcept {
  // A string that outgrew the buffer inside the object still keeps some of
  // its first bytes there. Moving the heap block out leaves `text` using
  // that buffer again, empty; data() is valid for capacity() + 1 bytes.
  std::string gone(std::move(text));
  secureWipe(gone.data(), gone.capacity() + 1);
  secureWipe(text.data(), text.capacity() + 1);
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

SecretString SecretString::adopt(std::string&& text) {
  SecretString secret(text);
  secureWipe(text);
  return secret;
}

std::optional<SecretString> SecretString::adopt(std::optional<std::string>&& text) {
  if (!text) return std::nullopt;
  return adopt(std::move(*text));
}

SecretString SecretString::adopt(std::vector<unsigned char>&& bytes) {
  SecretString secret(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  secureWipe(bytes.data(), bytes.capacity());
  bytes.clear();
  return secret;
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipeInline(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // Wiped first: an assignment that fits keeps this block, one that does
    // not gives it back (wiped again by the allocator).
    clear();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release();
    text_ = std::move(other.text_);
    other.wipeInline();
  }
  return *this;
}

void SecretString::keep(std::size_t begin, std::size_t end) noexcept {
  end = std::min(end, text_.size());
  begin = std::min(begin, end);
  const std::size_t kept = end - begin;
  if (begin > 0) std::memmove(text_.data(), text_.data() + begin, kept);
  secureWipe(text_.data() + kept, text_.size() - kept);
  text_.resize(kept);
}

void SecretString::clear() noexcept {
  secureWipe(text_.data(), text_.capacity() + 1);
  // The bytes are zero already: clear() only sets the length.
  text_.clear();
}

void SecretString::wipeInline() noexcept {
  // Only called on an object whose content moved away: it uses the buffer
  // inside it, empty, which may still hold bytes of what it held before.
  secureWipe(text_.data(), text_.capacity() + 1);
}

void SecretString::release() noexcept {
  // The heap block (if any) leaves with `gone` and is wiped when it is
  // given back; short content was copied into `gone`'s own buffer, and the
  // buffer inside this object may hold bytes of either.
  Storage gone(std::move(text_));
  secureWipe(gone.data(), gone.capacity() + 1);
  wipeInline();
}

}  // namespace KelmCrypt::Quarnel
