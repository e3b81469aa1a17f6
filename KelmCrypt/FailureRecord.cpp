#include "KelmCrypt/FailureRecord.h"

#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include "Quarnel/Cryptor.h"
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

FailureCode codeOf(Quarnel::CryptorError::Code code) noexcept {
  using Code = Quarnel::CryptorError::Code;
  switch (code) {
    case Code::emptyPassword: return FailureCode::emptyPassword;
    case Code::malformedCipherText: return FailureCode::malformedText;
    case Code::unsupportedVersion: return FailureCode::unsupportedVersion;
    case Code::unsupportedAlgorithm: return FailureCode::unsupportedAlgorithm;
    case Code::algorithmMismatch: return FailureCode::algorithmMismatch;
    case Code::parametersOutOfBounds: return FailureCode::unsupportedCost;
    case Code::authenticationFailed: return FailureCode::wrongCredentials;
    case Code::resourceFailure: return FailureCode::outOfMemory;
  }
  return FailureCode::internal;
}

FailureCode codeOf(Tollvane::VaultError::Code code) noexcept {
  using Code = Tollvane::VaultError::Code;
  switch (code) {
    case Code::notFound: return FailureCode::notFound;
    case Code::wrongCredentials: return FailureCode::wrongCredentials;
    case Code::invalidName: return FailureCode::invalidName;
    case Code::corruptData: return FailureCode::corruptData;
    case Code::storage: return FailureCode::storage;
    case Code::bindingUnreadable: return FailureCode::bindingUnreadable;
    case Code::bindingChanged: return FailureCode::bindingChanged;
  }
  return FailureCode::internal;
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

namespace {

// The failure the exception being handled stands for.
Failure failureOfCurrentException(std::string_view context) {
  const auto described = [context](FailureCode code, std::string_view what) {
    std::string description(context);
    description += what;
    return Failure{code, std::move(description)};
  };
  try {
    throw;
  } catch (const Quarnel::CryptorError& error) {
    return described(codeOf(error.code()), error.what());
  } catch (const Tollvane::VaultError& error) {
    return described(codeOf(error.code()), error.what());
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

}  // namespace

void recordCurrentException(std::string_view context) noexcept {
  try {
    Failure failure = failureOfCurrentException(context);
    recordFailure(failure.code, std::move(failure.description));
  } catch (...) {
    recordFailure(FailureCode::outOfMemory, "out of memory");
  }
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
