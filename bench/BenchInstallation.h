// A throwaway agent installation for the benchmarks that use the library.
#ifndef KELMCRYPT_BENCH_INSTALLATION_H
#define KELMCRYPT_BENCH_INSTALLATION_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "bench/BenchSupport.h"
#include "kelmcrypt/KelmAgent.h"

namespace KelmCrypt::Bench {

// Makes a file holding `uuid` in `directory` the machine binding of this
// process (docs/key-chain.md, "Master credentials and the machine binding"), so that no
// benchmark reads or makes the machine's own. Before anything uses the
// endpoint key: that is read once per process.
inline void useFixedMachineBinding(const std::filesystem::path& directory, const char* uuid) {
  const std::string uuidPath = (directory / "uuid").string();
  std::ofstream(uuidPath) << uuid << "\n";
  ::setenv(detail::platformUuidFileSetting, uuidPath.c_str(), 1);
}

// A base directory with a server information file of the usual shape and a
// fixed hardware UUID, made the agent's base path while the object lives.
// Make it before anything uses the endpoint key: that is read once per
// process.
class BenchInstallation {
 public:
  static constexpr const char* uuid = "4C4C4544-0042-3510-8052-B4C04F4E4D32";

  BenchInstallation() : serverInfo_((directory_.path() / "data" / "serverinfo.plist").string()) {
    std::filesystem::create_directories(directory_.path() / "data");
    std::ofstream(serverInfo_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<plist version=\"1.0\">\n<dict>\n"
                                  "  <key>SERVERNAME</key><string>agent.example.com</string>\n"
                                  "  <key>SERVERPORT</key><string>443</string>\n"
                                  "  <key>INSTALLTIME</key><string>1700000000</string>\n"
                                  "  <key>AGENTVERSION</key><string>11.2.2400.1</string>\n"
                                  "  <key>PROXYENABLED</key><false/>\n"
                                  "</dict>\n</plist>\n";
    useFixedMachineBinding(directory_.path(), uuid);
    KelmAgent::setBasePath(directory_.path().string());
  }

  const std::filesystem::path& base() const { return directory_.path(); }
  const std::string& serverInfoPath() const { return serverInfo_; }

 private:
  BenchDirectory directory_;
  std::string serverInfo_;
};

}  // namespace KelmCrypt::Bench

#endif  // KELMCRYPT_BENCH_INSTALLATION_H
