/* The strings of the C interface as a C caller's allocator sees them: every
 * block the library frees for KelmString_free is zeros by then (this
 * program's own free() looks, or under AddressSanitizer the sanitizer's free
 * hook), results holding NUL bytes included; and KelmString_free and
 * KelmString_length ignore pointers the library did not return, with one
 * diagnostic entry each and never a crash. */
#define _GNU_SOURCE /* malloc_usable_size, mmap's MAP_ANONYMOUS */

#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kelmcrypt/kelmcrypt.h"

static int failures = 0;

#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
      ++failures;                                                                     \
    }                                                                                 \
  } while (0)

/* ---- Watching frees ------------------------------------------------------ */

/* The string whose block is watched, and what was seen when it was freed. */
static const char *watched = NULL;
static size_t watchedLength = 0;
static int watchedFrees = 0;
static int watchedZero = 0;

static void observe(const void *block, size_t size) {
  if (watched == NULL) return;
  const uintptr_t start = (uintptr_t)block;
  const uintptr_t string = (uintptr_t)watched;
  if (string < start || string >= start + size) return;
  ++watchedFrees;
  /* Everything the library wrote: from the block's start (its header)
   * through the string's terminator. */
  int zero = 1;
  for (const unsigned char *p = block; (uintptr_t)p <= string + watchedLength; ++p) zero = zero && *p == 0;
  watchedZero = zero;
}

#if defined(__SANITIZE_ADDRESS__)
#define KELMCRYPT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELMCRYPT_TEST_SANITIZED 1
#endif
#endif

#ifdef KELMCRYPT_TEST_SANITIZED
/* The sanitizer owns malloc and free; it calls this hook with each block
 * before it takes it back. */
size_t __sanitizer_get_allocated_size(const volatile void *block);
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *, size_t),
                                              void (*freeHook)(const volatile void *));
static void freeHook(const volatile void *block) {
  observe((const void *)block, __sanitizer_get_allocated_size(block));
}
/* The sanitizer installs nothing unless given both hooks. */
static void mallocHook(const volatile void *block, size_t size) {
  (void)block;
  (void)size;
}
static void watchFrees(void) {
  if (__sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) == 0) {
    fprintf(stderr, "the sanitizer refused the free hook\n");
    ++failures;
  }
}
#else
/* This program's free() replaces the C library's for the whole process, the
 * shared library's calls included (hence visible, whatever the build's
 * default); glibc supports that and keeps its own under this name. */
void __libc_free(void *block);
__attribute__((visibility("default"))) void free(void *block) {
  if (block != NULL) observe(block, malloc_usable_size(block));
  __libc_free(block);
}
static void watchFrees(void) {}
#endif

/* Frees `string` with KelmString_free, watching its block. */
static void freeWatched(char *string, size_t length) {
  watched = string;
  watchedLength = length;
  watchedFrees = 0;
  watchedZero = 0;
  KelmString_free(string);
  watched = NULL;
}

/* ---- The diagnostic log ---------------------------------------------------- */

static char logDirectory[] = "/tmp/kelmcrypt-c-string-XXXXXX";
static char logPath[256];

/* Lines of the diagnostic log that hold `text`. */
static int logLinesWith(const char *text) {
  FILE *log = fopen(logPath, "r");
  if (log == NULL) return 0;
  char line[1024];
  int count = 0;
  while (fgets(line, sizeof line, log) != NULL) count += strstr(line, text) != NULL;
  fclose(log);
  return count;
}

/* ---- Tests ----------------------------------------------------------------- */

static void testTheLibrarysBlocksAreZeroWhenFreed(void) {
  /* Decrypts to "before", a NUL, then "after-Marker-c9": 22 bytes. */
  static const char sealed[] =
      "AQHBf9V3YdUWcOT3JG4uvi7xwtIXbaKRJzGyUNDWul3t1/QleC2Sk6oZU4kj6CeeE8nJxzeZUikpTD5vmC6vxAON0GVIRxZp9H5hE8/6bOo=";
  char *plain = KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(KelmCryptor_shared(), sealed, "c-wipe-pw", "", 1);
  CHECK(plain != NULL);
  if (plain != NULL) {
    CHECK(KelmString_length(plain) == 22);
    CHECK(memcmp(plain, "before\0after-Marker-c9", 23) == 0);
    freeWatched(plain, 22);
    CHECK(watchedFrees == 1);
    CHECK(watchedZero);
  }

  SecureKeyGenerator *generator = SecureKeyGenerator_init();
  char *key = SecureKeyGenerator_generateNewKey(generator);
  CHECK(key != NULL && KelmString_length(key) == 32);
  if (key != NULL) {
    freeWatched(key, 32);
    CHECK(watchedFrees == 1);
    CHECK(watchedZero);
  }
  SecureKeyGenerator_release(generator);
}

