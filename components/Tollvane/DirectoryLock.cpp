/*
 * Gives each process one shared, memory-mapped page per vault lock file, and builds a
 * directory-wide reader/writer lock on top of it. of() finds the file by device and inode, or
 * creates it, and reuses one DirectoryLock per file through a registry that is cleared after a
 * fork. shared() and exclusive() first pass an in-process gate: a mutex, a condition variable and
 * counters. They then poll open-file-description byte locks on a gate byte and a main byte until
 * one deadline. A thread-local list makes nested requests from the same thread return empty
 * guards. The generation and busy words are read and written atomically, because other processes
 * map the same memory.
 */
#include "Tollvane/DirectoryLock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "Pellarium/Database.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Tollvane/StoreSupport.h"
#include "Tollvane/VaultLayout.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane {

namespace {

using Code = VaultError::Code;

// of() refuses a lock file of any other size, so the mapped Page always lies inside the file.
constexpr std::size_t pageSize = 4096;
// Compared with memcmp against the first 16 bytes of a mapped file; any other content is refused
// as not a lock file.
constexpr char pageMagic[16] = {'K', 'e', 'l', 'm', 'C', 'r', 'y', 'p', 't', ' ', 'l', 'o', 'c', 'k', ' ', '1'};

// Byte ranges of the two locks.
constexpr off_t gateByte = 0;
// An exclusive holder write-locks the gate and then main. A shared holder read-locks the gate,
// then main, then drops the gate. A rotation holding the gate therefore stops new readers while
// the current ones drain from main.
constexpr off_t mainByte = 1;

// Descriptor exhaustion gets its own exception type, so callers can tell it apart from other
// storage failures.
[[noreturn]] void failErrno(const std::string& what, int error) {
  if (isDescriptorShortage(error)) throw OutOfDescriptors(Code::storage, what + ": " + std::strerror(error));
  throw VaultError(Code::storage, what + ": " + std::strerror(error));
}

// The locks this thread holds, innermost last: nested uses of one lock by
// the same thread (a rotation opening vaults, an opening storing a record)
// must not wait for themselves.
struct Held {
  const DirectoryLock* lock;
  bool exclusive;
};
// Each entry is pushed only after the file lock is held. Guard::release removes the entry again.
thread_local std::vector<Held> heldByThread;

// Maps a file identity to this process's single lock object; the weak_ptr lets the object die with
// its last user.
struct Registry {
  std::mutex mutex;
  pid_t pid = 0;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DirectoryLock>> locks;
};

Registry& registry() {
  // Never freed, so no static destructor ever runs on it.
  static auto* const instance = new Registry();
  return *instance;
}

std::string describeWait(std::chrono::milliseconds waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(waited).count();
  char text[32];
  // %.3g keeps three significant digits: 1234 ms prints as "1.23 s".
  std::snprintf(text, sizeof text, "%.3g s", seconds);
  return text;
}

}  // namespace

// Field sizes are 16 + 8 + 8, which puts turns at offset 32; writerTurns asserts this layout.
struct DirectoryLock::Page {
  char magic[16];
  std::uint64_t generation;
  std::uint64_t busy;
  // Where the writers of the directory's vault files take turns for their
  // write locks, a slot per file chosen by its inode (files may share one).
  // A lock file made by an older build holds zeros here, which is no
  // notice; an older build never writes here.
  Pellarium::WriterTurns turns[turnSlots];
};

