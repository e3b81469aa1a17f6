// kelmcrypt init: a new agent installation for development and tests, laid
// out as docs/cli.md, "Layout of an installation", describes. It is made whole in a
// hidden directory beside the base path and renamed into place, so a
// failure leaves nothing behind, and it never replaces anything: an
// existing installation (or anything else at the base path) is refused
// before a byte is written.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecretFile.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

namespace fs = std::filesystem;

struct InitOptions {
  std::optional<std::string> installTime;
  std::string launchDaemonPlist;
  bool serverInfoOnly = false;
};

// The directories of an installation, in the order they are made, with
// their modes: the base path and bin are for the agent's other programs to
// find; data and logs hold what only the agent's user may read.
struct Directory {
  const char* path;  // below the base path
  mode_t mode;
  const char* use;
};

constexpr Directory directories[] = {
    {"bin", 0755, "the agent's programs; the launch daemon's working directory"},
    {"data", 0700, "the server information file; the vault directory's lock"},
    {"data/vault", 0700, "the vaults, one database per module, and Master"},
    {"logs", 0700, "the agent's logs"},
    {"logs/UserLogs", 0700, "the access log, vaultaccess.log"},
};

constexpr mode_t baseMode = 0755;
constexpr mode_t serverInformationMode = 0600;
constexpr mode_t launchDaemonPlistMode = 0644;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw CommandError(what + " " + path + ": " + std::strerror(error));
}

// The install time as the server information file holds it: a decimal
// integer of the signed 64-bit range, an optional sign and digits only (the
// rule the key generator reads it by).
void requireInstallTime(const std::string& text) {
  std::size_t digits = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  bool valid = digits < text.size();
  for (std::size_t i = digits; i < text.size(); ++i) valid = valid && text[i] >= '0' && text[i] <= '9';
  if (valid) {
    errno = 0;
    char* end = nullptr;
    (void)std::strtoll(text.c_str(), &end, 10);
    valid = errno == 0 && end == text.c_str() + text.size();
  }
  if (!valid) {
    throw UsageError(std::string("--install-time takes a decimal integer (seconds since 1970, as the agent's "
                                 "installer records it), got \"") +
                     displayed(text) + "\"");
  }
}

// A property list of one dictionary of strings, as XML.
std::string propertyList(std::initializer_list<std::pair<const char*, std::string>> entries) {
  const std::unique_ptr<void, void (*)(plist_t)> dictionary(plist_new_dict(), plist_free);
  for (const auto& [key, value] : entries) plist_dict_set_item(dictionary.get(), key, plist_new_string(value.c_str()));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dictionary.get(), &xml, &length);
  if (xml == nullptr) throw CommandError("cannot write a property list");
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", path, errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot write", path, errno);
}

// Creates the file `name` in the directory `directory` (never following or
// replacing anything there) with exactly `mode`, holding `bytes`.
void createFile(int directory, const std::string& name, mode_t mode, std::string_view bytes, const std::string& shown) {
  const Descriptor file(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) fail("cannot create", shown, errno);
  if (::fchmod(file.get(), mode) != 0) fail("cannot set the mode of", shown, errno);
  writeAll(file.get(), bytes, shown);
}

// Opens the directory that will hold the installation (or the launch-daemon
// list): it must exist (init makes one directory, not a path of them) and be
// one the library will accept as a parent of its own, reached through no
// symbolic link of another user (docs/security.md, "What the library checks on
// every file it opens"). Everything in it is then done relative to the descriptor:
// a link turned meanwhile cannot move the installation elsewhere.
int openParent(const fs::path& parent) {
  try {
    return openTrustedDirectory(parent.string());
  } catch (const std::runtime_error& error) {
    throw CommandError(error.what());
  }
}

void requireNothingAt(int directory, const fs::path& path, const char* what,
                      const char* rule = "init makes new installations only") {
  struct stat status {};
  if (::fstatat(directory, path.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    throw CommandError(std::string("there is already ") + what + " at " + path.string() + ": " + rule +
                       ", and nothing was changed");
  }
  if (errno != ENOENT) fail("cannot look at", path.string(), errno);
}

// A new empty directory beside the installation's place, mode 0700, named
// "." + name + ".init-" and six random characters; returns its name.
std::string makeStagingDirectory(int parent, const fs::path& installation) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      fail("cannot draw a temporary name in", installation.parent_path().string(), errno == 0 ? EIO : errno);
    }
    std::string name = "." + installation.filename().string() + ".init-";
    for (const unsigned char byte : random) name.push_back(alphabet[byte % (sizeof alphabet - 1)]);
    if (::mkdirat(parent, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) fail("cannot create a directory in", installation.parent_path().string(), errno);
  }
  fail("cannot create a directory in", installation.parent_path().string(), EEXIST);
}

