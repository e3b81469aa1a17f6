#include "Platform/TrustedFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>
#include <system_error>

#include "Platform/TrustedFilesSeam.h"

namespace KelmCrypt::Platform {

namespace fs = std::filesystem;

Seam::BetweenCheckAndOpen Seam::betweenCheckAndOpen = nullptr;

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void refuse(const std::string& path, const std::string& problem) {
  throw UntrustedPathError(path, problem);
}

std::string ownerText(uid_t uid) { return "uid " + std::to_string(uid); }

// What an entry that is not a regular file is, for messages: "is a FIFO
// (named pipe), not a regular file".
std::string notRegular(mode_t mode) {
  const char* kind = S_ISLNK(mode)    ? "a symbolic link"
                     : S_ISDIR(mode)  ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO (named pipe)"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : nullptr;
  return kind == nullptr ? std::string("is not a regular file") : std::string("is ") + kind + ", not a regular file";
}

void betweenCheckAndOpen(int directory, const std::string& name) {
  if (Seam::betweenCheckAndOpen != nullptr) Seam::betweenCheckAndOpen(directory, name.c_str());
}

// The owner of a symbolic link that may be followed: this process's user
// or root. Throws UntrustedPathError otherwise.
void requireTrustedLink(const struct stat& link, const std::string& path) {
  const uid_t me = ::geteuid();
  if (link.st_uid != me && link.st_uid != 0) {
    refuse(path, "is a symbolic link owned by " + ownerText(link.st_uid) + ", neither by this process's user (" +
                     ownerText(me) + ") nor by root");
  }
}

// The path less trailing slashes ("/" stays "/").
std::string tidied(const std::string& path) {
  std::string tidy = path;
  while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
  return tidy;
}

// Splits a tidied path into its parent and its last component.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // The parent less its trailing slashes; "/" when only slashes are left.
  const std::size_t end = path.find_last_not_of('/', slash);
  return {end == std::string::npos ? std::string(1, '/') : path.substr(0, end + 1), path.substr(slash + 1)};
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens the directory at `path` the way open(2) would, except that a
// symbolic link is followed only when it belongs to this process's user or
// to root: a link somebody else placed (in /tmp, or in a base path shared
// with them) could be turned at any moment to wherever they like. The kernel
// does the same in sticky directories when fs.protected_symlinks is on; this
// holds whatever that setting and wherever the link is. The path is walked
// one component at a time relative to opened descriptors (O_PATH), and each
// link is examined and read through its own descriptor, so what is checked is
// what is followed. Nothing when a component is missing.
// What is wrong with a directory on the way to one the library uses: one
// that somebody else can rename entries of (owned by another user than this
// process's and root, or writable by group or others without the sticky
// bit) can have another tree put in the place of everything below it.
std::optional<std::string> pathDirectoryProblem(const struct stat& status) {
  const uid_t me = ::geteuid();
  if (status.st_uid != me && status.st_uid != 0) {
    return "is owned by " + ownerText(status.st_uid) + ", neither by this process's user (" + ownerText(me) +
           ") nor by root: that user can put another directory in the place of what lies below it";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return "is writable by group or others and not sticky: they can put another directory in the place of what "
           "lies below it";
  }
  return std::nullopt;
}

// `path` as an absolute path: a relative one is taken from the working
// directory, whose own way from "/" is then checked like the rest.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::array<char, PATH_MAX> here{};
  if (::getcwd(here.data(), here.size()) == nullptr) fail("cannot find the working directory", path, errno);
  std::string full = here.data();
  if (full.back() != '/') full.push_back('/');
  return full + path;
}

