#include "Quarnel/Secret.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "Platform/Process.h"
#include "Scrivant/Logger.h"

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
  // A moved-from string is valid (only its content is unspecified).
  secureWipe(text.data(), text.capacity() + 1);  // NOLINT(bugprone-use-after-move)
}

bool constantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Whether the sodium allocator's blocks are locked in memory, per process.
struct Locking {
  std::atomic<pid_t> failedIn{0};    // the process in which a block could not be locked
  std::atomic<pid_t> reportedIn{0};  // the process that wrote its entry about it
  std::atomic<const Platform::Env*> env{nullptr};
};

Locking& locking() noexcept {
  // Never destroyed, like the allocator.
  static Locking* const state = new Locking();
  return *state;
}

std::string describeMemlockLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) return "RLIMIT_MEMLOCK unknown";
  if (limit.rlim_cur == RLIM_INFINITY) return "RLIMIT_MEMLOCK unlimited";
  return "RLIMIT_MEMLOCK " + std::to_string(limit.rlim_cur) + " bytes";
}

// The process's one entry, once a block could not be locked and the Env to
// write it in is known.
void reportLockFailure() noexcept {
  Locking& state = locking();
  const pid_t self = Platform::processId();
  const Platform::Env* const env = state.env.load();
  if (env == nullptr || state.failedIn.load() != self || state.reportedIn.exchange(self) == self) return;
  Scrivant::logError(
      *env,
      [] {
        return Scrivant::Logger::Message("Guarded memory could not be locked in RAM (" + describeMemlockLimit() +
                                         "): keys kept in it may be written to swap. Raise the limit of this "
                                         "process: LimitMEMLOCK= in its systemd unit, or ulimit -l in the shell "
                                         "that starts it");
      },
      __FILE__, "allocate", __LINE__);
}

// Asks again for the pages of `block` to be locked: pages locked already
// are not counted against the limit a second time, so this fails only when
// they are not locked and cannot be.
bool lockedAfterAll(void* block, std::size_t size) noexcept {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(block) + size;
  return ::mlock(reinterpret_cast<void*>(begin), end - begin) == 0;
}

