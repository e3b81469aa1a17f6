// The C interface: thin wrappers that convert strings, hold handles and make
// sure no exception crosses into C.
#include "kelmcrypt/kelmcrypt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KelmCrypt/CInterfaceSupport.h"
#include "KelmCrypt/FailureRecord.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"
#include "kelmcrypt/AccessLog.h"
#include "kelmcrypt/Diagnostics.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"

// The error object handed to C. `code` is already the C enum, converted by cCodeOf in setError.
// `description` is owned here, so the pointer KelmError_description returns stays valid until
// KelmError_free.
struct KelmError {
  KelmErrorCode code;
  std::string description;
};

// Owning handle: deleting it with SecureKeyGenerator_release destroys the C++ generator through
// the unique_ptr.
struct SecureKeyGenerator {
  std::unique_ptr<KelmCrypt::SecureKeyGenerator> rep;
};

// `rep` is a plain pointer because one handle points at the process-wide KelmCryptor::shared(),
// which must not be deleted. `owned` tells KelmCryptor_release which kind of handle it was given:
// true only for handles made by KelmCryptor_init.
struct KelmCryptor {
  KelmCrypt::KelmCryptor* rep;
  bool owned;
};

// Owning handle: KelmVaultManager_release deletes it, and with it the C++ manager.
struct KelmVaultManager {
  std::unique_ptr<KelmCrypt::KelmVaultManager> rep;
};

// Owning handle: KelmModuleCryptor_release deletes it, and with it the C++ module cryptor.
struct KelmModuleCryptor {
  std::unique_ptr<KelmCrypt::KelmModuleCryptor> rep;
};

// Owns its strings, so pointers from KelmStringArray_at stay valid until KelmStringArray_free. A
// string may hold NUL bytes, so callers need KelmStringArray_lengthAt rather than strlen.
struct KelmStringArray {
  std::vector<std::string> strings;
};

namespace KelmCrypt::CInterface {

namespace {

// Every string returned to C sits in a block of its own: a header, then the
// bytes and a terminator. The header holds the length (a result may hold
// NUL bytes) and a tag, a magic value mixed with the string's address and
// length, by which KelmString_free and KelmString_length recognise the
// library's own strings. Blocks are aligned to 32 bytes, so that a string
// of ours starts 16 bytes past a multiple of 32 and its header lies on the
// same memory page as its first byte: looking at the header of any pointer
// that passes that test reads only memory of the page the caller pointed
// into. Anything else is refused without being touched.
struct StringHeader {
  // The value tagOf derives from this string's own address and length. A header copied to another
  // address, or a length changed in place, no longer matches.
  std::uint64_t tag;
  // The byte count of the string, not counting the terminator.
  std::uint64_t length;
};

constexpr std::size_t headerSize = sizeof(StringHeader);
// newString places the string 16 bytes into a 32-byte aligned block, so every string of ours
// satisfies address % 32 == 16.
constexpr std::size_t blockAlignment = 32;
constexpr std::uint64_t stringMagic = 0x4b656c6d53747221;  // "KelmStr!"
// These facts carry the page argument. The header is exactly 16 bytes, and since 4096 is a
// multiple of 32, a 32-byte aligned block never crosses a 4096-byte page. For a pointer at 0x1010,
// the header read is 0x1000 to 0x100f, which lies in the same page.
static_assert(headerSize == 16 && blockAlignment % headerSize == 0 && 4096 % blockAlignment == 0);

// The magic value XORed with the pointer and with the length times a fixed constant. Moving the
// bytes or altering the stored length therefore changes the expected tag.
std::uint64_t tagOf(const char* string, std::size_t length) noexcept {
  return stringMagic ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(string)) ^
         (static_cast<std::uint64_t>(length) * 0x9e3779b97f4a7c15ULL);
}

// The whole block of a string of `length` bytes.
std::size_t blockSize(std::size_t length) noexcept {
  // Header plus bytes plus terminator, rounded up to a multiple of 32, which aligned_alloc
  // requires of its size. Length 0 gives 17, so 32 bytes. Length 5 gives 22, so 32. Length 16
  // gives 33, so 64.
  return (headerSize + length + 1 + blockAlignment - 1) / blockAlignment * blockAlignment;
}

// The header of `string` when it is one of ours. Not instrumented by the
// address sanitizer: the bytes before a caller's pointer are read on
// purpose, and they are never those of another page.
__attribute__((no_sanitize("address"))) std::optional<std::size_t> lengthOf(const char* string) noexcept {
  // A pointer without the 16-past-32 remainder is refused on its address alone, before any memory
  // is read.
  if (reinterpret_cast<std::uintptr_t>(string) % blockAlignment != headerSize) return std::nullopt;
  // The bytes are copied one by one through a volatile pointer, so each read happens as written.
  const auto* header = reinterpret_cast<const volatile unsigned char*>(string) - headerSize;
  unsigned char bytes[headerSize];
  for (std::size_t i = 0; i < headerSize; ++i) bytes[i] = header[i];
  StringHeader read{};
  // memcpy into a StringHeader instead of casting the pointer, so the value is assembled without
  // relying on aliasing rules.
  std::memcpy(&read, bytes, sizeof read);
  // The length bound is the same one newString enforces, so a forged length cannot make blockSize
  // wrap. The tag must then match this exact address and length.
  if (read.length > std::numeric_limits<std::size_t>::max() - 2 * blockAlignment ||
      read.tag != tagOf(string, static_cast<std::size_t>(read.length))) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(read.length);
}

// One entry for a pointer the C interface did not return; nothing else is
// done with it.
void refuseForeign(const char* function, const char* string) noexcept {
  // The pointer is only printed with %p, never dereferenced. The message is built inside the
  // lambda given to logError.
  Scrivant::logError(
      Platform::Env::processDefault(),
      [&] {
        // snprintf keeps the printed address within these 32 bytes.
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(string));
        return Scrivant::Logger::Message(std::string(function) + ": ignored " + address +
                                         ", which is no string this library returned");
      },
      __FILE__, function, static_cast<std::uint64_t>(__LINE__));
}

}  // namespace

