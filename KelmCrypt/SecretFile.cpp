#include "kelmcrypt/SecretFile.h"

#include <filesystem>
#include <stdexcept>

#include "Platform/TrustedFiles.h"

namespace KelmCrypt {

void writeSecretFile(const std::string& path, std::string_view content) {
  // One error type for callers across the library's boundary, where the
  // component's own types are not visible.
  try {
    Platform::writeFileReplacing(path, content, 0600);
  } catch (const Platform::UntrustedPathError& error) {
    throw std::runtime_error(std::string("cannot write ") + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    const std::string at = error.path1().empty() ? path : error.path1().string();
    throw std::runtime_error("cannot write " + path + ": " + (at == path ? "" : at + ": ") + error.code().message());
  }
}

}  // namespace KelmCrypt