std::chrono::milliseconds lockTimeout(const Platform::Env& env) {
  // Read at every use, which is rare: only waits and new connections ask.
  const std::optional<std::string> value = env.setting("KELMCRYPT_LOCK_TIMEOUT");
  // Only one to four digits pass, so stoi cannot overflow. "90" gives 90 s. "5000" is over 3600
  // and "-1" is rejected, so both give 30 s. "0" times out after the first failed try.
  if (value && !value->empty() && value->size() <= 4 &&
      std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int seconds = std::stoi(*value);
    if (seconds <= 3600) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(30);
}

std::shared_ptr<DirectoryLock> DirectoryLock::of(const Platform::TrustedDirectory& parent, std::string_view vaultName,
                                                 Platform::Creation creation) {
  const std::string name = std::string(vaultName) + std::string(Layout::lockSuffix);
  const std::string path = parent.pathOf(name);
  const std::string vaultPath = parent.pathOf(vaultName);
  // A creation loops back to stat the new file. A file removed or replaced between stat and open
  // also loops back. After three rounds the function gives up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<struct stat> status = translated(path, [&] { return parent.status(name); });
    if (!status) {
      if (creation == Platform::Creation::existingOnly) return nullptr;
      translated(path, [&] {
        auto [temporary, fd] = parent.createTemporaryFile("." + name + ".", O_RDWR, 0600);
        Page page{};
        std::memcpy(page.magic, pageMagic, sizeof page.magic);
        page.generation = 1;
        // A rotation record without a lock file: left by a build that kept
        // no shared state. The next opening must put its backup back.
        const std::string record = std::string(vaultName) + std::string(Layout::recordSuffix);
        // The busy flag starts at 1 when a rotation record already exists, so the next opening
        // runs recovery.
        page.busy = parent.status(record) ? 1 : 0;
        std::vector<char> content(pageSize, '\0');
        std::memcpy(content.data(), &page, sizeof page);
        bool written = ::pwrite(fd.get(), content.data(), content.size(), 0) == static_cast<ssize_t>(pageSize) &&
                       ::fsync(fd.get()) == 0;
        // errno is captured before the cleanup calls can overwrite it.
        const int error = errno;
        // If another process placed its file first, the rename fails and ours is discarded; the
        // next round opens theirs.
        if (!written || !parent.renameIfAbsent(temporary, name)) parent.removeFile(temporary);
        if (!written) failErrno(path + ": cannot create the lock file", error);
        parent.sync();
      });
      continue;
    }
    if (const auto problem = Platform::ownedEntryProblem(*status, false, Platform::Sensitivity::plain)) {
      throw VaultError(Code::storage, "refusing the lock file " + path + ": it " + *problem);
    }
    const std::pair<dev_t, ino_t> identity{status->st_dev, status->st_ino};
    Registry& known = registry();
    // Held through open and mmap, so two threads never map the same file twice.
    const std::lock_guard guard(known.mutex);
    if (known.pid != Platform::processId()) {
      // A forked child shares its parent's descriptors, and with them the
      // parent's file locks: it opens its own.
      known.locks.clear();
      known.pid = Platform::processId();
    }
    if (const auto found = known.locks.find(identity); found != known.locks.end()) {
      if (std::shared_ptr<DirectoryLock> lock = found->second.lock()) return lock;
    }
    // On a read-only file system the lock is opened for reading: waiting
    // for a rotation (a shared lock) needs no more, and nothing here can
    // rotate or write.
    bool readOnly = false;
    std::optional<Platform::FileDescriptor> fd = translated(path, [&] {
      try {
        return parent.openFile(name, O_RDWR, Platform::Sensitivity::plain);
      } catch (const std::filesystem::filesystem_error& error) {
        // Only EROFS falls back to a read-only descriptor; every other open failure propagates.
        if (error.code().value() != EROFS) throw;
        readOnly = true;
        return parent.openFile(name, O_RDONLY, Platform::Sensitivity::plain);
      }
    });
    if (!fd) continue;  // removed meanwhile
    struct stat opened {};
    if (::fstat(fd->get(), &opened) != 0) failErrno(path + ": cannot examine the lock file", errno);
    // Compared with the earlier stat, this catches a file swapped between stat and open.
    if (opened.st_dev != identity.first || opened.st_ino != identity.second) continue;  // replaced meanwhile
    if (opened.st_size != static_cast<off_t>(pageSize)) {
      throw VaultError(Code::storage, "refusing the lock file " + path + ": it holds " +
                                          std::to_string(opened.st_size) + " bytes, a lock file holds " +
                                          std::to_string(pageSize));
    }
    // MAP_SHARED makes stores to the page visible to every process mapping the file.
    void* mapped = ::mmap(nullptr, pageSize, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
    if (mapped == MAP_FAILED) failErrno(path + ": cannot map the lock file", errno);
    auto* page = static_cast<Page*>(mapped);
    if (std::memcmp(page->magic, pageMagic, sizeof pageMagic) != 0) {
      ::munmap(mapped, pageSize);
      throw VaultError(Code::storage, "refusing the lock file " + path + ": it is not a vault lock file");
    }
    std::shared_ptr<DirectoryLock> lock(new DirectoryLock(std::move(*fd), page, vaultPath, readOnly));
    known.locks[identity] = lock;
    return lock;
  }
  throw VaultError(Code::storage, path + ": the lock file keeps changing; is another program replacing it?");
}

DirectoryLock::DirectoryLock(Platform::FileDescriptor fd, Page* page, std::string vaultPath, bool readOnly) noexcept
    : fd_(std::move(fd)), page_(page), vaultPath_(std::move(vaultPath)), readOnly_(readOnly) {}

void DirectoryLock::requireWritable() const {
  if (readOnly_) {
    throw VaultError(Code::storage, vaultPath_ + ": the vault directory is on a read-only file system; vaults can "
                                                 "be read, but nothing can be written, rotated or put back there");
  }
}

DirectoryLock::~DirectoryLock() { ::munmap(page_, pageSize); }

Pellarium::WriterTurns* DirectoryLock::writerTurns(ino_t file) noexcept {
  static_assert(sizeof(Page) <= pageSize && offsetof(Page, turns) == 32);
  if (readOnly_) return nullptr;
  // Slot is inode modulo 64: inodes 5 and 69 both get slot 5.
  return &page_->turns[static_cast<std::size_t>(file) % turnSlots];
}

std::uint64_t DirectoryLock::generation() const noexcept {
  // atomic_ref, because other processes write the same words concurrently.
  return std::atomic_ref<std::uint64_t>(page_->generation).load();
}

bool DirectoryLock::busy() const noexcept { return std::atomic_ref<std::uint64_t>(page_->busy).load() != 0; }

bool DirectoryLock::heldExclusivelyByThisThread() const noexcept {
  return std::any_of(heldByThread.begin(), heldByThread.end(),
                     [this](const Held& held) { return held.lock == this && held.exclusive; });
}

bool DirectoryLock::heldByThisThread() const noexcept {
  return std::any_of(heldByThread.begin(), heldByThread.end(), [this](const Held& held) { return held.lock == this; });
}

DirectoryLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}

