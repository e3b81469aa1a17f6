// A file layer for SQLite in which every flush takes at least a given time,
// as a disk's does, on any file system (a RAM disk included): tests of
// writers waiting for each other then see the same long transactions and
// short gaps between them everywhere.
#ifndef KELMCRYPT_TESTS_SLOW_SYNC_FILES_H
#define KELMCRYPT_TESTS_SLOW_SYNC_FILES_H

#include <chrono>

namespace KelmCrypt::Testing {

// Makes SQLite's default file layer (VFS) one that forwards everything to
// the one that was the default and sleeps `delay` before every sync of a
// file. Affects the connections this process opens afterwards, for the rest
// of its life: call it in a forked child. Throws std::runtime_error when
// SQLite refuses it.
void makeEverySyncTake(std::chrono::microseconds delay);

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_SLOW_SYNC_FILES_H
