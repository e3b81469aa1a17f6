/*
 * Finds the machine binding from the first source that works: a UUID file named by a setting, then
 * the DMI product UUID, then a binding secret file, which is created on request. readUuidFile
 * reads and trims a small file and tells absence apart from other failures. readBindingSecret
 * opens the secret through a trusted directory, creates it atomically when allowed and returns its
 * 32 bytes in hex. machineBinding keeps the first successful result in a static under a mutex, so
 * later calls get it whatever their env or createSecret. The endpointKey functions reuse the
 * readers for a given file, with no caching or creation.
 */
#include "KelmCrypt/MachineBinding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Env.h"
#include "Platform/Files.h"
#include "Platform/Random.h"
#include "Platform/TrustedFiles.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"

namespace KelmCrypt::detail {

namespace {

// A UUID takes 36 bytes; anything much larger is not one.
constexpr std::size_t maxUuidFileBytes = 1024;

bool isAsciiWhiteSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `text` less surrounding white space, in place.
void trim(Quarnel::SecretString& text) noexcept {
  // The view is taken once so both bounds index the untrimmed text; "  ab\n" gives begin 2 and end
  // 4, and all-blank text gives begin equal to end.
  const std::string_view view = text;
  std::size_t begin = 0;
  std::size_t end = view.size();
  while (begin < end && isAsciiWhiteSpace(view[begin])) ++begin;
  while (end > begin && isAsciiWhiteSpace(view[end - 1])) --end;
  text.keep(begin, end);
}

Quarnel::SecretString hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  Quarnel::SecretString text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0xa7 becomes "a7"; two characters per byte is why size * 2 is
    // reserved.
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

// The UUID text of a file, or why not. `absent` tells "no such file" apart.
std::optional<Quarnel::SecretString> readUuidFile(const std::string& path, std::string& reason, bool& absent) {
  bool tooLarge = false;
  std::optional<std::vector<unsigned char>> bytes = Platform::readWholeFile(path, maxUuidFileBytes, &tooLarge);
  absent = false;
  // The read gives no cause, so stat finds one; ENOTDIR also counts as absent, because a component
  // of the path is a file.
  if (!bytes) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      absent = errno == ENOENT || errno == ENOTDIR;
      reason = path + ": " + std::strerror(errno);
    } else if (tooLarge) {
      reason = path + ": larger than " + std::to_string(maxUuidFileBytes) + " bytes, not a UUID";
    } else {
      // If the file is readable, the read failed some other way and EIO is reported; otherwise
      // access's errno, such as EACCES, explains it.
      const int error = ::access(path.c_str(), R_OK) == 0 ? EIO : errno;
      reason = path + ": " + (S_ISREG(status.st_mode) ? std::strerror(error) : "not a regular file");
    }
    return std::nullopt;
  }
  Quarnel::SecretString text = Quarnel::SecretString::adopt(std::move(*bytes));
  // Because of trimming, a file holding only a newline is reported as holding no UUID.
  trim(text);
  if (text.empty()) {
    reason = path + ": holds no UUID";
    return std::nullopt;
  }
  return text;
}

