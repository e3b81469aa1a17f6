// Every file of the property-list corpus (tests/data/plist) read through
// PropertyListDictionary::fromFile, against the expectations recorded with it
// in fixtures.json, less the outcomes this reader decides differently on
// purpose (listed, with the reason, in `decisions` below).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/PropertyList.h"
#include "PropertyListTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Platform::PropertyListDictionary;

struct Fixture {
  std::string file;
  std::string workingDirectory;  // expectation text for "WorkingDirectory"
  std::string installTime;       // expectation text for "INSTALLTIME"
};

void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.file; }

// fixtures.json is a flat array of objects whose values are all strings;
// this reads exactly that and throws on anything else.
class FixtureReader {
 public:
  explicit FixtureReader(std::string text) : text_(std::move(text)) {}

  std::vector<Fixture> read() {
    std::vector<Fixture> fixtures;
    expect('[');
    while (peek() != ']') {
      expect('{');
      std::map<std::string, std::string> fields;
      while (peek() != '}') {
        std::string name = string();
        expect(':');
        fields[name] = string();
        if (peek() == ',') ++at_;
      }
      expect('}');
      fixtures.push_back(Fixture{fields.at("file"), fields.at("wd"), fields.at("it")});
      if (peek() == ',') ++at_;
    }
    expect(']');
    return fixtures;
  }

 private:
  char peek() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ == text_.size()) throw std::runtime_error("fixtures.json ends early");
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("fixtures.json: expected ") + c);
    ++at_;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ == text_.size()) break;
        const char escaped = text_[at_++];
        switch (escaped) {
          case '"':
          case '\\':
          case '/':
            c = escaped;
            break;
          case 'n':
            c = '\n';
            break;
          default:
            throw std::runtime_error(std::string("fixtures.json: unsupported escape \\") + escaped);
        }
      }
      out.push_back(c);
    }
    expect('"');
    return out;
  }

  std::string text_;
  std::size_t at_ = 0;
};

std::vector<Fixture> loadFixtures() { return FixtureReader(readFileText(testDataPath("plist/fixtures.json"))).read(); }

std::vector<Fixture> fixturesOrNone() {
  try {
    return loadFixtures();
  } catch (...) {
    return {};  // CorpusTest.EveryFileHasAnExpectation reports why
  }
}

// For a decision: the value the corpus calls "(last)" of two it allows.
const std::string lastOfTwo = "the value marked (last)";

// Outcomes this reader decides on purpose where the corpus's notes allow a
// choice, abbreviate the value, or describe an ideal reader.
struct Decision {
  std::string outcome;  // for "WorkingDirectory"; an error name applies to the whole file
  const char* why;
};
const std::map<std::string, Decision>& decisions() {
  static const std::map<std::string, Decision> table{
      {"wd_long.xml.plist", {"string:/" + std::string(70000, 'a'), "the manifest abbreviates the value"}},
      {"wd_long.bin.plist", {"string:/" + std::string(70000, 'a'), "the manifest abbreviates the value"}},
      {"wd_embedded_nul.bin.plist", {"unreadable", "a string with NUL is refused, never cut"}},
      {"bin_bad_utf16.bin.plist", {"unreadable", "an unpaired surrogate is refused, never dropped"}},
      {"xml_duplicate_key.xml.plist", {lastOfTwo, "of duplicate keys the last wins"}},
      {"xml_billion_laughs.xml.plist", {"unreadable", "internal DTD subsets are refused"}},
      {"xml_utf16.xml.plist", {"unreadable", "XML in UTF-16 is not read"}},
      {"xml_deep_nesting.xml.plist", {"unreadable", "nesting beyond maxDepth is refused before the root is looked at"}},
      {"bin_deep_nesting.bin.plist", {"unreadable", "nesting beyond maxDepth is refused before the root is looked at"}},
      {"bin_cycle.bin.plist", {"unreadable", "reference cycles are refused"}},
      {"bin_cycle_array.bin.plist", {"unreadable", "reference cycles are refused before the root is looked at"}},
      {"bin_version15.bin.plist", {"unreadable", "only bplist00 is read"}},
      {"openstep_text.plist", {"unreadable", "the old text format is not read"}},
  };
  return table;
}

