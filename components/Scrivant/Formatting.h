// Text forms shared by the diagnostic log and the access log. Internal to
// Scrivant (and its tests); defined in LogFormatter.cpp.
#ifndef KELMCRYPT_SCRIVANT_FORMATTING_H
#define KELMCRYPT_SCRIVANT_FORMATTING_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace KelmCrypt::Scrivant::Formatting {

// `time` in UTC as "YYYY-MM-DDThh:mm:ss.mmmZ", milliseconds truncated toward
// the past (so 1969-12-31T23:59:59.999Z is one millisecond before the epoch).
std::string utcTimestamp(std::chrono::system_clock::time_point time);

// Which spaces appendEscaped writes as "\x20".
enum class Spaces {
  keep,            // none
  escapeTrailing,  // the last byte, when it is a space
  escapeAll,       // every space
};

// Appends `text` with "\" written as "\\", LF, CR and TAB as "\n", "\r" and
// "\t", every other byte 0x00-0x1F and 0x7F, and every byte that is not part
// of a well-formed UTF-8 sequence, as "\xHH" (upper-case hex). The result is
// well-formed UTF-8 without control characters, and unescape gives `text`
// back.
void appendEscaped(std::string& out, std::string_view text, Spaces spaces);

// The inverse of appendEscaped: nothing when `text` holds a control byte, a
// byte sequence that is not well-formed UTF-8, or a backslash that does not
// start one of the escapes above ("\xHH" takes either case).
std::optional<std::string> unescape(std::string_view text);

// The number of Unicode scalar values in `text`, counting every byte that is
// not a UTF-8 continuation byte.
std::size_t scalarCount(std::string_view text) noexcept;

// The description of an errno value ("No such file or directory").
std::string errnoText(int error);

}  // namespace KelmCrypt::Scrivant::Formatting

#endif  // KELMCRYPT_SCRIVANT_FORMATTING_H
