// Runs a fuzz target without libFuzzer: every file named (directories are
// walked) as it stands, then a fixed set of mutations of each. Built with any
// compiler and run as a test, so each corpus and its near neighbours are
// replayed on every build, under the sanitizers too. It also replays a
// reproducer that the real fuzzer saved.
//
// When an input aborts the run (a property that does not hold, or a
// sanitizer report with abort_on_error), the file and mutation are named on
// standard error and the input is saved as "<program>-failure.bin" in the
// working directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Bounded so that a corpus replays in seconds.
constexpr int bitFlipsPerFile = 12;
constexpr int truncationsPerFile = 6;
constexpr int insertionsPerFile = 6;
constexpr int overwritesPerFile = 8;

// What the abort handler reports; set before each input runs.
struct Current {
  const std::vector<std::uint8_t>* input = nullptr;
  char description[2048] = {};
  char savePath[512] = {};
};
Current current;

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t count = ::write(fd, bytes, size);
    if (count <= 0) return;
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
}

// Only async-signal-safe calls: the process is going down.
extern "C" void onAbort(int) {
  writeAll(STDERR_FILENO, current.description, std::strlen(current.description));
  if (current.input != nullptr) {
    const int fd = ::open(current.savePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, current.input->data(), current.input->size());
      ::close(fd);
    }
  }
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<std::uint8_t>& input, const std::filesystem::path& file, int mutation) {
  current.input = &input;
  if (mutation < 0) {
    std::snprintf(current.description, sizeof current.description,
                  "replay: the run ended on %s as it stands; the input is saved as %s\n", file.c_str(),
                  current.savePath);
  } else {
    std::snprintf(current.description, sizeof current.description,
                  "replay: the run ended on mutation %d of %s; the input is saved as %s\n", mutation, file.c_str(),
                  current.savePath);
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current.input = nullptr;
}

// Binary formats keep their structure in a header or a trailer (a binary
// property list's last 32 bytes, a database's first page), so half the
// mutations aim at one of the two.
std::size_t pickPosition(std::mt19937_64& random, std::size_t size) {
  switch (random() % 4) {
    case 0:
      if (size > 32) return size - 32 + random() % 32;
      break;
    case 1:
      if (size > 128) return random() % 128;
      break;
    default:
      break;
  }
  return random() % size;
}

std::size_t mutate(const std::vector<std::uint8_t>& original, const std::filesystem::path& file,
                   std::mt19937_64& random) {
  int mutation = 0;
  if (original.empty()) return 0;
  static constexpr std::uint8_t interesting[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0xFF, '<', '>',
                                                 '/',  '&',  '\'', '"',  '\\', '\t', 0xD0, 0xA1};
  for (int i = 0; i < bitFlipsPerFile; ++i) {
    auto input = original;
    input[pickPosition(random, input.size())] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    run(input, file, mutation++);
  }
  for (int i = 0; i < truncationsPerFile; ++i) {
    auto input = original;
    input.resize(random() % input.size());
    run(input, file, mutation++);
  }
  for (int i = 0; i < insertionsPerFile; ++i) {
    auto input = original;
    const auto at = static_cast<std::ptrdiff_t>(random() % (input.size() + 1));
    input.insert(input.begin() + at, interesting[random() % std::size(interesting)]);
    run(input, file, mutation++);
  }
  for (int i = 0; i < overwritesPerFile; ++i) {
    auto input = original;
    input[pickPosition(random, input.size())] = interesting[random() % std::size(interesting)];
    run(input, file, mutation++);
  }
  return static_cast<std::size_t>(mutation);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s FILE-OR-DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::sort(files.begin(), files.end());  // a fixed order for a fixed sequence

  std::snprintf(current.savePath, sizeof current.savePath, "%s-failure.bin",
                std::filesystem::path(argv[0]).filename().c_str());
  struct sigaction action {};
  action.sa_handler = onAbort;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);

  std::mt19937_64 random(20240601);
  std::size_t runs = 0;
  for (const auto& file : files) {
    const auto original = readFile(file);
    run(original, file, -1);
    runs += 1 + mutate(original, file, random);
  }
  std::printf("replayed %zu files, %zu inputs\n", files.size(), runs);
  return 0;
}