DirectoryLock::Guard& DirectoryLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

DirectoryLock::Guard::~Guard() { release(); }

void DirectoryLock::Guard::release() noexcept {
  if (lock_ == nullptr) return;
  // Searched from the back, so the innermost matching entry goes.
  for (auto held = heldByThread.rbegin(); held != heldByThread.rend(); ++held) {
    if (held->lock == lock_ && held->exclusive == exclusive_) {
      // std::next(held).base() is the forward iterator to the same element.
      heldByThread.erase(std::next(held).base());
      break;
    }
  }
  lock_->releaseLock(exclusive_);
  lock_ = nullptr;
}

DirectoryLock::Guard DirectoryLock::shared(const Platform::Env& env) {
  // A nested request gets an empty guard, so only the outermost guard releases the lock.
  if (heldByThisThread()) return Guard();
  acquire(env, false);
  heldByThread.push_back({this, false});
  return Guard(this, false);
}

DirectoryLock::Guard DirectoryLock::exclusive(const Platform::Env& env) {
  if (heldExclusivelyByThisThread()) return Guard();
  requireWritable();
  // Upgrading from shared is refused: the exclusive wait would wait on this thread's own shared
  // count.
  if (heldByThisThread()) {
    throw VaultError(Code::storage, vaultPath_ + ": the directory lock is held shared by this thread and cannot "
                                                 "be taken exclusively as well");
  }
  acquire(env, true);
  heldByThread.push_back({this, true});
  return Guard(this, true);
}