// Returns NULL when the text is too long for the size arithmetic or when allocation fails. Callers
// that must report that as a failure turn the NULL into std::bad_alloc.
char* newString(std::string_view text) {
  // Keeps headerSize + length + 1 + 31 in blockSize from overflowing. lengthOf rejects any stored
  // length past the same bound.
  if (text.size() > std::numeric_limits<std::size_t>::max() - 2 * blockAlignment) return nullptr;
  const std::size_t size = blockSize(text.size());
  // blockSize already returns a multiple of 32, as aligned_alloc requires.
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(blockAlignment, size));
  if (block == nullptr) return nullptr;
  // The string starts right after the header, at block + 16: the remainder lengthOf tests for.
  char* string = reinterpret_cast<char*>(block + headerSize);
  // The tag is computed from the string's final address, so it can only be built once the block
  // exists.
  const StringHeader header{tagOf(string, text.size()), text.size()};
  std::memcpy(block, &header, sizeof header);
  // An empty view may have a null data() pointer, and memcpy from null is not allowed, so the copy
  // is skipped.
  if (!text.empty()) std::memcpy(string, text.data(), text.size());
  // The terminator lets C read the result as a C string. The header length still counts any
  // embedded NUL bytes.
  string[text.size()] = '\0';
  return string;
}

// NULL is ignored. A pointer that fails lengthOf is logged and left alone rather than freed.
void freeString(char* string) noexcept {
  if (string == nullptr) return;
  const std::optional<std::size_t> length = lengthOf(string);
  if (!length) {
    refuseForeign("KelmString_free", string);
    return;
  }
  // Padding and header included: the freed block is zeros throughout.
  unsigned char* block = reinterpret_cast<unsigned char*>(string) - headerSize;
  // blockSize recomputed from the stored length covers header, bytes, terminator and padding, so
  // the whole allocation is wiped before it is released.
  Quarnel::secureWipe(block, blockSize(*length));
  std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): newString's aligned_alloc
}

// Unlike strlen, the result counts embedded NUL bytes. NULL and foreign pointers give 0.
std::size_t stringLength(const char* string) noexcept {
  if (string == nullptr) return 0;
  const std::optional<std::size_t> length = lengthOf(string);
  if (!length) {
    refuseForeign("KelmString_length", string);
    return 0;
  }
  return *length;
}

// The C++ copy is wiped even when newString returned NULL, so a secret does not outlive the call
// either way. The caller must check the result.
char* takeString(std::string&& text) {
  char* string = newString(text);
  Quarnel::secureWipe(text);
  return string;
}

// NULL becomes an empty view, so the C++ layer never receives a null pointer. It cannot tell NULL
// from "".
std::string_view argument(const char* string) noexcept { return string == nullptr ? std::string_view() : string; }

// Does nothing when the caller passed no out-parameter. Otherwise the new KelmError belongs to the
// caller and is freed with KelmError_free.
void setError(KelmError** error, FailureCode code, std::string_view description) noexcept {
  if (error == nullptr) return;
  try {
    *error = new KelmError{cCodeOf(code), std::string(description)};
  } catch (...) {
    *error = nullptr;  // out of memory: the failed result is all the caller gets
  }
}

}  // namespace KelmCrypt::CInterface

using KelmCrypt::CInterface::argument;
using KelmCrypt::CInterface::guard;
using KelmCrypt::CInterface::newString;
using KelmCrypt::CInterface::takeString;

// Every function below was declared extern "C" in kelmcrypt.h and keeps that
// linkage here.

// ---- Strings ---------------------------------------------------------------

void KelmString_free(char* string) { KelmCrypt::CInterface::freeString(string); }

// Checks the header the same way as KelmString_free, so only strings this interface returned
// report a length.
size_t KelmString_length(const char* string) { return KelmCrypt::CInterface::stringLength(string); }

// ---- String arrays ---------------------------------------------------------

size_t KelmStringArray_count(const KelmStringArray* array) { return array == nullptr ? 0 : array->strings.size(); }

// The pointer is into the array's own storage. NULL is returned for a NULL array or an index at or
// past the count.
const char* KelmStringArray_at(const KelmStringArray* array, size_t index) {
  if (array == nullptr || index >= array->strings.size()) return nullptr;
  return array->strings[index].c_str();
}

