// Value types of the encrypted vault store that appear in the library's
// public interface: credentials, the vault error, and the encoding of values
// kept with KelmVaultManager::store(codable, key).
#ifndef KELMCRYPT_VAULT_TYPES_H
#define KELMCRYPT_VAULT_TYPES_H

#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/CipherAlgorithm.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt::Tollvane {

// The credentials that unlock a vault. The password and the salt are
// secrets, and no copy of them is given back to the heap unwiped: the
// destructor wipes both strings' whole storage; an assignment wipes the old
// password and salt before it replaces them; a moved-from object is left
// empty and wiped (the bytes a short string leaves in its own buffer
// included). The constructor wipes what its by-value arguments leave
// behind. Equality compares the password in constant time. Copyable and
// movable; not thread-safe to mutate.
struct KELMCRYPT_EXPORT VaultCredentials {
  std::string password;
  std::string salt;
  Quarnel::CipherAlgorithm algorithm = Quarnel::CipherAlgorithm::blake2b;

  VaultCredentials() = default;
  VaultCredentials(std::string password, std::string salt, Quarnel::CipherAlgorithm algorithm);
  VaultCredentials(const VaultCredentials& other);
  VaultCredentials(VaultCredentials&& other) noexcept;
  VaultCredentials& operator=(const VaultCredentials& other);
  VaultCredentials& operator=(VaultCredentials&& other) noexcept;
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
// vault and the key concerned, never a value or a password. Its code is one
// of the library's failure codes (kelmcrypt/Failure.h): vault operations
// throw it with notFound, wrongCredentials, invalidName, corruptData,
// storage, bindingUnreadable or bindingChanged (docs/api.md, "Error
// codes").
class KELMCRYPT_EXPORT VaultError : public std::runtime_error {
 public:
  using Code = FailureCode;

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

// Wipes the whole storage of `text` and leaves it empty.
KELMCRYPT_EXPORT void secureWipe(std::string& text) noexcept;

// The operations of an opened vault. Every operation that can fail throws
// VaultError; none of them is thread-safe on one object (open one per
// thread), while any number of objects, in any number of processes, may work
// on the same vault at once.
class KELMCRYPT_EXPORT VaultManaging {
 public:
  VaultManaging() = default;
  VaultManaging(const VaultManaging&) = delete;
  VaultManaging& operator=(const VaultManaging&) = delete;
  virtual ~VaultManaging();

  // Stores `value` under `key`, replacing what the key held.
  virtual void store(std::string_view value, std::string_view key) = 0;
  // The string stored under `key`; VaultError(notFound) when there is none,
  // VaultError(corruptData) when the key holds an encoded value.
  virtual std::string retrieveValue(std::string_view key) = 0;

  // Stores an encodable value under `key` (see Coding).
  template <Codable T>
  void store(const T& value, std::string_view key) {
    std::string encoded = Coding<T>::encode(value);
    try {
      storeEncoded(Coding<T>::typeName, encoded, key);
    } catch (...) {
      secureWipe(encoded);
      throw;
    }
    secureWipe(encoded);
  }

  // The value of type T stored under `key`; VaultError(notFound) when there
  // is none, VaultError(corruptData) when it was stored as another type or
  // does not decode.
  template <Codable T>
  T retrieve(std::string_view key) {
    std::string encoded = retrieveEncoded(key, Coding<T>::typeName);
    try {
      T value = Coding<T>::decode(encoded);
      secureWipe(encoded);
      return value;
    } catch (...) {
      secureWipe(encoded);
      throw;
    }
  }

  // Every key of the vault, in ascending byte order. Does not throw: a vault
  // that cannot be read lists no keys.
  virtual std::vector<std::string> retrieveKeys() noexcept = 0;
  // Removes `key`; removing an absent key is not an error.
  virtual void remove(std::string_view key) = 0;
  // Removes every key of the vault.
  virtual void wipeAll() = 0;

  // The encoded form under the two templates above: `encoded` is stored with
  // its type name beside it, and retrieved only under the same type name.
  virtual void storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) = 0;
  virtual std::string retrieveEncoded(std::string_view key, std::string_view typeName) = 0;
};

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_VAULT_TYPES_H
