// The random source the cipher draws from: the Env's (Platform/Random.h),
// under the name the cipher's options and tests use.
#ifndef KELMCRYPT_QUARNEL_RANDOM_H
#define KELMCRYPT_QUARNEL_RANDOM_H

#include "Platform/Random.h"

namespace KelmCrypt::Quarnel {

using Random = Platform::Random;

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_QUARNEL_RANDOM_H