static void testForeignPointersAreIgnoredWithOneEntryEach(void) {
  const int freesBefore = logLinesWith("KelmString_free: ignored");
  const int lengthsBefore = logLinesWith("KelmString_length: ignored");

  /* Every offset of a stack buffer and of a malloc'd block: half of them
   * would sit where the library's strings sit, 16 bytes past a multiple of
   * 32, so that the bytes before them are read and refused. */
  char stack[96];
  memset(stack, 'A', sizeof stack);
  stack[sizeof stack - 1] = '\0';
  char *heap = malloc(96);
  CHECK(heap != NULL);
  if (heap == NULL) return;
  memcpy(heap, stack, sizeof stack);
  for (size_t offset = 0; offset < 32; ++offset) {
    KelmString_free(stack + offset);
    CHECK(KelmString_length(stack + offset) == 0);
    KelmString_free(heap + offset);
    CHECK(KelmString_length(heap + offset) == 0);
  }
  int freeCalls = 64;
  int lengthCalls = 64;
  CHECK(stack[0] == 'A' && stack[40] == 'A'); /* nothing was wiped */
  CHECK(heap[0] == 'A' && heap[40] == 'A');
  free(heap);

  /* A string literal, and pointers into a string the library did return:
   * 32 bytes in lies where a string of ours would start. */
  KelmString_free((char *)"a literal");
  CHECK(KelmString_length("a literal") == 0);
  ++freeCalls;
  ++lengthCalls;
  char *sealed = KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(KelmCryptor_shared(), "some plain text", "pw", "", 1);
  CHECK(sealed != NULL && KelmString_length(sealed) > 40);
  if (sealed != NULL) {
    KelmString_free(sealed + 1);
    KelmString_free(sealed + 32);
    CHECK(KelmString_length(sealed + 32) == 0);
    freeCalls += 2;
    ++lengthCalls;
    CHECK(KelmString_length(sealed) > 40); /* untouched */
    KelmString_free(sealed);
  }

  /* Right after an inaccessible page: the library never reads across a
   * page boundary, so neither pointer crashes it. */
  const long page = sysconf(_SC_PAGESIZE);
  unsigned char *pages = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(pages != MAP_FAILED);
  if (pages != MAP_FAILED) {
    CHECK(mprotect(pages, (size_t)page, PROT_NONE) == 0);
    memset(pages + page, 'B', 64);
    KelmString_free((char *)pages + page);
    KelmString_free((char *)pages + page + 16);
    CHECK(KelmString_length((char *)pages + page + 16) == 0);
    freeCalls += 2;
    ++lengthCalls;
    munmap(pages, (size_t)page * 2);
  }

  /* NULL is no foreign pointer: ignored without a word. */
  KelmString_free(NULL);
  CHECK(KelmString_length(NULL) == 0);

  CHECK(logLinesWith("KelmString_free: ignored") - freesBefore == freeCalls);
  CHECK(logLinesWith("KelmString_length: ignored") - lengthsBefore == lengthCalls);
}

int main(void) {
  /* Entries go to a file of our own in a directory of our own, read back
   * above; set before the library's first entry, which opens it. */
  if (mkdtemp(logDirectory) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(logPath, sizeof logPath, "%s/diagnostic.log", logDirectory);
  setenv("KELMCRYPT_LOG_FILE", logPath, 1);
  watchFrees();

  testTheLibrarysBlocksAreZeroWhenFreed();
  testForeignPointersAreIgnoredWithOneEntryEach();

  unlink(logPath);
  rmdir(logDirectory);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
