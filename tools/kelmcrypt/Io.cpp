#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <utility>

#include "kelmcrypt/Diagnostics.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecretFile.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

// Reads to the end straight into secret storage: no chunk passes through
// another buffer, and each time the storage grows the block it leaves is
// wiped. A regular file gets one block of its size (and a byte more, to
// see the end without growing); a file that reports no size, a pipe or a
// terminal starts with one chunk.
Secret readDescriptor(int fd, const std::string& name) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  struct stat status {};
  const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
  Secret content(Secret::Memory::ordinary);
  content.resize(sized ? static_cast<std::size_t>(status.st_size) + 1 : chunk);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(2 * content.size());
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError("cannot read " + name + ": " + std::strerror(errno));
    }
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

// ---- Reading from a terminal without echo ----------------------------------
//
// The terminal's settings while echo is off, for the handlers: the settings
// to put back when a signal ends the process (a person pressing Ctrl-C at
// the prompt must not be left with a terminal that shows nothing they type)
// or stops it (Ctrl-Z: the shell and whatever runs meanwhile get the
// terminal as it was), those to put on again when it continues (`fg`: the
// rest of the secret must not show), and the prompt to show again then.
struct termios savedTerminal {};
struct termios quietTerminal {};
volatile std::sig_atomic_t echoIsOff = 0;
const char* volatile shownPrompt = "";
volatile std::size_t shownPromptLength = 0;