std::optional<FileDescriptor> openFollowingTrustedLinks(const std::string& given) {
  const std::string path = absolute(given);
  constexpr int maxLinks = 40;  // as the kernel's own limit
  std::deque<std::string> pending;
  const auto queue = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
      const std::size_t slash = text.find('/');
      parts.emplace_back(text.substr(0, slash));
      text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  const auto root = [] {
    FileDescriptor fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot open the directory", "/", errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail("cannot examine", "/", errno);
    if (const auto problem = pathDirectoryProblem(status)) refuse("/", *problem);
    return fd;
  };
  FileDescriptor current = root();
  // The path of `current` as it was reached, for messages.
  std::string reached = "/";
  const auto joined = [](const std::string& directory, std::string_view name) {
    std::string full = directory;
    if (full.back() != '/') full.push_back('/');
    full.append(name);
    return full;
  };
  queue(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    const std::string entryPath = joined(reached, name);
    FileDescriptor next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      if (errno == ENOTDIR) refuse(reached, "is not a directory");
      fail("cannot open the directory", entryPath, errno);
    }
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) fail("cannot examine", entryPath, errno);
    if (S_ISLNK(status.st_mode)) {
      requireTrustedLink(status, entryPath);
      if (++links > maxLinks) fail("cannot open the directory", path, ELOOP);
      std::array<char, PATH_MAX> target{};
      const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (length < 0) fail("cannot read the symbolic link", entryPath, errno);
      if (length == 0 || static_cast<std::size_t>(length) == target.size()) {
        fail("cannot follow the symbolic link", entryPath, ENAMETOOLONG);
      }
      const std::string_view text(target.data(), static_cast<std::size_t>(length));
      if (text.front() == '/') {
        current = root();
        reached.assign(1, '/');
      }
      queue(text);
      continue;
    }
    if (!S_ISDIR(status.st_mode)) refuse(entryPath, "is not a directory");
    // The directory reached last is the caller's to judge (openBase).
    if (!pending.empty()) {
      if (const auto problem = pathDirectoryProblem(status)) refuse(entryPath, *problem);
    }
    current = std::move(next);
    reached = entryPath;
  }
  FileDescriptor opened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() < 0) fail("cannot open the directory", path, errno);
  return opened;
}

}  // namespace

UntrustedPathError::UntrustedPathError(const fs::path& path, const std::string& problem)
    : fs::filesystem_error("refusing an untrusted path", path, std::make_error_code(std::errc::operation_not_permitted)),
      message_(path.string() + ": " + problem) {}

std::optional<std::string> ownedEntryProblem(const struct stat& status, bool directory, Sensitivity sensitivity) {
  if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
    if (S_ISLNK(status.st_mode)) return "is a symbolic link";
    return directory ? "is not a directory" : "is not a regular file";
  }
  const uid_t me = ::geteuid();
  if (status.st_uid != me) {
    return "is owned by " + ownerText(status.st_uid) + ", not by this process's user (" + ownerText(me) + ")";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
  if (sensitivity == Sensitivity::secret && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return "holds secrets but is readable by group or others";
  }
  return std::nullopt;
}

std::optional<TrustedDirectory> TrustedDirectory::openBase(const std::string& given) {
  const std::string path = tidied(given);
  if (path.empty()) refuse(given, "an empty path names no directory");
  std::optional<FileDescriptor> fd = openFollowingTrustedLinks(path);
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd->get(), &status) != 0) fail("cannot examine the directory", path, errno);
  const uid_t me = ::geteuid();
  if (status.st_uid != me && status.st_uid != 0) {
    refuse(path, "is owned by " + ownerText(status.st_uid) + ", neither by this process's user (" + ownerText(me) +
                     ") nor by root");
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    refuse(path, "is writable by group or others and not sticky: they could replace what is in it");
  }
  return TrustedDirectory(std::move(*fd), path);
}

std::optional<TrustedDirectory> TrustedDirectory::open(const std::string& given, Creation creation, mode_t mode,
                                                       std::size_t created) {
  const std::string path = tidied(given);
  if (path.empty() || path == "/") refuse(given.empty() ? std::string("\"\"") : given, "names no directory of its own");
  auto [parentPath, name] = split(path);
  if (!isPlainName(name)) refuse(path, "does not end in a plain directory name");
  std::optional<TrustedDirectory> parent = openBase(parentPath);
  if (!parent) {
    if (creation == Creation::existingOnly || created <= 1) return std::nullopt;
    parent = open(parentPath, creation, mode, created - 1);
    if (!parent) return std::nullopt;
  }
  return parent->child(name, creation == Creation::createMissing && created >= 1 ? creation : Creation::existingOnly,
                       mode);
}

std::string TrustedDirectory::pathOf(std::string_view name) const {
  std::string full = path_;
  if (full.empty() || full.back() != '/') full.push_back('/');
  full.append(name);
  return full;
}

