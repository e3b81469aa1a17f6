// The machine binding: where the endpoint key, and with it the agent salt of
// the master vault's credentials, comes from on Linux (docs/key-chain.md,
// "Master credentials and the machine binding"). Not part of the installed interface.
#ifndef KELMCRYPT_MACHINE_BINDING_H
#define KELMCRYPT_MACHINE_BINDING_H

#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Env.h"
#include "Quarnel/Secret.h"

namespace KelmCrypt::detail {

enum class BindingSource {
  uuidFile,       // the file the setting KELMCRYPT_PLATFORM_UUID_FILE names
  productUuid,    // the firmware's product UUID (DMI), readable by root only
  bindingSecret,  // 32 random bytes in a file of this user's, made once
};

struct MachineBinding {
  BindingSource source;
  std::string path;  // the file it was read from
  // The UUID's text, or the secret in lower-case hex. Kept for the life of
  // the process, so in guarded memory: locked, out of core dumps.
  Quarnel::GuardedBytes endpointKey;
};

// No binding could be read by this process. what() says so and why, naming
// the file ("the machine binding is not readable by this process: ...");
// `nothingThere` when no source exists at all.
class BindingUnreadable : public std::runtime_error {
 public:
  BindingUnreadable(const std::string& reason, bool nothingThere)
      : std::runtime_error("the machine binding is not readable by this process: " + reason),
        nothingThere_(nothingThere) {}
  bool nothingThere() const noexcept { return nothingThere_; }

 private:
  bool nothingThere_;
};

inline constexpr const char* bindingFileSetting = "KELMCRYPT_BINDING_FILE";
inline constexpr const char* defaultBindingFile = "/var/lib/kelmcrypt/binding";
inline constexpr const char* productUuidFile = "/sys/class/dmi/id/product_uuid";
inline constexpr std::size_t bindingSecretBytes = 32;

// The binding of this process, from the first source that applies (the
// settings and the random source are `env`'s, the Env of the call that
// first reads it): the file KELMCRYPT_PLATFORM_UUID_FILE names (for tests and migrations; it must then
// be readable); the DMI product UUID when this process can read it; the
// binding secret (KELMCRYPT_BINDING_FILE, by default
// /var/lib/kelmcrypt/binding), which must be a file of 32 bytes owned by
// the effective user and unreadable by anybody else. With `createSecret` a
// missing binding secret is made: 32 random bytes, mode 0400, put in place
// atomically (its directory made 0700). machine-id, which every local user
// can read, is never used. Throws BindingUnreadable. A binding once read
// stays for the process; a failure is tried again at the next call. The
// source is logged once per process at info level. Thread-safe.
const MachineBinding& machineBinding(const Platform::Env& env, bool createSecret);

// The endpoint key a given file holds, for re-binding to a machine's old
// binding: a UUID file's text less surrounding white space; a binding secret
// (checked like the process's own) in lower-case hex. Throws
// BindingUnreadable.
Quarnel::SecretString endpointKeyFromUuidFile(const std::string& path);
Quarnel::SecretString endpointKeyFromBindingSecret(const Platform::Env& env, const std::string& path);

// "UUID file", "DMI product UUID" or "binding secret".
std::string_view describe(BindingSource source) noexcept;

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_MACHINE_BINDING_H