// The length including embedded NULs; 0 for the same cases in which KelmStringArray_at returns
// NULL.
size_t KelmStringArray_lengthAt(const KelmStringArray* array, size_t index) {
  if (array == nullptr || index >= array->strings.size()) return 0;
  return array->strings[index].size();
}

// Deleting NULL does nothing, so NULL is accepted.
void KelmStringArray_free(KelmStringArray* array) { delete array; }

// ---- Errors ----------------------------------------------------------------

KelmErrorCode KelmError_code(const KelmError* error) { return error == nullptr ? KELM_ERROR_INTERNAL : error->code; }

// Never returns NULL: a NULL error gives an empty literal.
const char* KelmError_description(const KelmError* error) {
  return error == nullptr ? "" : error->description.c_str();
}

// Frees an error from setError, KelmError_copyLast or any _error out-parameter; NULL is accepted.
void KelmError_free(KelmError* error) { delete error; }

namespace {

// This thread's last failure through error; an absent one (which no failed
// operation leaves) is an internal error.
void saveLastFailure(KelmError** error) {
  // Without an out-parameter the failure is simply not reported.
  if (error == nullptr) return;
  // Read from this thread's record, so a failure on one thread is not reported to another.
  const std::optional<KelmCrypt::Failure> failure = KelmCrypt::lastFailure();
  if (!failure) {
    KelmCrypt::CInterface::setError(error, KelmCrypt::FailureCode::internal,
                                    "the operation failed without giving a reason");
    return;
  }
  KelmCrypt::CInterface::setError(error, failure->code, failure->description);
}

}  // namespace

// Returns NULL when no failure is recorded, because lastFailure is checked before saveLastFailure,
// whose own fallback would give an internal error. A returned error is the caller's to free.
KelmError* KelmError_copyLast(void) {
  KelmError* error = nullptr;
  guard(0, [&] {
    if (KelmCrypt::lastFailure()) saveLastFailure(&error);
    return 0;
  });
  return error;
}

// ---- SecureKeyGenerator ----------------------------------------------------

SecureKeyGenerator* SecureKeyGenerator_init(void) {
  // The handle and the generator are created inside guard, which is given a typed NULL as its
  // fallback result.
  return guard(static_cast<SecureKeyGenerator*>(nullptr), [] {
    return new SecureKeyGenerator{std::make_unique<KelmCrypt::SecureKeyGenerator>()};
  });
}

// Deleting the handle destroys the generator; NULL is accepted.
void SecureKeyGenerator_release(SecureKeyGenerator* generator) { delete generator; }

namespace {

// A string-returning operation of the generator. The C++ copy of the result
// is wiped: several of them are keys. NULL, with the reason for
// KelmError_copyLast, for a NULL handle or when the result cannot be made:
// a NULL that copyLast called a success would send the caller looking for a
// result that never came.
template <class Operation>
char* generatorCall(SecureKeyGenerator* generator, Operation&& operation) {
  // These functions have no error out-parameter, so a NULL handle is reported only through the
  // last failure.
  if (generator == nullptr) {
    KelmCrypt::detail::setLastFailure(KelmCrypt::FailureCode::invalidArgument, "no key generator (NULL handle)");
    return nullptr;
  }
  return guard(
      static_cast<char*>(nullptr),
      [&] {
        // The string the operation returns is passed to takeString as a temporary, so its C++ copy
        // is wiped once copied into the C block.
        char* string = takeString(operation(*generator->rep));
        // A failed allocation is raised as an exception so that it leaves a failure for
        // KelmError_copyLast instead of a bare NULL.
        if (string == nullptr) throw std::bad_alloc();
        return string;
      },
      nullptr, KelmCrypt::CInterface::Report::alsoLastFailure);
}

using Generator = KelmCrypt::SecureKeyGenerator;

}  // namespace

char* SecureKeyGenerator_fetchMasterKey(SecureKeyGenerator* generator) {
  return generatorCall(generator, [](const Generator& g) { return g.fetchMasterKey(); });
}

char* SecureKeyGenerator_fetchServerSalt(SecureKeyGenerator* generator) {
  return generatorCall(generator, [](const Generator& g) { return g.fetchServerSalt(); });
}

// The hash is passed through unchanged as a 64-bit value; the salt is derived from it by the C++
// generator.
char* SecureKeyGenerator_generateServerSaltFromHash(SecureKeyGenerator* generator, int64_t hash) {
  return generatorCall(generator, [hash](const Generator& g) { return g.generateServerSalt(hash); });
}

char* SecureKeyGenerator_generateSaltFromHash(SecureKeyGenerator* generator, int64_t hash) {
  return generatorCall(generator, [hash](const Generator& g) { return g.generateSalt(hash); });
}

char* SecureKeyGenerator_generateNewSalt(SecureKeyGenerator* generator) {
  return generatorCall(generator, [](const Generator& g) { return g.generateNewSalt(); });
}

char* SecureKeyGenerator_generateNewKey(SecureKeyGenerator* generator) {
  return generatorCall(generator, [](const Generator& g) { return g.generateNewKey(); });
}

char* SecureKeyGenerator_fetchAgentSalt(SecureKeyGenerator* generator) {
  return generatorCall(generator, [](const Generator& g) { return g.fetchAgentSalt(); });
}

