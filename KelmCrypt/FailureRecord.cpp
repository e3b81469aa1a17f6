#include "KelmCrypt/FailureRecord.h"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include "KelmCrypt/MachineBinding.h"
#include "Pellarium/Database.h"
#include "Quarnel/Cryptor.h"
#include "Tollvane/StoreSupport.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt {

namespace detail {

namespace {

FailureState& threadState() noexcept {
  thread_local FailureState state;
  return state;
}

// What an operation that failed reports, from what was recorded while it ran
// (see recordFailure in the header).
Failure reasonOf(std::vector<Failure>& during) {
  if (during.empty()) return {FailureCode::internal, "the operation failed without giving a reason"};
  Failure reason = std::move(during.back());
  during.pop_back();
  if (during.empty()) return reason;
  Failure& earlier = during.back();
  if (reason.code == FailureCode::emptyPassword) return std::move(earlier);
  reason.description += "; before that: " + earlier.description;
  return reason;
}

}  // namespace

OperationScope::OperationScope() noexcept
    : outermost_(threadState().depth++ == 0), recordedBefore_(0) {
  FailureState& state = threadState();
  if (outermost_) state.during.clear();
  recordedBefore_ = state.during.size();
}

OperationScope::~OperationScope() {
  FailureState& state = threadState();
  --state.depth;
  if (!finished_ && outermost_) {
    // Left by an exception: the caller sees it, and lastFailure() what led
    // to it.
    failed();
  }
}

void OperationScope::succeeded() noexcept {
  finished_ = true;
  FailureState& state = threadState();
  if (state.during.size() > recordedBefore_) state.during.resize(recordedBefore_);
  if (outermost_) state.last.reset();
}

void OperationScope::failed() noexcept {
  finished_ = true;
  if (!outermost_) return;
  FailureState& state = threadState();
  try {
    state.last = reasonOf(state.during);
  } catch (...) {
    // Out of memory: the code without words. Moving an empty description in
    // allocates nothing.
    state.last = Failure{FailureCode::outOfMemory, std::string()};
  }
  state.during.clear();
}

void recordFailure(FailureCode code, std::string description) noexcept {
  FailureState& state = threadState();
  try {
    if (state.depth == 0) {
      state.last = Failure{code, std::move(description)};
    } else {
      state.during.push_back(Failure{code, std::move(description)});
    }
  } catch (...) {
    // Out of memory while recording: the outermost operation reports an
    // internal failure without this one's words.
  }
}

Failure failureOfCurrentException() noexcept {
  const auto described = [](FailureCode code, const char* what) noexcept {
    try {
      return Failure{code, what};
    } catch (...) {
      // Out of memory for the words: the code alone. Moving an empty
      // description in allocates nothing.
      return Failure{code, std::string()};
    }
  };
  try {
    throw;
  } catch (const Tollvane::VaultError& error) {
    return described(error.code(), error.what());
  } catch (const Quarnel::CryptorError& error) {
    return described(error.code(), error.what());
  } catch (const BindingUnreadable& error) {
    return described(FailureCode::bindingUnreadable, error.what());
  } catch (const Pellarium::DatabaseError& error) {
    // Normally translated at the vault store's boundary; one that got past
    // it is classified the same way.
    try {
      return described(Tollvane::translate(error, "").code(), error.what());
    } catch (...) {
      return described(FailureCode::storage, error.what());
    }
  } catch (const std::bad_alloc&) {
    return described(FailureCode::outOfMemory, "out of memory");
  } catch (const std::filesystem::filesystem_error& error) {
    return described(FailureCode::fileSystem, error.what());
  } catch (const std::invalid_argument& error) {
    return described(FailureCode::invalidArgument, error.what());
  } catch (const std::exception& error) {
    return described(FailureCode::internal, error.what());
  } catch (...) {
    return described(FailureCode::internal, "unknown error");
  }
}

void recordCurrentException(std::string_view context) noexcept {
  Failure failure = failureOfCurrentException();
  try {
    failure.description.insert(0, context);
  } catch (...) {
    // The reason stays without its context.
  }
  recordFailure(failure.code, std::move(failure.description));
}

void prefixLastRecorded(std::string_view prefix) noexcept {
  FailureState& state = threadState();
  if (state.during.empty()) return;
  try {
    state.during.back().description.insert(0, prefix);
  } catch (...) {
    // The reason stays without the prefix.
  }
}

void setLastFailure(FailureCode code, std::string description) noexcept {
  FailureState& state = threadState();
  try {
    state.last = Failure{code, std::move(description)};
  } catch (...) {
    state.last.reset();
  }
}

SavedFailureState::SavedFailureState() noexcept : saved_(std::exchange(threadState(), FailureState{})) {}

SavedFailureState::~SavedFailureState() { threadState() = std::move(saved_); }

}  // namespace detail

std::optional<Failure> lastFailure() { return detail::threadState().last; }

}  // namespace KelmCrypt
