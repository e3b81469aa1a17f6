// An owned POSIX file descriptor.
#ifndef KELMCRYPT_PLATFORM_FILE_DESCRIPTOR_H
#define KELMCRYPT_PLATFORM_FILE_DESCRIPTOR_H

#include <unistd.h>

#include <utility>

namespace KelmCrypt::Platform {

// Closes the descriptor on every way out of a scope. A negative descriptor
// (a failed open) is held and ignored. Movable, not copyable.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_FILE_DESCRIPTOR_H
