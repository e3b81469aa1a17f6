// The tool's JSON output: one object per command, on one line (docs/cli.md,
// "Machine-readable output").
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"
#include "common/Utf8.h"

namespace KelmCrypt::Tool {

void appendJsonString(Secret& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A byte that starts no well-formed sequence (common/Utf8.h) becomes
      // one U+FFFD, and the next byte is looked at afresh.
      if (const std::optional<Utf8::Sequence> sequence = Utf8::decode(text, i)) {
        out.append(text.substr(i, sequence->length));
        i += sequence->length;
      } else {
        out.append("\\ufffd");
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out.append("\\u00");
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
    // The ASCII path always advances exactly one byte. The multibyte path advanced by itself and
    // skipped this step through continue.
    ++i;
  }
  out.push_back('"');
}

// The object starts with its opening brace and print adds the closing one, so every field has to
// be added before print.
JsonObject::JsonObject() : json_("{") {}

// Writes the separator, the quoted field name and the colon. Because of first_, the ", " goes only
// between fields. Each value method calls this first and then appends its value, so each name
// stays right before its value.
void JsonObject::name(std::string_view field) {
  if (!first_) json_.append(", ");
  first_ = false;
  appendJsonString(json_, field);
  json_.append(": ");
}

JsonObject& JsonObject::text(std::string_view field, std::string_view value) {
  name(field);
  appendJsonString(json_, value);
  return *this;
}

JsonObject& JsonObject::texts(std::string_view field, const std::vector<std::string>& values) {
  name(field);
  json_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) json_.append(", ");
    appendJsonString(json_, values[i]);
  }
  json_.push_back(']');
  return *this;
}

// Written as bare decimal digits, with no quotes.
JsonObject& JsonObject::number(std::string_view field, std::uint64_t value) {
  name(field);
  json_.append(std::to_string(value));
  return *this;
}

JsonObject& JsonObject::flag(std::string_view field, bool value) {
  name(field);
  json_.append(value ? "true" : "false");
  return *this;
}

JsonObject& JsonObject::base64(std::string_view field, std::string_view bytes) {
  name(field);
  json_.push_back('"');
  // Encoded straight into the object's secret storage (libsodium writes a
  // terminator, dropped after).
  const std::size_t start = json_.size();
  // The length counts libsodium's terminating NUL. For example, 5 bytes encode to 8 characters
  // with padding, so room is 9 and the later resize to start + room - 1 keeps the 8 characters.
  const std::size_t room = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Growing the object first lets libsodium write in place, so the encoded text never passes
  // through an ordinary std::string.
  json_.resize(start + room);
  sodium_bin2base64(json_.data() + start, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  json_.resize(start + room - 1);
  json_.push_back('"');
  return *this;
}

// Closes the object, ends the line and hands the whole text to writeOutput. Call it once, after
// the last field.
void JsonObject::print() {
  json_.append("}\n");
  writeOutput("-", json_);
}

}  // namespace KelmCrypt::Tool
