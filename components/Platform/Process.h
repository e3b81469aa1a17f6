// This process's id, without a system call on every use.
#ifndef KELMCRYPT_PLATFORM_PROCESS_H
#define KELMCRYPT_PLATFORM_PROCESS_H

#include <sys/types.h>

namespace KelmCrypt::Platform {

// The id of the calling process. Kept in memory and refreshed in the child
// of every fork(2) (a fork handler), so that per-process state (opened vault
// directories, lock descriptors, access-log rows) can tell a forked child
// from its parent on every call at the cost of a load. A child made by a
// raw clone(2) without fork handlers is not told apart; the library makes
// none.
pid_t processId() noexcept;

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_PROCESS_H
