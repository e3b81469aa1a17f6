// How the façade's operations keep this thread's last failure
// (kelmcrypt/Failure.h).
#ifndef KELMCRYPT_FAILURE_RECORD_H
#define KELMCRYPT_FAILURE_RECORD_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/Failure.h"

namespace KelmCrypt::detail {

// Brackets one public operation on this thread. Operations call each other
// (a family operation fetches its key through the generator, then calls the
// core through the object), so only the outermost one decides what
// lastFailure() says afterwards: nothing when it succeeded, otherwise what
// was recorded while it ran (see recordFailure). A nested operation that
// succeeds takes back what was recorded inside it. An exception passing
// through the outermost scope leaves what was recorded, or an internal
// failure. Not copyable; lives on the stack of one thread.
class OperationScope {
 public:
  OperationScope() noexcept;
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

  void succeeded() noexcept;
  void failed() noexcept;

  // `result` (an optional or a string that is empty on failure), having
  // ended the operation by whether it holds something.
  template <class Result>
  Result finish(Result result) noexcept {
    if constexpr (requires { result.has_value(); }) {
      result.has_value() ? succeeded() : failed();
    } else {
      result.empty() ? failed() : succeeded();
    }
    return result;
  }

 private:
  bool outermost_;
  bool finished_ = false;
  std::size_t recordedBefore_;
};

// Records a failure of the operation under way on this thread; outside any
// operation, makes it the last failure. Of several failures recorded in one
// operation the last one is the reason, except that an empty password after
// an earlier failure gives way to that one (the key that could not be had),
// and an earlier failure is added to the reason's description
// ("; before that: ...").
void recordFailure(FailureCode code, std::string description) noexcept;

// The failure the exception being handled stands for: its code and what()
// (docs/api.md, "Error codes", says which exception gives which code). The
// library's one classifier of exceptions: lastFailure()'s records and the C
// interface's errors both come from it, so the two always agree. Call only
// inside a catch block.
Failure failureOfCurrentException() noexcept;

// The exception being handled, recorded with `context` before its text.
// Call only inside a catch block.
void recordCurrentException(std::string_view context) noexcept;

// Puts `prefix` before the description of the failure recorded last in the
// operation under way (the context a caller adds to a nested failure).
void prefixLastRecorded(std::string_view prefix) noexcept;

// The last failure of this thread, set directly (the C interface's own
// refusals, such as a NULL handle).
void setLastFailure(FailureCode code, std::string description) noexcept;

// This thread's failure state.
struct FailureState {
  int depth = 0;                 // operations under way
  std::vector<Failure> during;   // recorded during the outermost one
  std::optional<Failure> last;   // what lastFailure() returns
};

// The whole of this thread's failure state, set aside and put back around
// code that must neither see nor change it (a caller's diagnostic sink, which
// may call the library).
class SavedFailureState {
 public:
  SavedFailureState() noexcept;
  ~SavedFailureState();
  SavedFailureState(const SavedFailureState&) = delete;
  SavedFailureState& operator=(const SavedFailureState&) = delete;

 private:
  FailureState saved_;
};

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_FAILURE_RECORD_H
