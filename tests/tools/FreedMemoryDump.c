/* A library that tests preload into the kelmcrypt tool: it appends the bytes
 * of every heap block the process frees, as they are at that moment, to the
 * file the setting KELMCRYPT_FREED_MEMORY_DUMP names. A test then looks for
 * its secrets in that file: any one found there was freed unwiped, and a
 * later allocation, a core dump or an attacker reading the heap could find
 * it again.
 *
 * Two ways in, chosen when the library is built:
 * - the plain build replaces free() and realloc() (glibc supports replacing
 *   its allocator's functions; every free in the process, C++ delete
 *   included, reaches these), and hands the blocks on to glibc;
 * - under AddressSanitizer, which owns malloc and free itself, the library
 *   installs the sanitizer's free hook, called with each block before it
 *   is released (libasan must then be preloaded first).
 *
 * Each block is written followed by eight NUL bytes, so that two blocks
 * never join into a secret that neither held. Writing uses only system
 * calls and static storage: nothing here allocates. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

static pthread_mutex_t dumpLock = PTHREAD_MUTEX_INITIALIZER;
static int dumpFile = -2; /* -2: not opened yet; -1: no dump asked for */
static unsigned char pending[1 << 20];
static size_t pendingBytes = 0;

static void writeAll(const unsigned char *bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(dumpFile, bytes, size);
    if (written <= 0) return;
    bytes += written;
    size -= (size_t)written;
  }
}

static void flushPending(void) {
  writeAll(pending, pendingBytes);
  pendingBytes = 0;
}

static void append(const unsigned char *bytes, size_t size) {
  if (size >= sizeof pending) {
    flushPending();
    writeAll(bytes, size);
    return;
  }
  if (pendingBytes + size > sizeof pending) flushPending();
  memcpy(pending + pendingBytes, bytes, size);
  pendingBytes += size;
}

static void record(const void *block, size_t size) {
  static const unsigned char separator[8] = {0};
  pthread_mutex_lock(&dumpLock);
  if (dumpFile == -2) {
    /* getenv reads the environment in place: no allocation. */
    const char *path = getenv("KELMCRYPT_FREED_MEMORY_DUMP");
    dumpFile = path == NULL ? -1 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (dumpFile >= 0) {
    append((const unsigned char *)block, size);
    append(separator, sizeof separator);
  }
  pthread_mutex_unlock(&dumpLock);
}

__attribute__((destructor)) static void flushAtExit(void) {
  pthread_mutex_lock(&dumpLock);
  if (dumpFile >= 0) flushPending();
  pthread_mutex_unlock(&dumpLock);
}

#if defined(KELMCRYPT_DUMP_THROUGH_SANITIZER)

size_t __sanitizer_get_allocated_size(const volatile void *block);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                              void (*freeHook)(const volatile void *));

static void freeHook(const volatile void *block) {
  record((const void *)block, __sanitizer_get_allocated_size(block));
}

/* The sanitizer installs nothing unless given both hooks. */
static void mallocHook(const volatile void *block, size_t size) {
  (void)block;
  (void)size;
}

__attribute__((constructor)) static void installHook(void) {
  if (__sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) == 0) {
    static const char message[] = "FreedMemoryDump: the sanitizer refused the free hook\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    _exit(70);
  }
}

#else

void *__libc_malloc(size_t size);
void __libc_free(void *block);

EXPORTED void free(void *block) {
  if (block == NULL) return;
  record(block, malloc_usable_size(block));
  __libc_free(block);
}

/* glibc's realloc would free a moved block inside itself, unseen: moving
 * is done here instead, through free above. */
EXPORTED void *realloc(void *block, size_t size) {
  if (block == NULL) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return NULL;
  }
  size_t usable = malloc_usable_size(block);
  if (size <= usable) return block;
  void *moved = __libc_malloc(size);
  if (moved == NULL) return NULL;
  memcpy(moved, block, usable);
  free(block);
  return moved;
}

#endif
