/* Symbol visibility for libKelmCrypt.
 *
 * The library is compiled with hidden visibility: only declarations marked
 * KELMCRYPT_EXPORT are part of the shared object's interface. */
#ifndef KELMCRYPT_EXPORT_H
#define KELMCRYPT_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KELMCRYPT_EXPORT __attribute__((visibility("default")))
/* A member of an exported class that the library keeps to itself. */
#define KELMCRYPT_NO_EXPORT __attribute__((visibility("hidden")))
#else
#define KELMCRYPT_EXPORT
#define KELMCRYPT_NO_EXPORT
#endif

#endif /* KELMCRYPT_EXPORT_H */
