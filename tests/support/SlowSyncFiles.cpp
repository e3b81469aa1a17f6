/*
 * Installs, as SQLite's default VFS, a copy of the previous default whose xOpen wraps each file in
 * a SlowFile. SQLite then calls slowMethods, which forward to the real file's own methods, and the
 * sync entry sleeps for syncDelay first. makeEverySyncTake sets the delay and registers the layer,
 * and openSlow and the method table share the underneath and syncDelay globals.
 */
#include "support/SlowSyncFiles.h"

#include <sqlite3.h>

#include <stdexcept>
#include <thread>

namespace KelmCrypt::Testing {
namespace {

// A file of the slow layer: its methods, then the real file of the layer
// underneath, which SQLite allocates right behind it (szOsFile).
struct SlowFile {
  // First member, so the sqlite3_file pointer SQLite passes in can be cast to SlowFile.
  sqlite3_file base;
  // Points just past this struct in the same block; the layer underneath fills it in.
  sqlite3_file* real;
};

sqlite3_vfs* underneath = nullptr;
// Read at each sync, so a later makeEverySyncTake call changes the delay of files already open.
std::chrono::microseconds syncDelay{0};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<SlowFile*>(file)->real; }
const sqlite3_io_methods& realMethods(sqlite3_file* file) { return *realOf(file)->pMethods; }

// Sleeps before delegating, so the delay adds to the real flush time instead of replacing it.
int slowSync(sqlite3_file* file, int flags) {
  std::this_thread::sleep_for(syncDelay);
  return realMethods(file).xSync(realOf(file), flags);
}

// Everything else goes straight through.
const sqlite3_io_methods slowMethods = {
    3,
    [](sqlite3_file* file) { return realMethods(file).xClose(realOf(file)); },
    [](sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
      return realMethods(file).xRead(realOf(file), out, amount, offset);
    },
    [](sqlite3_file* file, const void* in, int amount, sqlite3_int64 offset) {
      return realMethods(file).xWrite(realOf(file), in, amount, offset);
    },
    [](sqlite3_file* file, sqlite3_int64 size) { return realMethods(file).xTruncate(realOf(file), size); },
    slowSync,
    [](sqlite3_file* file, sqlite3_int64* size) { return realMethods(file).xFileSize(realOf(file), size); },
    [](sqlite3_file* file, int level) { return realMethods(file).xLock(realOf(file), level); },
    [](sqlite3_file* file, int level) { return realMethods(file).xUnlock(realOf(file), level); },
    [](sqlite3_file* file, int* out) { return realMethods(file).xCheckReservedLock(realOf(file), out); },
    [](sqlite3_file* file, int operation, void* argument) {
      return realMethods(file).xFileControl(realOf(file), operation, argument);
    },
    [](sqlite3_file* file) { return realMethods(file).xSectorSize(realOf(file)); },
    [](sqlite3_file* file) { return realMethods(file).xDeviceCharacteristics(realOf(file)); },
    [](sqlite3_file* file, int region, int size, int extend, void volatile** out) {
      return realMethods(file).xShmMap(realOf(file), region, size, extend, out);
    },
    [](sqlite3_file* file, int offset, int count, int flags) {
      return realMethods(file).xShmLock(realOf(file), offset, count, flags);
    },
    [](sqlite3_file* file) { realMethods(file).xShmBarrier(realOf(file)); },
    [](sqlite3_file* file, int remove) { return realMethods(file).xShmUnmap(realOf(file), remove); },
    [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
      return realMethods(file).xFetch(realOf(file), offset, amount, out);
    },
    [](sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
      return realMethods(file).xUnfetch(realOf(file), offset, pointer);
    },
};

int openSlow(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* slow = reinterpret_cast<SlowFile*>(file);
  // SQLite handed over szOsFile bytes here: sizeof(SlowFile) for this layer, the rest for the real
  // file.
  slow->real = reinterpret_cast<sqlite3_file*>(slow + 1);
  const int rc = underneath->xOpen(underneath, name, slow->real, flags, outFlags);
  // SQLite closes a file only when it has methods.
  slow->base.pMethods = slow->real->pMethods != nullptr ? &slowMethods : nullptr;
  return rc;
}

sqlite3_vfs slowLayer{};

}  // namespace

void makeEverySyncTake(std::chrono::microseconds delay) {
  syncDelay = delay;
  // Later calls only change the delay: by then the default is the slow layer, and copying it again
  // would make it forward to itself.
  if (underneath != nullptr) return;
  underneath = sqlite3_vfs_find(nullptr);
  if (underneath == nullptr || underneath->iVersion < 1) throw std::runtime_error("no default SQLite VFS");
  // The copy keeps each other method and setting of the previous default; only the fields below
  // change.
  slowLayer = *underneath;
  slowLayer.szOsFile = static_cast<int>(sizeof(SlowFile)) + underneath->szOsFile;
  // pNext is SQLite's link between registered VFSes; the copy must not carry the old default's
  // link.
  slowLayer.pNext = nullptr;
  slowLayer.zName = "kelmcrypt-tests-slow-sync";
  slowLayer.xOpen = openSlow;
  // The 1 makes this layer the default, so connections opened without naming a VFS use it.
  if (sqlite3_vfs_register(&slowLayer, 1) != SQLITE_OK) throw std::runtime_error("cannot register the slow VFS");
}

}  // namespace KelmCrypt::Testing
