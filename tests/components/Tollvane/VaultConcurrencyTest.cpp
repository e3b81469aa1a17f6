// Several processes on one vault at once. Every process is a real fork; the
// children start together at a barrier (a pipe whose write end the parent
// closes) and the parent waits for each with waitpid.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Tollvane {
namespace {

namespace fs = std::filesystem;
using Testing::vaultCredentials;
using Testing::vaultDetails;

// Exit statuses of the children.
enum Outcome : int {
  // Zero is the exit status of a clean child, so a vector of `succeeded` of the right length
  // matches the statuses only when every child returned normally.
  succeeded = 0,
  refusedCredentials = 1,
  otherVaultError = 2,
  wrongValue = 3,
  otherException = 4,
};

// Runs body(0) ... body(count - 1) in `count` child processes that start at
// the same moment; returns their exit statuses (128 + signal when killed).
std::vector<int> runTogether(int count, const std::function<int(int)>& body) {
  return Testing::runGatedChildren(count, [&](int index) {
    // Starts as otherException, so a std::exception caught below leaves that status and only a
    // normal return or a VaultError changes it.
    int status = otherException;
    try {
      status = body(index);
    } catch (const VaultError& error) {
      // Only wrongCredentials becomes refusedCredentials, which is printed nowhere because the
      // racing-creators test expects it; every other VaultError code becomes otherVaultError and
      // is printed.
      status = error.code() == VaultError::Code::wrongCredentials ? refusedCredentials : otherVaultError;
      if (status != refusedCredentials) std::fprintf(stderr, "child %d: %s\n", index, error.what());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child %d: %s\n", index, error.what());
    }
    // Flushes every C output stream, so output buffered in the child is written before its status
    // is handed back to the helper.
    std::fflush(nullptr);
    return status;
  });
}

// valueOf(3, 7) gives "value of writer 3 item 7", so each value names its own writer and item.
std::string valueOf(int writer, int item) { return "value of writer " + std::to_string(writer) + " item " + std::to_string(item); }
// Keys and container names are built by appending: for "w" + std::string,
// GCC 12 at -O3 reports a false -Wrestrict overlap.
std::string keyOf(int writer, int item) {
  // keyOf(3, 7) gives "w3/7"; the slash keeps pairs such as (1, 12) and (11, 2) apart as "w1/12"
  // and "w11/2".
  return std::string("w").append(std::to_string(writer)).append("/").append(std::to_string(item));
}
// containerOf(5) gives "C5".
std::string containerOf(int index) { return std::string("C").append(std::to_string(index)); }

TEST(VaultConcurrency, ManyWritingProcessesLoseNothing) {
  constexpr int writers = 8;
  constexpr int items = 40;
  Testing::TempDirectory directory;
  const VaultDetails details = vaultDetails(directory / "vault");
  // The parent stores one entry before any fork, so the children open an existing vault and the
  // final count includes this entry.
  VaultManager::open(Testing::realEnv(), details)->store("made by the parent", "parent");

  // Each writer stores 40 items of its own, then joins the race for "winner" and records what it
  // got under its own "seen by" key.
  const std::vector<int> statuses = runTogether(writers, [&](int writer) {
    // Half the writers keep one manager, half open a new one for each value,
    // so that openings race with writes too.
    auto vault = VaultManager::open(Testing::realEnv(), details);
    for (int item = 0; item < items; ++item) {
      // Odd writers reopen before every item; even writers keep the manager opened above.
      if (writer % 2 == 1) vault = VaultManager::open(Testing::realEnv(), details);
      vault->store(valueOf(writer, item), keyOf(writer, item));
    }
    // All race for one key; each must get the one value that won.
    const std::string won =
        vault->storeIfAbsent(vaultCredentials("writer " + std::to_string(writer)), "winner").password.toString();
    // Records the value the race gave this writer, so the parent can check that every writer saw
    // one and the same winner.
    vault->store(won, "seen by " + std::to_string(writer));
    return int{succeeded};
  });
  EXPECT_EQ(statuses, std::vector<int>(writers, succeeded));

  auto vault = VaultManager::open(Testing::realEnv(), details);
  // With 8 writers and 40 items: 1 parent entry + 320 items + 1 winner + 8 "seen by" entries = 330
  // keys.
  EXPECT_EQ(vault->retrieveKeys().size(), 1u + writers * items + 1u + writers);
  for (int writer = 0; writer < writers; ++writer) {
    for (int item = 0; item < items; ++item) EXPECT_EQ(vault->retrieveValue(keyOf(writer, item)), valueOf(writer, item));
  }
  const std::string winner = vault->retrieve<VaultCredentials>("winner").password.toString();
  for (int writer = 0; writer < writers; ++writer) {
    // Each writer's recorded value must equal the stored winner; a writer whose storeIfAbsent
    // returned its own value after another had won would fail here.
    EXPECT_EQ(vault->retrieveValue("seen by " + std::to_string(writer)), winner);
  }
  EXPECT_EQ(vault->retrieveValue("parent"), "made by the parent");
}

TEST(VaultConcurrency, ProcessesCreatingOneNewVaultTogetherShareIt) {
  constexpr int processes = 8;
  // The vault is created anew in a fresh directory each round, since one round may not hit the
  // race.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Testing::TempDirectory directory;
    const VaultDetails details = vaultDetails(directory / "vault");
    const std::vector<int> statuses = runTogether(processes, [&](int index) {
      VaultManager::open(Testing::realEnv(), details)->store("from " + std::to_string(index), std::to_string(index));
      return int{succeeded};
    });
    EXPECT_EQ(statuses, std::vector<int>(processes, succeeded));
    // A details value with only a path uses the file Agent and the container Security, so eight
    // concurrent creators must leave exactly that one container.
    EXPECT_EQ(Testing::containerNames(directory / "vault", "Agent"),
              std::vector<std::string>{"Security"});
    {
      Testing::RawVaultFile raw(directory / "vault" / "Agent");
      // Counts rows in the catalogue directly, so a duplicate row for Security would show even if
      // the listing merged names.
      EXPECT_EQ(raw.run("SELECT count(*) FROM kelmcrypt_containers"), 1);
    }
    auto vault = VaultManager::open(Testing::realEnv(), details);
    for (int index = 0; index < processes; ++index) {
      EXPECT_EQ(vault->retrieveValue(std::to_string(index)), "from " + std::to_string(index));
    }
  }
}