char* SecureKeyGenerator_fetchAgentKey(SecureKeyGenerator* generator) {
  return generatorCall(generator, [](const Generator& g) { return g.fetchAgentKey(); });
}

// ---- KelmCryptor -----------------------------------------------------------

KelmCryptor* KelmCryptor_shared(void) {
  // A function-local static: it is created once, on the first call, and never deleted. Every call
  // returns the same handle, whose `owned` is false so KelmCryptor_release leaves it alone.
  return guard(static_cast<KelmCryptor*>(nullptr), [] {
    static KelmCryptor* const shared = new KelmCryptor{&KelmCrypt::KelmCryptor::shared(), false};
    return shared;
  });
}

KelmCryptor* KelmCryptor_init(void) {
  return guard(static_cast<KelmCryptor*>(nullptr), [] {
    // The cryptor stays in the unique_ptr until the handle exists. If allocating the handle
    // throws, the unique_ptr destroys the cryptor.
    auto cryptor = std::make_unique<KelmCrypt::KelmCryptor>();
    auto* handle = new KelmCryptor{cryptor.get(), true};
    // Released only after the handle holds the pointer, so there is exactly one owner at every
    // point.
    static_cast<void>(cryptor.release());  // now owned by the handle
    return handle;
  });
}

// NULL and the shared handle are ignored. Owned handles delete their cryptor first, then
// themselves.
void KelmCryptor_release(KelmCryptor* cryptor) {
  if (cryptor == nullptr || !cryptor->owned) return;
  delete cryptor->rep;
  delete cryptor;
}

namespace {

using Algorithm = KelmCrypt::KelmCryptor::KelmCryptAlgorithm;

// C callers pass the algorithm as a bare integer that is not validated: the
// cryptor maps 0 to the first algorithm and every other value to the second.
Algorithm bareAlgorithm(int64_t algorithm) noexcept { return static_cast<Algorithm>(algorithm); }

// An operation with an optional string result, on the C++ object behind a
// handle: NULL on failure, with this thread's last failure through error. A
// NULL handle is an invalid argument, also for KelmError_copyLast.
template <class Object, class Operation>
char* resultCall(const Object* object, const char* noHandle, KelmError** error, Operation&& operation) {
  // Cleared first, so a caller checking *error never sees a stale value.
  if (error != nullptr) *error = nullptr;
  // A NULL handle is reported both ways: through the last failure for callers without an
  // out-parameter, and through error.
  if (object == nullptr) {
    KelmCrypt::detail::setLastFailure(KelmCrypt::FailureCode::invalidArgument, noHandle);
    KelmCrypt::CInterface::setError(error, KelmCrypt::FailureCode::invalidArgument, noHandle);
    return nullptr;
  }
  return guard(
      static_cast<char*>(nullptr),
      [&]() -> char* {
        // An empty optional means the C++ side failed. The reason is then taken from this thread's
        // last failure.
        std::optional<std::string> result = operation(*object);
        if (!result) {
          saveLastFailure(error);
          return nullptr;
        }
        // The optional's string is moved into takeString, which wipes it after the copy.
        char* string = takeString(std::move(*result));
        if (string == nullptr) throw std::bad_alloc();
        return string;
      },
      error, KelmCrypt::CInterface::Report::alsoLastFailure);
}

template <class Operation>
char* cryptorCall(KelmCryptor* cryptor, KelmError** error, Operation&& operation) {
  // A NULL handle becomes a NULL object, so resultCall's own check reports it.
  return resultCall(cryptor == nullptr ? nullptr : cryptor->rep, "no cryptor (NULL handle)", error,
                    std::forward<Operation>(operation));
}

template <class Operation>
char* cryptorCall(KelmCryptor* cryptor, Operation&& operation) {
  // The variant without an out-parameter: failures reach C only through KelmError_copyLast.
  return cryptorCall(cryptor, nullptr, std::forward<Operation>(operation));
}

}  // namespace

// The algorithm goes through bareAlgorithm unchecked. NULL texts, password or salt arrive as empty
// strings through argument.
char* KelmCryptor_encrypt_usingPassword_salt_withAlgorithm(KelmCryptor* cryptor, const char* plainText,
                                                           const char* password, const char* salt,
                                                           int64_t algorithm) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encrypt(argument(plainText), argument(password), argument(salt), bareAlgorithm(algorithm));
  });
}

char* KelmCryptor_decrypt_usingPassword_salt_withAlgorithm(KelmCryptor* cryptor, const char* cipherText,
                                                           const char* password, const char* salt,
                                                           int64_t algorithm) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decrypt(argument(cipherText), argument(password), argument(salt), bareAlgorithm(algorithm));
  });
}

char* KelmCryptor_encryptWithMasterKey(KelmCryptor* cryptor, const char* plainText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.encryptWithMasterKey(argument(plainText)); });
}

char* KelmCryptor_decryptWithMasterKey(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithMasterKey(argument(cipherText)); });
}

char* KelmCryptor_encryptWithMasterKeyAndSalt(KelmCryptor* cryptor, const char* plainText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encryptWithMasterKeyAndSalt(argument(plainText));
  });
}