std::optional<TrustedDirectory> TrustedDirectory::child(std::string_view nameView, Creation creation,
                                                        mode_t mode) const {
  const std::string name(nameView);
  const std::string path = pathOf(name);
  if (!isPlainName(name)) refuse(path, "is not a plain directory name");
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  bool created = false;
  FileDescriptor fd(::openat(fd_.get(), name.c_str(), flags));
  if (fd.get() < 0 && errno == ENOENT && creation == Creation::createMissing) {
    // Made owner-only and then given its mode on the descriptor: the umask
    // must not decide it, and a name swapped in between is never chmod-ed.
    if (::mkdirat(fd_.get(), name.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      fail("cannot create the directory", path, errno);
    }
    fd = FileDescriptor(::openat(fd_.get(), name.c_str(), flags));
  }
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP || errno == ENOTDIR) {
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
      const std::optional<struct stat> entry = status(name);
      refuse(path, entry && S_ISLNK(entry->st_mode) ? "is a symbolic link" : "is not a directory");
    }
    fail("cannot open the directory", path, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail("cannot examine the directory", path, errno);
  if (const auto problem = ownedEntryProblem(status, true, Sensitivity::plain)) refuse(path, *problem);
  if (created) {
    if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of the directory", path, errno);
    sync();
  }
  return TrustedDirectory(std::move(fd), path);
}

std::optional<struct stat> TrustedDirectory::status(std::string_view name) const {
  struct stat status {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
  if (errno == ENOENT) return std::nullopt;
  fail("cannot examine", pathOf(name), errno);
}

std::optional<FileDescriptor> TrustedDirectory::openFile(std::string_view nameView, int flags,
                                                         Sensitivity sensitivity) const {
  const std::string name(nameView);
  const std::string path = pathOf(name);
  // Looked at before it is opened: opening a device or a FIFO can block or
  // have effects of its own.
  const std::optional<struct stat> before = status(name);
  if (!before) return std::nullopt;
  if (const auto problem = ownedEntryProblem(*before, false, sensitivity)) refuse(path, *problem);
  betweenCheckAndOpen(fd_.get(), name);
  FileDescriptor fd(::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) refuse(path, "is a symbolic link");
    if (errno == ENXIO) refuse(path, "is not a regular file");
    fail("cannot open", path, errno);
  }
  // And checked again on the descriptor: the name may have changed hands.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail("cannot examine", path, errno);
  if (const auto problem = ownedEntryProblem(status, false, sensitivity)) refuse(path, *problem);
  const int current = ::fcntl(fd.get(), F_GETFL);
  if (current >= 0) ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK);
  return fd;
}

FileDescriptor TrustedDirectory::createFile(std::string_view nameView, int flags, mode_t mode) const {
  const std::string name(nameView);
  FileDescriptor fd(
      ::openat(fd_.get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) fail("cannot create", pathOf(name), errno);
  if (::fchmod(fd.get(), mode) != 0) {
    const int error = errno;
    ::unlinkat(fd_.get(), name.c_str(), 0);
    fail("cannot set the mode of", pathOf(name), error);
  }
  return fd;
}

std::pair<std::string, FileDescriptor> TrustedDirectory::createTemporaryFile(std::string_view prefix, int flags,
                                                                             mode_t mode) const {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      fail("cannot draw a temporary name in", path_, errno == 0 ? EIO : errno);
    }
    std::string name(prefix);
    for (const unsigned char byte : random) name.push_back(alphabet[byte % (sizeof alphabet - 1)]);
    FileDescriptor fd(
        ::openat(fd_.get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      fail("cannot create", pathOf(name), errno);
    }
    if (::fchmod(fd.get(), mode) != 0) {
      const int error = errno;
      ::unlinkat(fd_.get(), name.c_str(), 0);
      fail("cannot set the mode of", pathOf(name), error);
    }
    return {std::move(name), std::move(fd)};
  }
  fail("cannot find a free temporary name in", path_, EEXIST);
}

bool TrustedDirectory::renameIfAbsent(std::string_view fromView, std::string_view toView) const {
  const std::string from(fromView);
  const std::string to(toView);
  if (::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("cannot move into place", pathOf(to), errno);
  // File systems without RENAME_NOREPLACE: link() refuses an existing name
  // just as well.
  if (::linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0) == 0) {
    ::unlinkat(fd_.get(), from.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  fail("cannot move into place", pathOf(to), errno);
}

void TrustedDirectory::renameReplacing(std::string_view from, std::string_view to) const {
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0) {
    fail("cannot replace", pathOf(to), errno);
  }
}

bool TrustedDirectory::removeFile(std::string_view name) const {
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  fail("cannot remove", pathOf(name), errno);
}

void TrustedDirectory::sync() const {
  // Some file systems cannot flush a directory (EINVAL); their entries are
  // as durable as they will get.
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) fail("cannot flush the directory", path_, errno);
}