// Removes what this command made under the staging directory, on the way
// out of a failure: relative to the opened parent, never through a path.
void removeStagingDirectory(int parent, const std::string& staging) {
  const int root = ::openat(parent, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root >= 0) {
    ::unlinkat(root, "data/serverinfo.plist", 0);
    for (auto directory = std::rbegin(directories); directory != std::rend(directories); ++directory) {
      ::unlinkat(root, directory->path, AT_REMOVEDIR);
    }
    ::close(root);
  }
  ::unlinkat(parent, staging.c_str(), AT_REMOVEDIR);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// init --server-info-only: the server information file of an installation
// made without one, written beside nothing (never replacing a file there),
// under a hidden name first and then linked to its own.
void writeServerInformation(const fs::path& installation, const std::string& installTime) {
  const fs::path data = installation / "data";
  const fs::path file = data / "serverinfo.plist";
  const Descriptor directory(openParent(data));
  constexpr const char* rule = "init --server-info-only never replaces one";
  requireNothingAt(directory.get(), file, "a server information file", rule);
  const std::string hidden = ".serverinfo.plist.init";
  ::unlinkat(directory.get(), hidden.c_str(), 0);  // a leftover of an interrupted run
  createFile(directory.get(), hidden, serverInformationMode, propertyList({{"INSTALLTIME", installTime}}),
             (data / hidden).string());
  const int linked = ::linkat(directory.get(), hidden.c_str(), directory.get(), "serverinfo.plist", 0);
  const int error = errno;
  ::unlinkat(directory.get(), hidden.c_str(), 0);
  if (linked != 0) {
    if (error == EEXIST) requireNothingAt(directory.get(), file, "a server information file", rule);
    fail("cannot create", file.string(), error);
  }
  std::cout << "Wrote " << file.string() << " (mode " << octal(serverInformationMode) << ", INSTALLTIME "
            << installTime << ": the server salt and the setup key)\n";
}

void init(const CLI::App* command, const InitOptions& options) {
  if (command->get_parent()->count("--base-path") == 0) {
    throw UsageError("init needs --base-path DIR: it makes installations for development and tests, never the "
                     "installed one");
  }
  if (options.installTime) requireInstallTime(*options.installTime);
  if (options.serverInfoOnly) {
    if (!options.installTime) throw UsageError("--server-info-only needs --install-time SECONDS");
    writeServerInformation(fs::absolute(fs::path(KelmAgent::basePath())).lexically_normal(), *options.installTime);
    return;
  }
  // The paths the library derives are plain concatenations; init makes the
  // same directories through a normal, absolute form of the base path.
  const fs::path base = fs::absolute(fs::path(KelmAgent::basePath())).lexically_normal();
  const fs::path installation = base.has_filename() ? base : base.parent_path();
  const fs::path parent = installation.parent_path();
  if (installation == parent) throw UsageError("init makes a new directory: the base path cannot be /");
  const std::optional<fs::path> launchDaemonPlist =
      options.launchDaemonPlist.empty() ? std::nullopt
                                        : std::optional<fs::path>(fs::absolute(options.launchDaemonPlist));

  const Descriptor parentDirectory(openParent(parent));
  requireNothingAt(parentDirectory.get(), installation, "something");
  std::optional<Descriptor> plistDirectory;
  if (launchDaemonPlist) {
    plistDirectory.emplace(openParent(launchDaemonPlist->parent_path()));
    requireNothingAt(plistDirectory->get(), *launchDaemonPlist, "a file");
  }

  // Made whole under a hidden name beside its place, then renamed there.
  const std::string staging = makeStagingDirectory(parentDirectory.get(), installation);
  const std::string shownStaging = (parent / staging).string();
  bool linkedPlist = false;
  try {
    const Descriptor root(
        ::openat(parentDirectory.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) fail("cannot open", shownStaging, errno);
    for (const Directory& directory : directories) {
      const std::string shown = (installation / directory.path).string();
      if (::mkdirat(root.get(), directory.path, 0700) != 0) fail("cannot create", shown, errno);
      const Descriptor made(::openat(root.get(), directory.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.get() < 0 || ::fchmod(made.get(), directory.mode) != 0) fail("cannot set the mode of", shown, errno);
    }
    if (options.installTime) {
      const Descriptor data(::openat(root.get(), "data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (data.get() < 0) fail("cannot open", (installation / "data").string(), errno);
      createFile(data.get(), "serverinfo.plist", serverInformationMode,
                 propertyList({{"INSTALLTIME", *options.installTime}}),
                 (installation / "data" / "serverinfo.plist").string());
    }
    if (::fchmod(root.get(), baseMode) != 0) fail("cannot set the mode of", shownStaging, errno);

    if (launchDaemonPlist) {
      // Written under a hidden name, then linked to its own: a link never
      // replaces a file that appeared there meanwhile.
      const int at = plistDirectory->get();
      const fs::path hidden =
          launchDaemonPlist->parent_path() / (std::string(".") + launchDaemonPlist->filename().string() + ".init");
      createFile(at, hidden.filename().string(), launchDaemonPlistMode,
                 propertyList({{"WorkingDirectory", (installation / "bin").string()}}), hidden.string());
      const int linked = ::linkat(at, hidden.filename().c_str(), at, launchDaemonPlist->filename().c_str(), 0);
      const int error = errno;
      ::unlinkat(at, hidden.filename().c_str(), 0);
      if (linked != 0) {
        if (error == EEXIST) requireNothingAt(at, *launchDaemonPlist, "a file");
        fail("cannot create", launchDaemonPlist->string(), error);
      }
      linkedPlist = true;
    }

    if (::renameat2(parentDirectory.get(), staging.c_str(), parentDirectory.get(), installation.filename().c_str(),
                    RENAME_NOREPLACE) != 0) {
      const int error = errno;
      if (error == EEXIST || error == ENOTEMPTY) requireNothingAt(parentDirectory.get(), installation, "something");
      fail("cannot create", installation.string(), error);
    }
  } catch (...) {
    removeStagingDirectory(parentDirectory.get(), staging);
    if (linkedPlist) ::unlinkat(plistDirectory->get(), launchDaemonPlist->filename().c_str(), 0);
    throw;
  }

  std::cout << "Made an agent installation at " << installation.string() << ":\n"
            << "  " << octal(baseMode) << "  " << installation.string() << "\n";
  for (const Directory& directory : directories) {
    std::cout << "  " << octal(directory.mode) << "  " << (installation / directory.path).string() << "  ("
              << directory.use << ")\n";
  }
  if (options.installTime) {
    std::cout << "  " << octal(serverInformationMode) << "  " << (installation / "data" / "serverinfo.plist").string()
              << "  (INSTALLTIME " << *options.installTime << ": the server salt and the setup key)\n";
  }
  if (launchDaemonPlist) {
    std::cout << "  " << octal(launchDaemonPlistMode) << "  " << launchDaemonPlist->string()
              << "  (WorkingDirectory " << (installation / "bin").string() << ")\n"
              << "Next: export KELMCRYPT_LAUNCH_DAEMON_PLIST=" << launchDaemonPlist->string()
              << ", then for instance: kelmcrypt vault put Tools Main greeting\n";
  } else {
    std::cout << "Next: kelmcrypt --base-path " << installation.string() << " vault put Tools Main greeting\n";
  }
}

}  // namespace

void addInitCommand(CLI::App& app) {
  auto options = std::make_shared<InitOptions>();
  CLI::App* command = app.add_subcommand(
      "init",
      "Make a new agent installation at --base-path DIR, for development and tests: its directories with their "
      "modes and, when asked, its server information file and a launch-daemon property list naming it. Refuses "
      "a base path where anything exists, changing nothing (--server-info-only adds the file to one)");
  command->add_option("--install-time", options->installTime,
                      "Write data/serverinfo.plist with this INSTALLTIME (seconds since 1970): the seed of the "
                      "server salt, which the setup, master-salted and module keys need");
  command->add_option("--launch-daemon-plist", options->launchDaemonPlist,
                      "Also write a launch-daemon property list FILE (a new file) whose WorkingDirectory is "
                      "DIR/bin, for KELMCRYPT_LAUNCH_DAEMON_PLIST");
  command->add_flag("--server-info-only", options->serverInfoOnly,
                    "Only write the server information file of the existing installation at DIR (with "
                    "--install-time), which must have none")
      ->excludes("--launch-daemon-plist");
  command->callback([command, options] { init(command, *options); });
}

}  // namespace KelmCrypt::Tool
