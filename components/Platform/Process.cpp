#include "Platform/Process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace KelmCrypt::Platform {

namespace {

std::atomic<pid_t> knownId{0};

void refreshInChild() noexcept { knownId.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t processId() noexcept {
  static const bool registered = [] {
    knownId.store(::getpid(), std::memory_order_relaxed);
    return ::pthread_atfork(nullptr, nullptr, refreshInChild) == 0;
  }();
  // Without a fork handler every call asks the kernel.
  if (!registered) return ::getpid();
  return knownId.load(std::memory_order_relaxed);
}

}  // namespace KelmCrypt::Platform
