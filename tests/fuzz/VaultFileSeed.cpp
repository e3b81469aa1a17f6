// Writes the seed vaults of the vault fuzz target (VaultFuzzContent.h) into a
// directory: "small.vault" (the string entries, the credentials record and a
// second container) and "many.vault" (the same plus the filler entries).
// Each is a complete vault file as the store leaves it after closing.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Tollvane/VaultManager.h"
#include "VaultFuzzContent.h"

namespace {

namespace Content = KelmCrypt::Fuzz::VaultContent;
using KelmCrypt::Tollvane::VaultManager;

void writeSeed(const std::filesystem::path& directory, const std::string& fileName, bool withFiller) {
  const KelmCrypt::Platform::Env env = Content::makeEnv(nullptr);
  const std::filesystem::path work = directory / (".making-" + fileName);
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  {
    auto vault = VaultManager::open(
        env, {work.string(), std::string(Content::vaultName), std::string(Content::container), Content::credentials()});
    for (const auto& entry : Content::stringEntries) vault->store(entry.value, entry.key);
    vault->store(Content::storedCredentials(), Content::credentialsKey);
    if (withFiller) {
      for (std::size_t index = 0; index < Content::fillerCount; ++index) {
        vault->store(Content::fillerValue(index), Content::fillerKey(index));
      }
    }
    auto other = VaultManager::open(
        env, {work.string(), std::string(Content::vaultName), std::string(Content::otherContainer), Content::credentials()});
    other->store(Content::otherAlpha, "alpha");
  }
  // Read back once more from the closed file, so that a seed that would not
  // get the fuzzer past the key check is never written.
  {
    auto vault = VaultManager::open(
        env, {work.string(), std::string(Content::vaultName), std::string(Content::container), Content::credentials()});
    std::size_t read = 0;
    for (const std::string& key : vault->retrieveKeys()) {
      const bool matches = key == Content::credentialsKey
                               ? vault->retrieve<KelmCrypt::Tollvane::VaultCredentials>(key) == Content::storedCredentials()
                               : vault->retrieveValue(key) == Content::expectedString(key);
      if (matches) ++read;
    }
    const std::size_t stored = std::size(Content::stringEntries) + 1 + (withFiller ? Content::fillerCount : 0);
    if (read != stored) throw std::runtime_error("the seed " + fileName + " does not read back");
  }
  std::filesystem::rename(work / Content::vaultName, directory / fileName);
  std::filesystem::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path directory(argv[1]);
    std::filesystem::create_directories(directory);
    writeSeed(directory, "small.vault", false);
    writeSeed(directory, "many.vault", true);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}
