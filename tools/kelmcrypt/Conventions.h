// The conventions every command of the kelmcrypt tool follows (docs/cli.md,
// "Conventions"): how values come in (one trailing newline dropped, a
// prompt without echo on a terminal), how they go out (a final newline only
// on a terminal), and the machine-readable form of their reports (--json).
#ifndef KELMCRYPT_TOOLS_CONVENTIONS_H
#define KELMCRYPT_TOOLS_CONVENTIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/Secret.h"

namespace KelmCrypt::Tool {

// ---- Inputs -----------------------------------------------------------------

// What a person at a terminal is asked for when an input comes from standard
// input and that is a terminal.
struct Prompt {
  // Shown on standard error, followed by ": ".
  std::string label;
  // Read without echo (passwords, salts, values, plain text); cipher text,
  // which is no secret, is echoed.
  bool hidden = true;
  // Asked twice and refused unless both entries agree: for new key material
  // (an encryption password or salt), where a typing mistake nobody saw
  // would seal the text under a password nobody knows.
  bool confirmed = false;
};

// Drops exactly one trailing LF or CRLF from `value`, if it ends in one.
void dropOneNewline(Secret& value);

// A secret or value input: the file `path`, or standard input for "-".
// Without `raw` one trailing LF or CRLF is dropped. When `path` is "-" and
// standard input is a terminal, `prompt` is shown on standard error and one
// line is read (without echo when hidden; the line's end is never part of
// it). Throws CommandError (unreadable file, an empty or mismatched entry).
Secret readValue(const std::string& path, bool raw, const Prompt& prompt);

// Whether standard input is a terminal: inputs from it are prompted for.
bool standardInputIsTerminal();

// ---- Outputs ----------------------------------------------------------------

// --newline=auto|yes|no: whether a value written ends with a newline. auto
// adds one when the value goes to a terminal; a value that already ends in
// one gets no second.
struct NewlineOption {
  std::string mode = "auto";
};

// Adds --newline to `command`.
void addNewlineOption(CLI::App* command, NewlineOption& option);

// Writes a value (a key, plain or cipher text, a vault value) to the file
// `path`, or standard output for "-", as `newline` says (writeOutput does
// the writing). Throws CommandError.
void writeValue(const std::string& path, std::string_view value, const NewlineOption& newline);

// ---- Usage ------------------------------------------------------------------

// Throws UsageError naming `option` unless it was not given: for options that
// do not apply to what the other options chose.
void requireAbsent(const CLI::App* command, const std::string& option, const std::string& because);

// ---- JSON -------------------------------------------------------------------

// One JSON object on one line, built field by field in the order of the
// calls (docs/cli.md, "Machine-readable output"). Strings are escaped as RFC 8259
// requires: quotation mark, backslash and every control character; other
// characters are written as UTF-8, and a byte that is not part of valid
// UTF-8 becomes U+FFFD. The text is held as a secret: vault values and keys
// pass through it.
class JsonObject {
 public:
  JsonObject();

  JsonObject& text(std::string_view name, std::string_view value);
  JsonObject& texts(std::string_view name, const std::vector<std::string>& values);
  JsonObject& number(std::string_view name, std::uint64_t value);
  JsonObject& flag(std::string_view name, bool value);
  // `bytes` in standard base64 with padding (RFC 4648 section 4).
  JsonObject& base64(std::string_view name, std::string_view bytes);

  // Closes the object and writes it, with a final line feed, to standard
  // output. Throws CommandError.
  void print();

 private:
  void name(std::string_view field);

  Secret json_{Secret::Memory::ordinary};
  bool first_ = true;
};

// Appends `text` to `out` as a JSON string, quotes included.
void appendJsonString(Secret& out, std::string_view text);

// ---- Commands ---------------------------------------------------------------

void addInitCommand(CLI::App& app);

}  // namespace KelmCrypt::Tool

#endif  // KELMCRYPT_TOOLS_CONVENTIONS_H
