// The diagnostics interface: a caller's sink receives the entries, a
// throwing sink loses only its entry, silence drops them, the default comes
// back, and a replaced sink is never running once its replacement returns.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelmcrypt/Diagnostics.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmCryptor.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

using Algorithm = KelmCryptor::KelmCryptAlgorithm;

struct Seen {
  DiagnosticLevel level;
  std::string component;
  std::string function;
  std::uint64_t line;
  std::string message;
};

// A sink that keeps copies of what it is given.
class Recorder {
 public:
  DiagnosticSink sink() {
    return [this](const DiagnosticEntry& entry) {
      const std::lock_guard lock(mutex_);
      seen_.push_back({entry.level, std::string(entry.component), std::string(entry.function), entry.line,
                       std::string(entry.message)});
    };
  }
  std::vector<Seen> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A failing call that writes one error entry.
void failOnce() { (void)KelmCryptor::shared().decrypt("%%%", "Pass-Word-4419", "", Algorithm::argon2id); }

class Diagnostics : public ::testing::Test {
 protected:
  void TearDown() override { restoreDefaultDiagnostics(); }
};

TEST_F(Diagnostics, ASinkReceivesLevelComponentFunctionLineAndMessage) {
  Recorder recorder;
  setDiagnosticSink(recorder.sink());
  failOnce();
  const std::vector<Seen> seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].level, DiagnosticLevel::error);
  EXPECT_EQ(seen[0].component, "KelmCryptor");
  EXPECT_EQ(seen[0].function, "decrypt(_:usingPassword:salt:withAlgorithm:)");
  EXPECT_EQ(seen[0].line, 46U);
  EXPECT_EQ(seen[0].message.rfind("Decryption failed: Malformed cipher text", 0), 0U) << seen[0].message;
  EXPECT_EQ(seen[0].message.find("Pass-Word-4419"), std::string::npos);
}

TEST_F(Diagnostics, AThrowingSinkLosesItsEntryAndNothingElse) {
  for (const bool standardException : {true, false}) {
    int calls = 0;
    setDiagnosticSink([&](const DiagnosticEntry&) {
      ++calls;
      if (standardException) throw std::runtime_error("sink failed");
      throw 42;
    });
    failOnce();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(lastFailure().has_value());
    EXPECT_EQ(lastFailure()->code, FailureCode::malformedText);
    EXPECT_TRUE(KelmCryptor::shared().encrypt("x", "pw", "", Algorithm::blake2b).has_value());
  }
}

TEST_F(Diagnostics, ASinkThatCallsTheLibraryLeavesTheFailureOfTheCallThatLogged) {
  setDiagnosticSink([](const DiagnosticEntry&) {
    // Its own failure and success must not become, or be mixed into, the
    // reason of the call that is logging.
    (void)KelmCryptor::shared().encrypt("x", "", "", Algorithm::blake2b);
    (void)KelmCryptor::shared().encrypt("x", "pw", "", Algorithm::blake2b);
  });
  failOnce();
  ASSERT_TRUE(lastFailure().has_value());
  EXPECT_EQ(lastFailure()->code, FailureCode::malformedText);
  EXPECT_EQ(lastFailure()->description.find("empty password"), std::string::npos) << lastFailure()->description;
}

TEST_F(Diagnostics, SilenceAndAnEmptySinkDropEverything) {
  Recorder recorder;
  setDiagnosticSink(recorder.sink());
  silenceDiagnostics();
  failOnce();
  setDiagnosticSink(recorder.sink());
  setDiagnosticSink(DiagnosticSink());
  failOnce();
  EXPECT_TRUE(recorder.seen().empty());
}

TEST_F(Diagnostics, TheDefaultComesBackWithTheLogFileSettingAsItIsNow) {
  const Testing::TempDirectory directory;
  const Testing::ScopedEnvironment file("KELMCRYPT_LOG_FILE", (directory / "diagnostic.log").string());
  Recorder recorder;
  setDiagnosticSink(recorder.sink());
  restoreDefaultDiagnostics();
  failOnce();
  EXPECT_TRUE(recorder.seen().empty());
  const std::string logged = Testing::readFileText(directory / "diagnostic.log");
  EXPECT_NE(logged.find(" ERROR KelmCryptor decrypt(_:usingPassword:salt:withAlgorithm:) 46 Decryption failed: "),
            std::string::npos)
      << logged;
}

TEST_F(Diagnostics, AReplacedSinkIsNotRunningOnceItsReplacementReturns) {
  std::latch inside(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstCallEnded{false};
  std::atomic<int> callsAfterReplacement{0};
  std::atomic<bool> replaced{false};
  setDiagnosticSink([&](const DiagnosticEntry&) {
    if (replaced) ++callsAfterReplacement;
    if (firstCallEnded) return;
    inside.count_down();
    released.wait();
    firstCallEnded = true;
  });
  std::thread logging(failOnce);
  inside.wait();
  // The replacement waits for the call under way on the other thread...
  auto replacement = std::async(std::launch::async, [&] {
    silenceDiagnostics();
    replaced = true;
    return firstCallEnded.load();
  });
  EXPECT_EQ(replacement.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the replacement returned while the replaced sink was still running";
  release.set_value();
  EXPECT_TRUE(replacement.get());
  logging.join();
  // ...and the replaced sink is called no more.
  failOnce();
  EXPECT_EQ(callsAfterReplacement, 0);
}

TEST_F(Diagnostics, ASinkMayReplaceItself) {
  Recorder recorder;
  setDiagnosticSink([&](const DiagnosticEntry&) { setDiagnosticSink(recorder.sink()); });
  failOnce();  // replaces the sink from inside it
  failOnce();  // reaches the recorder
  EXPECT_EQ(recorder.seen().size(), 1U);
}

}  // namespace
}  // namespace KelmCrypt
