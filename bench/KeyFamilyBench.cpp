// Every key family of KelmCryptor and the module cryptor, each beside the sum
// of its parts called bare, in the same run:
//
//   Family/<name>   the library's operation: encrypt + decrypt of 1 KiB (the
//                   families that only open: one decryption of 1 KiB)
//   Parts/<name>    the same work from its parts, called directly: the master
//                   key and agent salt derivations, VaultManager::open and the
//                   reads of the vault store, AccessLogger::addRow for each row
//                   the library writes, the property-list read of the server
//                   information file with the salt derivation, and the
//                   cipher's key derivation (Argon2id at the default cost or
//                   BLAKE2b) with XChaCha20-Poly1305 and base64
//   Ratio/<name>    both in alternation within one loop, with the ratio as a
//                   counter: the figure to read on a machine that is busy
//                   with other work
//
// Target: every Family within 1.2x of its Parts. What the library adds on top
// is the cipher's envelope, the managers' own bookkeeping and the failure
// handling. The Parts of the first-algorithm families derive with Argon2id
// per message, as version-1 texts do; the families write version 2 and find
// their password keys in the key cache (docs/cipher-text-format.md, "Key cache"), so their
// ratio shows what the cache saves. The agent families (BLAKE2b, one
// master-vault opening per call) are the ones that show the façade's own
// cost.
//
// Files go to the system's temporary directory (TMPDIR).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Env.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Platform/PropertyList.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Scrivant/AccessLogger.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"

#include "bench/BenchInstallation.h"

