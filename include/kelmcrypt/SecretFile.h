// Files and directories that the caller names (a command's input and
// output files, the parent of a new installation): a secret written to a
// file, or read from one, and a directory opened to work in, without going
// through whatever someone else put at that name or on the way to it.
#ifndef KELMCRYPT_SECRET_FILE_H
#define KELMCRYPT_SECRET_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

// Writes `content` to the file at `path`, mode 0600 whatever the umask. The
// bytes go to a new file created exclusively beside it, are flushed, and the
// new file is renamed over `path`: a reader sees the old file or the whole
// new one. A regular file at `path` is replaced, never written through; a
// symbolic link, a device (/dev/null, /dev/stdout), a FIFO or a directory
// there is refused and left as it is, and so is, in a sticky directory
// (/tmp), a name that another user holds. The parent directory must exist;
// symbolic links on the way to it are followed only when they belong to
// this process's user or to root, and it must belong to one of them and be
// writable by nobody else unless it is sticky (docs/security.md).
// Throws std::runtime_error whose what() is one line naming the path and the
// problem (never the content). Thread-safe.
KELMCRYPT_EXPORT void writeSecretFile(const std::string& path, std::string_view content);

// The most readSecretFile reads: the largest value a vault takes.
inline constexpr std::size_t maxSecretFileBytes = std::size_t{64} << 20;

// The whole content of the regular file at `path` (a password, a salt, a
// value to store, a text to encrypt). Symbolic links on the way to it, and
// one at `path` itself, are followed only when they belong to this process's
// user or to root; its parent directory must belong to one of them and be
// writable by nobody else unless it is sticky; the file may belong to
// anybody who lets this process read it. Anything but a regular file (a
// FIFO, a device such as /dev/stdin, a socket, a directory) is refused
// without being read, and never waited on; so is a file of more than
// maxSecretFileBytes. The bytes are read into memory that is wiped when it
// is given back; the returned string is the caller's, to wipe after use.
// Throws std::runtime_error whose what() is one line, "cannot read PATH:
// ...", naming the path and the problem (never the content). Thread-safe.
KELMCRYPT_EXPORT std::string readSecretFile(const std::string& path);

// Opens the existing directory at `path` to work relative to it (openat,
// mkdirat, renameat2): symbolic links on the way, the last component
// included, are followed only when they belong to this process's user or to
// root, and the directory must belong to one of them and be writable by
// nobody else unless it is sticky (the rules of writeSecretFile's parent).
// Returns a descriptor opened O_RDONLY | O_DIRECTORY | O_CLOEXEC, which the
// caller owns and closes. Throws std::runtime_error whose what() is one
// line, "cannot use PATH: ...", naming the path and the problem (a missing
// directory included). Thread-safe.
KELMCRYPT_EXPORT int openTrustedDirectory(const std::string& path);

}  // namespace KelmCrypt

#endif  // KELMCRYPT_SECRET_FILE_H
