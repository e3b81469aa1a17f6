// ServiceModule: the agent's service modules, each with a password of its
// own for KelmModuleCryptor.
#ifndef KELMCRYPT_SERVICE_MODULE_H
#define KELMCRYPT_SERVICE_MODULE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace KelmCrypt {

// A service module, by raw value. Values compare and hash by raw value.
enum class ServiceModule : std::int64_t {
  som = 0,
  framework = 1,
};

// Everything about the cases of ServiceModule. Header-only, constant,
// thread-safe.
namespace ServiceModules {

// Every case, in raw-value order.
inline constexpr std::array<ServiceModule, 2> allCases{ServiceModule::som, ServiceModule::framework};

// The case of `rawValue`: 0 and 1 give their case, every other integer
// (negative ones included) nothing.
constexpr std::optional<ServiceModule> fromRawValue(std::int64_t rawValue) noexcept {
  switch (rawValue) {
    case 0:
      return ServiceModule::som;
    case 1:
      return ServiceModule::framework;
    default:
      return std::nullopt;
  }
}

// The module's raw value (what the C interface passes).
constexpr std::int64_t rawValue(ServiceModule module) noexcept { return static_cast<std::int64_t>(module); }

// The module's name, "SOM" or "FRAMEWORK": also the vault key under which
// the name of its password's key is kept. Empty for a value outside the
// cases (which only a cast can make).
constexpr std::string_view name(ServiceModule module) noexcept {
  switch (module) {
    case ServiceModule::som:
      return "SOM";
    case ServiceModule::framework:
      return "FRAMEWORK";
  }
  return {};
}

}  // namespace ServiceModules

}  // namespace KelmCrypt

#endif  // KELMCRYPT_SERVICE_MODULE_H
