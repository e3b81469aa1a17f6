// Fuzz target for the property-list reader: any bytes in, a dictionary or an
// error out, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "Platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using KelmCrypt::Platform::PropertyListDictionary;
  const auto result = PropertyListDictionary::fromBytes(std::span<const unsigned char>(data, size));
  if (const auto* dictionary = std::get_if<PropertyListDictionary>(&result)) {
    // Touch what a lookup returns, so a bad string shows under the sanitizers.
    for (const char* key : {"WorkingDirectory", "INSTALLTIME"}) {
      const auto found = dictionary->string(key);
      if (const auto* text = std::get_if<std::string>(&found)) {
        volatile std::size_t sum = 0;
        for (const char c : *text) sum = sum + static_cast<unsigned char>(c);
        (void)sum;
      }
    }
  }
  return 0;
}
