// Large inputs: a 100 MB master-key encryption and decryption through the
// library, each in a child process of its own, beside their floors:
//
//   peak memory   the child's peak resident size (VmHWM, reset just before
//                 the operation) less its size before the input existed, so
//                 the input counts: peak_MB against input_MB (the plain
//                 text's size, for both directions). Target: ratio <= 3.
//   time          the operation against the bare XChaCha20-Poly1305 and
//                 base64 of the same bytes into buffers allocated and
//                 touched beforehand (op_ms against floor_ms, the fastest of
//                 the iterations each): what is left is the envelope, the
//                 allocation of the output and its page faults.
//
// The key is derived before the measurement starts (the first-use
// derivation and its 64 MiB are the cold master-key figure of cipher_bench).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelmcrypt/KelmCryptor.h"

namespace {

using KelmCrypt::KelmCryptor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t inputBytes = 100'000'000;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

std::string plainText() {
  std::string text(inputBytes, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

struct Figures {
  std::int64_t base = 0;  // resident bytes before the input existed
  std::int64_t peak = 0;  // peak resident bytes during the operation
  double operationSeconds = 0;
  double floorSeconds = 0;
  bool ok = false;
};

// The floor: bare AEAD and base64 of inputBytes, both ways, into buffers
// that exist and are touched before the clock starts. Negative when the bare
// round trip failed.
std::array<double, 2> floorSeconds() {
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  randombytes_buf(key.data(), key.size());
  const std::string plain = plainText();
  std::vector<unsigned char> sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, 1);
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\1');
  std::vector<unsigned char> opened(plain.size(), 1);

  const auto start = Clock::now();
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), nullptr, 0, nullptr, nonce.data(), key.data());
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  const auto middle = Clock::now();
  std::size_t decodedLength = 0;
  sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size() - 1, nullptr, &decodedLength, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  const bool opens = crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &length, nullptr, sealed.data(),
                                                                decodedLength, nullptr, 0, nonce.data(), key.data()) == 0;
  const auto end = Clock::now();
  if (!opens) return {-1, -1};
  benchmark::DoNotOptimize(opened.data());
  return {std::chrono::duration<double>(middle - start).count(), std::chrono::duration<double>(end - middle).count()};
}

// Runs one direction in a child and returns its figures through a pipe.
Figures measureInChild(bool encrypt) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    Figures figures;
    if (sodium_init() >= 0) {
      const KelmCryptor& cryptor = KelmCryptor::shared();
      cryptor.encryptWithMasterKey("warm up");  // the derivation, outside the figures
      const std::array<double, 2> floors = floorSeconds();
      figures.floorSeconds = encrypt ? floors[0] : floors[1];
      figures.base = statusBytes("VmRSS");
      std::optional<std::string> input;
      {
        std::string plain = plainText();
        input = encrypt ? std::optional<std::string>(std::move(plain)) : cryptor.encryptWithMasterKey(plain);
      }
      if (input && resetPeak()) {
        const auto start = Clock::now();
        std::optional<std::string> output =
            encrypt ? cryptor.encryptWithMasterKey(*input) : cryptor.decryptWithMasterKey(*input);
        figures.operationSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.peak = statusBytes("VmHWM");
        figures.ok = figures.floorSeconds > 0 && output.has_value() && (encrypt || output->size() == inputBytes);
      }
    }
    const auto written = ::write(fds[1], &figures, sizeof figures);
    ::_exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  ::close(fds[1]);
  Figures figures;
  const auto got = ::read(fds[0], &figures, sizeof figures);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof figures)) figures.ok = false;
  return figures;
}

void largeInput(benchmark::State& state, bool encrypt) {
  // The largest peak of the iterations; the fastest operation and the
  // fastest floor, the figures least disturbed by other work on the machine.
  double peak = 0;
  double operationSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    const Figures figures = measureInChild(encrypt);
    if (!figures.ok) {
      state.SkipWithError("the child could not measure");
      return;
    }
    state.SetIterationTime(figures.operationSeconds);
    peak = std::max(peak, static_cast<double>(figures.peak - figures.base));
    operationSeconds = operationSeconds == 0 ? figures.operationSeconds
                                             : std::min(operationSeconds, figures.operationSeconds);
    floorSeconds = floorSeconds == 0 ? figures.floorSeconds : std::min(floorSeconds, figures.floorSeconds);
  }
  const double megabyte = 1e6;
  state.counters["input_MB"] = static_cast<double>(inputBytes) / megabyte;
  state.counters["peak_MB"] = peak / megabyte;
  state.counters["peak_ratio"] = peak / static_cast<double>(inputBytes);
  state.counters["peak_target"] = 3;
  state.counters["op_ms"] = operationSeconds * 1e3;
  state.counters["floor_ms"] = floorSeconds * 1e3;
  state.counters["time_ratio"] = operationSeconds / floorSeconds;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inputBytes));
}

void BM_MasterKey_Encrypt100MB(benchmark::State& state) { largeInput(state, true); }
void BM_MasterKey_Decrypt100MB(benchmark::State& state) { largeInput(state, false); }

BENCHMARK(BM_MasterKey_Encrypt100MB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasterKey_Decrypt100MB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
