// Diagnostic logging: the error and critical entries of the library.
#ifndef KELMCRYPT_SCRIVANT_LOGGER_H
#define KELMCRYPT_SCRIVANT_LOGGER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Platform/Env.h"

namespace KelmCrypt::Scrivant {

namespace Logger {

// The text of one log entry. Built from a fixed string or assembled piece by
// piece; either way it is just the whole text.
class Message {
 public:
  Message() = default;
  explicit Message(std::string text) : text_(std::move(text)) {}
  static Message stringLiteral(const char* text) { return Message(text); }

  Message& append(std::string_view piece) {
    text_.append(piece);
    return *this;
  }

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace Logger

enum class Level { info, error, critical };

// The text form of a level: "INFO", "ERROR" or "CRITICAL".
std::string_view levelName(Level level) noexcept;

// One diagnostic entry as a sink receives it.
struct LogEntry {
  Level level = Level::error;
  std::string message;
  std::string file;      // the source path as the build recorded it
  std::string function;  // the calling function's name with its labels
  std::uint64_t line = 0;
  std::chrono::system_clock::time_point time;

  // The source file's last path component less its extension: "KelmCryptor"
  // for ".../KelmCrypt/KelmCryptor.cpp".
  std::string fileName() const;
};

// Where entries go: the sink of the Env an entry is written in
// (Platform/Env.h). Implementations must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEntry& entry) = 0;
};

// The default destination: one line per entry (time, level, file name,
// function, line, message) on standard error, or appended to the file that
// the setting KELMCRYPT_LOG_FILE names. Info entries go only to that file:
// standard error is for failures. Control characters in the message
// are escaped so that an entry is always one line. The setting is read from
// `settings` now; `clock` dates the sink's own entry about a file it cannot
// use.
std::shared_ptr<LogSink> makeDefaultSink(const Platform::Env::Settings& settings, Platform::Env::Clock clock);

// A non-owning reference to a callable that produces the message. The logger
// may call it or not; it must stay valid only during the log call. A copy
// refers to the same callable (the constructors below never take a
// MessageProducer, so they hide neither copy nor move; clang-tidy 14 does
// not read requires-clauses and says otherwise).
class MessageProducer {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, MessageProducer> && std::is_invocable_r_v<Logger::Message, F&>)
  MessageProducer(F& callable) noexcept  // NOLINT(google-explicit-constructor)
      : object_(static_cast<void*>(&callable)), call_([](void* object) -> Logger::Message {
          return (*static_cast<F*>(object))();
        }) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MessageProducer> && std::is_invocable_r_v<Logger::Message, F&>)
  MessageProducer(F&& callable) noexcept  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
      : MessageProducer(static_cast<F&>(callable)) {}

  Logger::Message operator()() const { return call_(object_); }

 private:
  void* object_;
  Logger::Message (*call_)(void*);
};

// Write one entry at info, error or critical level to the sink of `env`,
// stamped with its clock. Never throw, never fail: a sink that cannot write
// (or throws) drops the entry; an Env without a sink drops every entry
// without asking for the message.
void logInfo(const Platform::Env& env, MessageProducer message, std::string_view file, std::string_view function,
             std::uint64_t line) noexcept;
void logError(const Platform::Env& env, MessageProducer message, std::string_view file, std::string_view function,
              std::uint64_t line) noexcept;
void logCritical(const Platform::Env& env, MessageProducer message, std::string_view file,
                 std::string_view function, std::uint64_t line) noexcept;

}  // namespace KelmCrypt::Scrivant

#endif  // KELMCRYPT_SCRIVANT_LOGGER_H
