// Everything of the C++ interface of libKelmCrypt.
#ifndef KELMCRYPT_KELMCRYPT_H
#define KELMCRYPT_KELMCRYPT_H

#include "kelmcrypt/AccessLog.h"
#include "kelmcrypt/Diagnostics.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/Secret.h"
#include "kelmcrypt/SecretFile.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "kelmcrypt/ServiceModule.h"
#include "kelmcrypt/VaultTypes.h"
#include "kelmcrypt/version.h"

#endif  // KELMCRYPT_KELMCRYPT_H
