// secureWipe and SecretString leave no byte of a secret behind: checked in
// the buffer itself after a wipe, and, for the heap, in every block at the
// moment it is given back (FreedMemoryWatch replaces this program's global
// operator new and delete).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Quarnel/Secret.h"
#include "support/FreedMemoryWatch.h"

namespace KelmCrypt::Testing {
namespace {

using Quarnel::SecretString;
using Quarnel::secureWipe;

constexpr std::string_view marker = "Mk-7Q";  // shorter than any small-string buffer
// What a moved-from short string keeps: all but its first byte, which
// becomes its terminator.
constexpr std::string_view leftover = marker.substr(1);

// `count` copies of the marker, in one block: growing it would free copies
// of the marker in front of a watch.
std::string markers(std::size_t count) {
  std::string text;
  text.reserve(count * marker.size());
  for (std::size_t i = 0; i < count; ++i) text.append(marker);
  return text;
}

bool allZero(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(SecureWipe, ZeroesEveryByteOfABuffer) {
  for (const std::size_t size : {1U, 7U, 64U, 4097U}) {
    std::vector<unsigned char> buffer(size + 2, 0xA5);
    secureWipe(buffer.data() + 1, size);
    EXPECT_TRUE(allZero(buffer.data() + 1, size)) << size;
    EXPECT_EQ(buffer.front(), 0xA5);  // and nothing around it
    EXPECT_EQ(buffer.back(), 0xA5);
  }
  secureWipe(nullptr, 0);
}

// The std::string overload, in the shapes a string can take: short, inside
// the object; long, on the heap, with old bytes in its spare capacity; and
// grown from short to long, which leaves its first bytes inside the object.
TEST(SecureWipe, LeavesNoByteOfAStringInTheObjectOrInTheBlockItGivesBack) {
  // Made before any watch begins, and never freed while one is on.
  static const std::string three = markers(3);
  static const std::string forty = markers(40);
  static const std::string sixty = markers(60);
  struct Shape {
    const char* name;
    std::function<void(std::string&)> make;
  };
  const std::vector<Shape> shapes = {
      {"short", [](std::string& s) { s.assign(marker); }},
      {"long, spare capacity holding an older value",
       [](std::string& s) {
         s.reserve(400);
         s.assign(sixty);
         s.resize(10);
       }},
      {"grown from short", [](std::string& s) {
         s.assign(three);  // fills the buffer inside the object
         s.append(forty);
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Constructed in place in a buffer of our own, so that the object's own
    // bytes can be read after the wipe.
    alignas(std::string) unsigned char storage[sizeof(std::string)];
    auto* text = new (storage) std::string();
    {
      const FreedMemoryWatch watch(marker);
      shape.make(*text);
      const auto* inside = reinterpret_cast<const unsigned char*>(text->data());
      const bool inObject = inside >= storage && inside < storage + sizeof storage;
      secureWipe(*text);
      EXPECT_TRUE(text->empty());
      EXPECT_FALSE(holds(storage, sizeof storage, leftover)) << "the object still holds the secret";
      if (inObject) {
        EXPECT_TRUE(allZero(inside, marker.size() + 1));
      }
      EXPECT_TRUE(allZero(text->data(), text->capacity() + 1));
      EXPECT_EQ(watch.blocksWithMarker(), 0U) << "a block was given back holding the secret";
    }
    text->~basic_string();
  }
}

// Growing, appending, shrinking to a part, copying, moving and going away:
// no block a SecretString gives back holds any of it, nor does an object it
// moved out of.
TEST(SecretString, NoBlockItGivesBackHoldsTheSecret) {
  const std::string two = markers(2);
  const std::string three = markers(3);
  const std::string fifty = markers(50);
  std::string thirty = markers(30);
  std::optional<std::string> optionalThirty = markers(30);
  const FreedMemoryWatch watch(marker);
  {
    SecretString grown(marker);
    for (int i = 0; i < 200; ++i) grown.append(marker);  // many reallocations
    grown.push_back('!');
    grown.pop_back();
    EXPECT_EQ(grown.size(), 201 * marker.size());

    SecretString kept(fifty);
    kept.keep(5, 15);
    EXPECT_EQ(kept.view(), two);
    EXPECT_FALSE(holds(kept.data() + kept.size(), 40 * marker.size(), marker)) << "the cut-off part stayed";

    SecretString copy(grown);
    SecretString assigned(three);
    assigned = grown;                 // a larger one over a smaller one
    assigned = SecretString(marker);  // a short one over a long one
    copy = std::move(assigned);
    SecretString adopted = SecretString::adopt(std::move(thirty));
    const std::optional<SecretString> optional = SecretString::adopt(std::move(optionalThirty));
    SecretString fromBytes = SecretString::adopt(std::vector<unsigned char>(100, 'x'));
    adopted.clear();
    EXPECT_TRUE(adopted.empty());
  }
  EXPECT_GT(watch.blocksFreed(), 10U);
  EXPECT_EQ(watch.blocksWithMarker(), 0U);
}

TEST(SecretString, AnObjectMovedFromHoldsNothing) {
  for (const std::string& text : {std::string(marker), markers(40)}) {
    SCOPED_TRACE(text.size());
    {
      SecretString source(text);
      const SecretString target(std::move(source));
      EXPECT_EQ(target.view(), text);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the contract says so
      EXPECT_FALSE(holds(&source, sizeof source, leftover));
    }
    {
      SecretString source(text);
      SecretString target(markers(20));
      target = std::move(source);
      EXPECT_EQ(target.view(), text);
      EXPECT_FALSE(holds(&source, sizeof source, leftover));  // NOLINT(bugprone-use-after-move)
    }
  }
}

TEST(SecretString, DestructionWipesTheBytesInsideTheObject) {
  for (const std::string& text : {std::string(marker), markers(40)}) {
    SCOPED_TRACE(text.size());
    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    // Filling the buffer inside the object first: a long one then grows
    // out of it and leaves bytes there.
    auto* secret = new (storage) SecretString(std::string_view(text).substr(0, 3 * marker.size()));
    secret->append(std::string_view(text).substr(std::min(text.size(), 3 * marker.size())));
    EXPECT_EQ(secret->view(), text);
    secret->~SecretString();
    EXPECT_FALSE(holds(storage, sizeof storage, leftover));
  }
}

// clear() and an assignment that fits keep the block: what it held before
// is zeros past the new end.
TEST(SecretString, ClearingAndAssigningLeaveNothingInTheBlockTheyKeep) {
  SecretString cleared(markers(40));
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_TRUE(allZero(cleared.data(), 40 * marker.size()));

  SecretString assigned(markers(40));
  const SecretString shorter(std::string(30, 'x'));
  assigned = shorter;
  EXPECT_EQ(assigned.view(), std::string(30, 'x'));
  EXPECT_FALSE(holds(assigned.data(), 40 * marker.size(), marker));
}

TEST(SecretString, AdoptWipesTheStringItTakesOver) {
  const std::string expected = markers(40);
  std::string source = expected;
  {
    const FreedMemoryWatch watch(marker);
    const SecretString secret = SecretString::adopt(std::move(source));
    EXPECT_EQ(secret.view(), expected);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(watch.blocksWithMarker(), 0U);
  }
  EXPECT_EQ(SecretString(expected).toString(), expected);
}

TEST(SecretString, ComparesByContent) {
  EXPECT_TRUE(SecretString("abc") == SecretString("abc"));
  EXPECT_FALSE(SecretString("abc") == SecretString("abd"));
  EXPECT_FALSE(SecretString("abc") == SecretString("abcd"));
  EXPECT_TRUE(SecretString("") == std::string_view());
  EXPECT_TRUE(SecretString(std::string_view("a\0b", 3)) == std::string_view("a\0b", 3));
}

}  // namespace
}  // namespace KelmCrypt::Testing