bool DirectoryLock::tryFileLock(short type, off_t start, off_t length) noexcept {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  for (;;) {
    // F_OFD_SETLK never blocks. On failure errno is left for the caller to inspect.
    if (::fcntl(fd_.get(), F_OFD_SETLK, &request) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool DirectoryLock::heldExclusivelyByOtherProcess() const noexcept {
  struct flock request {};
  request.l_type = F_RDLCK;
  request.l_whence = SEEK_SET;
  request.l_start = mainByte;
  request.l_len = 1;
  // The probe is a read lock, so only a write lock held through another open file description is
  // reported.
  return ::fcntl(fd_.get(), F_OFD_GETLK, &request) == 0 && request.l_type == F_WRLCK;
}

void DirectoryLock::acquire(const Platform::Env& env, bool exclusive) {
  using Clock = std::chrono::steady_clock;
  const auto started = env.monotonicNow();
  // One deadline covers both the in-process wait and the file-lock polling.
  const auto deadline = started + lockTimeout(env);
  const auto timedOut = [&]() -> VaultError {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(env.monotonicNow() - started);
    // Distinguishes a rotation (busy flag, or an exclusive holder elsewhere) from an ordinary
    // holder in the timeout message.
    if (busy() || heldExclusivelyByOtherProcess()) {
      return VaultError(Code::storage,
                        "a rotation of " + vaultPath_ + " is in progress (waited " + describeWait(waited) + ")");
    }
    return VaultError(Code::storage,
                      vaultPath_ + " is locked by another process (waited " + describeWait(waited) + ")");
  };
  // Polls a file lock until the deadline: the kernel offers no bounded
  // blocking wait. The interval grows to 50 ms, which is also how late a
  // waiter may notice that a rotation ended.
  const auto lockFile = [&](short type, off_t byte) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (tryFileLock(type, byte, 1)) return;
      if (errno != EAGAIN && errno != EACCES) failErrno(vaultPath_ + ": cannot lock the vault directory", errno);
      const auto now = env.monotonicNow();
      if (now >= deadline) throw timedOut();
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms each time.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  };

  std::unique_lock guard(mutex_);
  if (exclusive) {
    ++exclusiveWaiting_;
    const bool free = changed_.wait_until(guard, deadline, [&] { return sharedHolders_ == 0 && !exclusiveHeld_; });
    --exclusiveWaiting_;
    if (!free) {
      // Wakes readers that were held back by this waiter's count.
      changed_.notify_all();
      throw timedOut();
    }
    // Claimed before the mutex is released, so other threads stay out while the file locks are
    // polled without the mutex.
    exclusiveHeld_ = true;
    guard.unlock();
    try {
      lockFile(F_WRLCK, gateByte);
      try {
        lockFile(F_WRLCK, mainByte);
      } catch (...) {
        // Drops the gate again, so readers are not kept out by a failed attempt.
        tryFileLock(F_UNLCK, gateByte, 1);
        throw;
      }
    } catch (...) {
      guard.lock();
      exclusiveHeld_ = false;
      changed_.notify_all();
      throw;
    }
    return;
  }
  // Exclusive requests of this process go first: readers here must not
  // starve a rotation here either.
  if (!changed_.wait_until(guard, deadline, [&] { return !exclusiveHeld_ && exclusiveWaiting_ == 0; })) {
    throw timedOut();
  }
  // Only the first shared holder of the process touches the file locks, because all threads share
  // one open file description. The mutex stays held while it polls.
  if (sharedHolders_ == 0) {
    lockFile(F_RDLCK, gateByte);
    try {
      lockFile(F_RDLCK, mainByte);
    } catch (...) {
      tryFileLock(F_UNLCK, gateByte, 1);
      throw;
    }
    // The gate is held only briefly, so it blocks other readers only while a rotation holds it.
    tryFileLock(F_UNLCK, gateByte, 1);
  }
  ++sharedHolders_;
}

void DirectoryLock::releaseLock(bool exclusive) noexcept {
  const std::lock_guard guard(mutex_);
  if (exclusive) {
    // A length of 2 from gateByte releases the gate and main together.
    tryFileLock(F_UNLCK, gateByte, 2);
    exclusiveHeld_ = false;
  } else if (--sharedHolders_ == 0) {
    tryFileLock(F_UNLCK, mainByte, 1);
  }
  changed_.notify_all();
}

void DirectoryLock::flushPage() {
  if (::msync(page_, pageSize, MS_SYNC) != 0) failErrno(vaultPath_ + ": cannot flush the lock file", errno);
}

void DirectoryLock::markBusy(bool busy) {
  requireWritable();
  std::atomic_ref<std::uint64_t>(page_->busy).store(busy ? 1 : 0);
  // The generation is also raised, so other processes notice the change with a single load.
  advanceGeneration();
  flushPage();
}

void DirectoryLock::advanceGeneration() noexcept {
  // Mapped for reading only: nothing here changed any file either.
  if (readOnly_) return;
  std::atomic_ref<std::uint64_t>(page_->generation).fetch_add(1);
}

}  // namespace KelmCrypt::Tollvane
