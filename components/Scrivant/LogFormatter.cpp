/*
 * Turns values into the text that log rows hold: a UTC timestamp built digit by digit into a fixed
 * template, an escaping that makes any bytes one line of well-formed UTF-8, its inverse, and a
 * count of scalar values. appendEscaped and unescape both rely on sequenceLength, so a multi-byte
 * sequence that one copies through unchanged is one the other accepts, while a malformed byte
 * written as "\xHH" is refused if it appears raw. LogFormatter supplies the timestamp, program
 * name and process ID.
 */
#include <errno.h>  // program_invocation_short_name (GNU)
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "Platform/Process.h"
#include "Scrivant/AccessLogger.h"
#include "Scrivant/Formatting.h"
#include "common/Utf8.h"

namespace KelmCrypt::Scrivant {

namespace Formatting {

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Calendar arithmetic on floored values keeps times before 1970 right:
  // truncation toward zero would put -1 ms at 00:00:00.000 of 1970-01-01.
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date{day};
  // The remainder within the day is never negative: for -1 ms, the floored day is 1969-12-31 and
  // the remainder of 86399999 ms reads 23:59:59.999.
  const hh_mm_ss clock{milliseconds - day};
  // The clock's whole range has four-digit years.
  static_assert(duration_cast<years>(system_clock::duration::max()).count() < 9999 - 1970 &&
                duration_cast<years>(system_clock::duration::min()).count() > -1970);
  // Every row of the access log has one: written digit by digit.
  std::string text = "0000-00-00T00:00:00.000Z";
  // Writes `value`'s digits leftward, ending just before index `end`; the template's zeros supply
  // the leading zeros, and a value of 0 writes nothing.
  const auto put = [&text](std::size_t end, unsigned value) {
    for (std::size_t at = end; value != 0; value /= 10) text[--at] = static_cast<char>('0' + value % 10);
  };
  put(4, static_cast<unsigned>(static_cast<int>(date.year())));
  put(7, static_cast<unsigned>(date.month()));
  put(10, static_cast<unsigned>(date.day()));
  put(13, static_cast<unsigned>(clock.hours().count()));
  put(16, static_cast<unsigned>(clock.minutes().count()));
  put(19, static_cast<unsigned>(clock.seconds().count()));
  // For example, put(23, 7) writes only index 22, leaving ".007".
  put(23, static_cast<unsigned>(clock.subseconds().count()));
  return text;
}

namespace {

bool isContinuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// The length of the well-formed UTF-8 sequence that starts text[at]
// (common/Utf8.h), or 0: then the byte there is escaped, or refused, alone.
std::size_t sequenceLength(std::string_view text, std::size_t at) noexcept {
  const std::optional<Utf8::Sequence> sequence = Utf8::decode(text, at);
  return sequence ? sequence->length : 0;
}

bool isControl(unsigned char byte) noexcept { return byte < 0x20U || byte == 0x7FU; }

int hexValue(char digit) noexcept {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text, Spaces spaces) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto appendHex = [&](unsigned char byte) {
    out += "\\x";
    out += hex[byte >> 4U];
    out += hex[byte & 0x0FU];
  };
  std::size_t at = 0;
  while (at < text.size()) {
    // Printable ASCII other than "\\" and the space goes as it is, a run at a time.
    std::size_t plain = at;
    while (plain < text.size() && text[plain] > ' ' && text[plain] < 0x7F && text[plain] != '\\') ++plain;
    // A run of plain bytes is copied in one append; otherwise the single byte at `at` is handled
    // below.
    if (plain != at) {
      out.append(text.substr(at, plain - at));
      at = plain;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80U) {
      // A malformed lead or stray continuation byte is hex-escaped on its own, so the output stays
      // well-formed UTF-8.
      if (const std::size_t length = sequenceLength(text, at); length != 0) {
        out.append(text.substr(at, length));
        at += length;
      } else {
        appendHex(byte);
        ++at;
      }
      continue;
    }
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ':
        // With escapeTrailing, only a space that is the text's last byte is escaped: "a b "
        // becomes "a b\x20".
        if (spaces == Spaces::escapeAll || (spaces == Spaces::escapeTrailing && at + 1 == text.size())) {
          appendHex(byte);
        } else {
          out += ' ';
        }
        break;
      default:
        if (isControl(byte)) {
          appendHex(byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++at;
  }
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // appendEscaped never emits a raw control byte, so one here means the text is not its output.
    if (isControl(byte)) return std::nullopt;
    if (byte >= 0x80U) {
      const std::size_t length = sequenceLength(text, at);
      if (length == 0) return std::nullopt;
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (byte != '\\') {
      out += static_cast<char>(byte);
      ++at;
      continue;
    }
    // A backslash as the last byte starts no escape.
    if (at + 1 >= text.size()) return std::nullopt;
    switch (text[at + 1]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // "\xHH" needs both digits, at at+2 and at+3, inside the text.
        if (at + 3 >= text.size()) return std::nullopt;
        const int high = hexValue(text[at + 2]);
        const int low = hexValue(text[at + 3]);
        if (high < 0 || low < 0) return std::nullopt;
        // The decoded byte may be a space, a control byte or a malformed UTF-8 byte; it is not
        // checked again, because those are exactly the bytes appendEscaped hex-escapes.
        out += static_cast<char>(static_cast<unsigned char>(high * 16 + low));
        at += 4;
        continue;
      }
      default: return std::nullopt;
    }
    at += 2;
  }
  return out;
}

std::size_t scalarCount(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    // In well-formed UTF-8, each scalar has exactly one non-continuation byte: "é" is two bytes
    // and counts 1.
    if (!isContinuation(static_cast<unsigned char>(c))) ++count;
  }
  return count;
}

std::string errnoText(int error) {
  char buffer[256];
  // The GNU strerror_r: returns either `buffer` or a static string.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace Formatting

const LogFormatter& LogFormatter::shared() {
  // A function-local static is initialized exactly once, even when several threads make the first
  // call.
  static const LogFormatter formatter;
  return formatter;
}

std::string LogFormatter::timestamp(const Platform::Env& env) const { return Formatting::utcTimestamp(env.now()); }

// program_invocation_short_name is the GNU name of the program without its directory.
std::string LogFormatter::currentProcessName() const { return program_invocation_short_name; }

std::int32_t LogFormatter::currentPID() const { return static_cast<std::int32_t>(Platform::processId()); }

}  // namespace KelmCrypt::Scrivant
