// The pre-parse check of XML property lists. libplist's XML reader copies a
// raw NUL or a character reference to a surrogate straight into the string it
// returns, and a reader that recurses per element must not meet unbounded
// nesting; this pass proves neither can happen, in one forward scan.
#include <cstdint>
#include <string_view>

#include "Platform/PropertyListCheck.h"

namespace KelmCrypt::Platform::detail {

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF,
// and no NUL, which XML does not allow and libplist would cut strings at.
bool isUtf8WithoutNul(std::span<const unsigned char> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = bytes[i];
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, code = lead & 0x1Fu, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, code = lead & 0x0Fu, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, code = lead & 0x07u, smallest = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += 1 + extra;
  }
  return true;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::uint32_t digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// The end of the character reference "&#...;" or "&#x...;" starting at
// `at`, or npos when it is malformed or names a character a string must not
// hold.
std::size_t endOfCharacterReference(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && text[i] == 'x';
  if (hex) ++i;
  const std::size_t firstDigit = i;
  std::uint32_t code = 0;
  while (i < text.size() && (hex ? isHexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
    code = code * (hex ? 16u : 10u) + digitValue(text[i]);
    if (code > 0x10FFFF) return std::string_view::npos;
    ++i;
  }
  if (i == firstDigit || i == text.size() || text[i] != ';') return std::string_view::npos;
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::string_view::npos;
  return i + 1;
}

// The position just past the '>' that closes the markup starting at `at`,
// skipping quoted attribute values; npos when there is none. `bracket` is set
// when a '[' occurs outside quotes (a DTD's internal subset).
std::size_t endOfTag(std::string_view text, std::size_t at, bool& bracket) {
  char quote = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool isNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

}  // namespace

bool xmlPropertyListIsSafe(std::span<const unsigned char> bytes, PropertyListLimits limits) {
  if (!isUtf8WithoutNul(bytes)) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  std::size_t depth = 0;
  std::size_t elements = 0;  // each becomes a libplist node (keys included)
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      if (text.substr(i).starts_with("&#")) {
        i = endOfCharacterReference(text, i);
        if (i == std::string_view::npos) return false;
      } else {
        ++i;  // named entities: libplist knows the five XML defines and refuses others
      }
      continue;
    }
    if (text[i] != '<') {
      ++i;
      continue;
    }

    // Markup whose content is not elements: comments, CDATA sections,
    // processing instructions, declarations.
    const std::string_view rest = text.substr(i);
    const auto skipPast = [&](std::string_view open, std::string_view close) {
      const std::size_t end = text.find(close, i + open.size());
      i = end == std::string_view::npos ? end : end + close.size();
    };
    if (rest.starts_with("<!--")) {
      skipPast("<!--", "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("<![CDATA[", "]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("<?", "?>");
    } else if (rest.starts_with("<!")) {
      // A DOCTYPE naming the usual external DTD is harmless; an internal
      // subset could define entities that expand without bound.
      bool bracket = false;
      i = endOfTag(text, i, bracket);
      if (bracket) return false;
    } else {
      const bool closing = rest.starts_with("</");
      const std::size_t nameStart = i + (closing ? 2 : 1);
      std::size_t nameEnd = nameStart;
      while (nameEnd < text.size() && !isNameEnd(text[nameEnd])) ++nameEnd;
      const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
      bool bracket = false;
      const std::size_t end = endOfTag(text, nameEnd - 1, bracket);
      if (end == std::string_view::npos) return false;
      const bool selfClosing = text[end - 2] == '/';
      i = end;
      if (!closing && name != "plist" && ++elements > limits.maxNodes) return false;
      if (name == "dict" || name == "array") {
        if (closing) {
          if (depth > 0) --depth;  // a stray end tag is libplist's to refuse
        } else if (!selfClosing && ++depth > limits.maxDepth) {
          return false;
        }
      }
    }
    if (i == std::string_view::npos) return false;  // unterminated markup
  }
  return true;
}

}  // namespace KelmCrypt::Platform::detail
