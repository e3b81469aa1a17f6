// Whole-file reads, the path rule and settings.
#include "Platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Platform::deletingLastPathComponent;
using Platform::readWholeFile;
using namespace std::string_literals;

TEST(DeletingLastPathComponentTest, Table) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/a/b/bin", "/a/b"},
      {"/a/b/bin/", "/a/b"},
      {"/a", "/"},
      {"/a/", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///a", "/"},
      {"bin", ""},
      {"bin//", ""},
      {"a/", ""},
      {"", ""},
      {"a/b", "a"},
      {"/a//b//", "/a"},
      {"a//b/c", "a/b"},
      {"/a/b/.", "/a/b"},   // no resolving of dot components
      {"/a/b/..", "/a/b"},
      {"/opt/a b/bin", "/opt/a b"},
      {"/opt/\xD0\xB0\xD0\xB3/bin", "/opt/\xD0\xB0\xD0\xB3"},
  };
  for (const auto& c : cases) EXPECT_EQ(deletingLastPathComponent(c.path), c.expected) << '"' << c.path << '"';
}

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ReadWholeFileTest, ReadsEveryByteUpToTheCap) {
  const TempDirectory directory;
  const std::string content = "bplist00\0\xFF\n tail"s;
  writeFileText(directory / "f", content);
  bool tooLarge = true;
  EXPECT_EQ(readWholeFile((directory / "f").string(), content.size(), &tooLarge), bytesOf(content));
  EXPECT_FALSE(tooLarge);

  EXPECT_EQ(readWholeFile((directory / "f").string(), content.size() - 1, &tooLarge), std::nullopt);
  EXPECT_TRUE(tooLarge);

  writeFileText(directory / "empty", "");
  EXPECT_EQ(readWholeFile((directory / "empty").string(), 0, &tooLarge), std::vector<unsigned char>{});
  EXPECT_FALSE(tooLarge);
}

TEST(ReadWholeFileTest, OnlyRegularFilesAndLinksToThem) {
  const TempDirectory directory;
  writeFileText(directory / "f", "content");
  std::filesystem::create_symlink(directory / "f", directory / "link");
  std::filesystem::create_symlink(directory / "gone", directory / "dangling");
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(readWholeFile((directory / "link").string(), 100), bytesOf("content"));
  bool tooLarge = true;
  EXPECT_EQ(readWholeFile((directory / "none").string(), 100, &tooLarge), std::nullopt);
  EXPECT_FALSE(tooLarge);
  EXPECT_EQ(readWholeFile((directory / "dangling").string(), 100), std::nullopt);
  EXPECT_EQ(readWholeFile(directory.string(), 100), std::nullopt);
  // A FIFO without a writer would block a plain open.
  EXPECT_EQ(readWholeFile((directory / "fifo").string(), 100), std::nullopt);
  EXPECT_EQ(readWholeFile("", 100), std::nullopt);
}

TEST(ReadWholeFileTest, UnreadableFile) {
  const TempDirectory directory;
  writeFileText(directory / "secret", "content");
  std::filesystem::permissions(directory / "secret", std::filesystem::perms::none);
  const std::string path = (directory / "secret").string();
  if (::geteuid() != 0) {
    EXPECT_EQ(readWholeFile(path, 100), std::nullopt);
    return;
  }
  // Permissions do not bind the superuser: try as an unprivileged user, in a
  // child, with the directory passable so that only the file's mode refuses.
  std::filesystem::permissions(directory.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const int status = runInChildProcess([&] {
    constexpr uid_t nobody = 65534;
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 2;
    return readWholeFile(path, 100) == std::nullopt ? 0 : 1;
  });
  if (status == 2) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
}

// Files under /proc report a size of 0 but have content: the size from fstat
// is only where reading starts, and the cap still holds while reading.
TEST(ReadWholeFileTest, SizeReportedAsZero) {
  const std::string path = "/proc/self/status";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_size != 0) GTEST_SKIP() << "no /proc";
  const auto content = readWholeFile(path, 1 << 20);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(std::string(content->begin(), content->end()).find("Name:"), std::string::npos);

  bool tooLarge = false;
  EXPECT_EQ(readWholeFile(path, 8, &tooLarge), std::nullopt);
  EXPECT_TRUE(tooLarge);
}

// The process default's settings are the process environment, as it is at
// each read: set, set empty and unset are three different answers.
TEST(SettingTest, SetEmptyAndUnset) {
  const char* name = "KELMCRYPT_PLATFORM_TEST_SETTING";
  const Platform::Env::Settings setting = Platform::Env::processSettings();
  {
    const ScopedEnvironment set(name, "/x/y.plist");
    EXPECT_EQ(setting(name), "/x/y.plist");
  }
  {
    const ScopedEnvironment empty(name, "");
    EXPECT_EQ(setting(name), "");
  }
  {
    const ScopedEnvironment unset(name, std::nullopt);
    EXPECT_EQ(setting(name), std::nullopt);
  }
  EXPECT_EQ(setting(""), std::nullopt);
}

}  // namespace
}  // namespace KelmCrypt::Testing
