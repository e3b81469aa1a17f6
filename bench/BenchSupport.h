// Helpers shared by the benchmarks. Header-only: the SQLCipher benchmark,
// which links nothing of the library, uses it too.
#ifndef KELMCRYPT_BENCH_SUPPORT_H
#define KELMCRYPT_BENCH_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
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

}  // namespace KelmCrypt::Bench

#endif  // KELMCRYPT_BENCH_SUPPORT_H
