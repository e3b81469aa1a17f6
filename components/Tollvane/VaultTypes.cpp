// The out-of-line parts of the public vault value types.
#include "kelmcrypt/VaultTypes.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "Quarnel/Secret.h"

namespace KelmCrypt::Tollvane {

VaultCredentials::VaultCredentials(std::string newPassword, std::string newSalt, Quarnel::CipherAlgorithm newAlgorithm)
    : password(Secret::adopt(std::move(newPassword))),
      salt(Secret::adopt(std::move(newSalt))),
      algorithm(newAlgorithm) {}

VaultCredentials::VaultCredentials(Secret newPassword, Secret newSalt, Quarnel::CipherAlgorithm newAlgorithm) noexcept
    : password(std::move(newPassword)), salt(std::move(newSalt)), algorithm(newAlgorithm) {}

// Out of line and exported since the first release; Secret does the wiping.
VaultCredentials::VaultCredentials(const VaultCredentials& other) = default;
VaultCredentials::VaultCredentials(VaultCredentials&& other) noexcept = default;
VaultCredentials& VaultCredentials::operator=(const VaultCredentials& other) = default;
VaultCredentials& VaultCredentials::operator=(VaultCredentials&& other) noexcept = default;
VaultCredentials::~VaultCredentials() = default;

bool operator==(const VaultCredentials& a, const VaultCredentials& b) {
  // Every field is compared, whatever the outcome of the first, so that the
  // time taken says nothing about the password.
  const bool passwordsEqual = a.password == b.password;
  const bool saltsEqual = a.salt == b.salt;
  const bool algorithmsEqual = a.algorithm == b.algorithm;
  return passwordsEqual && saltsEqual && algorithmsEqual;
}

VaultError::VaultError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}

namespace {

// Before the vault error took the library's failure codes, VaultError::Code
// was an enumeration of its own, numbered from 0 in this order.
constexpr VaultError::Code preReleaseCodes[] = {
    VaultError::Code::notFound,    VaultError::Code::wrongCredentials,  VaultError::Code::invalidName,
    VaultError::Code::corruptData, VaultError::Code::storage,           VaultError::Code::bindingUnreadable,
    VaultError::Code::bindingChanged,
};

}  // namespace

// The constructor under the name it had then, which the shared library keeps
// exporting (debian/libkelmcrypt1.symbols only gains lines): a program built
// against those headers still loads, and the code it passes is read in the
// old numbering. Both the complete-object and the base-object constructor
// have this body.
extern "C" KELMCRYPT_EXPORT void kelmcryptPreReleaseVaultError(VaultError* self, int code,
                                                               const std::string& description) __asm__(
    "_ZN9KelmCrypt8Tollvane10VaultErrorC1ENS1_4CodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
extern "C" KELMCRYPT_EXPORT void kelmcryptPreReleaseVaultErrorBase(VaultError* self, int code,
                                                                   const std::string& description)
    __asm__("_ZN9KelmCrypt8Tollvane10VaultErrorC2ENS1_4CodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE")
        __attribute__((alias(
            "_ZN9KelmCrypt8Tollvane10VaultErrorC1ENS1_4CodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE")));

void kelmcryptPreReleaseVaultError(VaultError* self, int code, const std::string& description) {
  const bool known = code >= 0 && static_cast<std::size_t>(code) < std::size(preReleaseCodes);
  new (self) VaultError(known ? preReleaseCodes[code] : VaultError::Code::internal, description);
}

VaultError::~VaultError() = default;

VaultManaging::~VaultManaging() = default;

void secureWipe(std::string& text) noexcept { Quarnel::secureWipe(text); }

// The record: version byte 1, then the password and the salt, each as a
// 32-bit big-endian length and its bytes, then the algorithm as one byte.
// Nothing else is accepted by decode, so a value stored as another type or
// cut short never turns into credentials.
namespace {

constexpr unsigned char credentialsVersion = 1;
constexpr std::size_t lengthBytes = 4;

void appendLength(std::string& out, std::size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(length >> shift)));
  }
}

[[noreturn]] void malformed(const std::string& what) {
  throw VaultError(VaultError::Code::corruptData, "Stored VaultCredentials record does not decode: " + what);
}

// Reads one length-prefixed field at `offset` and advances it.
std::string_view readField(std::string_view bytes, std::size_t& offset, const char* field) {
  if (bytes.size() - offset < lengthBytes) {
    malformed(std::string("record ends inside the length of the ") + field);
  }
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) {
    length = (length << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  offset += lengthBytes;
  if (bytes.size() - offset < length) {
    malformed(std::string("the ") + field + " needs " + std::to_string(length) + " bytes, " +
              std::to_string(bytes.size() - offset) + " remain");
  }
  const std::string_view fieldBytes = bytes.substr(offset, length);
  offset += length;
  return fieldBytes;
}

}  // namespace

std::string Coding<VaultCredentials>::encode(const VaultCredentials& credentials) {
  if (credentials.password.size() > UINT32_MAX || credentials.salt.size() > UINT32_MAX) {
    throw VaultError(VaultError::Code::corruptData, "VaultCredentials too large to encode");
  }
  const auto algorithm = static_cast<std::int64_t>(credentials.algorithm);
  if (algorithm < 0 || algorithm > 0xff) {
    throw VaultError(VaultError::Code::corruptData,
                     "VaultCredentials carry an unknown algorithm " + std::to_string(algorithm));
  }
  std::string out;
  // One allocation of the final size, so that no partial copy of the password
  // is left behind in a released buffer.
  out.reserve(1 + 2 * lengthBytes + credentials.password.size() + credentials.salt.size() + 1);
  out.push_back(static_cast<char>(credentialsVersion));
  appendLength(out, credentials.password.size());
  out.append(credentials.password);
  appendLength(out, credentials.salt.size());
  out.append(credentials.salt);
  out.push_back(static_cast<char>(static_cast<unsigned char>(algorithm)));
  return out;
}

VaultCredentials Coding<VaultCredentials>::decode(std::string_view bytes) {
  if (bytes.empty()) malformed("the record is empty");
  if (static_cast<unsigned char>(bytes[0]) != credentialsVersion) {
    malformed("unknown record version " + std::to_string(static_cast<unsigned char>(bytes[0])) + " (expected " +
              std::to_string(credentialsVersion) + ")");
  }
  std::size_t offset = 1;
  const std::string_view password = readField(bytes, offset, "password");
  const std::string_view salt = readField(bytes, offset, "salt");
  if (bytes.size() - offset != 1) {
    malformed("expected 1 byte of algorithm after the salt, got " + std::to_string(bytes.size() - offset));
  }
  const auto algorithm = static_cast<unsigned char>(bytes[offset]);
  if (algorithm != static_cast<unsigned char>(Quarnel::CipherAlgorithm::argon2id) &&
      algorithm != static_cast<unsigned char>(Quarnel::CipherAlgorithm::blake2b)) {
    malformed("unknown algorithm " + std::to_string(algorithm));
  }
  // Decoded on every module-vault opening and kept for that one call:
  // ordinary memory, wiped (docs/security.md, "Secrets in memory").
  return VaultCredentials(Secret(password, Secret::Memory::ordinary), Secret(salt, Secret::Memory::ordinary),
                          static_cast<Quarnel::CipherAlgorithm>(algorithm));
}

}  // namespace KelmCrypt::Tollvane