FileDescriptor openReadableFile(const std::string& given) {
  constexpr int maxLinks = 40;  // as the kernel's own limit
  std::string path = tidied(given);
  if (path.empty()) refuse("\"\"", "names no file");
  for (int links = 0;; ++links) {
    if (links > maxLinks) fail("cannot open", given, ELOOP);
    const auto [parentPath, name] = split(path);
    if (!isPlainName(name)) refuse(path, "does not name a file");
    const std::optional<TrustedDirectory> parent = TrustedDirectory::openBase(parentPath);
    if (!parent) fail("cannot open", path, ENOENT);
    // Looked at before it is opened: opening a device or a FIFO can block or
    // have effects of its own.
    const std::optional<struct stat> before = parent->status(name);
    if (!before) fail("cannot open", path, ENOENT);
    if (S_ISLNK(before->st_mode)) {
      // Examined and read through its own descriptor, so that the link
      // whose owner is checked is the one followed.
      const FileDescriptor link(::openat(parent->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (link.get() < 0) fail("cannot open", path, errno);
      struct stat status {};
      if (::fstat(link.get(), &status) != 0) fail("cannot examine", path, errno);
      if (!S_ISLNK(status.st_mode)) continue;  // replaced meanwhile: looked at again
      requireTrustedLink(status, path);
      std::array<char, PATH_MAX> target{};
      const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
      if (length < 0) fail("cannot read the symbolic link", path, errno);
      if (length == 0 || static_cast<std::size_t>(length) == target.size()) {
        fail("cannot follow the symbolic link", path, ENAMETOOLONG);
      }
      const std::string_view text(target.data(), static_cast<std::size_t>(length));
      path = tidied(text.front() == '/' ? std::string(text) : parent->pathOf(text));
      continue;
    }
    if (!S_ISREG(before->st_mode)) refuse(path, notRegular(before->st_mode));
    betweenCheckAndOpen(parent->fd(), name);
    FileDescriptor fd(::openat(parent->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ELOOP) refuse(path, "became a symbolic link while it was opened");
      if (errno == ENXIO) refuse(path, "is not a regular file");
      fail("cannot open", path, errno);
    }
    // And checked again on the descriptor: the name may have changed hands.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail("cannot examine", path, errno);
    if (!S_ISREG(status.st_mode)) refuse(path, notRegular(status.st_mode));
    const int current = ::fcntl(fd.get(), F_GETFL);
    if (current >= 0) ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK);
    return fd;
  }
}

void writeFileReplacing(const std::string& given, std::string_view content, mode_t mode) {
  const std::string path = tidied(given);
  // Not a structured binding: clang 14 does not let lambdas capture those.
  const std::pair<std::string, std::string> parts = split(path);
  const std::string& parentPath = parts.first;
  const std::string& name = parts.second;
  if (!isPlainName(name)) refuse(given, "does not name a file");
  const std::optional<TrustedDirectory> parent = TrustedDirectory::openBase(parentPath);
  if (!parent) fail("cannot write", path, ENOENT);
  // In a sticky directory (/tmp) a name belongs to whoever made it: only its
  // owner may replace it, and the library takes nobody's name over, root's
  // process included (the kernel would let root).
  struct stat directoryStatus {};
  if (::fstat(parent->fd(), &directoryStatus) != 0) fail("cannot examine the directory", parentPath, errno);
  const bool sticky = (directoryStatus.st_mode & S_ISVTX) != 0;
  const auto takenByOthers = [&] {
    const std::optional<struct stat> existing = parent->status(name);
    return existing && existing->st_uid != ::geteuid() ? existing : std::nullopt;
  };
  const auto refuseTaken = [&](const struct stat& existing) {
    refuse(path, "is owned by " + ownerText(existing.st_uid) +
                     " in a sticky directory, where only its owner may replace it; choose another name");
  };
  if (sticky) {
    if (const auto existing = takenByOthers()) refuseTaken(*existing);
  }
  // Only a regular file is ever replaced. A link is neither followed nor
  // replaced, and a device, FIFO or socket stays what it is: renaming a file
  // over /dev/null or /dev/stdout would take them from every process.
  if (const std::optional<struct stat> existing = parent->status(name)) {
    if (S_ISLNK(existing->st_mode)) refuse(path, "is a symbolic link, which is neither followed nor replaced");
    if (!S_ISREG(existing->st_mode)) refuse(path, "is not a regular file, and only a regular file is replaced");
  }
  auto [temporary, fd] = parent->createTemporaryFile("." + name + ".", O_WRONLY, mode);
  try {
    writeAll(fd.get(), content, parent->pathOf(temporary));
    if (::fsync(fd.get()) != 0) fail("cannot flush", parent->pathOf(temporary), errno);
    if (fd.close() != 0) fail("cannot write", parent->pathOf(temporary), errno);
    try {
      parent->renameReplacing(temporary, name);
    } catch (const fs::filesystem_error& error) {
      // Made by somebody else in between.
      if (sticky && error.code() == std::errc::operation_not_permitted) {
        if (const auto existing = takenByOthers()) refuseTaken(*existing);
      }
      throw;
    }
  } catch (...) {
    ::unlinkat(parent->fd(), temporary.c_str(), 0);
    throw;
  }
  parent->sync();
}

}  // namespace KelmCrypt::Platform
