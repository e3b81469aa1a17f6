// The pre-parse check of XML property lists. libplist's XML reader copies a
// raw NUL or a character reference to a surrogate straight into the string it
// returns, and frees what it parsed recursively, so unbounded nesting
// overflows the stack even when the parse itself fails; this pass proves
// neither can happen, in one forward scan.
//
// The scan must see markup exactly where libplist sees it, or it counts
// nesting that libplist does not build and misses nesting that it does.
// libplist 2.2's reader (see docs/property-lists.md) honours only the double
// quote, and only inside tags, the DOCTYPE and processing instructions;
// comments and CDATA sections end at their first closing sequence whatever
// they hold. The scan follows those rules, and refuses markup whose end
// would move if quotes were read any other way: a single quote, an odd number
// of double quotes, or a '<' inside a tag, a declaration or a processing
// instruction. What is left is read the same by every reader.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "Platform/PropertyListCheck.h"
#include "common/Utf8.h"

namespace KelmCrypt::Platform::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Strict UTF-8 (common/Utf8.h: shortest forms only, no surrogates, nothing
// above U+10FFFF), and no NUL, which XML does not allow and libplist would
// cut strings at. Anything else refuses the whole list.
bool isUtf8WithoutNul(std::string_view text) {
  return text.find('\0') == npos && Utf8::isWellFormed(text);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::uint32_t digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  return static_cast<std::uint32_t>(c - 'A' + 10);
}

// The end of the character reference "&#...;" or "&#x...;" starting at
// `at`, or npos when it is malformed or names a character a string must not
// hold. Stricter than libplist, which lets strtoull skip spaces, a sign and a
// "0x" of its own.
std::size_t endOfCharacterReference(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  const bool hex = i < text.size() && text[i] == 'x';
  if (hex) ++i;
  const std::size_t firstDigit = i;
  std::uint32_t code = 0;
  while (i < text.size() && (hex ? isHexDigit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
    code = code * (hex ? 16u : 10u) + digitValue(text[i]);
    if (code > 0x10FFFF) return npos;
    ++i;
  }
  if (i == firstDigit || i == text.size() || text[i] != ';') return npos;
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return npos;
  return i + 1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the inside of a tag, a declaration or a processing instruction
// (between its opening "<" and its end) ends in the same place for a reader
// that honours double quotes, both quotes or none: no single quote, no "<",
// and double quotes in pairs. `name` is how many leading bytes are a name,
// which libplist reads without looking at quotes: no quote may stand there.
bool quotingIsNeutral(std::string_view inside, std::size_t name) {
  std::size_t quotes = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (c == '\'' || c == '<') return false;
    if (c == '"') {
      if (i < name) return false;
      ++quotes;
    }
  }
  return quotes % 2 == 0;
}

}  // namespace

bool xmlPropertyListIsSafe(std::span<const unsigned char> bytes, PropertyListLimits limits,
                           PropertyListShape* shape) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!isUtf8WithoutNul(text)) return false;

  std::size_t depth = 0;      // containers open here
  std::size_t deepest = 0;    // the most containers on one path, empty ones included
  std::size_t elements = 0;  // each becomes a libplist node (keys included)
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '&') {
      // libplist knows the five predefined entities and refuses other names;
      // only numeric references can make a character a string must not hold.
      if (text.substr(i).starts_with("&#")) {
        i = endOfCharacterReference(text, i);
        if (i == npos) return false;
      } else {
        ++i;
      }
      continue;
    }
    if (text[i] != '<') {
      ++i;
      continue;
    }

    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      // Quotes mean nothing in a comment or a CDATA section, to libplist as
      // to XML: each ends at the first closing sequence after its opening.
      const std::size_t end = text.find("-->", i + 4);
      if (end == npos) return false;
      i = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = text.find("]]>", i + 9);
      if (end == npos) return false;
      i = end + 3;
    } else if (rest.starts_with("<?")) {
      // libplist looks for "?>" from the "?" on, so "<?>" would be a whole
      // instruction to it and an unterminated one to XML: refused.
      const std::size_t end = text.find("?>", i + 1);
      if (end == npos || end == i + 1) return false;
      if (!quotingIsNeutral(text.substr(i + 2, end - i - 2), 0)) return false;
      i = end + 2;
    } else if (rest.starts_with("<!DOCTYPE")) {
      // The usual external DOCTYPE is harmless. An internal subset ("[")
      // could define entities that expand without bound; no writer of these
      // files uses one.
      const std::size_t end = text.find('>', i);
      if (end == npos) return false;
      const std::string_view inside = text.substr(i + 1, end - i - 1);
      if (!quotingIsNeutral(inside, 0) || inside.find('[') != npos) return false;
      i = end + 1;
    } else if (rest.starts_with("<!")) {
      return false;  // libplist reads no other declaration
    } else {
      const bool closing = rest.starts_with("</");
      const std::size_t nameStart = i + (closing ? 2 : 1);
      const std::size_t end = text.find('>', nameStart);
      if (end == npos) return false;
      const std::string_view inside = text.substr(i + 1, end - i - 1);
      // libplist takes everything up to the first space as the tag's name,
      // quotes included, and pairs quotes only after it.
      std::size_t unquoted = 0;
      while (unquoted < inside.size() && !isSpace(inside[unquoted])) ++unquoted;
      if (!quotingIsNeutral(inside, unquoted)) return false;
      std::size_t nameEnd = nameStart;
      while (nameEnd < end && !isSpace(text[nameEnd]) && text[nameEnd] != '/') ++nameEnd;
      const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
      const bool selfClosing = text[end - 1] == '/';
      i = end + 1;
      if (!closing && name != "plist" && ++elements > limits.maxNodes) return false;
      if (name == "dict" || name == "array") {
        if (closing) {
          if (depth > 0) --depth;  // a stray end tag is libplist's to refuse
        } else {
          // An empty container is a level of the tree too, but opens none;
          // except at the top: libplist never closes an empty top container
          // and adds every later element to it.
          if (depth + 1 > limits.maxDepth) return false;
          deepest = std::max(deepest, depth + 1);
          if (!selfClosing || elements == 1) ++depth;
        }
      }
    }
  }
  if (shape != nullptr) *shape = {deepest, elements};
  return true;
}

}  // namespace KelmCrypt::Platform::detail
