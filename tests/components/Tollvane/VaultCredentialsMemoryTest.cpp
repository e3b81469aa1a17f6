// VaultCredentials give no password or salt back to the heap unwiped, and
// leave none in an object they moved out of: every block is searched at the
// moment it is given back (FreedMemoryWatch replaces this program's global
// operator new and delete).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmcrypt/VaultTypes.h"
#include "support/FreedMemoryWatch.h"

namespace KelmCrypt::Tollvane {
namespace {

using Quarnel::CipherAlgorithm;
using Testing::FreedMemoryWatch;
using Testing::holds;

constexpr std::string_view marker = "Pw-9c4e";

// `count` copies of the marker, in one block: growing it would free copies
// of the marker in front of a watch.
std::string repeated(std::size_t count) {
  std::string text;
  text.reserve(count * marker.size());
  for (std::size_t i = 0; i < count; ++i) text.append(marker);
  return text;
}

// Credentials whose password and salt both hold the marker: made from
// strings (which lands them in guarded memory, out of the watch's sight, and
// wipes the strings, which the watch sees freed), or from Secrets in
// ordinary memory, whose every block the watch sees given back.
VaultCredentials secret(std::size_t copies, Secret::Memory memory) {
  if (memory == Secret::Memory::guarded) {
    return VaultCredentials(repeated(copies), repeated(copies), CipherAlgorithm::argon2id);
  }
  return VaultCredentials(Secret(repeated(copies), memory), Secret(repeated(copies), memory),
                          CipherAlgorithm::argon2id);
}

constexpr Secret::Memory memories[] = {Secret::Memory::guarded, Secret::Memory::ordinary};

// Others, without it: longer than any secret below, so that copying them
// over a secret needs a new block.
VaultCredentials other() {
  return VaultCredentials(std::string(1000, 'o'), std::string(1000, 's'), CipherAlgorithm::blake2b);
}

// What a moved-from short string keeps: all but its first byte, which
// becomes its terminator.
constexpr std::string_view leftover = marker.substr(1);

TEST(VaultCredentialsMemory, EveryWayOfReplacingOrLettingGoWipesFirst) {
  struct Way {
    const char* name;
    // Lets go of `held`, or of what it held, somehow.
    std::function<void(VaultCredentials& held)> letGo;
  };
  const std::vector<Way> ways = {
      {"destroyed", [](VaultCredentials& held) { VaultCredentials gone(std::move(held)); }},
      {"copy-assigned over", [](VaultCredentials& held) { held = other(); }},
      {"copy-assigned over by a shorter one",
       [](VaultCredentials& held) {
         const VaultCredentials shorter("p", "s", CipherAlgorithm::blake2b);
         held = shorter;
       }},
      {"copy-assigned over by a longer one",
       [](VaultCredentials& held) {
         const VaultCredentials longer = other();
         held = longer;
       }},
      {"move-assigned over", [](VaultCredentials& held) { held = VaultCredentials(other()); }},
      {"moved from, and both destroyed", [](VaultCredentials& held) { const VaultCredentials target(std::move(held)); }},
      {"moved from by assignment, and both destroyed",
       [](VaultCredentials& held) {
         VaultCredentials target = other();
         target = std::move(held);
       }},
      {"copied, and both destroyed", [](VaultCredentials& held) { const VaultCredentials copy(held); }},
  };
  for (const Secret::Memory memory : memories) {
    for (const std::size_t copies : {1U, 40U}) {
      for (const Way& way : ways) {
        SCOPED_TRACE(std::string(way.name) + (copies == 1 ? ", short" : ", long") +
                     (memory == Secret::Memory::guarded ? ", guarded" : ", ordinary"));
        alignas(VaultCredentials) unsigned char storage[sizeof(VaultCredentials)];
        auto* held = new (storage) VaultCredentials(secret(copies, memory));
        {
          const FreedMemoryWatch watch(marker);
          way.letGo(*held);
          held->~VaultCredentials();
          EXPECT_EQ(watch.blocksWithMarker(), 0U) << "a block was given back holding the password or salt";
        }
        EXPECT_FALSE(holds(storage, sizeof storage, leftover)) << "the object's own bytes still hold them";
      }
    }
  }
}

// Right after the move, before anything destroys it, a moved-from object is
// empty and holds no byte of what it held; the target holds everything.
TEST(VaultCredentialsMemory, AMovedFromObjectHoldsNothing) {
  for (const std::size_t copies : {1U, 40U}) {
    SCOPED_TRACE(copies == 1 ? "short" : "long");
    const std::string expected = repeated(copies);
    {
      VaultCredentials source = secret(copies, Secret::Memory::guarded);
      const VaultCredentials target(std::move(source));
      EXPECT_EQ(target.password, expected);
      EXPECT_EQ(target.salt, expected);
      EXPECT_EQ(target.algorithm, CipherAlgorithm::argon2id);
      EXPECT_TRUE(source.password.empty());  // NOLINT(bugprone-use-after-move): the contract says so
      EXPECT_TRUE(source.salt.empty());
      EXPECT_FALSE(holds(&source, sizeof source, leftover));
    }
    {
      VaultCredentials source = secret(copies, Secret::Memory::ordinary);
      VaultCredentials target = other();
      target = std::move(source);
      EXPECT_EQ(target.password, expected);
      EXPECT_EQ(target.salt, expected);
      EXPECT_TRUE(source.password.empty());  // NOLINT(bugprone-use-after-move)
      EXPECT_FALSE(holds(&source, sizeof source, leftover));
    }
  }
}

TEST(VaultCredentialsMemory, AssignmentsCopyEveryField) {
  const VaultCredentials target = secret(40, Secret::Memory::guarded);
  VaultCredentials assigned = other();
  assigned = secret(1, Secret::Memory::ordinary);
  EXPECT_EQ(assigned.password, repeated(1));
  EXPECT_EQ(assigned.algorithm, CipherAlgorithm::argon2id);
  assigned = target;
  EXPECT_TRUE(assigned == target);
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