// The binding secret at `path`, made when missing and `create`; its bytes in
// hex. Throws BindingUnreadable.
Quarnel::SecretString readBindingSecret(const Platform::Env& env, const std::string& path, bool create) {
  const std::filesystem::path full(path);
  // A bare name such as "binding" has an empty parent, so the current directory is opened.
  const std::string directoryPath = full.parent_path().empty() ? "." : full.parent_path().string();
  const std::string name = full.filename().string();
  const auto creation = create ? Platform::Creation::createMissing : Platform::Creation::existingOnly;
  try {
    const std::optional<Platform::TrustedDirectory> directory = Platform::TrustedDirectory::open(directoryPath, creation);
    // With existingOnly a missing directory means no secret exists, hence nothingThere is true.
    if (!directory) throw BindingUnreadable("there is no binding secret at " + path, true);
    std::optional<Platform::FileDescriptor> file = directory->openFile(name, O_RDONLY, Platform::Sensitivity::secret);
    if (!file && create) {
      // Made complete under another name and put in place only if the name
      // is free: two first users agree on one secret.
      auto [temporary, out] = directory->createTemporaryFile("." + name + ".", O_WRONLY, 0400);
      std::array<unsigned char, bindingSecretBytes> secret{};
      env.random().fill(secret);
      const bool written = ::write(out.get(), secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                           ::fsync(out.get()) == 0;
      // errno is saved before the wipe and close can change it; it only matters when written is
      // false.
      const int error = errno;
      Quarnel::secureWipe(secret.data(), secret.size());
      out.close();
      // The temporary file is removed both when writing failed and when another process placed its
      // secret first; in the second case that secret is opened and read below.
      if (!written || !directory->renameIfAbsent(temporary, name)) directory->removeFile(temporary);
      if (!written) throw BindingUnreadable(path + ": cannot make the binding secret: " + std::strerror(error), false);
      // Syncing the directory makes the rename durable before the secret is used.
      directory->sync();
      file = directory->openFile(name, O_RDONLY, Platform::Sensitivity::secret);
    }
    if (!file) throw BindingUnreadable("there is no binding secret at " + path, true);
    // One spare byte makes a longer file visible: a 40-byte file reads 33 bytes, not 32, and is
    // rejected instead of being cut short.
    std::array<unsigned char, bindingSecretBytes + 1> secret{};
    ssize_t got = 0;
    do {
      got = ::pread(file->get(), secret.data(), secret.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw BindingUnreadable(path + ": " + std::strerror(errno), false);
    if (static_cast<std::size_t>(got) != bindingSecretBytes) {
      Quarnel::secureWipe(secret.data(), secret.size());
      throw BindingUnreadable(path + ": not a binding secret (" + std::to_string(got) + " bytes, expected " +
                                  std::to_string(bindingSecretBytes) + ")",
                              false);
    }
    Quarnel::SecretString key = hex(secret.data(), bindingSecretBytes);
    Quarnel::secureWipe(secret.data(), secret.size());
    return key;
  } catch (const BindingUnreadable&) {
    throw;
  } catch (const Platform::UntrustedPathError& error) {
    throw BindingUnreadable(std::string("refusing ") + error.what(), false);
  } catch (const std::filesystem::filesystem_error& error) {
    const bool absent = error.code() == std::errc::no_such_file_or_directory;
    throw BindingUnreadable(error.path1().string() + ": " + error.code().message(), absent);
  }
}

MachineBinding findBinding(const Platform::Env& env, bool createSecret) {
  // A named UUID file must be readable; a failure throws instead of falling back.
  if (std::optional<std::string> file = env.setting(platformUuidFileSetting)) {
    std::string reason;
    bool absent = false;
    const std::optional<Quarnel::SecretString> text = readUuidFile(*file, reason, absent);
    if (!text) throw BindingUnreadable(reason, absent);
    return {BindingSource::uuidFile, std::move(*file), Quarnel::GuardedBytes::copyOf(*text)};
  }
  {
    std::string reason;
    bool absent = false;
    // Any failure to read the product UUID, such as lacking root, falls through silently to the
    // binding secret.
    if (const std::optional<Quarnel::SecretString> text = readUuidFile(productUuidFile, reason, absent)) {
      return {BindingSource::productUuid, productUuidFile, Quarnel::GuardedBytes::copyOf(*text)};
    }
  }
  std::string path = env.setting(bindingFileSetting).value_or(defaultBindingFile);
  // An unset setting gives the default path, but one set to an empty string is an error.
  if (path.empty()) throw BindingUnreadable(std::string(bindingFileSetting) + " is set but empty", false);
  const Quarnel::SecretString key = readBindingSecret(env, path, createSecret);
  return {BindingSource::bindingSecret, std::move(path), Quarnel::GuardedBytes::copyOf(key)};
}

}  // namespace

std::string_view describe(BindingSource source) noexcept {
  switch (source) {
    case BindingSource::uuidFile:
      return "UUID file";
    case BindingSource::productUuid:
      return "DMI product UUID";
    case BindingSource::bindingSecret:
      return "binding secret";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const MachineBinding& machineBinding(const Platform::Env& env, bool createSecret) {
  static std::mutex mutex;
  static std::optional<MachineBinding> found;
  const std::lock_guard guard(mutex);
  if (!found) {
    // If findBinding throws, found stays empty and the next call tries again.
    found = findBinding(env, createSecret);
    // Once per process, like the binding: the Env of the call that read it.
    Scrivant::logInfo(
        env,
        [&] {
          return Scrivant::Logger::Message("Machine binding: " + std::string(describe(found->source)) + " " +
                                           found->path);
        },
        __FILE__, __func__, __LINE__);
  }
  // found is static and never reset, so the reference stays valid for the rest of the process.
  return *found;
}

Quarnel::SecretString endpointKeyFromUuidFile(const std::string& path) {
  std::string reason;
  bool absent = false;
  std::optional<Quarnel::SecretString> text = readUuidFile(path, reason, absent);
  if (!text) throw BindingUnreadable(reason, absent);
  return std::move(*text);
}

Quarnel::SecretString endpointKeyFromBindingSecret(const Platform::Env& env, const std::string& path) {
  // Never creates the secret; a missing file throws BindingUnreadable.
  return readBindingSecret(env, path, false);
}

}  // namespace KelmCrypt::detail