char* KelmCryptor_decryptWithMasterKeyAndSalt(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithMasterKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_encryptWithSetupKey(KelmCryptor* cryptor, const char* plainText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.encryptWithSetupKey(argument(plainText)); });
}

char* KelmCryptor_decryptWithSetupKey(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithSetupKey(argument(cipherText)); });
}

char* KelmCryptor_encryptWithAgentKey(KelmCryptor* cryptor, const char* plainText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.encryptWithAgentKey(argument(plainText)); });
}

char* KelmCryptor_decryptWithAgentKey(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithAgentKey(argument(cipherText)); });
}

char* KelmCryptor_encryptWithAgentKeyAndSalt(KelmCryptor* cryptor, const char* plainText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encryptWithAgentKeyAndSalt(argument(plainText));
  });
}

char* KelmCryptor_decryptWithAgentKeyAndSalt(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithAgentKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_encryptWithApprovalKeyAndSalt(KelmCryptor* cryptor, const char* plainText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encryptWithApprovalKeyAndSalt(argument(plainText));
  });
}

char* KelmCryptor_decryptWithApprovalKeyAndSalt(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithApprovalKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_decryptWithDynamicKey(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithDynamicKey(argument(cipherText)); });
}

char* KelmCryptor_decryptWithDynamicKeyAndSalt(KelmCryptor* cryptor, const char* cipherText) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithDynamicKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_decryptAuthToken_withDynamickey(KelmCryptor* cryptor, const char* token,
                                                  const char* encryptedDynamicKey) {
  return cryptorCall(cryptor, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptAuthToken(argument(token), argument(encryptedDynamicKey));
  });
}

// The same with the reason through error.

char* KelmCryptor_encrypt_usingPassword_salt_withAlgorithm_error(KelmCryptor* cryptor, const char* plainText,
                                                           const char* password, const char* salt,
                                                           int64_t algorithm, KelmError** error) {
  // Same operation as the function without _error, but the reason is also delivered through error;
  // *error is NULL when the call succeeds.
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encrypt(argument(plainText), argument(password), argument(salt), bareAlgorithm(algorithm));
  });
}

char* KelmCryptor_decrypt_usingPassword_salt_withAlgorithm_error(KelmCryptor* cryptor, const char* cipherText,
                                                           const char* password, const char* salt,
                                                           int64_t algorithm, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decrypt(argument(cipherText), argument(password), argument(salt), bareAlgorithm(algorithm));
  });
}

char* KelmCryptor_encryptWithMasterKey_error(KelmCryptor* cryptor, const char* plainText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.encryptWithMasterKey(argument(plainText)); });
}

char* KelmCryptor_decryptWithMasterKey_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithMasterKey(argument(cipherText)); });
}

char* KelmCryptor_encryptWithMasterKeyAndSalt_error(KelmCryptor* cryptor, const char* plainText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encryptWithMasterKeyAndSalt(argument(plainText));
  });
}

char* KelmCryptor_decryptWithMasterKeyAndSalt_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithMasterKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_encryptWithSetupKey_error(KelmCryptor* cryptor, const char* plainText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.encryptWithSetupKey(argument(plainText)); });
}

char* KelmCryptor_decryptWithSetupKey_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithSetupKey(argument(cipherText)); });
}

char* KelmCryptor_encryptWithAgentKey_error(KelmCryptor* cryptor, const char* plainText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.encryptWithAgentKey(argument(plainText)); });
}

char* KelmCryptor_decryptWithAgentKey_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithAgentKey(argument(cipherText)); });
}

char* KelmCryptor_encryptWithAgentKeyAndSalt_error(KelmCryptor* cryptor, const char* plainText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encryptWithAgentKeyAndSalt(argument(plainText));
  });
}

char* KelmCryptor_decryptWithAgentKeyAndSalt_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithAgentKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_encryptWithApprovalKeyAndSalt_error(KelmCryptor* cryptor, const char* plainText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.encryptWithApprovalKeyAndSalt(argument(plainText));
  });
}

char* KelmCryptor_decryptWithApprovalKeyAndSalt_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithApprovalKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_decryptWithDynamicKey_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error,
                     [&](const KelmCrypt::KelmCryptor& c) { return c.decryptWithDynamicKey(argument(cipherText)); });
}

char* KelmCryptor_decryptWithDynamicKeyAndSalt_error(KelmCryptor* cryptor, const char* cipherText, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptWithDynamicKeyAndSalt(argument(cipherText));
  });
}

char* KelmCryptor_decryptAuthToken_withDynamickey_error(KelmCryptor* cryptor, const char* token,
                                                  const char* encryptedDynamicKey, KelmError** error) {
  return cryptorCall(cryptor, error, [&](const KelmCrypt::KelmCryptor& c) {
    return c.decryptAuthToken(argument(token), argument(encryptedDynamicKey));
  });
}

// ---- KelmModuleCryptor -----------------------------------------------------

