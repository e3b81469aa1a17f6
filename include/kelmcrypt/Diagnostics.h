// Diagnostics: where the library's diagnostic entries go.
#ifndef KELMCRYPT_DIAGNOSTICS_H
#define KELMCRYPT_DIAGNOSTICS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

enum class DiagnosticLevel { info = 0, error = 1, critical = 2 };

// One diagnostic entry. The views are valid only during the sink's call:
// copy what is to be kept. The message names no password, key, salt, value
// or plain text.
struct DiagnosticEntry {
  DiagnosticLevel level;
  // The part of the library that wrote it: its source file's name without
  // directory or extension ("KelmCryptor", "SecureKeyGenerator"), the third
  // field of the default log line.
  std::string_view component;
  std::string_view function;
  std::uint64_t line;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

using DiagnosticSink = std::function<void(const DiagnosticEntry&)>;

// Sends every later entry of every thread to `sink` instead of the default
// destination. An empty function silences diagnostics. The sink is called on
// the thread that writes the entry, possibly on several threads at once, so it
// must be thread-safe; an exception it throws is caught and the entry
// dropped. It may call the library: the entries of those calls are not given
// to it, and they leave the failure state of the call that is logging
// (lastFailure) as it was. When this returns,
// the sink it replaces is no longer running on any other thread and is never
// called again. Thread-safe.
KELMCRYPT_EXPORT void setDiagnosticSink(DiagnosticSink sink);

// Drops every later entry. Thread-safe; the replaced sink as above.
KELMCRYPT_EXPORT void silenceDiagnostics();

// Restores the default destination: one line per entry on standard error (info
// entries not at all), or appended to the file that the environment variable
// KELMCRYPT_LOG_FILE names, as read now. Thread-safe; the replaced sink as
// above.
KELMCRYPT_EXPORT void restoreDefaultDiagnostics();

}  // namespace KelmCrypt

#endif  // KELMCRYPT_DIAGNOSTICS_H
