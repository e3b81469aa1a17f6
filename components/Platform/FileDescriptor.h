// An owned POSIX file descriptor.
#ifndef KELMCRYPT_PLATFORM_FILE_DESCRIPTOR_H
#define KELMCRYPT_PLATFORM_FILE_DESCRIPTOR_H

#include <unistd.h>

namespace KelmCrypt::Platform {

// Closes the descriptor on every way out of a scope. A negative descriptor
// (a failed open) is held and ignored. Not copyable.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const noexcept { return fd_; }

  // Closes now and returns close's own result: a delayed write error shows
  // only there.
  int close() noexcept {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_FILE_DESCRIPTOR_H
