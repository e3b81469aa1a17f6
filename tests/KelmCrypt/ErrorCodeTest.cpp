// The one error vocabulary: the C and C++ failure codes are the same numbers
// (checked at compile time), every kind of exception the library throws
// gets the same code and description through lastFailure() as through the C
// interface's errors, and the vault error's constructor keeps its first
// exported name.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <ostream>
#include <system_error>
#include <type_traits>
#include <utility>

#include "KelmCrypt/CInterfaceSupport.h"
#include "KelmCrypt/FailureRecord.h"
#include "KelmCrypt/MachineBinding.h"
#include "Pellarium/Database.h"
#include "Platform/TrustedFiles.h"
#include "Quarnel/Cryptor.h"
#include "Tollvane/StoreSupport.h"
#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/VaultTypes.h"
#include "kelmcrypt/kelmcrypt.h"

namespace KelmCrypt {
namespace {

using Tollvane::VaultError;

// ---- The numbers -----------------------------------------------------------

// Every code with its C name and the number the documentation (docs/api.md,
// "Error codes") and compiled callers depend on. A number that moves in
// either interface, or a code missing from this list, fails the build.
struct NumberedCode {
  // The same code three ways: the C++ enumerator, the C constant and the documented number.
  FailureCode cpp;
  KelmErrorCode c;
  int number;
};

// Listed in numeric order, 1 to 19, one entry per code.
constexpr std::array<NumberedCode, 19> everyCode = {{
    {FailureCode::internal, KELM_ERROR_INTERNAL, 1},
    {FailureCode::invalidArgument, KELM_ERROR_INVALID_ARGUMENT, 2},
    {FailureCode::notFound, KELM_ERROR_NOT_FOUND, 3},
    {FailureCode::wrongCredentials, KELM_ERROR_WRONG_CREDENTIALS, 4},
    {FailureCode::invalidName, KELM_ERROR_INVALID_NAME, 5},
    {FailureCode::corruptData, KELM_ERROR_CORRUPT_DATA, 6},
    {FailureCode::storage, KELM_ERROR_STORAGE, 7},
    {FailureCode::outOfMemory, KELM_ERROR_OUT_OF_MEMORY, 8},
    {FailureCode::fileSystem, KELM_ERROR_FILE_SYSTEM, 9},
    {FailureCode::bindingUnreadable, KELM_ERROR_BINDING_UNREADABLE, 10},
    {FailureCode::bindingChanged, KELM_ERROR_BINDING_CHANGED, 11},
    {FailureCode::emptyPassword, KELM_ERROR_EMPTY_PASSWORD, 12},
    {FailureCode::malformedText, KELM_ERROR_MALFORMED_TEXT, 13},
    {FailureCode::unsupportedVersion, KELM_ERROR_UNSUPPORTED_VERSION, 14},
    {FailureCode::unsupportedAlgorithm, KELM_ERROR_UNSUPPORTED_ALGORITHM, 15},
    {FailureCode::algorithmMismatch, KELM_ERROR_ALGORITHM_MISMATCH, 16},
    {FailureCode::unsupportedCost, KELM_ERROR_UNSUPPORTED_COST, 17},
    {FailureCode::serverInfoUnavailable, KELM_ERROR_SERVER_INFO_UNAVAILABLE, 18},
    {FailureCode::masterKeyUnavailable, KELM_ERROR_MASTER_KEY_UNAVAILABLE, 19},
}};

// Runs at compile time; entry i must have both enumerators equal to its number, and the number
// must be i + 1, so a gap, duplicate or reordering returns false; for example index 9 must be
// bindingUnreadable with number 10.
constexpr bool numbersAgree() {
  for (std::size_t i = 0; i < everyCode.size(); ++i) {
    const NumberedCode& code = everyCode[i];
    if (static_cast<int>(code.cpp) != code.number || static_cast<int>(code.c) != code.number) return false;
    if (code.number != static_cast<int>(i) + 1) return false;  // listed once each, none left out
  }
  return true;
}

static_assert(numbersAgree(), "FailureCode, KelmErrorCode and the documented numbers disagree");
static_assert(everyCode.back().c == KELM_ERROR_MASTER_KEY_UNAVAILABLE, "a code was added: list it above");
// The vault's and the cipher's errors use FailureCode itself as their code type, so no mapping
// sits between them and the library's codes.
static_assert(std::is_same_v<VaultError::Code, FailureCode> && std::is_same_v<Quarnel::CryptorError::Code, FailureCode>,
              "the vault's and the cipher's codes are the library's failure codes");

// ---- One classifier ----------------------------------------------------------

struct Case {
  // raise always throws; description is a fragment the recorded description must contain, not the
  // whole text.
  const char* name;
  std::function<void()> raise;
  FailureCode code;
  const char* description;  // the description holds it
};

// Lets GoogleTest print a case by its name instead of by its bytes.
void PrintTo(const Case& testCase, std::ostream* out) { *out << testCase.name; }

// One entry per kind of exception: VaultError subclasses keep their own code, the database's
// damaged and busy kinds become corruptData and storage, bad_alloc becomes outOfMemory, any other
// standard exception becomes internal with its message, and a thrown non-exception becomes
// internal with "unknown error".
const Case cases[] = {
    {"VaultNotFound", [] { throw VaultError(VaultError::Code::notFound, "no key \"k\""); }, FailureCode::notFound,
     "no key \"k\""},
    {"VaultBindingChanged", [] { throw VaultError(VaultError::Code::bindingChanged, "run kelmcrypt rebind"); },
     FailureCode::bindingChanged, "run kelmcrypt rebind"},
    {"VaultSubclassReKeyed", [] { throw Tollvane::ReKeyed(VaultError::Code::wrongCredentials, "re-keyed"); },
     FailureCode::wrongCredentials, "re-keyed"},
    {"VaultSubclassOutOfDescriptors",
     [] { throw Tollvane::OutOfDescriptors(VaultError::Code::storage, "no descriptor left"); }, FailureCode::storage,
     "no descriptor left"},
    {"CipherWrongCredentials",
     [] { throw Quarnel::CryptorError(FailureCode::wrongCredentials, "Cipher text did not authenticate"); },
     FailureCode::wrongCredentials, "did not authenticate"},
    {"CipherMalformedText", [] { throw Quarnel::CryptorError(FailureCode::malformedText, "Malformed cipher text"); },
     FailureCode::malformedText, "Malformed cipher text"},
    {"CipherUnsupportedCost", [] { throw Quarnel::CryptorError(FailureCode::unsupportedCost, "out of bounds"); },
     FailureCode::unsupportedCost, "out of bounds"},
    {"CipherOutOfMemory", [] { throw Quarnel::CryptorError(FailureCode::outOfMemory, "Argon2id memory"); },
     FailureCode::outOfMemory, "Argon2id memory"},
    {"BindingUnreadable", [] { throw detail::BindingUnreadable("/no/binding: Permission denied", false); },
     FailureCode::bindingUnreadable, "/no/binding: Permission denied"},
    {"DatabaseDamaged",
     [] { throw Pellarium::DatabaseError(Pellarium::DatabaseError::Kind::damaged, 11, "file is not a database"); },
     FailureCode::corruptData, "file is not a database"},
    {"DatabaseBusy", [] { throw Pellarium::DatabaseError(Pellarium::DatabaseError::Kind::busy, 5, "locked"); },
     FailureCode::storage, "locked"},
    {"OutOfMemory", [] { throw std::bad_alloc(); }, FailureCode::outOfMemory, "out of memory"},
    {"FileSystem",
     [] {
       // Classified as fileSystem whatever its error code; only the message "cannot copy" is
       // checked.
       throw std::filesystem::filesystem_error("cannot copy", "/vault", std::make_error_code(std::errc::no_space_on_device));
     },
     FailureCode::fileSystem, "cannot copy"},
    {"UntrustedPath", [] { throw Platform::UntrustedPathError("/tmp/vault", "writable by others"); },
     FailureCode::fileSystem, "writable by others"},
    {"InvalidArgument", [] { throw std::invalid_argument("no such table file"); }, FailureCode::invalidArgument,
     "no such table file"},
    {"OtherStandardException", [] { throw std::runtime_error("something else"); }, FailureCode::internal,
     "something else"},
    {"NotAnException", [] { throw 42; }, FailureCode::internal, "unknown error"},
};

class EveryException : public testing::TestWithParam<Case> {};

// What lastFailure() says after an operation that recorded the exception, as
// the string operations do.
std::optional<Failure> throughLastFailure(const Case& testCase) {
  {
    // lastFailure() is read only after this block has closed and the scope has ended.
    detail::OperationScope scope;
    try {
      testCase.raise();
    } catch (...) {
      // The prefix given here must start the recorded description, as checked below.
      detail::recordCurrentException("context: ");
    }
    scope.failed();
  }
  return lastFailure();
}

TEST_P(EveryException, GetsOneCodeThroughLastFailureAndThroughTheCInterface) {
  const Case& testCase = GetParam();

  const std::optional<Failure> recorded = throughLastFailure(testCase);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->code, testCase.code);
  EXPECT_EQ(recorded->description.rfind("context: ", 0), 0U) << recorded->description;
  EXPECT_NE(recorded->description.find(testCase.description), std::string::npos) << recorded->description;