constexpr int signalsEndingAPrompt[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void writeFromHandler(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

extern "C" void restoreEchoAndReraise(int signal) {
  if (echoIsOff != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Ctrl-Z: the terminal's own settings back, then stopped as by default.
// TCSANOW, not TCSAFLUSH: the part of the line typed so far stays in the
// terminal's buffer and is read with the rest after `fg`.
extern "C" void restoreEchoAndStop(int) {
  const int savedErrno = errno;
  if (echoIsOff != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    writeFromHandler("\n", 1);  // the shell's "Stopped" on a line of its own
  }
  struct sigaction stopping {};
  stopping.sa_handler = SIG_DFL;
  ::sigemptyset(&stopping.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stopping, &ours);
  sigset_t stop;
  ::sigemptyset(&stop);
  ::sigaddset(&stop, SIGTSTP);
  ::raise(SIGTSTP);
  // Unblocked, the signal takes its default action here: the process stops
  // until SIGCONT, whose handler runs before this call returns.
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  errno = savedErrno;
}

// `fg` (or any SIGCONT): echo off again, and the prompt shown again, since
// the screen has moved on meanwhile.
extern "C" void disableEchoAgain(int) {
  const int savedErrno = errno;
  if (echoIsOff != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTerminal);
    writeFromHandler(shownPrompt, shownPromptLength);
  }
  errno = savedErrno;
}

// Echo off on standard input (a terminal) for the life of the object, with
// `prompt` the text shown for it (shown again after a stop).
class EchoOff {
 public:
  explicit EchoOff(std::string prompt) : prompt_(std::move(prompt)) {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
      throw CommandError(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
    }
    quietTerminal = savedTerminal;
    quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    shownPrompt = prompt_.c_str();
    shownPromptLength = prompt_.size();
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    action.sa_handler = restoreEchoAndReraise;
    for (std::size_t i = 0; i < std::size(signalsEndingAPrompt); ++i) {
      ::sigaction(signalsEndingAPrompt[i], &action, &previous_[i]);
    }
    action.sa_handler = restoreEchoAndStop;
    ::sigaction(SIGTSTP, &action, &previousStop_);
    if (previousStop_.sa_handler == SIG_IGN) ::sigaction(SIGTSTP, &previousStop_, nullptr);  // kept ignored
    action.sa_handler = disableEchoAgain;
    ::sigaction(SIGCONT, &action, &previousContinue_);
    echoIsOff = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietTerminal) != 0) {
      const int error = errno;
      restore();
      throw CommandError(std::string("cannot turn the terminal's echo off: ") + std::strerror(error));
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() { restore(); }

 private:
  void restore() noexcept {
    if (echoIsOff != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoIsOff = 0;
    for (std::size_t i = 0; i < std::size(signalsEndingAPrompt); ++i) {
      ::sigaction(signalsEndingAPrompt[i], &previous_[i], nullptr);
    }
    ::sigaction(SIGTSTP, &previousStop_, nullptr);
    ::sigaction(SIGCONT, &previousContinue_, nullptr);
    shownPromptLength = 0;
    shownPrompt = "";
  }

  std::string prompt_;
  struct sigaction previous_[std::size(signalsEndingAPrompt)] {};
  struct sigaction previousStop_ {};
  struct sigaction previousContinue_ {};
};

void writeStandardError(std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown does not stop the input
    written += static_cast<std::size_t>(n);
  }
}

// One line from the terminal on standard input, without its end. A
// terminal hands over a line at a time, so reading a byte at a time costs
// nothing and never reads past the line.
Secret readTerminalLine() {
  Secret line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandError(std::string("cannot read the terminal: ") + std::strerror(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  dropOneNewline(line);  // a CR before the LF, from a terminal in raw mode
  return line;
}

Secret promptOnce(std::string label, bool hidden) {
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  Secret line;
  if (hidden) {
    // Echo goes off before the prompt shows: nothing typed after it is seen.
    const EchoOff quiet(label + ": ");
    writeStandardError(label + ": ");
    line = readTerminalLine();
  } else {
    writeStandardError(label + ": ");
    line = readTerminalLine();
  }
  // The line feed the person typed was not echoed.
  if (hidden) writeStandardError("\n");
  return line;
}

Secret prompted(const Prompt& prompt) {
  Secret entry = promptOnce(prompt.label, prompt.hidden);
  if (entry.empty()) throw CommandError("nothing was entered for the " + prompt.label);
  if (prompt.confirmed) {
    const Secret again = promptOnce(prompt.label + " again", prompt.hidden);
    if (!(entry == again)) throw CommandError("the two entries of the " + prompt.label + " differ: nothing was done");
  }
  return entry;
}

}  // namespace

Secret readInput(const std::string& path) {
  if (path == "-") return readDescriptor(STDIN_FILENO, "standard input");
  // Through the library's opener: a FIFO or device planted at the name is
  // refused, never waited on, and a link somebody else placed is not
  // followed (docs/security.md, "What the library checks on every file it opens").
  try {
    return Secret::adopt(readSecretFile(path), Secret::Memory::ordinary);
  } catch (const std::runtime_error& error) {
    throw CommandError(error.what());
  }
}

Secret readSecret(const std::string& path) {
  Secret secret = readInput(path);
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

void dropOneNewline(Secret& value) {
  if (value.empty() || value.back() != '\n') return;
  value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
}

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

Secret readValue(const std::string& path, bool raw, const Prompt& prompt) {
  if (path == "-" && standardInputIsTerminal()) return prompted(prompt);
  Secret value = readInput(path);
  if (!raw) dropOneNewline(value);
  return value;
}

void addNewlineOption(CLI::App* command, NewlineOption& option) {
  command
      ->add_option("--newline", option.mode,
                   "End the value written with a newline: auto (only on a terminal), yes, no")
      ->check(CLI::IsMember({"auto", "yes", "no"}))
      ->capture_default_str();
}

void writeValue(const std::string& path, std::string_view value, const NewlineOption& newline) {
  const bool wanted = newline.mode == "yes" || (newline.mode == "auto" && path == "-" && ::isatty(STDOUT_FILENO) == 1);
  if (!wanted || (!value.empty() && value.back() == '\n')) {
    writeOutput(path, value);
    return;
  }
  Secret ended(Secret::Memory::ordinary);
  ended.reserve(value.size() + 1);
  ended.append(value);
  ended.push_back('\n');
  writeOutput(path, ended);
}

void requireAbsent(const CLI::App* command, const std::string& option, const std::string& because) {
  if (command->count(option) > 0) throw UsageError(option + " does not apply " + because);
}

void writeOutput(const std::string& path, std::string_view bytes) {
  if (path != "-") {
    // Never written into what is at the path (another user's file made
    // world-writable, a link): a new 0600 file beside it takes the bytes and
    // is renamed over it.
    try {
      writeSecretFile(path, bytes);
    } catch (const std::runtime_error& error) {
      throw CommandError(error.what());
    }
    return;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

void quietDiagnostics() {
  // The tool's own error line says why a command failed (lastFailureReason);
  // the library's entries would say it again. They still go to the file
  // KELMCRYPT_LOG_FILE names, for whoever keeps that log.
  if (std::getenv("KELMCRYPT_LOG_FILE") == nullptr) KelmCrypt::silenceDiagnostics();
}

std::string lastFailureReason() {
  const std::optional<Failure> failure = lastFailure();
  return failure ? failure->description : std::string();
}

std::string displayed(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

Secret require(std::optional<std::string> result, std::string_view operation) {
  if (result) return Secret::adopt(std::move(*result), Secret::Memory::ordinary);
  const std::string reason = lastFailureReason();
  throw CommandError(reason.empty() ? std::string(operation) + " failed" : reason);
}

Secret requireNonEmpty(std::string result, std::string_view operation) {
  Secret secret = Secret::adopt(std::move(result));
  if (secret.empty()) return require(std::nullopt, operation);
  return secret;
}

void requireInstallation() {
  const std::string base = KelmAgent::basePath();
  struct stat status {};
  if (base.empty() || ::stat(base.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    // What to do next either way: point at the installation meant, or make
    // one to try things in (the command `paths` names as well).
    throw CommandError("there is no agent installation at \"" + displayed(base) +
                       "\" (the base path is not a directory); give --base-path DIR of one, or make one with "
                       "the agent's installer or, for development and tests, kelmcrypt --base-path " +
                       displayed(base) + " init");
  }
}

}  // namespace KelmCrypt::Tool
