// Helpers shared by the benchmarks. Header-only: the SQLCipher benchmark,
// which links nothing of the library, uses it too.
#ifndef KELMCRYPT_BENCH_SUPPORT_H
#define KELMCRYPT_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace KelmCrypt::Bench {

// A fresh directory under the system's temporary directory (TMPDIR: on a
// RAM-backed one the figures leave out the disk's flush time), removed with
// everything in it when the object goes.
class BenchDirectory {
 public:
  BenchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmcrypt-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;
  ~BenchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A figure and its floor in alternation within one loop, each timed on the
// wall clock: a load that drifts during the run (other processes on the
// machine) weighs on both alike, so their ratio holds where two separate
// figures would not. Counters: seconds per round of each, their ratio and
// the target. A round that throws ends the benchmark with its message.
inline void figureBesideFloor(benchmark::State& state, const std::function<void()>& figure,
                              const std::function<void()>& floor, double target) {
  using Clock = std::chrono::steady_clock;
  Clock::duration figureTime{};
  Clock::duration floorTime{};
  try {
    figure();
    floor();
    for (auto _ : state) {
      const auto start = Clock::now();
      figure();
      const auto middle = Clock::now();
      floor();
      const auto end = Clock::now();
      figureTime += middle - start;
      floorTime += end - middle;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["figure_s"] = benchmark::Counter(seconds(figureTime), benchmark::Counter::kAvgIterations);
  state.counters["floor_s"] = benchmark::Counter(seconds(floorTime), benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = seconds(floorTime) > 0 ? seconds(figureTime) / seconds(floorTime) : 0;
  state.counters["target"] = target;
}

}  // namespace KelmCrypt::Bench

#endif  // KELMCRYPT_BENCH_SUPPORT_H
