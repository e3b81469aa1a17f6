#include "kelmcrypt/version.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "Tollvane/VaultFormat.h"
#include "Quarnel/Cryptor.h"

namespace KelmCrypt {

namespace {

// The components own their format versions; these are copies in the type of
// the public interface, made at compile time.
template <typename Version, std::size_t count>
constexpr std::array<int, count> asInts(const Version (&versions)[count]) {
  std::array<int, count> converted{};
  std::ranges::copy(versions, converted.begin());
  return converted;
}

constexpr auto cipherTextFormatsRead = asInts(Quarnel::formatVersionsRead);
static_assert(std::ranges::is_sorted(cipherTextFormatsRead));
static_assert(std::ranges::find(cipherTextFormatsRead, Quarnel::formatVersionWritten) !=
              std::ranges::end(cipherTextFormatsRead));

// A vault file opens only when its user_version is the one the store writes
// (VaultFile::checkFormat).
constexpr std::array<int, 1> vaultFormatsRead{Tollvane::VaultFormat::formatVersion};

}  // namespace

std::string_view versionString() noexcept { return KELMCRYPT_VERSION_STRING; }

FormatVersions cipherTextFormatVersions() noexcept {
  return {Quarnel::formatVersionWritten, cipherTextFormatsRead};
}

FormatVersions vaultFormatVersions() noexcept { return {Tollvane::VaultFormat::formatVersion, vaultFormatsRead}; }

}  // namespace KelmCrypt

const char* kelmcrypt_version_string(void) { return KELMCRYPT_VERSION_STRING; }