KelmModuleCryptor* KelmModuleCryptor_initWithModule(int64_t module) {
  // The raw value is checked before it is cast to ServiceModule, so the C++ cryptor is only built
  // for a value fromRawValue accepts.
  return guard(static_cast<KelmModuleCryptor*>(nullptr), [module]() -> KelmModuleCryptor* {
    // The selector has no error out-parameter: a value that is no module is
    // refused here, once, rather than by every later call.
    if (!KelmCrypt::ServiceModules::fromRawValue(module)) {
      // The refusal is logged, naming the rejected raw value and the accepted ones.
      KelmCrypt::Scrivant::logError(
          KelmCrypt::Platform::Env::processDefault(),
          [module] {
            return KelmCrypt::Scrivant::Logger::Message("Refused a module cryptor for raw value " +
                                                        std::to_string(module) +
                                                        ": no such service module (valid: 0 SOM, 1 FRAMEWORK)");
          },
          __FILE__, "KelmModuleCryptor_initWithModule", static_cast<std::uint64_t>(__LINE__));
      // The caller receives NULL; this branch only logs the refusal.
      return nullptr;
    }
    // The cast to ServiceModule happens only after fromRawValue accepted the value.
    auto rep = std::make_unique<KelmCrypt::KelmModuleCryptor>(static_cast<KelmCrypt::ServiceModule>(module));
    return new KelmModuleCryptor{std::move(rep)};
  });
}

void KelmModuleCryptor_release(KelmModuleCryptor* cryptor) { delete cryptor; }

namespace {

template <class Operation>
char* moduleCryptorCall(KelmModuleCryptor* cryptor, KelmError** error, Operation&& operation) {
  // Same shape as cryptorCall; the handle owns its object, so the pointer comes from .get().
  return resultCall(cryptor == nullptr ? nullptr : cryptor->rep.get(), "no module cryptor (NULL handle)", error,
                    std::forward<Operation>(operation));
}

template <class Operation>
char* moduleCryptorCall(KelmModuleCryptor* cryptor, Operation&& operation) {
  return moduleCryptorCall(cryptor, nullptr, std::forward<Operation>(operation));
}

}  // namespace

// A NULL plain text arrives as an empty string through argument; failures reach C through
// KelmError_copyLast.
char* KelmModuleCryptor_encrypt(KelmModuleCryptor* cryptor, const char* plainText) {
  return moduleCryptorCall(cryptor,
                           [&](const KelmCrypt::KelmModuleCryptor& c) { return c.encrypt(argument(plainText)); });
}

char* KelmModuleCryptor_decrypt(KelmModuleCryptor* cryptor, const char* cipherText) {
  return moduleCryptorCall(cryptor,
                           [&](const KelmCrypt::KelmModuleCryptor& c) { return c.decrypt(argument(cipherText)); });
}

char* KelmModuleCryptor_encrypt_error(KelmModuleCryptor* cryptor, const char* plainText, KelmError** error) {
  return moduleCryptorCall(cryptor, error,
                           [&](const KelmCrypt::KelmModuleCryptor& c) { return c.encrypt(argument(plainText)); });
}

char* KelmModuleCryptor_decrypt_error(KelmModuleCryptor* cryptor, const char* cipherText, KelmError** error) {
  return moduleCryptorCall(cryptor, error,
                           [&](const KelmCrypt::KelmModuleCryptor& c) { return c.decrypt(argument(cipherText)); });
}

// ---- KelmVaultManager ------------------------------------------------------

namespace {

using KelmCrypt::CInterface::setError;

// A vault operation that reports success as true; a NULL handle is an
// invalid argument.
template <class Operation>
bool vaultCall(KelmVaultManager* manager, KelmError** error, Operation&& operation) {
  // A NULL handle is reported through error only; the last failure is not set here.
  if (manager == nullptr) {
    setError(error, KelmCrypt::FailureCode::invalidArgument, "no vault manager (NULL handle)");
    return false;
  }
  return guard(
      false,
      [&] {
        // Whatever the operation returns is discarded. Success means it returned without throwing.
        operation(*manager->rep);
        return true;
      },
      error);
}

}  // namespace

KelmVaultManager* KelmVaultManager_initWithVaultWithModule_andSubmodule_error(const char* module,
                                                                              const char* submodule,
                                                                              KelmError** error) {
  return guard(
      static_cast<KelmVaultManager*>(nullptr),
      [&] {
        // Module and submodule may be NULL and then reach the constructor as empty strings.
        auto rep = std::make_unique<KelmCrypt::KelmVaultManager>(argument(module), argument(submodule));
        return new KelmVaultManager{std::move(rep)};
      },
      error);
}

KelmVaultManager* KelmVaultManager_initWithMaster_error(KelmError** error) {
  return guard(
      static_cast<KelmVaultManager*>(nullptr),
      [] {
        // The MasterVault tag selects the constructor for the master vault rather than a module
        // vault.
        auto rep = std::make_unique<KelmCrypt::KelmVaultManager>(KelmCrypt::KelmVaultManager::MasterVault{});
        return new KelmVaultManager{std::move(rep)};
      },
      error);
}

// Without an out-parameter the reason for a NULL result is not delivered.
KelmVaultManager* KelmVaultManager_initWithMaster(void) { return KelmVaultManager_initWithMaster_error(nullptr); }

