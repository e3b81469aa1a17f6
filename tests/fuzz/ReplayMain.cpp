// Runs the fuzz target without libFuzzer: every file named (directories are
// walked) as it stands, then a fixed set of mutations of each. Built with any
// compiler and run as a test, so the corpus and its near neighbours are
// replayed on every build, under the sanitizers too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Bounded so that the whole corpus replays in seconds.
constexpr int bitFlipsPerFile = 12;
constexpr int truncationsPerFile = 6;
constexpr int insertionsPerFile = 6;
constexpr int overwritesPerFile = 8;

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Binary lists keep their structure in the last 32 bytes, so half the
// mutations aim there.
std::size_t pickPosition(std::mt19937_64& random, std::size_t size) {
  if (size > 32 && random() % 2 == 0) return size - 32 + random() % 32;
  return random() % size;
}

std::size_t mutate(const std::vector<std::uint8_t>& original, std::mt19937_64& random) {
  std::size_t runs = 0;
  if (original.empty()) return runs;
  static constexpr std::uint8_t interesting[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0xFF, '<', '>', '/', '&', 0xD0, 0xA1};
  for (int i = 0; i < bitFlipsPerFile; ++i) {
    auto input = original;
    input[pickPosition(random, input.size())] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    run(input);
    ++runs;
  }
  for (int i = 0; i < truncationsPerFile; ++i) {
    auto input = original;
    input.resize(random() % input.size());
    run(input);
    ++runs;
  }
  for (int i = 0; i < insertionsPerFile; ++i) {
    auto input = original;
    const auto at = static_cast<std::ptrdiff_t>(random() % (input.size() + 1));
    input.insert(input.begin() + at, interesting[random() % std::size(interesting)]);
    run(input);
    ++runs;
  }
  for (int i = 0; i < overwritesPerFile; ++i) {
    auto input = original;
    input[pickPosition(random, input.size())] = interesting[random() % std::size(interesting)];
    run(input);
    ++runs;
  }
  return runs;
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

  std::mt19937_64 random(20240601);
  std::size_t runs = 0;
  for (const auto& file : files) {
    const auto original = readFile(file);
    run(original);
    runs += 1 + mutate(original, random);
  }
  std::printf("replayed %zu files, %zu inputs\n", files.size(), runs);
  return 0;
}
