/*
 * Renders names for error messages and maps lower-layer failures onto VaultError codes for the
 * store's translated wrapper.
 */
#include "Tollvane/StoreSupport.h"

#include <cerrno>
#include <cstdio>

namespace KelmCrypt::Tollvane {

std::string quotedForMessage(std::string_view name) {
  // Keys may be long; a message names them, it need not hold all of them.
  constexpr std::size_t shown = 200;
  std::string out = "\"";
  // substr clamps to the name's length, so short names pass whole and an empty name yields just a
  // pair of quotes.
  for (const char c : name.substr(0, shown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      // Five bytes hold the backslash, x, two hex digits and the terminator; a newline becomes
      // \x0a.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(byte));
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  // The count is of raw bytes before escaping: a 250-byte name shows its first 200 and notes
  // "first 200 of 250 bytes".
  if (name.size() > shown) out += " (first " + std::to_string(shown) + " of " + std::to_string(name.size()) + " bytes)";
  return out;
}

bool isDescriptorShortage(int error) noexcept { return error == EMFILE || error == ENFILE; }

VaultError translate(const Pellarium::DatabaseError& error, const std::string& label) {
  const auto code = error.kind() == Pellarium::DatabaseError::Kind::damaged ? VaultError::Code::corruptData
                                                                            : VaultError::Code::storage;
  return VaultError(code, label + ": " + error.what());
}

}  // namespace KelmCrypt::Tollvane