KelmVaultManager* KelmVaultManager_initExistingWithVaultWithModule_andSubmodule_error(const char* module,
                                                                                      const char* submodule,
                                                                                      KelmError** error) {
  return guard(
      static_cast<KelmVaultManager*>(nullptr),
      [&] {
        // The ExistingOnly tag selects the constructor variant for vaults that already exist.
        auto rep = std::make_unique<KelmCrypt::KelmVaultManager>(argument(module), argument(submodule),
                                                                 KelmCrypt::KelmVaultManager::ExistingOnly{});
        return new KelmVaultManager{std::move(rep)};
      },
      error);
}

KelmVaultManager* KelmVaultManager_initExistingWithMaster_error(KelmError** error) {
  return guard(
      static_cast<KelmVaultManager*>(nullptr),
      [&] {
        auto rep = std::make_unique<KelmCrypt::KelmVaultManager>(KelmCrypt::KelmVaultManager::MasterVault{},
                                                                 KelmCrypt::KelmVaultManager::ExistingOnly{});
        return new KelmVaultManager{std::move(rep)};
      },
      error);
}

void KelmVaultManager_release(KelmVaultManager* manager) { delete manager; }

// Returns true only when store returned without throwing.
bool KelmVaultManager_store_forKey_error(KelmVaultManager* manager, const char* value, const char* key,
                                         KelmError** error) {
  return vaultCall(manager, error,
                   [&](KelmCrypt::KelmVaultManager& m) { m.store(argument(value), argument(key)); });
}

// Stays NULL unless retrieveValue returned and the copy succeeded. takeString wipes the C++ copy
// of the value.
char* KelmVaultManager_retrieveValueForKey_error(KelmVaultManager* manager, const char* key, KelmError** error) {
  char* result = nullptr;
  vaultCall(manager, error, [&](KelmCrypt::KelmVaultManager& m) {
    result = takeString(m.retrieveValue(argument(key)));
    // Turned into an exception so that vaultCall reports it through error and returns false.
    if (result == nullptr) throw std::bad_alloc();
  });
  return result;
}

bool KelmVaultManager_delete_error(KelmVaultManager* manager, const char* key, KelmError** error) {
  return vaultCall(manager, error, [&](KelmCrypt::KelmVaultManager& m) { m.remove(argument(key)); });
}

bool KelmVaultManager_wipeAllAndReturnError(KelmVaultManager* manager, KelmError** error) {
  return vaultCall(manager, error, [](KelmCrypt::KelmVaultManager& m) { m.wipeAll(); });
}

// No error out-parameter, so a NULL handle and any thrown failure are reported through the last
// failure.
KelmStringArray* KelmVaultManager_retrieveKeys(KelmVaultManager* manager) {
  if (manager == nullptr) {
    KelmCrypt::detail::setLastFailure(KelmCrypt::FailureCode::invalidArgument, "no vault manager (NULL handle)");
    return nullptr;
  }
  return guard(
      static_cast<KelmStringArray*>(nullptr), [&] { return new KelmStringArray{manager->rep->retrieveKeys()}; },
      nullptr, KelmCrypt::CInterface::Report::alsoLastFailure);
}

KelmStringArray* KelmVaultManager_listKeys_error(KelmVaultManager* manager, KelmError** error) {
  KelmStringArray* result = nullptr;
  // Stays NULL if listKeys throws; vaultCall's boolean is not needed because the pointer already
  // tells success.
  vaultCall(manager, error, [&](KelmCrypt::KelmVaultManager& m) { result = new KelmStringArray{m.listKeys()}; });
  return result;
}

namespace {

// A NULL struct gives a default source. NULL fields become empty strings.
KelmCrypt::KelmVaultManager::MasterCredentialsSource sourceOf(const KelmMasterCredentialsSource* files) {
  KelmCrypt::KelmVaultManager::MasterCredentialsSource source;
  if (files != nullptr) {
    source.masterKeyTableFile = argument(files->masterKeyTableFile);
    source.uuidFile = argument(files->uuidFile);
    source.bindingSecretFile = argument(files->bindingSecretFile);
  }
  return source;
}

}  // namespace

// A static operation: no manager handle is needed, only the credential files.
bool KelmVaultManager_rebindMasterVault_error(const KelmMasterCredentialsSource* from, KelmError** error) {
  return guard(
      false,
      [&] {
        KelmCrypt::KelmVaultManager::rebindMasterVault(sourceOf(from));
        return true;
      },
      error);
}

bool KelmVaultManager_rotateVaultKeysToMaster_error(const KelmMasterCredentialsSource* to, KelmError** error) {
  return guard(
      false,
      [&] {
        KelmCrypt::KelmVaultManager::rotateVaultKeysToMaster(sourceOf(to));
        return true;
      },
      error);
}

// No error out-parameter and no last-failure report: a NULL result carries no reason.
char* SecureKeyGenerator_describeMachineBinding(void) {
  return guard(static_cast<char*>(nullptr),
               [] { return takeString(KelmCrypt::SecureKeyGenerator::describeMachineBinding()); });
}

bool KelmVaultManager_rotateMasterVaultWithNewPassword_andSalt_error(const char* password, const char* salt,
                                                                     KelmError** error) {
  return guard(
      false,
      [&] {
        KelmCrypt::KelmVaultManager::rotateMasterVault(argument(password), argument(salt));
        return true;
      },
      error);
}