TEST(VaultConcurrency, OfRacingCreatorsWithDifferentCredentialsOneWinsAndTheOthersAreRefused) {
  constexpr int processes = 6;
  const auto credentialsOf = [](int index) { return vaultCredentials("password of " + std::to_string(index)); };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Testing::TempDirectory directory;
    const std::vector<int> statuses = runTogether(processes, [&](int index) {
      VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault", "Agent", "Security", credentialsOf(index)))
          ->store("secret", "key");
      return int{succeeded};
    });
    // -1 means no child has succeeded yet.
    int winner = -1;
    for (int index = 0; index < processes; ++index) {
      if (statuses[static_cast<std::size_t>(index)] == succeeded) {
        EXPECT_EQ(winner, -1) << "two sets of credentials opened one new container";
        winner = index;
      } else {
        // A loser must fail with refused credentials, not with any other error or exception.
        EXPECT_EQ(statuses[static_cast<std::size_t>(index)], refusedCredentials) << "process " << index;
      }
    }
    // Stops the round if nobody won, since credentialsOf(winner) below needs a real index.
    ASSERT_NE(winner, -1);
    EXPECT_EQ(VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault", "Agent", "Security", credentialsOf(winner)))
                  ->retrieveValue("key"),
              "secret");
  }
}

TEST(VaultConcurrency, ProcessesAddingContainersToOneNewFileTogetherKeepEveryContainer) {
  constexpr int processes = 8;
  Testing::TempDirectory directory;
  const std::vector<int> statuses = runTogether(processes, [&](int index) {
    // Every process adds a different container to the same new file Agent.
    VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault", "Agent", containerOf(index)))->store("v", "k");
    return int{succeeded};
  });
  EXPECT_EQ(statuses, std::vector<int>(processes, succeeded));
  std::vector<std::string> expected;
  for (int index = 0; index < processes; ++index) expected.push_back(containerOf(index));
  // Sorted because containerNames gives names in sorted order, as the listing test shows.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Testing::containerNames(directory / "vault", "Agent"), expected);
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
