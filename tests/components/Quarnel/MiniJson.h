// A small JSON reader for the test vector files: objects, arrays, strings
// (with the usual escapes; \u only for the Basic Multilingual Plane), numbers
// kept as their text, true, false and null. It throws std::runtime_error on
// anything it does not understand, so a damaged vector file fails loudly.
#ifndef KELMCRYPT_TESTS_QUARNEL_MINIJSON_H
#define KELMCRYPT_TESTS_QUARNEL_MINIJSON_H

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Testing::Json {

// A tagged JSON value in which only the fields matching kind carry meaning: boolean for booleans,
// text for strings and numbers, items for arrays and members for objects.
struct Value {
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // string contents, or the number as written
  std::vector<Value> items;
  // The transparent std::less<> comparator lets operator[] and has look keys up straight from a
  // string_view without building a std::string; when a key repeats in the input, the first value
  // is the one kept.
  std::map<std::string, Value, std::less<>> members;

  // Throws for a missing key and also for any value that is not an object, so a vector file with
  // the wrong shape fails where it is read.
  const Value& operator[](std::string_view key) const {
    const auto found = members.find(key);
    if (kind != Kind::object || found == members.end()) {
      throw std::runtime_error("JSON: no member \"" + std::string(key) + "\"");
    }
    return found->second;
  }
  // Lets a caller test for an optional member without catching the exception operator[] would
  // throw.
  bool has(std::string_view key) const { return kind == Kind::object && members.find(key) != members.end(); }
  const std::string& str() const {
    if (kind != Kind::string) throw std::runtime_error("JSON: not a string");
    return text;
  }
  // std::stoll reads only the leading integer part, so "3.5" gives 3 and "1e3" gives 1, and text
  // such as "-" or a value past long long makes stoll throw its own exception rather than
  // std::runtime_error.
  long long integer() const {
    if (kind != Kind::number) throw std::runtime_error("JSON: not a number");
    return std::stoll(text);
  }
};

// A recursive-descent parser over a string_view, so the input text must outlive the Parser; every
// method advances the single cursor position_, and each parse method leaves it just past what it
// consumed.
class Parser {
 public:
  explicit Parser(std::string_view input) : input_(input) {}

  // After one value only whitespace may remain, so "{} x" fails with "trailing characters at
  // offset 3".
  Value parseDocument() {
    Value value = parseValue();
    skipSpace();
    if (position_ != input_.size()) fail("trailing characters");
    return value;
  }

 private:
  // The offset reported is wherever position_ stood when the error was found.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(position_));
  }

  // Only space, newline, carriage return and tab count as whitespace here.
  void skipSpace() {
    while (position_ < input_.size() && (input_[position_] == ' ' || input_[position_] == '\n' ||
                                         input_[position_] == '\r' || input_[position_] == '\t')) {
      ++position_;
    }
  }

  // Skips whitespace before looking but does not consume the character, so every caller gets
  // whitespace tolerance and then decides for itself whether to step past it.
  char peek() {
    skipSpace();
    if (position_ >= input_.size()) fail("unexpected end");
    return input_[position_];
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++position_;
  }

  // Does not skip whitespace itself and relies on the peek in parseValue; substr clamps at the end
  // of the input, so a shorter tail just compares unequal. "trueX" consumes "true" and leaves X to
  // fail later.
  bool consumeWord(std::string_view word) {
    if (input_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }

  Value parseValue() {
    Value value;
    const char c = peek();
    if (c == '{') {
      value.kind = Value::Kind::object;
      ++position_;
      if (peek() == '}') {
        ++position_;
        return value;
      }
      for (;;) {
        // parseString begins with expect('"'), so a key must be a string; a trailing comma as in
        // {"a":1,} fails here with "expected '\"'".
        std::string key = parseString();
        expect(':');
        // emplace never overwrites, so for {"a":1,"a":2} the member "a" holds 1.
        value.members.emplace(std::move(key), parseValue());
        if (peek() == ',') {
          ++position_;
          continue;
        }
        expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind = Value::Kind::array;
      ++position_;
      if (peek() == ']') {
        ++position_;
        return value;
      }
      for (;;) {
        // A trailing comma as in [1,] reaches parseValue on ']', which matches no branch and fails
        // with "unexpected character".
        value.items.push_back(parseValue());
        if (peek() == ',') {
          ++position_;
          continue;
        }
        expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind = Value::Kind::string;
      value.text = parseString();
      return value;
    }
    if (consumeWord("true")) {
      value.kind = Value::Kind::boolean;
      value.boolean = true;
      return value;
    }
    if (consumeWord("false")) {
      value.kind = Value::Kind::boolean;
      return value;
    }
    // A default Value already has kind null, so nothing needs setting.
    if (consumeWord("null")) return value;
    // A number is any run of these characters, kept as written; its form is checked only when
    // integer() converts it.
    const std::size_t start = position_;
    while (position_ < input_.size() && std::string_view("+-0123456789.eE").find(input_[position_]) != std::string_view::npos) {
      ++position_;
    }
    // No characters taken means the value began with something no branch recognises.
    if (start == position_) fail("unexpected character");
    value.kind = Value::Kind::number;
    value.text = std::string(input_.substr(start, position_ - start));
    return value;
  }

  // Bytes other than a backslash are copied raw, and the string ends at the first unescaped quote.
  std::string parseString() {
    expect('"');
    std::string out;
    for (;;) {
      if (position_ >= input_.size()) fail("unterminated string");
      const char c = input_[position_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (position_ >= input_.size()) fail("unterminated escape");
      const char e = input_[position_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (position_ + 4 > input_.size()) fail("short \\u escape");
          // The four characters are read as hex, so "00e9" gives 0xE9.
          const unsigned long code = std::stoul(std::string(input_.substr(position_, 4)), nullptr, 16);
          position_ += 4;
          // Surrogate halves are refused because pairs are never combined into one code point.
          if (code >= 0xD800 && code <= 0xDFFF) fail("surrogate \\u escapes are not supported");
          if (code < 0x80) {
            out.push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            // Two-byte UTF-8 for 0x80..0x7FF: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            // Three-byte UTF-8 for the rest of the plane: 0x20AC gives 0xE2, 0x82, 0xAC.
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default:
          fail("unknown escape");
      }
    }
  }

  std::string_view input_;
  std::size_t position_ = 0;
};

// Parses a whole document in one call; the returned Value owns copies of every string and keeps no
// reference to input.
inline Value parse(std::string_view input) { return Parser(input).parseDocument(); }

// Hex digits to bytes; throws on odd length or a non-hex character.
inline std::vector<unsigned char> hexBytes(std::string_view hex) {
  // Checking for an odd length first keeps hex[i + 1] in range inside the loop; "0aFf" gives
  // {0x0A, 0xFF} and an empty string gives no bytes.
  if (hex.size() % 2 != 0) throw std::runtime_error("hex: odd length");
  auto nibble = [](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw std::runtime_error("hex: bad digit");
  };
  std::vector<unsigned char> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

}  // namespace KelmCrypt::Testing::Json

#endif  // KELMCRYPT_TESTS_QUARNEL_MINIJSON_H
