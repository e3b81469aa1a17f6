// One access-log row beside the bare append it is made of, in the same run:
//   AccessLog_AddRow            AccessLogger::addRow into an existing log in
//                               <tmp>/logs/UserLogs by a logger that wrote
//                               before: the append lock on its kept
//                               descriptor, one lstat of the path (still
//                               that file, its owner and mode), one write,
//                               the unlock
//   AccessLog_FirstRow          the same by a new logger, as a logger's
//                               first row: the directory path walked and
//                               checked (links, owner, mode), the file
//                               checked before and after it is opened, the
//                               last byte read
//   Bare_AppendRow              open(O_WRONLY | O_APPEND) of the same file by
//                               name, one write of the same line, close
//   Ratio/AddRow                AddRow and the bare append in alternation
//                               within one loop, their ratio as a counter:
//                               the figure to read on a busy machine
//
// Target: a row within 1.5x of the bare append, which itself is a few
// microseconds (docs/access-log.md, "Concurrency").
//
//   ninja -C build/release access_log_bench
//   build/release/bench/access_log_bench --benchmark_min_time=1
//
// Files go to the system's temporary directory (TMPDIR).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Env.h"
#include "Scrivant/AccessLogger.h"
#include "bench/BenchSupport.h"

namespace {

using KelmCrypt::Scrivant::AccessLogger;

const std::vector<std::string>& cells() {
  static const std::vector<std::string> row = {"2026-12-13T04:03:40.382Z", "agentd(4711)", "Retrieve",
                                               "Agent-Security", "ApprovalKey"};
  return row;
}

class Log {
 public:
  Log()
      : logger_(directory(), "vaultaccess",
                {"Date & Time", "Process", "Operation", "Module", "Key"}, 35, ""),
        line_(logger_.formatRow(cells()) + "\n") {
    logger_.addRow(KelmCrypt::Platform::Env::processDefault(), cells());
  }

  void addRow() const { logger_.addRow(KelmCrypt::Platform::Env::processDefault(), cells()); }

  void addRowAsNewLogger() const {
    const AccessLogger fresh(directory(), "vaultaccess", logger_.headings(), 35, "");
    fresh.addRow(KelmCrypt::Platform::Env::processDefault(), cells());
  }

  void bareAppend() const {
    const int fd = ::open(logger_.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + logger_.path());
    const ssize_t written = ::write(fd, line_.data(), line_.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(line_.size())) throw std::runtime_error("short write");
  }

 private:
  std::string directory() const { return (directory_.path() / "logs" / "UserLogs").string(); }

  KelmCrypt::Bench::BenchDirectory directory_;
  AccessLogger logger_;
  std::string line_;
};

void AccessLog_AddRow(benchmark::State& state) {
  const Log log;
  for (auto _ : state) log.addRow();
}
BENCHMARK(AccessLog_AddRow);

void AccessLog_FirstRow(benchmark::State& state) {
  const Log log;
  for (auto _ : state) log.addRowAsNewLogger();
}
BENCHMARK(AccessLog_FirstRow);

void Bare_AppendRow(benchmark::State& state) {
  const Log log;
  for (auto _ : state) log.bareAppend();
}
BENCHMARK(Bare_AppendRow);

void Ratio_AddRow(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Log log;
  Clock::duration figure{};
  Clock::duration floor{};
  try {
    for (auto _ : state) {
      const auto start = Clock::now();
      log.addRow();
      const auto middle = Clock::now();
      log.bareAppend();
      const auto end = Clock::now();
      figure += middle - start;
      floor += end - middle;
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["figure_s"] = benchmark::Counter(seconds(figure), benchmark::Counter::kAvgIterations);
  state.counters["floor_s"] = benchmark::Counter(seconds(floor), benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = seconds(floor) > 0 ? seconds(figure) / seconds(floor) : 0;
  state.counters["target"] = 1.5;
}
BENCHMARK(Ratio_AddRow);

}  // namespace
