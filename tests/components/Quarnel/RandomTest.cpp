// The secure random service and its seam.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "Quarnel/Random.h"
#include "QuarnelTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Quarnel::Random;

TEST(RandomTest, StringsHaveTheAskedLengthAndOnlyAlphabetCharacters) {
  const auto random = std::make_shared<const Random>();
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{1000}}) {
    const std::string text = random->generateSecureRandomString(count);
    EXPECT_EQ(text.size(), count);
    EXPECT_EQ(text.find_first_not_of(Random::alphabet), std::string::npos) << text;
  }
  EXPECT_EQ(Random::alphabet.size(), 62U);
  EXPECT_NE(random->generateSecureRandomString(32), random->generateSecureRandomString(32));
}

TEST(RandomTest, EveryCharacterIsDrawnAboutEquallyOften) {
  // 2000 expected per character, standard deviation about 44: the accepted
  // band of 1000 to 3000 lies more than 20 deviations out, so this never
  // flakes, yet a generator that skips or favours characters (a modulo slip,
  // a short table) falls out of it.
  constexpr std::size_t perCharacter = 2000;
  const std::string text = Random().generateSecureRandomString(perCharacter * Random::alphabet.size());
  std::map<char, std::size_t> counts;
  for (const char c : text) ++counts[c];
  EXPECT_EQ(counts.size(), Random::alphabet.size());
  for (const char c : Random::alphabet) {
    EXPECT_GT(counts[c], perCharacter / 2) << c;
    EXPECT_LT(counts[c], perCharacter * 3 / 2) << c;
  }
}

TEST(RandomTest, FillWritesFreshBytes) {
  std::array<unsigned char, 32> first{};
  std::array<unsigned char, 32> second{};
  Random().fill(first);
  Random().fill(second);
  EXPECT_NE(first, (std::array<unsigned char, 32>{}));
  EXPECT_NE(first, second);
  Random().fill(std::span<unsigned char>{});  // nothing to do, nothing to break
}

}  // namespace
}  // namespace KelmCrypt::Testing
