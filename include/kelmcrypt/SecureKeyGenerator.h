// SecureKeyGenerator: the library's source of keys and salts.
#ifndef KELMCRYPT_SECURE_KEY_GENERATOR_H
#define KELMCRYPT_SECURE_KEY_GENERATOR_H

#include <cstdint>
#include <string>

#include "kelmcrypt/Secret.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt {

// Derives the master key, salts, new keys and the agent key. Holds no state:
// creating one costs nothing, and any number may exist at once.
// Thread-safe. Subclasses may override the virtual operations; the library
// reaches those through the object, so an override takes effect everywhere.
class KELMCRYPT_EXPORT SecureKeyGenerator {
 public:
  SecureKeyGenerator() noexcept;
  SecureKeyGenerator(const SecureKeyGenerator&) = delete;
  SecureKeyGenerator& operator=(const SecureKeyGenerator&) = delete;
  virtual ~SecureKeyGenerator();

  // The master key: 26 Unicode scalars in UTF-8, derived afresh on every call
  // from the master-key table. Every call in every process returns the same
  // string. The table is read once per process, from the file the setting
  // KELMCRYPT_MASTER_KEY_TABLE names or, when it is unset, from the built-in
  // table; if that file is malformed, a critical entry is logged once and the
  // master key is the empty string for the whole process, which the cipher
  // and the vault store refuse. The caller owns the returned string and
  // should wipe it after use.
  std::string fetchMasterKey() const;

  // ---- Salts, server salt and new keys ------------------------------------

  // The server salt: the install time that the agent's server information
  // file (KelmAgent::dataPath() + "/serverinfo.plist", key "INSTALLTIME")
  // records as a decimal string, through generateServerSalt. The file is read
  // afresh on every call. On failure returns the empty string after one log
  // entry: error level when the file cannot be read as a dictionary or the
  // key is absent or not a string, critical level when its value is not a
  // decimal integer (an optional "+" or "-", then ASCII digits only, within
  // the signed 64-bit range). Never throws for bad input. Thread-safe.
  std::string fetchServerSalt() const;

  // 20 ASCII letters derived from `hash`; the same hash always gives the same
  // salt. The seed is 32-bit: a hash outside -2147483648 ... 2147483647 is
  // taken by its low 32 bits (as a two's-complement conversion would), so
  // hashes that differ by a multiple of 2^32 give the same salt. Negative
  // seeds are brought to a non-negative value by the offset -2147483648 with
  // 32-bit wrap-around, so every hash is defined. Thread-safe.
  std::string generateServerSalt(std::int64_t hash) const;

  // 20 ASCII letters and digits derived from `hash`; the same hash always
  // gives the same salt. Defined for every hash: a negative seed takes the
  // non-negative (Euclidean) remainder, and an update that leaves the signed
  // 64-bit range (hashes above 1370995482174529790, and negative hashes far
  // enough from zero) wraps around in two's complement. Virtual: the library
  // calls it through the object. Thread-safe.
  virtual std::string generateSalt(std::int64_t hash) const;

  // generateSalt of the current time in whole seconds since 1970-01-01 UTC
  // (truncated toward zero), called through the object: two calls within one
  // second give the same salt. The system clock's whole seconds always fit,
  // so there is no failure. Virtual. Thread-safe.
  virtual std::string generateNewSalt() const;

  // A new random key of 32 characters from the shared secure random service
  // (ASCII letters and digits). A secret: the caller owns it and should wipe
  // it after use. Virtual. Thread-safe.
  virtual std::string generateNewKey() const;

  // ---- Endpoint key and agent salt ----------------------------------------

  // The agent salt: generateSalt (called through the object) of the number
  // formed by the first ten numeric characters of the endpoint key, followed
  // by the endpoint key itself. The endpoint key is this machine's binding
  // (docs/key-chain.md, "Master credentials and the machine binding"): the file the
  // setting KELMCRYPT_PLATFORM_UUID_FILE names, else the firmware's product
  // UUID when this process can read it, else the binding secret. The first
  // use that can read one keeps it for the life of the process (a later
  // change to those files is not seen by this process); a use that can read
  // none tries again at the next use. When no binding can be read (there is
  // none yet, or this process may not read it), the result is the empty
  // string, with lastFailure() bindingUnreadable naming the binding, and one
  // error entry is logged in the process: nothing is derived from an empty
  // endpoint key. Never makes a binding secret (the first master vault
  // does). Virtual. Thread-safe, also under concurrent first use.
  virtual std::string fetchAgentSalt() const;

  // Where this process's machine binding comes from, for people: "UUID file
  // PATH", "DMI product UUID PATH" or "binding secret PATH", or why none can
  // be read by this process (docs/key-chain.md). Makes nothing.
  // Thread-safe.
  static std::string describeMachineBinding();

  // Whether the guarded memory in which this process keeps long-lived keys
  // (the key cache, the machine binding: docs/security.md, "Secrets in memory") is
  // locked in RAM: false once a block of it could not be locked (when
  // RLIMIT_MEMLOCK is too small; one error entry per process says so, with
  // the limit), true otherwise. First takes one block and gives it back, so
  // that a process that keeps no key yet finds out whether it could; false
  // when not even that block can be had. For reports (kelmcrypt paths).
  // Thread-safe.
  static bool isGuardedMemoryLocked() noexcept;

  // ---- Agent key ----------------------------------------------------------

  // The agent key: the password of the common credential, which the master
  // vault keeps under "Utility" and which the first use creates there (a new
  // salt, then a new key, stored only if no other process stored one first).
  // Every call opens the master vault and leaves its access-log row. When the
  // credential cannot be had (the master vault does not open, the record
  // cannot be read or stored), one error entry is logged and the result is
  // the empty string, which every cipher refuses: agent-key operations then
  // fail visibly instead of sealing under a key nobody could reproduce. An
  // unreadable record is never replaced. Virtual: the library calls it
  // through the object. The caller owns the key and should wipe it after use.
  virtual std::string fetchAgentKey() const;

  // ---- The same keys and salts as Secrets ----------------------------------

  // fetchMasterKey, fetchServerSalt, fetchAgentSalt, fetchAgentKey and
  // generateNewKey, each handed over in a Secret in guarded memory
  // (Secret.h) rather than in a std::string the caller has to wipe. Each
  // fails as its std::string form does (an empty Secret, the same
  // lastFailure() and log entries) and reaches the virtual operations
  // through the object, so that an override takes effect here too.
  // Thread-safe.
  Secret fetchMasterKeySecret() const;
  Secret fetchServerSaltSecret() const;
  Secret fetchAgentSaltSecret() const;
  Secret fetchAgentKeySecret() const;
  Secret generateNewKeySecret() const;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_SECURE_KEY_GENERATOR_H
