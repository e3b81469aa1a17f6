#include "kelmcrypt/Diagnostics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "KelmCrypt/FailureRecord.h"
#include "Platform/Env.h"
#include "Scrivant/Logger.h"

namespace KelmCrypt {

namespace {

DiagnosticLevel levelOf(Scrivant::Level level) noexcept {
  switch (level) {
    case Scrivant::Level::info: return DiagnosticLevel::info;
    case Scrivant::Level::error: return DiagnosticLevel::error;
    case Scrivant::Level::critical: return DiagnosticLevel::critical;
  }
  return DiagnosticLevel::error;
}

class CallerSink;

// The calls of caller sinks under way on this thread, innermost first: a
// sink that replaces itself must not wait for its own call to end.
struct SinkCall {
  const CallerSink* sink;
  const SinkCall* outer;
};
thread_local const SinkCall* innermostCall = nullptr;

// A caller's sink installed as the diagnostic log's sink. It counts the calls
// under way, so that the one that replaces it can wait for them to end, and
// once retired it calls the caller's function no more: a C caller may free
// the context of a sink as soon as it has replaced it.
class CallerSink final : public Scrivant::LogSink {
 public:
  explicit CallerSink(DiagnosticSink sink) : sink_(std::move(sink)) {}

  void write(const Scrivant::LogEntry& entry) override {
    // An entry of a library call the sink itself makes is not handed back to
    // it: that would recurse without end.
    for (const SinkCall* call = innermostCall; call != nullptr; call = call->outer) {
      if (call->sink == this) return;
    }
    active_.fetch_add(1);
    // Both sequentially consistent: either this call sees the retirement or
    // retire() sees this call.
    if (!retired_.load()) {
      const SinkCall call{this, innermostCall};
      innermostCall = &call;
      try {
        // The caller's function may call the library; it neither sees nor
        // changes the failure state of the operation that is logging.
        const detail::SavedFailureState saved;
        const std::string component = entry.fileName();
        sink_(DiagnosticEntry{levelOf(entry.level), component, entry.function, entry.line, entry.message,
                              entry.time});
      } catch (...) {
        // A throwing sink loses its entry and nothing else.
      }
      innermostCall = call.outer;
    }
    active_.fetch_sub(1);
    if (retired_.load()) active_.notify_all();
  }

  // Calls the caller's function no more, and returns once no other thread is
  // inside it. A call of this thread that is under way (the sink replacing
  // itself) is not waited for.
  void retire() noexcept {
    retired_.store(true);
    int own = 0;
    for (const SinkCall* call = innermostCall; call != nullptr; call = call->outer) own += call->sink == this;
    for (int active = active_.load(); active > own; active = active_.load()) active_.wait(active);
  }

 private:
  const DiagnosticSink sink_;
  std::atomic<int> active_{0};
  std::atomic<bool> retired_{false};
};

class SilentSink final : public Scrivant::LogSink {
 public:
  void write(const Scrivant::LogEntry&) override {}
};

// Replacements are made one at a time; the wait for the replaced sink happens
// after the lock is let go, so that a sink may replace itself.
void install(std::shared_ptr<Scrivant::LogSink> sink) {
  static std::mutex* const replacing = new std::mutex;
  std::shared_ptr<Scrivant::LogSink> replaced;
  {
    const std::lock_guard lock(*replacing);
    replaced = Platform::Env::processDefault().replaceSink(std::move(sink));
  }
  if (const auto caller = std::dynamic_pointer_cast<CallerSink>(replaced)) caller->retire();
}

}  // namespace

void setDiagnosticSink(DiagnosticSink sink) {
  if (!sink) {
    silenceDiagnostics();
    return;
  }
  install(std::make_shared<CallerSink>(std::move(sink)));
}

void silenceDiagnostics() { install(std::make_shared<SilentSink>()); }

// A newly made default sink, so that it reads the settings as they are now.
void restoreDefaultDiagnostics() {
  const Platform::Env& env = Platform::Env::processDefault();
  install(Scrivant::makeDefaultSink(env.parts().settings, env.parts().clock));
}

}  // namespace KelmCrypt
