// The cryptography of the vault store: the container keys, the key check,
// the associated data of every sealed value and the digest of a container's
// key set. Byte layouts are documented in docs/vault-store.md; a change here
// is a change of that document and of the vault format version.
#ifndef KELMCRYPT_TOLLVANE_VAULT_SEALING_H
#define KELMCRYPT_TOLLVANE_VAULT_SEALING_H

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Quarnel/Secret.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane::Sealing {

inline constexpr std::size_t containerSaltBytes = Quarnel::messageSaltBytes;
inline constexpr std::size_t digestBytes = 32;

using ContainerSalt = std::array<unsigned char, containerSaltBytes>;
using Nonce = std::array<unsigned char, Quarnel::nonceBytes>;
using Digest = std::array<unsigned char, digestBytes>;

// The two keys of one opened container, both derived from the credentials
// and the container's salt, in one block of guarded memory (locked, kept
// out of core dumps, wiped when it goes): an opened container's keys live as
// long as the connection that caches them.
class ContainerKeys {
 public:
  ContainerKeys() = default;
  // The XChaCha20-Poly1305 key of the values and of the key check.
  std::span<const unsigned char> sealing() const noexcept { return bytes_.bytes().first(Quarnel::keyBytes); }
  // The BLAKE2b key of the key-set digest.
  std::span<const unsigned char> keySet() const noexcept { return bytes_.bytes().subspan(Quarnel::keyBytes); }

 private:
  friend ContainerKeys deriveContainerKeys(const VaultCredentials&, const ContainerSalt&,
                                           const Quarnel::Argon2Parameters&);
  Quarnel::GuardedBytes bytes_;
};

// Derives the container keys: Quarnel::deriveKey(algorithm, password, salt,
// containerSalt) and two subkeys of it. Throws VaultError(wrongCredentials)
// for an empty password, VaultError(storage) when Argon2id cannot get its
// memory.
ContainerKeys deriveContainerKeys(const VaultCredentials& credentials, const ContainerSalt& containerSalt,
                                  const Quarnel::Argon2Parameters& argon2);

// The fixed text sealed as the key check of every container.
std::span<const unsigned char> keyCheckText() noexcept;

// Associated data, each field length-prefixed so that no two different
// (vault, container, key, type) tuples give the same bytes.
std::vector<unsigned char> keyCheckAssociatedData(std::string_view vaultName, std::string_view container);
std::vector<unsigned char> entryAssociatedData(std::string_view vaultName, std::string_view container,
                                               std::string_view key, std::string_view typeName);

// A fresh random nonce and salt from `random` (the Env's).
Nonce freshNonce(const Quarnel::Random& random);
ContainerSalt freshSalt(const Quarnel::Random& random);

// A fingerprint of one field of a container's credentials (its password or
// its salt), recorded beside the container so that credentials that do not
// open it can be told apart by which field differs. Keyed BLAKE2b-256, keyed
// with the container's salt, over a label, the field's number and the
// field's bytes. Only for keyed-BLAKE2b credentials: machine-made keys,
// which such a hash reveals nothing of.
enum class CredentialField : unsigned char { password = 1, salt = 2 };
Digest credentialFingerprint(CredentialField field, std::string_view value, const ContainerSalt& containerSalt);

// The key-set digest is the XOR of keyed hashes of all keys of a container,
// so that adding or removing one key updates it in constant time. It lets a
// lookup that finds nothing tell a key that was never stored from a row
// that was lost or mangled.
Digest keyDigest(std::span<const unsigned char> keySetKey, std::string_view key);
void toggle(Digest& digest, const Digest& keyDigest) noexcept;

}  // namespace KelmCrypt::Tollvane::Sealing

#endif  // KELMCRYPT_TOLLVANE_VAULT_SEALING_H
