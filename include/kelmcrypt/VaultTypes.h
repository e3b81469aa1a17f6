// Value types of the encrypted vault store that appear in the library's
// public interface: credentials, the vault error, and the encoding of values
// kept with KelmVaultManager::store(codable, key).
#ifndef KELMCRYPT_VAULT_TYPES_H
#define KELMCRYPT_VAULT_TYPES_H

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelmcrypt/CipherAlgorithm.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt::Tollvane {

// The credentials that unlock a vault. The password is a secret: the
// destructor wipes both strings' storage, and equality compares the password
// in constant time. Copyable and movable; not thread-safe to mutate.
struct KELMCRYPT_EXPORT VaultCredentials {
  std::string password;
  std::string salt;
  Quarnel::CipherAlgorithm algorithm = Quarnel::CipherAlgorithm::blake2b;

  VaultCredentials() = default;
  VaultCredentials(std::string password, std::string salt, Quarnel::CipherAlgorithm algorithm);
  VaultCredentials(const VaultCredentials&) = default;
  VaultCredentials(VaultCredentials&&) noexcept = default;
  VaultCredentials& operator=(const VaultCredentials&) = default;
  VaultCredentials& operator=(VaultCredentials&&) noexcept = default;
  ~VaultCredentials();

  // Field-by-field equality; the password is compared in constant time.
  friend KELMCRYPT_EXPORT bool operator==(const VaultCredentials& a, const VaultCredentials& b);
};

// Where a vault lives and what opens it: the container `container` of the
// vault database at location + "/" + name.
struct VaultDetails {
  std::string location;
  std::string name;
  std::string container;
  VaultCredentials credentials;
};

// The one error type of every vault operation. The description names the
// vault and the key concerned, never a value or a password.
class KELMCRYPT_EXPORT VaultError : public std::runtime_error {
 public:
  enum class Code {
    notFound,          // the key holds nothing
    wrongCredentials,  // the credentials do not open the vault
    invalidName,       // a vault or container name that cannot be used
    corruptData,       // stored data that does not authenticate or decode
    storage,           // the database or the file system failed
  };

  VaultError(Code code, const std::string& description);
  ~VaultError() override;

  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// How a value type is kept in a vault by store(codable:forKey:) and read back
// by retrieve(codableForKey:as:). Specialise Coding<T> with
//   static constexpr std::string_view typeName;   // stored beside the value
//   static std::string encode(const T&);
//   static T decode(std::string_view bytes);      // throws VaultError(corruptData)
// A value stored as one type never decodes as another.
template <class T>
struct Coding;

template <class T>
concept Codable = requires(const T& value, std::string_view bytes) {
  { Coding<T>::typeName } -> std::convertible_to<std::string_view>;
  { Coding<T>::encode(value) } -> std::same_as<std::string>;
  { Coding<T>::decode(bytes) } -> std::same_as<T>;
};

// VaultCredentials encode as a versioned, length-prefixed record.
template <>
struct KELMCRYPT_EXPORT Coding<VaultCredentials> {
  static constexpr std::string_view typeName = "VaultCredentials";
  static std::string encode(const VaultCredentials& credentials);
  static VaultCredentials decode(std::string_view bytes);
};

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_VAULT_TYPES_H