class SodiumAllocator final : public GuardedAllocator {
 public:
  void* allocate(std::size_t size) override {
    // sodium_malloc works before sodium_init too, but the canary it checks on
    // free is drawn by sodium_init.
    if (sodium_init() < 0) throw std::bad_alloc();
    // sodium_malloc asks mlock for the block's pages and goes on when it is
    // refused. What it calls after mlock leaves errno alone on success, so
    // errno tells at no cost whether a refusal may have happened; only then
    // is the block asked about again (a system call). The caller's errno is
    // kept.
    const int callerErrno = errno;
    errno = 0;
    void* block = sodium_malloc(size);
    const bool suspect = errno != 0;
    errno = callerErrno;
    if (block == nullptr) throw std::bad_alloc();
    if (suspect && !lockedAfterAll(block, size)) {
      locking().failedIn.store(Platform::processId());
      reportLockFailure();
      errno = callerErrno;
    }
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

bool GuardedAllocator::sodiumBlocksLocked() noexcept {
  return locking().failedIn.load() != Platform::processId();
}

void GuardedAllocator::reportLockFailuresIn(const Platform::Env& env) noexcept {
  locking().env.store(&env);
  reportLockFailure();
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

}  // namespace KelmCrypt::Quarnel

// ---- The public Secret ------------------------------------------------------
//
// Every byte of a block past size() is zero, always: blocks are zeroed when
// they are taken, and whatever leaves the content is wiped on the way out.
// So the NUL after the content needs no store of its own, clear() wipes only
// the content, and a block given back holds nothing but zeros (wiped once
// more, in full, in releaseBlock).

namespace KelmCrypt {

namespace {

char* allocateBlock(Secret::Memory memory, std::size_t bytes) {
  void* block = memory == Secret::Memory::guarded ? Quarnel::GuardedAllocator::sodium().allocate(bytes)
                                                  : ::operator new(bytes);
  // sodium_malloc fills its blocks with a garbage pattern.
  std::memset(block, 0, bytes);
  return static_cast<char*>(block);
}

void releaseBlock(Secret::Memory memory, char* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  Quarnel::secureWipe(block, bytes);
  if (memory == Secret::Memory::guarded) {
    Quarnel::GuardedAllocator::sodium().deallocate(block, bytes);
  } else {
    ::operator delete(block);
  }
}

// The capacity that holds `needed` bytes after appending to `capacity`:
// doubling, so that a Secret read a byte at a time is copied (and its old
// blocks wiped) a logarithmic number of times.
std::size_t grownCapacity(std::size_t capacity, std::size_t needed) {
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max() / 2;
  if (needed > largest) throw std::bad_array_new_length();
  return std::max({needed, capacity * 2, std::size_t{15}});
}

}  // namespace

Secret::Secret(std::string_view bytes, Memory memory) : memory_(memory) { append(bytes); }

Secret Secret::adopt(std::string&& text, Memory memory) {
  Secret secret(text, memory);
  Quarnel::secureWipe(text);
  return secret;
}

Secret::Secret(const Secret& other) : memory_(other.memory_) { append(other.view()); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      memory_(other.memory_) {}

Secret& Secret::operator=(const Secret& other) {
  if (this == &other) return *this;
  if (memory_ == other.memory_ && other.size_ <= capacity_) {
    assign(other.view());
  } else {
    // Copied first, so that running out of memory changes nothing.
    *this = Secret(other);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    memory_ = other.memory_;
  }
  return *this;
}

Secret::~Secret() { reset(); }

void Secret::grow(std::size_t capacity) {
  if (capacity >= std::numeric_limits<std::size_t>::max() / 2) throw std::bad_array_new_length();
  char* block = allocateBlock(memory_, capacity + 1);
  if (size_ != 0) std::memcpy(block, data_, size_);
  releaseBlock(memory_, data_, capacity_ + 1);
  data_ = block;
  capacity_ = capacity;
}

void Secret::assign(std::string_view bytes) {
  if (bytes.size() > capacity_) {
    *this = Secret(bytes, memory_);
    return;
  }
  // `bytes` may be a part of this Secret.
  if (!bytes.empty()) std::memmove(data_, bytes.data(), bytes.size());
  if (size_ > bytes.size()) Quarnel::secureWipe(data_ + bytes.size(), size_ - bytes.size());
  size_ = bytes.size();
}

void Secret::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    // A new block holding both, made before the old one goes: `bytes` may
    // be a part of this Secret.
    Secret grown(memory_);
    grown.grow(grownCapacity(capacity_, size_ + bytes.size()));
    grown.size_ = size_ + bytes.size();
    if (size_ != 0) std::memcpy(grown.data_, data_, size_);
    std::memcpy(grown.data_ + size_, bytes.data(), bytes.size());
    *this = std::move(grown);
    return;
  }
  std::memmove(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Secret::pop_back() noexcept {
  --size_;
  Quarnel::secureWipe(data_ + size_, 1);
}

void Secret::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

void Secret::resize(std::size_t size) {
  if (size < size_) {
    Quarnel::secureWipe(data_ + size, size_ - size);
  } else if (size > capacity_) {
    grow(grownCapacity(capacity_, size));
  }
  // Grown bytes are zero already.
  size_ = size;
}

void Secret::keep(std::size_t begin, std::size_t end) noexcept {
  end = std::min(end, size_);
  begin = std::min(begin, end);
  const std::size_t kept = end - begin;
  if (begin > 0) std::memmove(data_, data_ + begin, kept);
  Quarnel::secureWipe(data_ + kept, size_ - kept);
  size_ = kept;
}

void Secret::clear() noexcept {
  Quarnel::secureWipe(data_, size_);
  size_ = 0;
}

void Secret::reset() noexcept {
  releaseBlock(memory_, data_, capacity_ + 1);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const Secret& a, const Secret& b) noexcept { return Quarnel::constantTimeEquals(a.view(), b.view()); }

bool operator==(const Secret& a, std::string_view b) noexcept { return Quarnel::constantTimeEquals(a.view(), b); }

}  // namespace KelmCrypt