// The corpus's expectation text as an outcome() string; nothing for "-"
// (not looked at) or for text with no single reading.
std::optional<std::string> expectedOutcome(const std::string& text) {
  if (text == "-") return std::nullopt;
  if (text.starts_with("unreadable")) return "unreadable";
  if (text.starts_with("not a dictionary")) return "notDictionary";
  if (text == "absent") return "absent";
  if (text.starts_with("present but not a string")) return "not a string";
  if (text.starts_with("string \"") && text.ends_with('"') && text.size() >= 9) {
    // The manifest writes a control character in a value as an escape: "12\n".
    std::string value;
    for (std::size_t i = 8; i + 1 < text.size(); ++i) {
      if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == 'n') {
        value.push_back('\n');
        ++i;
      } else {
        value.push_back(text[i]);
      }
    }
    return "string:" + value;
  }
  throw std::runtime_error("no reading for the expectation '" + text + "'");
}

bool isError(const std::string& outcomeText) {
  return outcomeText == "unreadable" || outcomeText == "notDictionary" || outcomeText == "missing" ||
         outcomeText == "tooLarge";
}

class CorpusTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(CorpusTest, ReadsAsExpected) {
  const Fixture& fixture = GetParam();
  std::optional<std::string> expectedWorkingDirectory;
  std::optional<std::string> expectedInstallTime;
  if (const auto decided = decisions().find(fixture.file); decided != decisions().end()) {
    SCOPED_TRACE(decided->second.why);
    expectedWorkingDirectory = decided->second.outcome;
    if (decided->second.outcome == lastOfTwo) {
      // "ambiguous: 'first value' (first) vs 'last value' (last)"
      const std::string& text = fixture.workingDirectory;
      const std::size_t end = text.rfind("' (last)");
      const std::size_t start = text.rfind(" vs '", end);
      ASSERT_TRUE(end != std::string::npos && start != std::string::npos) << text;
      expectedWorkingDirectory = "string:" + text.substr(start + 5, end - start - 5);
    }
    // An error is the whole file's outcome.
    expectedInstallTime = isError(decided->second.outcome) ? decided->second.outcome
                                                           : expectedOutcome(fixture.installTime);
  } else {
    ASSERT_NO_THROW(expectedWorkingDirectory = expectedOutcome(fixture.workingDirectory));
    ASSERT_NO_THROW(expectedInstallTime = expectedOutcome(fixture.installTime));
    if (expectedWorkingDirectory && expectedInstallTime &&
        (isError(*expectedWorkingDirectory) || isError(*expectedInstallTime))) {
      ASSERT_EQ(*expectedWorkingDirectory, *expectedInstallTime) << "the corpus's expectations disagree";
    }
  }

  const auto result = PropertyListDictionary::fromFile(testDataPath("plist/" + fixture.file).string());
  if (expectedWorkingDirectory) {
    EXPECT_EQ(outcome(result, "WorkingDirectory"), *expectedWorkingDirectory);
  }
  if (expectedInstallTime) {
    EXPECT_EQ(outcome(result, "INSTALLTIME"), *expectedInstallTime);
  }
}

std::string fixtureName(const ::testing::TestParamInfo<Fixture>& info) {
  std::string name = info.param.file;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(fixturesOrNone()), fixtureName);

// A corpus file without an expectation, or an expectation or decision whose
// file is gone, would silently drop out of the table above.
TEST(CorpusCoverageTest, EveryFileHasAnExpectation) {
  std::vector<Fixture> fixtures;
  ASSERT_NO_THROW(fixtures = loadFixtures());
  std::set<std::string> expected;
  for (const Fixture& fixture : fixtures) expected.insert(fixture.file);

  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(testDataPath("plist"))) {
    const std::string name = entry.path().filename().string();
    if (name != "MANIFEST.md" && name != "fixtures.json") present.insert(name);
  }
  EXPECT_EQ(present, expected);
  for (const auto& [file, decision] : decisions()) EXPECT_TRUE(expected.contains(file)) << file;
}

}  // namespace
}  // namespace KelmCrypt::Testing
