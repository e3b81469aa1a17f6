// A test seam of TrustedFiles.cpp: the moment between the check of an entry
// (fstatat, not following a link) and its opening. A test sets the hook to
// put something else at the name in that window, as another process could,
// and sees what the open and the check on the descriptor make of it. The
// library itself never sets it; it is null in every process that is not a
// test. Not thread-safe: a test sets it, calls, and clears it.
#ifndef KELMCRYPT_PLATFORM_TRUSTED_FILES_SEAM_H
#define KELMCRYPT_PLATFORM_TRUSTED_FILES_SEAM_H

namespace KelmCrypt::Platform::Seam {

// Called, when set, with the opened directory and the name of the entry
// that TrustedDirectory::openFile or openReadableFile has just checked and
// is about to open.
using BetweenCheckAndOpen = void (*)(int directoryFd, const char* name);
extern BetweenCheckAndOpen betweenCheckAndOpen;

}  // namespace KelmCrypt::Platform::Seam

#endif  // KELMCRYPT_PLATFORM_TRUSTED_FILES_SEAM_H
