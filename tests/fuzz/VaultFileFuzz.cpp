// Fuzz target for vault files: the input becomes the vault database file of a
// temporary vault directory, which is then opened through the store's public
// entry point (VaultManager::open) with fixed credentials, read and listed.
//
// Properties, whatever the file holds:
// - every failure is a VaultError (no other exception, no crash, no hang);
// - a value is only ever read back as the value the seeds stored under that
//   key of that container and type (VaultFuzzContent.h): a key no seed holds,
//   a key holding another type, or bytes moved from elsewhere never yield a
//   value;
// - the key listing holds only keys the seeds stored, in ascending byte
//   order;
// - the committed seed files themselves open and give back everything they
//   hold, so the fuzzer's starting points reach past the key check.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "FuzzCheck.h"
#include "Scrivant/Logger.h"
#include "Tollvane/VaultManager.h"
#include "VaultFuzzContent.h"

namespace {

namespace Content = KelmCrypt::Fuzz::VaultContent;
using KelmCrypt::Fuzz::propertyFailed;
using KelmCrypt::Fuzz::require;
using KelmCrypt::Tollvane::VaultCredentials;
using KelmCrypt::Tollvane::VaultError;
using KelmCrypt::Tollvane::VaultManager;

// SHA-256 of the committed seeds (tests/fuzz/corpus/vault), which must open
// and read back in full. `sha256sum` prints the same.
constexpr std::string_view genuineSeeds[] = {
    // small.vault
    "6bae29ec6bab9800be4ef4b330fad6def5fd1f06fce67b26663f066114cab475",
    // many.vault
    "ff378e315c72de996ec135a0f5097813f3b1e238e75aaa245baa2fe6d7156a45",
};

// Entries are errors the harness provokes on purpose; they go nowhere.
class DiscardingSink final : public KelmCrypt::Scrivant::LogSink {
 public:
  void write(const KelmCrypt::Scrivant::LogEntry&) override {}
};

const KelmCrypt::Platform::Env& fuzzEnv() {
  static const KelmCrypt::Platform::Env env = Content::makeEnv(std::make_shared<DiscardingSink>());
  return env;
}

struct Workspace {
  std::filesystem::path directory;
  std::filesystem::path file;
};

const Workspace& workspace() {
  static const Workspace instance = [] {
    require(sodium_init() >= 0, "libsodium starts");
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelmcrypt-vault-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) propertyFailed("a temporary directory can be made");
    const std::filesystem::path directory(pattern);
    // Removed when the process ends normally; a crash leaves it for the
    // reproducer to be looked at.
    static const struct Remover {
      std::filesystem::path path;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{directory};
    return Workspace{directory, directory / Content::vaultName};
  }();
  return instance;
}

void removeVaultFiles(const Workspace& space) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(space.directory, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  require(fd >= 0, "the vault file can be written");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(fd, data + done, size - done);
    require(count > 0, "the vault file can be written");
    done += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

bool isGenuineSeed(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data, size);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::find(std::begin(genuineSeeds), std::end(genuineSeeds), std::string_view(hex)) != std::end(genuineSeeds);
}

// Runs `operation`; a VaultError is an answer, anything else escaping is not.
template <class Operation>
void answering(Operation&& operation, const char* what) {
  try {
    operation();
  } catch (const VaultError&) {
  } catch (...) {
    propertyFailed(what);
  }
}

// Reads `key` as a string; returns whether a value came back.
bool readString(VaultManager& vault, std::string_view key) {
  bool read = false;
  answering(
      [&] {
        const std::string value = vault.retrieveValue(key);
        const std::optional<std::string> expected = Content::expectedString(key);
        require(expected.has_value() && value == *expected, "a value is read back only as the one stored");
        read = true;
      },
      "retrieveValue fails only with VaultError");
  return read;
}

void exercise(const std::uint8_t* data, std::size_t size, bool genuine) {
  const Workspace& space = workspace();
  removeVaultFiles(space);
  writeFile(space.file, data, size);

  std::unique_ptr<VaultManager> vault;
  answering(
      [&] {
        vault = VaultManager::open(fuzzEnv(), {space.directory.string(), std::string(Content::vaultName),
                                    std::string(Content::container), Content::credentials()});
      },
      "open fails only with VaultError");
  require(vault != nullptr || !genuine, "a genuine seed opens");
  if (!vault) return;

  std::size_t stringsRead = 0;
  for (const auto& entry : Content::stringEntries) {
    if (readString(*vault, entry.key)) ++stringsRead;
  }
  require(!readString(*vault, Content::absentKey), "a key nothing was stored under gives no value");
  require(!readString(*vault, Content::credentialsKey), "a credentials record never reads as a string");

  bool credentialsRead = false;
  answering(
      [&] {
        const VaultCredentials read = vault->retrieve<VaultCredentials>(Content::credentialsKey);
        require(read == Content::storedCredentials(), "a credentials record is read back only as the one stored");
        credentialsRead = true;
      },
      "retrieve<VaultCredentials> fails only with VaultError");
  answering(
      [&] {
        (void)vault->retrieve<VaultCredentials>(Content::stringEntries[0].key);
        propertyFailed("a string never reads as a credentials record");
      },
      "retrieve<VaultCredentials> fails only with VaultError");

  const std::vector<std::string> keys = vault->retrieveKeys();
  require(std::is_sorted(keys.begin(), keys.end()), "keys are listed in ascending byte order");
  for (const std::string& key : keys) {
    require(key == Content::credentialsKey || Content::expectedString(key).has_value(), "only stored keys are listed");
  }
  std::size_t listedRead = 0;
  for (const std::string& key : keys) {
    if (readString(*vault, key)) ++listedRead;
  }

  if (genuine) {
    require(stringsRead == std::size(Content::stringEntries) && credentialsRead,
            "a genuine seed gives back every entry");
    require(listedRead + 1 == keys.size(), "a genuine seed lists its string keys and the credentials record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  exercise(data, size, isGenuineSeed(data, size));
  removeVaultFiles(workspace());
  return 0;
}
