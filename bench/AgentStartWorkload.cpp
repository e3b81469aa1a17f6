// An agent's start, run once in a fresh process through the public API
// only, so that the same source builds against any release of the library
// and shows what a release changed (docs/performance.md):
//
//   100 master-key decryptions of configuration values (64 bytes each),
//   20 module-vault reads, 5 stores, 10 module-cryptor round trips.
//
// The installation (a throwaway base path with its server information file,
// a machine binding from a UUID file, the values) is made first and not
// timed; the workload then runs in a forked child, which starts with no
// derived key and no open vault, as an agent that has just started. Prints
// the wall and CPU seconds of the workload.
//
//   agent_start_workload            run once and print the figures
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"

namespace {

namespace fs = std::filesystem;
using KelmCrypt::KelmAgent;
using KelmCrypt::KelmCryptor;
using KelmCrypt::KelmModuleCryptor;
using KelmCrypt::KelmVaultManager;
using KelmCrypt::ServiceModule;

std::string valueOfSize(std::size_t size) {
  std::string value(size, '\0');
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + i % 26);
  return value;
}

template <class T>
T required(std::optional<T> value, const char* what) {
  if (!value) throw std::runtime_error(std::string(what) + " failed");
  return std::move(*value);
}

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "kelmcrypt-agent-start-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  int status = 0;
  try {
    fs::create_directories(base / "data");
    std::ofstream(base / "data" / "serverinfo.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>INSTALLTIME</key><string>1700000000</string>\n</dict>\n</plist>\n";
    std::ofstream(base / "uuid") << "4C4C4544-0042-3510-8052-B4C04F4E4D32\n";
    ::setenv("KELMCRYPT_PLATFORM_UUID_FILE", (base / "uuid").c_str(), 1);
    KelmAgent::setBasePath(base.string());

    std::vector<std::string> configuration;
    {
      KelmVaultManager security("Agent", "Security");
      for (int i = 0; i < 20; ++i) security.store(valueOfSize(1024), "Value" + std::to_string(i));
      KelmVaultManager keyShare("Agent", "KeyShare");
      keyShare.store("som-key", "SOM");
      keyShare.store("Pw9oI8uY7tR6eW5qA4sD3fG2hJ1kL0zX", "som-key");
      for (int i = 0; i < 100; ++i) {
        configuration.push_back(required(KelmCryptor::shared().encryptWithMasterKey(valueOfSize(64)), "encryption"));
      }
    }

    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child > 0) {
      int childStatus = 0;
      ::waitpid(child, &childStatus, 0);
      status = WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 1;
      std::error_code ignored;
      fs::remove_all(base, ignored);
      return status;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    for (const std::string& text : configuration) {
      if (required(KelmCryptor::shared().decryptWithMasterKey(text), "master-key decryption").size() != 64) return 1;
    }
    for (int i = 0; i < 20; ++i) {
      if (KelmVaultManager("Agent", "Security").retrieveValue("Value" + std::to_string(i)).size() != 1024) return 1;
    }
    for (int i = 0; i < 5; ++i) {
      KelmVaultManager("Agent", "Security").store(valueOfSize(1024), "Value" + std::to_string(i));
    }
    const KelmModuleCryptor cryptor(ServiceModule::som);
    for (int i = 0; i < 10; ++i) {
      const std::string text = required(cryptor.encrypt(valueOfSize(64)), "module encryption");
      if (required(cryptor.decrypt(text), "module decryption") != valueOfSize(64)) return 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("agent start: %.3f s wall, %.3f s CPU\n", wall, cpuSeconds() - cpuStart);
    std::fflush(stdout);
    ::_exit(0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "agent start failed: %s\n", error.what());
    std::fflush(stderr);
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return status;
}