  // raise always throws, so guard can only return its fallback value false and fill error.
  KelmError* error = nullptr;
  const bool result = CInterface::guard(
      false,
      [&] {
        testCase.raise();
        return true;
      },
      &error);
  EXPECT_FALSE(result);
  ASSERT_NE(error, nullptr);
  // Compared as int, since the C and C++ codes are different types holding the same numbers.
  EXPECT_EQ(static_cast<int>(KelmError_code(error)), static_cast<int>(testCase.code));
  EXPECT_NE(std::string(KelmError_description(error)).find(testCase.description), std::string::npos)
      << KelmError_description(error);
  // The error belongs to the caller, who frees it.
  KelmError_free(error);

  // The functions whose NULL leaves its reason for KelmError_copyLast.
  CInterface::guard(
      0,
      [&] {
        testCase.raise();
        return 0;
      },
      nullptr, CInterface::Report::alsoLastFailure);
  // A copy the caller owns and must free.
  KelmError* last = KelmError_copyLast();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(static_cast<int>(KelmError_code(last)), static_cast<int>(testCase.code));
  KelmError_free(last);
}

// Each test is named after its case, so the names in this list must stay distinct.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryException, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// ---- The first exported constructor ---------------------------------------

// The vault error's constructor under the name programs built against the
// first headers call, where the codes were numbered from 0: notFound,
// wrongCredentials, invalidName, corruptData, storage, bindingUnreadable,
// bindingChanged.
extern "C" void preReleaseVaultError(VaultError* self, int code, const std::string& description) __asm__(
    "_ZN9KelmCrypt8Tollvane10VaultErrorC1ENS1_4CodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");

TEST(PreReleaseVaultError, ReadsTheOldNumbering) {
  // Old numbers 0 to 6 map to the codes in the order listed above; 7, one past the end, and -1
  // both become internal.
  const std::pair<int, FailureCode> expected[] = {
      {0, FailureCode::notFound},    {1, FailureCode::wrongCredentials},  {2, FailureCode::invalidName},
      {3, FailureCode::corruptData}, {4, FailureCode::storage},           {5, FailureCode::bindingUnreadable},
      {6, FailureCode::bindingChanged}, {7, FailureCode::internal},       {-1, FailureCode::internal},
  };
  for (const auto& [old, code] : expected) {
    // Raw storage of the right size and alignment, since the constructor is reached by its symbol
    // instead of through new; the object is destroyed explicitly after its checks, once per pass
    // of the loop.
    alignas(VaultError) unsigned char storage[sizeof(VaultError)];
    auto* error = reinterpret_cast<VaultError*>(storage);
    preReleaseVaultError(error, old, "old caller");
    EXPECT_EQ(error->code(), code) << old;
    EXPECT_STREQ(error->what(), "old caller");
    error->~VaultError();
  }
}

}  // namespace
}  // namespace KelmCrypt
