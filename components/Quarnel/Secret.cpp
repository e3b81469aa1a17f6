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

// The string's move assignment cannot throw here: WipingAllocator is
// stateless and always equal, so the block moves over and nothing is
// allocated (the branch that would copy is never taken).
SecretString& SecretString::operator=(SecretString&& other) noexcept {  // NOLINT(bugprone-exception-escape)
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
  // Erasing the tail only moves the end: nothing is allocated or thrown.
  text_.erase(text_.begin() + static_cast<std::ptrdiff_t>(kept), text_.end());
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
