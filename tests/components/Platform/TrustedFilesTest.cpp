// Directories reached only through links their own user or root made, and
// output files replaced by a rename, never written through.
#include "Platform/TrustedFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/TrustedFilesSeam.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;
using Platform::openReadableFile;
using Platform::TrustedDirectory;
using Platform::UntrustedPathError;
using Platform::writeFileReplacing;

// The what() of the UntrustedPathError `body` throws, or a text saying what
// happened instead.
std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const UntrustedPathError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("another exception: ") + error.what();
  }
  return "no refusal";
}

::testing::AssertionResult refusedWith(const std::string& what, const std::string& path, const std::string& problem) {
  if (what.starts_with(path + ": ") && what.find(problem) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected \"" << path << ": ..." << problem << "...\", got \"" << what
                                       << "\"";
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A base path is taken as given, links included, as long as they are this
// user's or root's: the directory reached is the links' target.
TEST(TrustedBaseTest, LinksOfThisUserAreFollowedWhereverTheyPoint) {
  const TempDirectory temp;
  fs::create_directories(temp / "real" / "inner");
  fs::create_directory_symlink(temp / "real", temp / "absolute");
  fs::create_directory_symlink("real/inner/..", temp / "relative");
  fs::create_directory_symlink("absolute", temp / "chained");
  for (const char* given : {"absolute", "relative", "chained", "chained/inner/../", "real//inner/."}) {
    SCOPED_TRACE(given);
    const auto opened = TrustedDirectory::openBase((temp / given).string());
    ASSERT_TRUE(opened.has_value());
    struct stat reached {};
    ASSERT_EQ(::fstat(opened->fd(), &reached), 0);
    const fs::path expected = std::string(given).starts_with("real") ? temp / "real" / "inner" : temp / "real";
    EXPECT_EQ(reached.st_ino, inodeOf(expected));
  }
  EXPECT_FALSE(TrustedDirectory::openBase((temp / "missing" / "below").string()).has_value());
  fs::create_directory_symlink(temp / "missing", temp / "dangling");
  EXPECT_FALSE(TrustedDirectory::openBase((temp / "dangling").string()).has_value());
}

TEST(TrustedBaseTest, WhatIsNoDirectoryIsRefusedAndLoopsEnd) {
  const TempDirectory temp;
  writeFileText(temp / "file", "text");
  EXPECT_TRUE(refusedWith(refusal([&] { TrustedDirectory::openBase((temp / "file").string()); }),
                          (temp / "file").string(), "is not a directory"));
  EXPECT_TRUE(refusedWith(refusal([&] { TrustedDirectory::openBase((temp / "file" / "below").string()); }),
                          (temp / "file").string(), "is not a directory"));
  fs::create_directory_symlink(temp / "loop-b", temp / "loop-a");
  fs::create_directory_symlink(temp / "loop-a", temp / "loop-b");
  try {
    TrustedDirectory::openBase((temp / "loop-a").string());
    ADD_FAILURE() << "a loop of links opened";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
  }
}

// A link that another user made can be turned anywhere at any moment: it is
// refused wherever it stands in the path, even when it points at a
// directory of root's.
TEST(TrustedBaseTest, ALinkOfAnotherUserIsNeverFollowed) {
  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root, to run a child as another user (uid 65534)";
  const TempDirectory temp;
  fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
  // A directory others may write in, as /tmp.
  const fs::path shared = temp / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(temp / "root-owned" / "inner");
  ASSERT_EQ(runAsOtherUser([&] {
              std::error_code error;
              fs::create_directory_symlink(temp / "root-owned", shared / "planted", error);
              return error ? 1 : 0;
            }),
            0);
  for (const fs::path& given : {shared / "planted", shared / "planted" / "inner"}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(refusedWith(refusal([&] { TrustedDirectory::openBase(given.string()); }),
                            (shared / "planted").string(), "is a symbolic link owned by uid 65534"));
  }
  // The same through a link of root's that leads into the shared directory.
  fs::create_directory_symlink(shared, temp / "mine");
  EXPECT_TRUE(refusedWith(refusal([&] { TrustedDirectory::openBase((temp / "mine" / "planted").string()); }),
                          (shared / "planted").string(), "symbolic link owned by uid 65534"));
  // Library directories below it are refused as well.
  EXPECT_TRUE(refusedWith(refusal([&] {
                            TrustedDirectory::open((shared / "planted" / "inner" / "vault").string(),
                                                   Platform::Creation::createMissing);
                          }),
                          (shared / "planted").string(), "symbolic link owned by uid 65534"));
  EXPECT_FALSE(fs::exists(temp / "root-owned" / "inner" / "vault"));
}

// The output file of a command: a new file takes the bytes and is renamed
// over the name, so that nothing that was at the name is written into.
TEST(WriteFileReplacingTest, WhatWasThereIsReplacedNeverWrittenThrough) {
  const TempDirectory temp;
  const fs::path out = temp / "out.txt";
  // A world-writable file somebody keeps a second name of (as they would a
  // descriptor), and a link to a file that must not change.
  writeFileText(out, "old");
  fs::permissions(out, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  fs::create_hard_link(out, temp / "kept-name");
  writeFileReplacing(out.string(), "new content", 0600);
  EXPECT_EQ(readFileText(out), "new content");
  EXPECT_EQ(modeOf(out), 0600u);
  EXPECT_EQ(readFileText(temp / "kept-name"), "old");
  EXPECT_NE(inodeOf(out), inodeOf(temp / "kept-name"));

  {
    const ScopedUmask umask(0777);
    writeFileReplacing((temp / "fresh").string(), "", 0600);
  }
  EXPECT_EQ(modeOf(temp / "fresh"), 0600u);
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"fresh", "kept-name", "out.txt"}))
      << "no temporary file may be left";
}

