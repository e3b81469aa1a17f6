// Pieces every part of the vault store shares: how names appear in messages,
// and the one place where errors from below become VaultError.
#ifndef KELMCRYPT_TOLLVANE_STORE_SUPPORT_H
#define KELMCRYPT_TOLLVANE_STORE_SUPPORT_H

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "Pellarium/Database.h"
#include "Platform/TrustedFiles.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane {

// The text of a name for error descriptions: quoted, with quotes,
// backslashes and control characters escaped, cut after 200 bytes.
std::string quotedForMessage(std::string_view name);

// A file could not be opened because the process (EMFILE) or the system
// (ENFILE) has no descriptor left. Code storage.
class OutOfDescriptors : public VaultError {
 public:
  using VaultError::VaultError;
};

// True for EMFILE and ENFILE.
bool isDescriptorShortage(int error) noexcept;

// The VaultError for an error of the SQLite layer: damaged or foreign files
// are corruptData, everything else is storage. `label` starts the
// description.
VaultError translate(const Pellarium::DatabaseError& error, const std::string& label);

// Runs `body` and turns whatever escapes from below into the store's one
// error type, so that callers have a single thing to catch. `label` is a
// string or a callable that makes one; it is made only on failure.
template <class Label, class Body>
auto translated(const Label& label, Body&& body) -> decltype(body()) {
  const auto text = [&]() -> std::string {
    if constexpr (std::is_invocable_v<const Label&>) {
      return label();
    } else {
      return std::string(label);
    }
  };
  try {
    return body();
  } catch (const VaultError&) {
    throw;
  } catch (const Pellarium::DatabaseError& error) {
    if (isDescriptorShortage(error.systemError())) {
      throw OutOfDescriptors(VaultError::Code::storage, translate(error, text()).what());
    }
    throw translate(error, text());
  } catch (const Platform::UntrustedPathError& error) {
    throw VaultError(VaultError::Code::storage, text() + ": refusing " + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    if (isDescriptorShortage(error.code().value())) {
      throw OutOfDescriptors(VaultError::Code::storage, text() + ": " + error.what());
    }
    throw VaultError(VaultError::Code::storage, text() + ": " + error.what());
  } catch (const std::bad_alloc&) {
    throw VaultError(VaultError::Code::storage, text() + ": out of memory");
  } catch (const std::exception& error) {
    throw VaultError(VaultError::Code::storage, text() + ": " + error.what());
  }
}

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_TOLLVANE_STORE_SUPPORT_H