// Set to false first, so *restored is defined even when guard reports a failure.
bool KelmVaultManager_recoverInterruptedRotation_error(bool* restored, KelmError** error) {
  if (restored != nullptr) *restored = false;
  return guard(
      false,
      [&] {
        const bool done = KelmCrypt::KelmVaultManager::recoverInterruptedRotation();
        if (restored != nullptr) *restored = done;
        return true;
      },
      error);
}

// Set to false first, for the same reason: the value is defined even when the check fails.
bool KelmVaultManager_isRotationPending_error(bool* pending, KelmError** error) {
  if (pending != nullptr) *pending = false;
  return guard(
      false,
      [&] {
        const bool recorded = KelmCrypt::KelmVaultManager::isRotationPending();
        if (pending != nullptr) *pending = recorded;
        return true;
      },
      error);
}

// ---- Access log ------------------------------------------------------------

KelmStringArray* KelmAccessLog_read_error(KelmAccessLogPosition* position, KelmError** error) {
  // Without a position there is nothing to read from or update, so nothing is read.
  if (position == nullptr) {
    setError(error, KelmCrypt::FailureCode::invalidArgument, "no access-log position (NULL)");
    return nullptr;
  }
  return guard(
      static_cast<KelmStringArray*>(nullptr),
      [&] {
        // The C position is copied field by field into the C++ AccessLogPosition.
        KelmCrypt::AccessLogPage page =
            KelmCrypt::AccessLog::read({position->offset, position->lastLineLength, position->lastLineDigest});
        auto array = std::make_unique<KelmStringArray>();
        // Five cells per entry, in heading order: entry i occupies indexes 5i to 5i+4 as time,
        // process, operation, module, key.
        array->strings.reserve(5 * page.entries.size());
        for (KelmCrypt::AccessLogEntry& entry : page.entries) {
          // The cells are moved, not copied, since the page is discarded afterwards.
          for (std::string* cell : {&entry.time, &entry.process, &entry.operation, &entry.module, &entry.key}) {
            array->strings.push_back(std::move(*cell));
          }
        }
        // Only once nothing can fail any more.
        *position = KelmAccessLogPosition{page.next.offset, page.next.lastLineLength, page.next.lastLineDigest};
        // The unique_ptr held the array until here, so a throw earlier frees it. From now on the
        // caller frees it with KelmStringArray_free.
        return array.release();
      },
      error);
}

// ---- Diagnostics -----------------------------------------------------------

void KelmDiagnostics_setSink(KelmDiagnosticSink sink, void* context) {
  // A NULL sink is treated as a request to silence diagnostics.
  guard(0, [&] {
    if (sink == nullptr) {
      KelmCrypt::silenceDiagnostics();
      return 0;
    }
    // Copies, for the terminators C needs; entries are rare.
    KelmCrypt::setDiagnosticSink([sink, context](const KelmCrypt::DiagnosticEntry& entry) {
      const std::string component(entry.component);
      const std::string function(entry.function);
      const std::string message(entry.message);
      // The C++ level is cast directly to the C enum, so their values must correspond.
      sink(context, static_cast<KelmDiagnosticLevel>(entry.level), component.c_str(), function.c_str(), entry.line,
           message.c_str());
    });
    return 0;
  });
}

// Runs inside guard, so nothing it throws crosses into C.
void KelmDiagnostics_silence(void) {
  guard(0, [] {
    KelmCrypt::silenceDiagnostics();
    return 0;
  });
}

// Runs inside guard, like KelmDiagnostics_silence.
void KelmDiagnostics_restoreDefault(void) {
  guard(0, [] {
    KelmCrypt::restoreDefaultDiagnostics();
    return 0;
  });
}

// ---- KelmAgent -------------------------------------------------------------

namespace {

// The path is copied into a C block without wiping the C++ copy. newString's NULL on allocation
// failure is returned as is. The caller frees the result with KelmString_free.
template <class Getter>
char* pathCall(Getter&& getter) {
  return guard(static_cast<char*>(nullptr), [&] { return newString(getter()); });
}

}  // namespace

char* KelmAgent_basePath(void) { return pathCall(KelmCrypt::KelmAgent::basePath); }

// A NULL path is passed on as an empty string.
void KelmAgent_setBasePath(const char* path) {
  guard(0, [&] {
    KelmCrypt::KelmAgent::setBasePath(std::string(argument(path)));
    return 0;
  });
}

// Same as KelmAgent_basePath, for the agent directory.
char* KelmAgent_agentPath(void) { return pathCall(KelmCrypt::KelmAgent::agentPath); }
char* KelmAgent_logsPath(void) { return pathCall(KelmCrypt::KelmAgent::logsPath); }
// The directory AccessLog::read looks in for the access log.
char* KelmAgent_userLogsPath(void) { return pathCall(KelmCrypt::KelmAgent::userLogsPath); }
char* KelmAgent_dataPath(void) { return pathCall(KelmCrypt::KelmAgent::dataPath); }
char* KelmAgent_vaultPath(void) { return pathCall(KelmCrypt::KelmAgent::vaultPath); }