namespace {

namespace Quarnel = KelmCrypt::Quarnel;
using KelmCrypt::KelmAgent;
using KelmCrypt::KelmCryptor;
using KelmCrypt::KelmModuleCryptor;
using KelmCrypt::KelmVaultManager;
using KelmCrypt::SecureKeyGenerator;
using KelmCrypt::ServiceModule;
using KelmCrypt::Tollvane::VaultCredentials;
using KelmCrypt::Tollvane::VaultManager;
using Quarnel::CipherAlgorithm;

constexpr std::string_view approvalKey = "Zq3v8kT1mW0pL5sN2xR7cY4bH9dF6gJe";
constexpr std::string_view dynamicKey = "Lm4nB8vC2xZ6aS1dF5gH9jK3qW7eR0tY";
constexpr std::string_view somPassword = "Pw9oI8uY7tR6eW5qA4sD3fG2hJ1kL0zX";

const std::string& plainText() {
  static const std::string text = [] {
    std::string bytes(1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }();
  return text;
}

// A throwaway agent installation for the whole run: server information file,
// a fixed endpoint key, the common credential, the approval and dynamic keys
// and SOM's password.
class Installation {
 public:
  static Installation& get() {
    static Installation installation;
    return installation;
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& serverInfoPath() const { return base_.serverInfoPath(); }

 private:
  Installation() {
    KelmVaultManager security("Agent", "Security");
    security.store(approvalKey, "ApprovalKey");
    security.store(dynamicKey, "DynamicKey");
    KelmVaultManager keyShare("Agent", "KeyShare");
    keyShare.store("som-key", "SOM");
    keyShare.store(somPassword, "som-key");
    if (SecureKeyGenerator().fetchAgentKey().empty()) throw std::runtime_error("no common credential");
  }

  KelmCrypt::Bench::BenchInstallation base_;
};

// ---- The parts, bare ----------------------------------------------------------

class Parts {
 public:
  Parts()
      : logger_(KelmAgent::userLogsPath(), "vaultaccess", {"Date & Time", "Process", "Operation", "Module", "Key"}, 35,
                "") {}

  // The server salt: read and parse the file, look up the install time,
  // derive.
  std::string serverSalt() const {
    auto loaded = KelmCrypt::Platform::PropertyListDictionary::fromFile(Installation::get().serverInfoPath());
    const auto* dictionary = std::get_if<KelmCrypt::Platform::PropertyListDictionary>(&loaded);
    if (dictionary == nullptr) throw std::runtime_error("server information not read");
    auto lookup = dictionary->string("INSTALLTIME");
    const auto* text = std::get_if<std::string>(&lookup);
    const auto installTime = text ? KelmCrypt::detail::parseDecimalInteger(*text) : std::nullopt;
    if (!installTime) throw std::runtime_error("no install time");
    return generator_.generateServerSalt(*installTime);
  }

  std::string masterKey() const { return generator_.fetchMasterKey(); }
  std::string agentSalt() const { return generator_.fetchAgentSalt(); }

  // The common credential's password: the master vault opened under the
  // master key and the agent salt, one read, one row.
  std::string agentKey() const {
    auto master = openMaster();
    std::string password = master->retrieve<VaultCredentials>("Utility").password.toString();
    row("Master-KeyChain", "Utility");
    return password;
  }

  // `keys` read in turn from a module vault, each read's value naming the
  // next key: the master vault, the module's record, the module vault, and a
  // row per read.
  std::string vaultValue(const std::string& module, const std::string& submodule,
                         std::initializer_list<std::string> keys) const {
    const VaultCredentials record = openMaster()->retrieve<VaultCredentials>(module);
    row("Master-KeyChain", module);
    auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), {KelmAgent::vaultPath(), module, submodule, record});
    std::string value;
    for (std::string key : keys) {
      if (key.empty()) key = value;
      value = vault->retrieveValue(key);
      row(module + "-" + submodule, key);
    }
    return value;
  }

  // The cipher's work without its envelope: a random message salt and nonce,
  // the key derivation, the AEAD and base64.
  static std::string seal(std::string_view plain, std::string_view password, std::string_view salt,
                          CipherAlgorithm algorithm) {
    std::array<unsigned char, Quarnel::messageSaltBytes + Quarnel::nonceBytes> prefix{};
    Quarnel::Random().fill(prefix);
    const std::span<const unsigned char, Quarnel::messageSaltBytes> messageSalt(prefix.data(),
                                                                                Quarnel::messageSaltBytes);
    const std::span<const unsigned char, Quarnel::nonceBytes> nonce(prefix.data() + Quarnel::messageSaltBytes,
                                                                    Quarnel::nonceBytes);
    const Quarnel::SecretBytes key = Quarnel::deriveKey(algorithm, password, salt, messageSalt);
    std::vector<unsigned char> bytes(prefix.begin(), prefix.end());
    const std::vector<unsigned char> sealed = Quarnel::aeadSeal(key, nonce, Quarnel::bytesOf(plain), {});
    bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    return Quarnel::base64Encode(bytes);
  }

  static std::string open(std::string_view text, std::string_view password, std::string_view salt,
                          CipherAlgorithm algorithm) {
    const auto bytes = Quarnel::base64Decode(text);
    if (!bytes || bytes->size() < Quarnel::messageSaltBytes + Quarnel::nonceBytes) {
      throw std::runtime_error("not bare cipher text");
    }
    const std::span<const unsigned char> all(*bytes);
    const Quarnel::SecretBytes key = Quarnel::deriveKey(algorithm, password, salt,
                                                        all.first<Quarnel::messageSaltBytes>());
    const auto opened = Quarnel::aeadOpen(key, all.subspan<Quarnel::messageSaltBytes, Quarnel::nonceBytes>(),
                                          all.subspan(Quarnel::messageSaltBytes + Quarnel::nonceBytes), {});
    if (!opened) throw std::runtime_error("bare cipher text did not open");
    return std::string(opened->begin(), opened->end());
  }

 private:
  std::unique_ptr<VaultManager> openMaster() const {
    return VaultManager::open(KelmCrypt::Platform::Env::processDefault(), 
        {KelmAgent::vaultPath(), "Master", "KeyChain", {masterKey(), agentSalt(), CipherAlgorithm::blake2b}});
  }

  void row(const std::string& module, const std::string& key) const {
    const auto& formatter = KelmCrypt::Scrivant::LogFormatter::shared();
    const KelmCrypt::Platform::Env& env = KelmCrypt::Platform::Env::processDefault();
    logger_.addRow(env, {formatter.timestamp(env),
                    formatter.currentProcessName() + "(" + std::to_string(formatter.currentPID()) + ")", "Retrieve",
                    module, key});
  }

  SecureKeyGenerator generator_;
  KelmCrypt::Scrivant::AccessLogger logger_;
};

// ---- Families and their parts ---------------------------------------------------

enum class Family {
  master,
  masterSalted,
  setup,
  agent,
  agentSalted,
  approvalSalted,
  dynamic,
  dynamicSalted,
  authToken,
  module,
};

std::string required(std::optional<std::string> result) {
  if (!result) throw std::runtime_error("the operation failed");
  return std::move(*result);
}

using Work = std::function<std::string()>;

// One round of a family through the library; returns what it opened.
Work familyWork(Family family) {
  const KelmCryptor& cryptor = KelmCryptor::shared();
  const std::string& plain = plainText();
  using Op = std::optional<std::string> (KelmCryptor::*)(std::string_view) const;
  const auto pair = [&cryptor, &plain](Op encrypt, Op decrypt) -> Work {
    return [&cryptor, &plain, encrypt, decrypt] {
      return required((cryptor.*decrypt)(required((cryptor.*encrypt)(plain))));
    };
  };
  constexpr auto argon2id = KelmCryptor::KelmCryptAlgorithm::argon2id;
  switch (family) {
    case Family::master:
      return pair(&KelmCryptor::encryptWithMasterKey, &KelmCryptor::decryptWithMasterKey);
    case Family::masterSalted:
      return pair(&KelmCryptor::encryptWithMasterKeyAndSalt, &KelmCryptor::decryptWithMasterKeyAndSalt);
    case Family::setup:
      return pair(&KelmCryptor::encryptWithSetupKey, &KelmCryptor::decryptWithSetupKey);
    case Family::agent:
      return pair(&KelmCryptor::encryptWithAgentKey, &KelmCryptor::decryptWithAgentKey);
    case Family::agentSalted:
      return pair(&KelmCryptor::encryptWithAgentKeyAndSalt, &KelmCryptor::decryptWithAgentKeyAndSalt);
    case Family::approvalSalted:
      return pair(&KelmCryptor::encryptWithApprovalKeyAndSalt, &KelmCryptor::decryptWithApprovalKeyAndSalt);
    case Family::dynamic: {
      const std::string token = required(cryptor.encrypt(plain, dynamicKey, "", argon2id));
      return [&cryptor, token] { return required(cryptor.decryptWithDynamicKey(token)); };
    }
    case Family::dynamicSalted: {
      const std::string token =
          required(cryptor.encrypt(plain, dynamicKey, SecureKeyGenerator().fetchServerSalt(), argon2id));
      return [&cryptor, token] { return required(cryptor.decryptWithDynamicKeyAndSalt(token)); };
    }
    case Family::authToken: {
      const std::string token = required(cryptor.encrypt(plain, dynamicKey, "", argon2id));
      const std::string encryptedKey = required(cryptor.encryptWithMasterKey(dynamicKey));
      return [&cryptor, token, encryptedKey] { return required(cryptor.decryptAuthToken(token, encryptedKey)); };
    }
    case Family::module: {
      const auto som = std::make_shared<const KelmModuleCryptor>(ServiceModule::som);
      return [som, &plain] { return required(som->decrypt(required(som->encrypt(plain)))); };
    }
  }
  throw std::logic_error("no such family");
}

// The same round from its parts, called bare. Each direction obtains its
// password (then its salt) afresh, as the families do.
Work partsWork(Family family) {
  const auto parts = std::make_shared<const Parts>();
  const std::string& plain = plainText();
  constexpr auto argon2id = CipherAlgorithm::argon2id;
  constexpr auto blake2b = CipherAlgorithm::blake2b;
  using Source = std::function<std::string()>;
  const auto roundTrip = [&plain](Source password, Source salt, CipherAlgorithm algorithm) -> Work {
    return [&plain, password, salt, algorithm] {
      std::string sealed;
      {
        const std::string p = password();
        sealed = Parts::seal(plain, p, salt(), algorithm);
      }
      const std::string p = password();
      return Parts::open(sealed, p, salt(), algorithm);
    };
  };
  const Source none = [] { return std::string(); };
  const Source masterKey = [parts] { return parts->masterKey(); };
  const Source serverSalt = [parts] { return parts->serverSalt(); };
  const Source agentKey = [parts] { return parts->agentKey(); };
  const Source agentSalt = [parts] { return parts->agentSalt(); };
  const Source approval = [parts] { return parts->vaultValue("Agent", "Security", {"ApprovalKey"}); };
  const Source dynamic = [parts] { return parts->vaultValue("Agent", "Security", {"DynamicKey"}); };
  const Source som = [parts] { return parts->vaultValue("Agent", "KeyShare", {"SOM", ""}); };
  switch (family) {
    case Family::master:
      return roundTrip(masterKey, none, argon2id);
    case Family::masterSalted:
      return roundTrip(masterKey, serverSalt, argon2id);
    case Family::setup:
      return roundTrip(serverSalt, none, argon2id);
    case Family::agent:
      return roundTrip(agentKey, none, blake2b);
    case Family::agentSalted:
      return roundTrip(agentKey, agentSalt, blake2b);
    case Family::approvalSalted:
      return roundTrip(approval, serverSalt, argon2id);
    case Family::dynamic: {
      const std::string token = Parts::seal(plain, dynamicKey, "", argon2id);
      return [token, dynamic] { return Parts::open(token, dynamic(), "", argon2id); };
    }
    case Family::dynamicSalted: {
      const std::string token = Parts::seal(plain, dynamicKey, parts->serverSalt(), argon2id);
      return [token, dynamic, serverSalt] {
        const std::string key = dynamic();
        return Parts::open(token, key, serverSalt(), argon2id);
      };
    }
    case Family::authToken: {
      const std::string token = Parts::seal(plain, dynamicKey, "", argon2id);
      const std::string encryptedKey = Parts::seal(dynamicKey, parts->masterKey(), "", argon2id);
      return [token, encryptedKey, masterKey] {
        const std::string key = Parts::open(encryptedKey, masterKey(), "", argon2id);
        return Parts::open(token, key, "", argon2id);
      };
    }
    case Family::module:
      return roundTrip(som, serverSalt, argon2id);
  }
  throw std::logic_error("no such family");
}

// Runs `work` under measurement; anything but the plain text back stops the
// benchmark.
void measure(benchmark::State& state, const std::function<Work()>& make) {
  try {
    Installation::get();
    const Work work = make();
    if (work() != plainText()) {
      state.SkipWithError("did not give back the plain text");
      return;
    }
    for (auto _ : state) {
      std::string opened = work();
      benchmark::DoNotOptimize(opened.data());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plainText().size()));
}

void BM_Family(benchmark::State& state, Family family) {
  measure(state, [family] { return familyWork(family); });
}

void BM_Parts(benchmark::State& state, Family family) {
  measure(state, [family] { return partsWork(family); });
}

// The family and its parts in alternation within one loop, each timed on
// the wall clock: a load that drifts during the run (other processes on the
// machine) weighs on both alike, so the ratio holds where two separate
// figures would not. Counters: seconds per round of each, and their ratio.
void BM_Ratio(benchmark::State& state, Family family) {
  using Clock = std::chrono::steady_clock;
  Clock::duration familyTime{};
  Clock::duration partsTime{};
  try {
    Installation::get();
    const Work libraryRound = familyWork(family);
    const Work bareRound = partsWork(family);
    if (libraryRound() != plainText() || bareRound() != plainText()) {
      state.SkipWithError("did not give back the plain text");
      return;
    }
    for (auto _ : state) {
      const auto start = Clock::now();
      std::string opened = libraryRound();
      const auto middle = Clock::now();
      std::string bare = bareRound();
      const auto end = Clock::now();
      benchmark::DoNotOptimize(opened.data());
      benchmark::DoNotOptimize(bare.data());
      familyTime += middle - start;
      partsTime += end - middle;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["family_s"] = benchmark::Counter(seconds(familyTime), benchmark::Counter::kAvgIterations);
  state.counters["parts_s"] = benchmark::Counter(seconds(partsTime), benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = seconds(partsTime) > 0 ? seconds(familyTime) / seconds(partsTime) : 0;
}

// Each family beside its parts, then both in alternation, in this order.
const bool registered = [] {
  const struct {
    const char* name;
    Family family;
    benchmark::TimeUnit unit;
  } families[] = {
      {"master", Family::master, benchmark::kMillisecond},
      {"masterSalted", Family::masterSalted, benchmark::kMillisecond},
      {"setup", Family::setup, benchmark::kMillisecond},
      {"agent", Family::agent, benchmark::kMicrosecond},
      {"agentSalted", Family::agentSalted, benchmark::kMicrosecond},
      {"approvalSalted", Family::approvalSalted, benchmark::kMillisecond},
      {"dynamic", Family::dynamic, benchmark::kMillisecond},
      {"dynamicSalted", Family::dynamicSalted, benchmark::kMillisecond},
      {"authToken", Family::authToken, benchmark::kMillisecond},
      {"module", Family::module, benchmark::kMillisecond},
  };
  for (const auto& entry : families) {
    benchmark::RegisterBenchmark((std::string("Family/") + entry.name).c_str(), BM_Family, entry.family)
        ->Unit(entry.unit);
    benchmark::RegisterBenchmark((std::string("Parts/") + entry.name).c_str(), BM_Parts, entry.family)
        ->Unit(entry.unit);
    benchmark::RegisterBenchmark((std::string("Ratio/") + entry.name).c_str(), BM_Ratio, entry.family)
        ->Unit(entry.unit);
  }
  return true;
}();

}  // namespace