// Anything but a regular file at the name stays what it is: a link is not
// followed and not replaced, and a FIFO or a directory (as a device such as
// /dev/null or a link such as /dev/stdout) is never renamed over.
TEST(WriteFileReplacingTest, WhatIsNotARegularFileIsRefusedAndLeftAsItIs) {
  const TempDirectory temp;
  writeFileText(temp / "target", "target stays");
  fs::create_symlink(temp / "target", temp / "link");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  fs::create_directory(temp / "directory");
  const struct {
    const char* name;
    const char* problem;
    fs::file_type type;
  } cases[] = {
      {"link", "is a symbolic link", fs::file_type::symlink},
      {"fifo", "is not a regular file", fs::file_type::fifo},
      {"directory", "is not a regular file", fs::file_type::directory},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const fs::path at = temp / testCase.name;
    EXPECT_TRUE(refusedWith(refusal([&] { writeFileReplacing(at.string(), "secret", 0600); }), at.string(),
                            testCase.problem));
    EXPECT_EQ(fs::symlink_status(at).type(), testCase.type);
  }
  EXPECT_EQ(readFileText(temp / "target"), "target stays");
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"directory", "fifo", "link", "target"}))
      << "no temporary file may be left";
}

TEST(WriteFileReplacingTest, AParentOthersCanRearrangeIsRefused) {
  const TempDirectory temp;
  fs::create_directory(temp / "open");
  fs::permissions(temp / "open", fs::perms::all);
  EXPECT_TRUE(refusedWith(refusal([&] { writeFileReplacing((temp / "open" / "out").string(), "x", 0600); }),
                          (temp / "open").string(), "writable by group or others and not sticky"));
  EXPECT_TRUE(fs::is_empty(temp / "open"));
  try {
    writeFileReplacing((temp / "missing" / "out").string(), "x", 0600);
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// In a sticky directory a name belongs to whoever made it: another user's
// file (made world-writable for us to fill) is neither written into nor
// taken over, even by root, and the error says why.
TEST(WriteFileReplacingTest, ANameOfAnotherUserInAStickyDirectoryIsRefused) {
  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root, to run a child as another user (uid 65534)";
  const TempDirectory temp;
  fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
  const fs::path shared = temp / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path out = shared / "out.txt";
  ASSERT_EQ(runAsOtherUser([&] {
              ::umask(0);
              writeFileText(out, "theirs");
              std::error_code error;
              fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::group_write | fs::perms::others_read | fs::perms::others_write,
                              error);
              return error ? 1 : 0;
            }),
            0);
  EXPECT_TRUE(refusedWith(refusal([&] { writeFileReplacing(out.string(), "root's secret", 0600); }), out.string(),
                          "is owned by uid 65534 in a sticky directory"));
  EXPECT_EQ(readFileText(out), "theirs");
  EXPECT_EQ(entries(shared), std::vector<std::string>{"out.txt"});
  // A name of our own there is ours to replace.
  writeFileReplacing((shared / "ours.txt").string(), "first", 0600);
  writeFileReplacing((shared / "ours.txt").string(), "second", 0600);
  EXPECT_EQ(readFileText(shared / "ours.txt"), "second");
}

std::string contentOf(const FileDescriptor& fd) {
  std::string content(256, '\0');
  const ssize_t n = ::pread(fd.get(), content.data(), content.size(), 0);
  content.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return content;
}

// An input file a caller names is reached through links of this user or of
// root only, the last component's included; whatever the links, what is
// opened must be a regular file.
TEST(OpenReadableFileTest, FollowsOnlyLinksOfThisUserOrRoot) {
  const TempDirectory temp;
  fs::permissions(temp.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::create_directory(temp / "real");
  writeFileText(temp / "real" / "input", "the input");
  fs::create_symlink(temp / "real" / "input", temp / "absolute");
  fs::create_symlink("real/../real/input", temp / "relative");
  fs::create_symlink("absolute", temp / "chained");
  fs::create_directory_symlink("real", temp / "through");
  for (const char* given : {"absolute", "relative", "chained", "through/input"}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(contentOf(openReadableFile((temp / given).string())), "the input");
  }
  fs::create_symlink(temp / "real", temp / "to-a-directory");
  EXPECT_TRUE(refusedWith(refusal([&] { openReadableFile((temp / "to-a-directory").string()); }),
                          (temp / "real").string(), "is a directory, not a regular file"));
  fs::create_symlink("loop", temp / "loop");
  try {
    openReadableFile((temp / "loop").string());
    ADD_FAILURE() << "a loop of links opened";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels) << error.what();
  }

  if (!canRunAsOtherUser()) GTEST_SKIP() << "needs root, to make a link as another user (uid 65534)";
  // Another user's link, in a directory they may write in, to a file only
  // root may read: refused where it stands, and through a link of root's.
  const fs::path shared = temp / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(temp / "real" / "input", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(runAsOtherUser([&] {
              std::error_code error;
              fs::create_symlink(temp / "real" / "input", shared / "planted", error);
              return error ? 1 : 0;
            }),
            0);
  fs::create_symlink(shared / "planted", temp / "mine");
  for (const char* given : {"shared/planted", "mine"}) {
    SCOPED_TRACE(given);
    EXPECT_TRUE(refusedWith(refusal([&] { openReadableFile((temp / given).string()); }),
                            (shared / "planted").string(), "is a symbolic link owned by uid 65534"));
  }
}

// What the seam puts at the checked name in the window before the open.
enum class Planted { link, fifo };
Planted planted = Planted::link;
std::string linkTarget;
bool swapped = false;

void swapTheCheckedEntry(int directory, const char* name) {
  swapped = ::unlinkat(directory, name, 0) == 0 &&
            (planted == Planted::link ? ::symlinkat(linkTarget.c_str(), directory, name)
                                      : ::mkfifoat(directory, name, 0600)) == 0;
}

// The window between the look at an entry and its opening: whoever can
// rename in the directory may put something else at the name then. A
// regular file that passed the check is swapped, through the seam, for a
// link to a file the checks would pass too, or for a FIFO nobody writes to.
// The open must refuse the link (O_NOFOLLOW) and must not wait on the FIFO
// (O_NONBLOCK), which the check on the descriptor then refuses. Each open
// runs in a child with an alarm: one that waits ends as 128 + SIGALRM
// instead of holding the test run up.
TEST(TrustedOpenTest, WhatIsSwappedInAfterTheCheckIsRefusedAndNeverWaitedOn) {
  constexpr int refusedAsExpected = 0;
  constexpr int opened = 1;
  constexpr int refusedOtherwise = 2;
  constexpr int notSwapped = 3;
  constexpr int waitedOnTheFifo = 128 + SIGALRM;
  const struct {
    const char* label;
    Planted what;
    bool readable;  // openReadableFile, else TrustedDirectory::openFile
    int flags;      // of openFile
    const char* problem;
  } cases[] = {
      {"openFile, a link", Planted::link, false, O_RDONLY, "symbolic link"},
      {"openFile, a FIFO to read", Planted::fifo, false, O_RDONLY, "is not a regular file"},
      {"openFile, a FIFO to append to", Planted::fifo, false, O_WRONLY | O_APPEND, "is not a regular file"},
      {"openReadableFile, a link", Planted::link, true, O_RDONLY, "symbolic link"},
      {"openReadableFile, a FIFO", Planted::fifo, true, O_RDONLY, "is a FIFO (named pipe), not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDirectory temp;
    writeFileText(temp / "entry", "checked");
    fs::permissions(temp / "entry", fs::perms::owner_read | fs::perms::owner_write);
    writeFileText(temp / "elsewhere", "not to be opened");
    fs::permissions(temp / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
    const int status = runInBoundedChildProcess(
        [&] {
          planted = c.what;
          linkTarget = (temp / "elsewhere").string();
          Platform::Seam::betweenCheckAndOpen = swapTheCheckedEntry;
          std::string what;
          try {
            if (c.readable) {
              openReadableFile((temp / "entry").string());
            } else {
              TrustedDirectory::openBase(temp.string())->openFile("entry", c.flags, Platform::Sensitivity::secret);
            }
          } catch (const UntrustedPathError& error) {
            what = error.what();
          } catch (const std::exception&) {
            return refusedOtherwise;
          }
          if (!swapped) return notSwapped;
          if (what.empty()) return opened;
          return refusedWith(what, (temp / "entry").string(), c.problem) ? refusedAsExpected : refusedOtherwise;
        },
        5);
    EXPECT_NE(status, waitedOnTheFifo) << "the open waited on the FIFO";
    EXPECT_NE(status, opened) << "what was swapped in was opened";
    EXPECT_EQ(status, refusedAsExpected);
  }
}

}  // namespace
}  // namespace KelmCrypt::Testing
