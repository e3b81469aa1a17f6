// Writing a secret (a key, decrypted plain text) to a file that the caller
// names, without writing through whatever someone else put at that name.
#ifndef KELMCRYPT_SECRET_FILE_H
#define KELMCRYPT_SECRET_FILE_H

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
// writable by nobody else unless it is sticky (README, "Security").
// Throws std::runtime_error whose what() is one line naming the path and the
// problem (never the content). Thread-safe.
KELMCRYPT_EXPORT void writeSecretFile(const std::string& path, std::string_view content);

}  // namespace KelmCrypt

#endif  // KELMCRYPT_SECRET_FILE_H
