// What the library itself needs of KelmModuleCryptor beyond its public
// operations. Not part of the installed interface.
#ifndef KELMCRYPT_KELM_MODULE_CRYPTOR_INTERNAL_H
#define KELMCRYPT_KELM_MODULE_CRYPTOR_INTERNAL_H

#include <memory>

#include "Platform/Env.h"
#include "kelmcrypt/KelmModuleCryptor.h"

namespace KelmCrypt::detail {

struct KelmModuleCryptorAccess {
  // A cryptor for `module` in `env` instead of the process default: its
  // vault lookups, cipher, server salt and diagnostics are `env`'s. Throws
  // as the public constructor.
  static std::unique_ptr<KelmModuleCryptor> make(const Platform::Env& env, ServiceModule module);
};

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_KELM_MODULE_CRYPTOR_INTERNAL_H
