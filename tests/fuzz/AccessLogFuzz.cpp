// Fuzz target for the access log's row encoding (docs/access-log.md).
//
// The input chooses a padding length and a delimiter, then is read twice:
// - as a line: AccessLogger::parseRow must agree with a parser written from
//   docs/access-log.md alone (same answer, same cells), and a line it
//   accepts must re-encode to a row that parses to the same cells and is a
//   fixed point of format-after-parse;
// - as cells: formatRow must give one line of well-formed UTF-8 whose only
//   control bytes are the TABs between fields, each field padded to at least
//   the padding length, that parses back to exactly those cells and
//   re-encodes to exactly itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Scrivant/AccessLogger.h"
#include "support/ReferenceUtf8.h"

namespace {

using KelmCrypt::Fuzz::require;
using KelmCrypt::Scrivant::AccessLogger;

// The length of the well-formed UTF-8 sequence at `at`, or 0, as glibc
// reads it: a reference apart from the library's decoder (common/Utf8.h),
// which parseRow and formatRow use, so that a fault there is not mirrored.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  const auto sequence = KelmCrypt::Testing::ReferenceUtf8::decode(text, at);
  return sequence ? sequence->length : 0;
}

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// escape() of docs/access-log.md, for the delimiter (no trailing-space rule).
std::string escapeDelimiter(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = sequenceLength(text, at);
    if (byte >= 0x80 && length > 1) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (isControl(byte) || byte >= 0x80) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += static_cast<char>(byte);
    }
    ++at;
  }
  return out;
}

// "Parsing a row", steps 1 to 4, and the list of lines that are not rows.
std::optional<std::vector<std::string>> parseAsDocumented(std::string_view line, std::string_view delimiter) {
  for (std::size_t at = 0; at < line.size();) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte != '\t' && isControl(byte)) return std::nullopt;
    const std::size_t length = sequenceLength(line, at);
    if (length == 0) return std::nullopt;
    at += length;
  }
  const std::string ending = escapeDelimiter(delimiter);
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    std::string_view field = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (!field.ends_with(ending)) return std::nullopt;
    field.remove_suffix(ending.size());
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    std::string cell;
    for (std::size_t at = 0; at < field.size(); ++at) {
      if (field[at] != '\\') {
        cell += field[at];
        continue;
      }
      if (at + 1 == field.size()) return std::nullopt;
      const char kind = field[++at];
      if (kind == '\\') {
        cell += '\\';
      } else if (kind == 'n') {
        cell += '\n';
      } else if (kind == 'r') {
        cell += '\r';
      } else if (kind == 't') {
        cell += '\t';
      } else if (kind == 'x' && at + 2 < field.size() && hexValue(field[at + 1]) >= 0 && hexValue(field[at + 2]) >= 0) {
        cell += static_cast<char>(hexValue(field[at + 1]) * 16 + hexValue(field[at + 2]));
        at += 2;
      } else {
        return std::nullopt;
      }
    }
    cells.push_back(std::move(cell));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return cells;
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
  return count;
}

void checkFormattedRow(const AccessLogger& logger, const std::vector<std::string>& cells, std::string_view delimiter,
                       std::size_t padding) {
  const std::string line = logger.formatRow(cells);
  std::size_t tabs = 0;
  for (std::size_t at = 0; at < line.size();) {
    const auto byte = static_cast<unsigned char>(line[at]);
    require(byte == '\t' || !isControl(byte), "a row's only control bytes are TABs");
    tabs += byte == '\t' ? 1 : 0;
    const std::size_t length = sequenceLength(line, at);
    require(length != 0, "a row is well-formed UTF-8");
    at += length;
  }
  require(tabs + 1 == cells.size(), "every TAB separates two fields");
  const std::string ending = escapeDelimiter(delimiter);
  std::size_t start = 0;
  for (std::size_t index = 0; index < cells.size(); ++index) {
    const std::size_t tab = line.find('\t', start);
    const std::string_view field =
        std::string_view(line).substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    require(field.ends_with(ending), "every field ends with the escaped delimiter");
    require(scalarCount(field.substr(0, field.size() - ending.size())) >= padding,
            "every field is padded to the padding length");
    start = tab + 1;
  }
  const auto parsed = AccessLogger::parseRow(line, delimiter);
  require(parsed.has_value() && *parsed == cells, "parseRow(formatRow(cells)) == cells");
  require(parseAsDocumented(line, delimiter) == parsed, "the documented parser reads a written row the same");
  require(logger.formatRow(*parsed) == line, "a written row re-encodes to the same bytes");
}

}  // namespace

// Input: one byte of padding length (as a signed number: negative counts as
// zero), one byte of delimiter length (0 to 3), the delimiter, then the rest,
// read as a line and as cells (each cell a length byte and its bytes).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int padding = static_cast<int>(static_cast<std::int8_t>(data[0])) / 2;
  const std::size_t delimiterLength = data[1] % 4u;
  if (size < 2 + delimiterLength) return 0;
  const std::string delimiter(reinterpret_cast<const char*>(data + 2), delimiterLength);
  const std::string_view rest(reinterpret_cast<const char*>(data + 2 + delimiterLength), size - 2 - delimiterLength);
  const AccessLogger logger("/nonexistent", "fuzz", {"Heading"}, padding, delimiter);
  const std::size_t effectivePadding = padding < 0 ? 0 : static_cast<std::size_t>(padding);

  const auto parsed = AccessLogger::parseRow(rest, delimiter);
  require(parsed == parseAsDocumented(rest, delimiter), "parseRow agrees with the documented parser");
  if (parsed) checkFormattedRow(logger, *parsed, delimiter, effectivePadding);

  std::vector<std::string> cells;
  for (std::size_t at = 0; at < rest.size();) {
    const std::size_t length = static_cast<unsigned char>(rest[at++]);
    cells.emplace_back(rest.substr(at, length));
    at += std::min(length, rest.size() - at);
  }
  if (!cells.empty()) checkFormattedRow(logger, cells, delimiter, effectivePadding);
  return 0;
}
