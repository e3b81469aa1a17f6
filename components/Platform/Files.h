// Whole-file reads and the path rules the library relies on.
#ifndef KELMCRYPT_PLATFORM_FILES_H
#define KELMCRYPT_PLATFORM_FILES_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Platform {

// The whole content of the regular file at `path`, or nothing when it does
// not exist, cannot be read, is not a regular file or is larger than
// `maxBytes` (then `tooLarge`, when given, is set). Symbolic links are
// followed. Never blocks on a FIFO. Thread-safe.
std::optional<std::vector<unsigned char>> readWholeFile(const std::string& path, std::size_t maxBytes,
                                                        bool* tooLarge = nullptr);

// The path with its last component removed: trailing slashes are ignored and
// the last component goes with the slash before it. "/a/b/bin" and
// "/a/b/bin/" give "/a/b"; "/a" and "/" give "/"; "bin" and "" give "".
// A run of slashes counts as one and comes out as one: "/a//b//" gives "/a",
// "//" gives "/", "a//b/c" gives "a/b". Nothing else is normalised.
std::string deletingLastPathComponent(std::string_view path);

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_FILES_H
