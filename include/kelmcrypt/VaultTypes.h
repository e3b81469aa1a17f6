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
#include "kelmcrypt/Secret.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt::Tollvane {

// The credentials that unlock a vault. The password and the salt are
// Secrets: wiped when the credentials are destroyed, assigned over or moved
// from (a moved-from object is left with both empty), compared in constant
// time, never printed. Read them as std::string_view (implicitly, or
// view()), or copy one out with toString(). Credentials made from Secrets
// keep those Secrets' memory; the other constructors keep the password and
// the salt in guarded memory (Secret::Memory::guarded). Copyable and
// movable; not thread-safe to mutate.
struct KELMCRYPT_EXPORT VaultCredentials {
  Secret password;
  Secret salt;
  Quarnel::CipherAlgorithm algorithm = Quarnel::CipherAlgorithm::blake2b;

  VaultCredentials() = default;
  // Takes the two strings over and wipes what they leave behind (a
  // moved-from std::string may keep its characters in its own buffer).
  VaultCredentials(std::string password, std::string salt, Quarnel::CipherAlgorithm algorithm);
  VaultCredentials(Secret password, Secret salt, Quarnel::CipherAlgorithm algorithm) noexcept;
  VaultCredentials(const VaultCredentials& other);
  VaultCredentials(VaultCredentials&& other) noexcept;
  VaultCredentials& operator=(const VaultCredentials& other);
  VaultCredentials& operator=(VaultCredentials&& other) noexcept;
  ~VaultCredentials();

  // Every field is compared, the password and the salt in constant time.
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

  // The string stored under `key`, as retrieveValue gives it, taken over
  // into a Secret (in ordinary memory: values can be large) and the string
  // wiped. Fails as retrieveValue does.
  Secret retrieveSecret(std::string_view key) { return Secret::adopt(retrieveValue(key), Secret::Memory::ordinary); }

  // Stores an encodable value under `key` (see Coding). The encoded form is
  // held in a Secret, wiped whatever happens.
  template <Codable T>
  void store(const T& value, std::string_view key) {
    const Secret encoded = Secret::adopt(Coding<T>::encode(value), Secret::Memory::ordinary);
    storeEncoded(Coding<T>::typeName, encoded, key);
  }

  // The value of type T stored under `key`; VaultError(notFound) when there
  // is none, VaultError(corruptData) when it was stored as another type or
  // does not decode.
  template <Codable T>
  T retrieve(std::string_view key) {
    const Secret encoded = Secret::adopt(retrieveEncoded(key, Coding<T>::typeName), Secret::Memory::ordinary);
    return Coding<T>::decode(encoded);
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
