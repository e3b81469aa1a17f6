// The property-list reader's guards, on lists built here for each case the
// corpus lacks: every check of the binary structure, the XML pre-scan, the
// depth and node limits at their exact boundaries, shared references,
// duplicate keys and the size cap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BinaryPropertyListBuilder.h"
#include "Platform/PropertyList.h"
#include "PropertyListTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Platform::PropertyListDictionary;
using namespace std::string_literals;

// Parses the bytes with `fromBytes` and renders the lookup as text through the shared helper, so a
// failure prints what was read. The default key "k" is the one `binaryWithValue` and most lists
// here put in the root.
std::string outcome(const Bytes& bytes, std::string_view key = "k") {
  return Testing::outcome(PropertyListDictionary::fromBytes(bytes), key);
}

// {"k": value}, the value made by `makeValue`.
Bytes binaryWithValue(const std::function<std::size_t(BinaryPropertyListBuilder&)>& makeValue) {
  BinaryPropertyListBuilder list;
  // The root is object 0, and it refers to its one key as object 1 and to its value as object 2.
  // So objects must be appended in that order: "k" next, then whatever `makeValue` appends first.
  const std::size_t root = list.dictionary({1}, {2});
  list.ascii("k");
  // The index `makeValue` returns is ignored: the root's reference already fixes the value at
  // object 2, so the callback must append that object before any other.
  makeValue(list);
  return list.build(root);
}

// The baseline {"k": "v"} of three objects, which every patched case in `StructureChecks` copies
// and changes in one place.
Bytes keyValue() {
  return binaryWithValue([](BinaryPropertyListBuilder& list) { return list.ascii("v"); });
}

// A binary list ends in a fixed 32-byte trailer. The builder's field constants are offsets from
// its start.
std::size_t trailer(const Bytes& bytes) { return bytes.size() - 32; }

// The offset the table gives for object `index` (offsets of one byte, as in
// the small lists here).
std::size_t objectOffset(const Bytes& bytes, std::size_t index) {
  // Only the last byte of the big-endian offset-table start is read. That is enough while the
  // table begins below byte 256, as it does in these small lists.
  const std::size_t table = bytes[bytes.size() - 1];
  // With one-byte offsets, entry `index` is the single byte at table + index. For `keyValue()`,
  // index 2 gives where the string "v" starts.
  return bytes[table + index];
}

// Takes the list by value, so the shared baseline stays intact for the next case's patch.
Bytes patched(Bytes bytes, const std::function<void(Bytes&)>& patch) {
  patch(bytes);
  return bytes;
}

// One row of the table: `name` only labels a failing comparison.
struct BinaryCase {
  const char* name;
  Bytes list;
  std::string expected;  // outcome of looking up "k"
};

TEST(BinaryPropertyListTest, StructureChecks) {
  using B = BinaryPropertyListBuilder;
  // Built once. Each case below patches a fresh copy, so each row breaks exactly one thing and
  // only the check under test can reject it.
  const Bytes good = keyValue();
  // The baseline has three objects, so a count of 4 asks for one table entry more than there is
  // room for. A table start of 4 lies inside the header. Sizes 0 and 9 sit just outside the one to
  // eight bytes a field can be wide. The type rows show readable non-strings (integer, real, date,
  // data, boolean) giving "not a string", while unsupported markers make the whole list
  // "unreadable".
  const std::vector<BinaryCase> cases{
      {"well-formed baseline", good, "string:v"},
      {"offset size 0", patched(good, [](Bytes& b) { b[trailer(b) + B::offsetSizeField] = 0; }), "unreadable"},
      {"offset size 9", patched(good, [](Bytes& b) { b[trailer(b) + B::offsetSizeField] = 9; }), "unreadable"},
      {"reference size 0", patched(good, [](Bytes& b) { b[trailer(b) + B::referenceSizeField] = 0; }), "unreadable"},
      {"reference size 9", patched(good, [](Bytes& b) { b[trailer(b) + B::referenceSizeField] = 9; }), "unreadable"},
      {"no objects", patched(good, [](Bytes& b) { putBigEndian(b, trailer(b) + B::countField, 0, 8); }),
       "unreadable"},
      {"offset table one entry longer than its room",
       patched(good, [](Bytes& b) { putBigEndian(b, trailer(b) + B::countField, 4, 8); }), "unreadable"},
      {"offset table over the header",
       patched(good, [](Bytes& b) { putBigEndian(b, trailer(b) + B::tableField, 4, 8); }), "unreadable"},
      {"object offset into the header", patched(good, [](Bytes& b) { b[b[b.size() - 1]] = 3; }), "unreadable"},
      {"object offset onto the offset table", patched(good, [](Bytes& b) { b[b[b.size() - 1]] = b[b.size() - 1]; }),
       "unreadable"},
      {"last string one byte longer than its room",
       patched(good, [](Bytes& b) { b[objectOffset(b, 2)] = 0x52; }), "unreadable"},
      {"reference to an object that does not exist",
       patched(good, [](Bytes& b) { b[objectOffset(b, 0) + 2] = 3; }), "unreadable"},
      {"length that is not an integer",
       binaryWithValue([](B& l) { return l.raw({0x5F, 0x51, 'a'}); }), "unreadable"},
      {"array length far beyond the file",
       binaryWithValue([](B& l) { return l.raw({0xAF, 0x13, 0x20, 0, 0, 0, 0, 0, 0, 1, 1, 1}); }), "unreadable"},
      // 2^63 + 1 entries of two one-byte references: 2 bytes, if multiplied.
      {"dictionary length whose size in bytes wraps around",
       binaryWithValue([](B& l) { return l.raw({0xDF, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 1}); }), "unreadable"},
      {"ASCII string with NUL", binaryWithValue([](B& l) { return l.ascii("a\0b"s); }), "unreadable"},
      {"ASCII string with a byte above 0x7F", binaryWithValue([](B& l) { return l.ascii("\xC3\xA9"); }),
       "unreadable"},
      {"UTF-16 string with NUL", binaryWithValue([](B& l) { return l.utf16(u"a\0b"s); }),
       "unreadable"},
      {"UTF-16 lone low surrogate", binaryWithValue([](B& l) { return l.utf16(u"\xDC00" u"a"); }), "unreadable"},
      {"UTF-16 high surrogate before a letter", binaryWithValue([](B& l) { return l.utf16(u"\xD800" u"a"); }),
       "unreadable"},
      {"UTF-16 surrogate pair", binaryWithValue([](B& l) { return l.utf16(u"\xD83D\xDCE6"); }),
       "string:\xF0\x9F\x93\xA6"},
      {"UTF-16 beyond ASCII", binaryWithValue([](B& l) { return l.utf16(u"\u0430\u30C7"); }),
       "string:\xD0\xB0\xE3\x83\x87"},
      {"null (not read by libplist)", binaryWithValue([](B& l) { return l.raw({0x00}); }), "unreadable"},
      {"fill byte", binaryWithValue([](B& l) { return l.raw({0x0F}); }), "unreadable"},
      {"set", binaryWithValue([](B& l) { return l.raw({0xC1, 0x01}); }), "unreadable"},
      {"UTF-8 string marker", binaryWithValue([](B& l) { return l.raw({0x71, 'a'}); }), "unreadable"},
      {"sixteen-byte integer", binaryWithValue([](B& l) { return l.raw(Bytes(17, 0x14)); }), "not a string"},
      {"four-byte real", binaryWithValue([](B& l) { return l.raw({0x22, 0x3F, 0xC0, 0, 0}); }), "not a string"},
      {"date", binaryWithValue([](B& l) { return l.raw({0x33, 0x41, 0xD9, 0, 0, 0, 0, 0, 0}); }), "not a string"},
      {"data with a long length",
       binaryWithValue([](B& l) {
         // The length 20 is written after the marker in its long form. Exactly 20 payload bytes
         // follow, so the object fills its room and only the long form is under test.
         Bytes data{0x4F, 0x10, 20};
         data.insert(data.end(), 20, 'd');
         return l.raw(data);
       }),
       "not a string"},
      {"true", binaryWithValue([](B& l) { return l.raw({0x09}); }), "not a string"},
  };
  // `EXPECT_EQ` rather than `ASSERT` lets every row run after a failure. The streamed name says
  // which row broke.
  for (const BinaryCase& c : cases) EXPECT_EQ(outcome(c.list), c.expected) << c.name;
}

TEST(BinaryPropertyListTest, KeysMustBeFaithfulStrings) {
  BinaryPropertyListBuilder arrayKey;
  // The key reference 1 points at the empty array appended next. A key that is not a string makes
  // the whole list unreadable, not merely the lookup absent.
  arrayKey.dictionary({1}, {2});
  arrayKey.array({});
  arrayKey.ascii("v");
  EXPECT_EQ(outcome(arrayKey.build(0)), "unreadable");

  // A NUL would cut "Working\0Directory" to a different key.
  BinaryPropertyListBuilder nulKey;
  nulKey.dictionary({1}, {2});
  // The `s` suffix keeps the embedded NUL: built from a plain C string, the key would stop at the
  // NUL and be a valid "Working".
  nulKey.ascii("Working\0Directory"s);
  nulKey.ascii("v");
  // Looking up "Working" checks that the key is refused rather than truncated into a match.
  EXPECT_EQ(outcome(nulKey.build(0), "Working"), "unreadable");
}

// A root dictionary holding, under "k", `depth - 1` arrays nested in each
// other: `depth` containers in all.
Bytes nestedBinary(std::size_t depth) {
  BinaryPropertyListBuilder list;
  list.dictionary({1}, {2});
  list.ascii("k");
  // `count()` is the index this array is about to get, so `count() + 1` is the next one appended.
  // For depth 3 this loop adds one array, the empty one follows, and with the root that makes 3
  // containers.
  for (std::size_t level = 2; level < depth; ++level) list.array({list.count() + 1});
  list.array({});
  return list.build(0);
}

// Used to build long runs of tags, such as the arrays after an empty top container.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A dictionary holding `depth` - 1 nested arrays, the innermost holding
// `innermost`.
std::string nestedXml(std::size_t depth, std::string_view innermost = "") {
  // The loops add depth − 1 arrays around `innermost`, plus the dictionary. `nestedXml(3)` opens
  // two arrays, so three containers.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>";
  for (std::size_t level = 1; level < depth; ++level) xml += "<array>";
  xml += innermost;
  for (std::size_t level = 1; level < depth; ++level) xml += "</array>";
  return xml + "</dict></plist>";
}

TEST(PropertyListLimitsTest, DepthUpToTheLimitReadsAndOneMoreDoesNot) {
  constexpr std::size_t limit = PropertyListDictionary::maxDepth;
  // Exactly `maxDepth` containers are accepted, and "k" then holds an array, hence "not a string".
  // One container more makes the whole list unreadable.
  EXPECT_EQ(outcome(nestedBinary(limit)), "not a string");
  EXPECT_EQ(outcome(nestedBinary(limit + 1)), "unreadable");
  EXPECT_EQ(Testing::outcome(nestedXml(limit), "k"), "not a string");
  EXPECT_EQ(Testing::outcome(nestedXml(limit + 1), "k"), "unreadable");
  // An empty container is a level too, in XML as in binary.
  EXPECT_EQ(Testing::outcome(nestedXml(limit - 1, "<array/>"), "k"), "not a string");
  EXPECT_EQ(Testing::outcome(nestedXml(limit, "<array/>"), "k"), "unreadable");
  // libplist adds everything after an empty top container to it: what
  // follows "<array/>" is one level deeper than it looks.
  const auto afterEmptyTop = [](std::size_t arrays) {
    return "<plist version=\"1.0\"><array/>" + repeated("<array>", arrays) + repeated("</array>", arrays) +
           "</plist>";
  };
  EXPECT_EQ(Testing::outcome(afterEmptyTop(limit - 1), "k"), "notDictionary");
  EXPECT_EQ(Testing::outcome(afterEmptyTop(limit), "k"), "unreadable");
}

// {"a": C, "b": [[...[C]...]]}: C, a chain of `chain` arrays, is met first
// near the top, then again below `wrappers` more arrays, where only its
// remembered height tells how deep it goes.
Bytes sharedChain(std::size_t chain, std::size_t wrappers) {
  BinaryPropertyListBuilder list;
  // Objects 0 to 2 are the root and its two keys, so C's outermost array is object 3. The first
  // wrapper is appended right after C's `chain` arrays, at 3 + chain.
  list.dictionary({1, 2}, {3, 3 + chain});
  list.ascii("a");
  list.ascii("b");
  for (std::size_t level = 1; level < chain; ++level) list.array({list.count() + 1});
  list.array({});
  // C is met through "a" at depth 2, where it is shallow. The last wrapper refers back to the same
  // object 3 instead of a copy.
  const std::size_t c = 3;
  // Like the chain above: each wrapper refers to the one appended next, and the innermost wrapper
  // refers to C.
  for (std::size_t level = 1; level < wrappers; ++level) list.array({list.count() + 1});
  list.array({c});
  return list.build(0);
}

TEST(PropertyListLimitsTest, DepthCountsEveryPlaceASharedSubtreeIsUsed) {
  constexpr std::size_t limit = PropertyListDictionary::maxDepth;
  // Root, the wrappers, then the chain.
  EXPECT_EQ(outcome(sharedChain(10, limit - 11), "a"), "not a string");
  EXPECT_EQ(outcome(sharedChain(10, limit - 10), "a"), "unreadable");
}

TEST(PropertyListLimitsTest, SharedAcyclicObjectsRead) {
  BinaryPropertyListBuilder list;
  // Object 5 is "v": root 0, keys 1 to 3, the array 4, then the string. Two dictionary values and
  // both array elements refer to it.
  const std::size_t shared = 5;
  list.dictionary({1, 2, 3}, {shared, shared, 4});
  list.ascii("a");
  list.ascii("b");
  list.ascii("c");
  list.array({shared, shared});
  list.ascii("v");
  const Bytes bytes = list.build(0);
  EXPECT_EQ(outcome(bytes, "a"), "string:v");
  EXPECT_EQ(outcome(bytes, "b"), "string:v");
  // "c" holds the array whose two elements are the same object. Reading that array is what shows
  // that repeated references without a cycle are accepted.
  EXPECT_EQ(outcome(bytes, "c"), "not a string");
}

TEST(PropertyListLimitsTest, CyclesThroughSeveralObjectsAreRefused) {
  BinaryPropertyListBuilder list;
  // Root 0 → array 2 → dictionary 3 → root 0: a cycle through three objects. Dictionary 3 reuses
  // object 1 as its key.
  list.dictionary({1}, {2});
  list.ascii("k");
  list.array({3});
  list.dictionary({1}, {0});  // back to the root
  EXPECT_EQ(outcome(list.build(0)), "unreadable");
}

// Each level an array holding the next level twice: a few hundred bytes that
// libplist would copy out into 2^levels nodes.
Bytes doublingLevels(std::size_t levels) {
  BinaryPropertyListBuilder list;
  list.dictionary({1}, {2});
  list.ascii("k");
  // Each array at index `count()` refers twice to the next object. Eight levels expand to 2^8 =
  // 256 uses of "leaf", within the node limit. Sixty-four levels would expand to 2^64 from a file
  // of a few hundred bytes.
  for (std::size_t level = 0; level < levels; ++level) list.array({list.count() + 1, list.count() + 1});
  list.ascii("leaf");
  return list.build(0);
}

TEST(PropertyListLimitsTest, ExponentialExpansionIsRefused) {
  EXPECT_EQ(outcome(doublingLevels(8)), "not a string");
  EXPECT_EQ(outcome(doublingLevels(64)), "unreadable");
}

// {"k": [x, x, ...]} with `elements` references to one string: the root, its
// key, the array and the elements make elements + 3 nodes.
Bytes wideBinary(std::size_t elements) {
  // Object 3, appended after the array, is "x". Every element of the array refers to it.
  BinaryPropertyListBuilder list;
  list.dictionary({1}, {2});
  list.ascii("k");
  list.array(std::vector<std::size_t>(elements, 3));
  list.ascii("x");
  return list.build(0);
}

std::string wideXml(std::size_t elements) {
  // Counts as the binary form does: dictionary, key, array and `elements` `<true/>`s make elements
  // + 3 nodes.
  std::string xml = "<plist version=\"1.0\"><dict><key>k</key><array>";
  for (std::size_t i = 0; i < elements; ++i) xml += "<true/>";
  return xml + "</array></dict></plist>";
}

TEST(PropertyListLimitsTest, NodesUpToTheLimitReadAndOneMoreDoesNot) {
  constexpr std::size_t limit = PropertyListDictionary::maxNodes;
  // `wideBinary(limit - 3)` makes exactly `maxNodes` nodes, counting the key, and reads. `limit -
  // 2` is one node over.
  EXPECT_EQ(outcome(wideBinary(limit - 3)), "not a string");
  EXPECT_EQ(outcome(wideBinary(limit - 2)), "unreadable");
  EXPECT_EQ(Testing::outcome(wideXml(limit - 3), "k"), "not a string");
  EXPECT_EQ(Testing::outcome(wideXml(limit - 2), "k"), "unreadable");
}

TEST(PropertyListTest, DuplicateKeysLastWinsInBothFormats) {
  BinaryPropertyListBuilder list;
  // Both keys refer to the same object 1, "k", with values "first" (2) and "last" (3). The later
  // pair wins, as it does in the XML form below.
  list.dictionary({1, 1}, {2, 3});
  list.ascii("k");
  list.ascii("first");
  list.ascii("last");
  EXPECT_EQ(outcome(list.build(0)), "string:last");
  EXPECT_EQ(Testing::outcome("<plist version=\"1.0\"><dict><key>k</key><string>first</string>"
                             "<key>k</key><string>last</string></dict></plist>",
                             "k"),
            "string:last");
}

std::string xmlWithValue(std::string_view value) {
  // Wraps a value under "k" behind the usual XML declaration and the plist DOCTYPE with its public
  // identifier, so the baseline shows that this DOCTYPE is accepted.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>k</key>" +
         std::string(value) + "</dict></plist>";
}

TEST(XmlPropertyListTest, PreScan) {
  std::string arrays;
  // 300 unclosed arrays: deep enough to be refused if counted as nesting. This makes the comment
  // and CDATA cases show that those sections are not scanned as markup.
  for (int i = 0; i < 300; ++i) arrays += "<array>";
  std::string emptyArrays;
  // 300 self-closed arrays side by side: each is a level by itself, but none is inside another.
  for (int i = 0; i < 300; ++i) emptyArrays += "<array/>";
  // Literals with an `s` suffix keep their raw NUL bytes. `&#x100000041;` is refused, where cut to
  // 32 bits it would become `&#x41;`, a plain "A". `&#x41b` lacks its closing ';'.
  const struct {
    const char* name;
    std::string xml;
    std::string expected;
  } cases[] = {
      {"baseline with the usual DOCTYPE", xmlWithValue("<string>v</string>"), "string:v"},
      {"raw NUL in a string", xmlWithValue("<string>a\0b</string>"s), "unreadable"},
      {"raw NUL in a key", "<plist version=\"1.0\"><dict><key>k\0x</key><string>v</string></dict></plist>"s,
       "unreadable"},
      {"reference to NUL", xmlWithValue("<string>a&#0;b</string>"), "unreadable"},
      {"hex reference to NUL", xmlWithValue("<string>a&#x0;b</string>"), "unreadable"},
      {"reference to a high surrogate", xmlWithValue("<string>a&#xD800;b</string>"), "unreadable"},
      {"reference to a low surrogate", xmlWithValue("<string>a&#xDC00;b</string>"), "unreadable"},
      {"decimal reference to a surrogate", xmlWithValue("<string>a&#55296;b</string>"), "unreadable"},
      {"reference beyond U+10FFFF", xmlWithValue("<string>a&#x110000;b</string>"), "unreadable"},
      {"reference overflowing 32 bits", xmlWithValue("<string>a&#x100000041;b</string>"), "unreadable"},
      {"unterminated reference", xmlWithValue("<string>a&#x41b</string>"), "unreadable"},
      {"references to letters and an emoji", xmlWithValue("<string>&#65;&#x42;&#x1F4E6;</string>"),
       "string:AB\xF0\x9F\x93\xA6"},
      {"predefined entities", xmlWithValue("<string>&lt;&amp;&gt;</string>"), "string:<&>"},
      {"overlong UTF-8", xmlWithValue("<string>\xC0\xAF</string>"), "unreadable"},
      {"UTF-8-encoded surrogate", xmlWithValue("<string>\xED\xA0\x80</string>"), "unreadable"},
      {"stray continuation byte", xmlWithValue("<string>\x80</string>"), "unreadable"},
      {"truncated UTF-8 sequence", xmlWithValue("<string>\xE2\x82</string>"), "unreadable"},
      {"UTF-8 beyond U+10FFFF", xmlWithValue("<string>\xF4\x90\x80\x80</string>"), "unreadable"},
      {"UTF-8 beyond ASCII", xmlWithValue("<string>\xD0\xB0\xE3\x83\x87\xF0\x9F\x93\xA6</string>"),
       "string:\xD0\xB0\xE3\x83\x87\xF0\x9F\x93\xA6"},
      {"internal DTD subset",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>\n"
       "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>",
       "unreadable"},
      {"unterminated comment", xmlWithValue("<string>v</string><!-- no end"), "unreadable"},
      {"containers inside a comment do not nest", xmlWithValue("<!--" + arrays + "--><string>v</string>"),
       "string:v"},
      {"containers inside CDATA do not nest", xmlWithValue("<string><![CDATA[" + arrays + "]]></string>"),
       "string:" + arrays},
      {"empty containers do not nest", xmlWithValue("<array>" + emptyArrays + "</array>"), "not a string"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + xmlWithValue("<string>v</string>"), "string:v"},
      {"UTF-16 byte-order mark", "\xFF\xFE<\0p\0l\0i\0s\0t\0>\0"s, "unreadable"},
  };
  // Every row runs even after one fails, and the row's name labels the failure.
  for (const auto& c : cases) EXPECT_EQ(Testing::outcome(c.xml, "k"), c.expected) << c.name;
}

// Markup must end where libplist 2.2 ends it, whatever a reader makes of
// quotes: it honours double quotes only, and only in tags, the DOCTYPE and
// processing instructions. Each refused case hides 300 levels of nesting, or
// a reference to a surrogate, from a scan that reads quotes otherwise (the
// corpus's xml_quote_* and xml_pi_* files are whole-file forms of the same).
TEST(XmlPropertyListTest, MarkupEndsWhereLibplistEndsIt) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<array>";
  for (int i = 0; i < 300; ++i) deep += "</array>";
  // Puts 300 nested levels under a second key. The list is refused whenever this part is scanned
  // as real markup.
  const std::string hidden = "<plist version=\"1.0\"><dict><key>k</key><string>v</string><key>deep</key>" + deep +
                             "</dict></plist>";
  // A readable list with nothing hidden: the rows that must stay readable prefix or embed it.
  const std::string plain = "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>";
  // Each refused row hides `hidden` where two readers would end markup at different places. For
  // example, in `<?xml x="?><!--"?>` a scan ending the instruction at the first "?>" sees a
  // comment swallow the deep arrays, while libplist, honouring the double quotes, reads them.
  const struct {
    const char* name;
    std::string xml;
    std::string expected;
  } cases[] = {
      {"single-quoted DOCTYPE literal", "<!DOCTYPE plist '" + hidden + "'>", "unreadable"},
      {"single-quoted PUBLIC literals", "<!DOCTYPE plist PUBLIC 'x' '" + hidden + "'>", "unreadable"},
      {"subset opened inside single quotes", "<!DOCTYPE plist '[ ]>" + hidden + "'>", "unreadable"},
      {"single-quoted attribute", "<plist version='>" + hidden.substr(21) + "'>", "unreadable"},
      {"reference hidden in a single-quoted attribute",
       "<plist version=\"1.0\"><dict><key>k</key><string x='>&#xD800;'>v</string></dict></plist>", "unreadable"},
      {"'?>' inside double quotes, then a comment", "<?xml x=\"?><!--\"?>" + hidden + "-->", "unreadable"},
      {"'?>' inside double quotes, then CDATA", "<?xml x=\"?><![CDATA[\"?>" + hidden + "]]>", "unreadable"},
      {"instruction without a target", "<?>" + hidden + "?>", "unreadable"},
      {"odd number of double quotes in a tag", "<plist version=\"1.0><dict><key>k</key><string>v</string></dict></plist>",
       "unreadable"},
      {"quote inside a tag name", "<plist\"x\" version=\"1.0\"><dict/></plist>", "unreadable"},
      {"'<' inside a tag", "<plist version=\"<1\"><dict/></plist>", "unreadable"},
      {"declaration other than DOCTYPE", "<!ELEMENT plist ANY>" + plain, "unreadable"},
      {"single-quoted XML declaration", "<?xml version='1.0'?>" + plain, "unreadable"},
      // What stays readable: quotes of either kind where no reader gives
      // them a meaning, and double quotes in pairs.
      {"double-quoted declaration and attributes",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"a\" \"b\">" + plain, "string:v"},
      {"quotes in text", "<plist version=\"1.0\"><dict><key>k</key><string>it's \"so\"</string></dict></plist>",
       "string:it's \"so\""},
      {"quotes in a comment", "<!-- it's \" -->" + plain, "string:v"},
      {"quotes in CDATA",
       "<plist version=\"1.0\"><dict><key>k</key><string><![CDATA[' \"]]></string></dict></plist>", "string:' \""},
      {"empty-element tag with a space", "<plist version=\"1.0\"><dict><key>k</key><string>v</string><key>a</key>"
                                         "<array /></dict></plist>",
       "string:v"},
  };
  // Run the same way as the pre-scan table, each row labelled by name.
  for (const auto& c : cases) EXPECT_EQ(Testing::outcome(c.xml, "k"), c.expected) << c.name;
}

TEST(PropertyListTest, RootMustBeADictionary) {
  // A readable list whose top is an array is reported as "notDictionary", even though a dictionary
  // sits inside it.
  EXPECT_EQ(Testing::outcome("<plist version=\"1.0\"><array><dict/></array></plist>", "k"), "notDictionary");
  BinaryPropertyListBuilder list;
  // The only object, a string, becomes the top object 0.
  list.ascii("v");
  EXPECT_EQ(outcome(list.build(0)), "notDictionary");
}

TEST(PropertyListTest, LookupsAreExact) {
  const std::string xml = xmlWithValue("<string>v</string>");
  EXPECT_EQ(Testing::outcome(xml, "k"), "string:v");
  // Keys match byte for byte: a trailing NUL, another case and the empty key each find nothing,
  // without error.
  EXPECT_EQ(Testing::outcome(xml, std::string_view("k\0", 2)), "absent");
  EXPECT_EQ(Testing::outcome(xml, "K"), "absent");
  EXPECT_EQ(Testing::outcome(xml, ""), "absent");

  auto result = PropertyListDictionary::fromBytes(asBytes(xml));
  ASSERT_TRUE(std::holds_alternative<PropertyListDictionary>(result));
  // The moved-to dictionary must still find "k". The next check expects the moved-from one in
  // `result` to find nothing.
  PropertyListDictionary moved = std::move(std::get<PropertyListDictionary>(result));
  EXPECT_TRUE(std::holds_alternative<std::string>(moved.string("k")));
  // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from dictionary finds nothing
  EXPECT_TRUE(std::holds_alternative<PropertyListDictionary::Absent>(
      std::get<PropertyListDictionary>(result).string("k")));
}

// A well-formed XML list padded with a comment to exactly `size` bytes.
std::string paddedXml(std::size_t size) {
  // `size` must be at least head + tail long, or the subtraction below wraps. The comment padding
  // changes the byte count but not what is read.
  const std::string head = "<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist><!--";
  const std::string tail = "-->";
  // The padding is sized so that the total is exactly `size` bytes, for instance `cap` and `cap +
  // 1` below.
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST(PropertyListTest, SizeCapInMemoryAndOnDisk) {
  constexpr std::size_t cap = PropertyListDictionary::maxBytes;
  // Exactly `maxBytes` reads, and one byte more is refused as "tooLarge" before parsing.
  EXPECT_EQ(Testing::outcome(paddedXml(cap), "k"), "string:v");
  EXPECT_EQ(Testing::outcome(paddedXml(cap + 1), "k"), "tooLarge");

  const TempDirectory directory;
  // The same two sizes through `fromFile`, so the cap also holds for data read from disk.
  writeFileText(directory / "at-cap.plist", paddedXml(cap));
  writeFileText(directory / "over-cap.plist", paddedXml(cap + 1));
  EXPECT_EQ(Testing::outcome(PropertyListDictionary::fromFile((directory / "at-cap.plist").string()), "k"),
            "string:v");
  EXPECT_EQ(Testing::outcome(PropertyListDictionary::fromFile((directory / "over-cap.plist").string()), "k"),
            "tooLarge");
}

TEST(PropertyListTest, FilesThatAreNotThere) {
  const TempDirectory directory;
  // Looks up a key that the linked test-data list holds, so the link case can show its value.
  const auto read = [](const std::filesystem::path& path) {
    return Testing::outcome(PropertyListDictionary::fromFile(path.string()), "WorkingDirectory");
  };
  EXPECT_EQ(read(directory / "none.plist"), "missing");
  // A directory path counts as "missing", like an absent file.
  EXPECT_EQ(read(directory.path()), "missing");
  // `ASSERT` stops here if the FIFO cannot be made, since the next check would otherwise test a
  // missing name instead of a FIFO.
  ASSERT_EQ(::mkfifo((directory / "fifo.plist").c_str(), 0600), 0);
  EXPECT_EQ(read(directory / "fifo.plist"), "missing");  // and does not wait for a writer

  // Installers link property lists into place.
  std::filesystem::create_symlink(testDataPath("plist/launchd_ok.bin.plist"), directory / "link.plist");
  // The link is followed to the test-data list, whose WorkingDirectory value is read.
  EXPECT_EQ(read(directory / "link.plist"), "string:/opt/agent/bin");
}

// The reader keeps no state between calls, and neither may libplist.
TEST(PropertyListTest, ConcurrentReadsAgreeWithSequentialOnes) {
  std::vector<std::string> files;
  // The file list is fixed once, in directory order, and then only read by every thread.
  for (const auto& entry : std::filesystem::directory_iterator(testDataPath("plist"))) {
    files.push_back(entry.path().string());
  }
  const auto readAll = [&files] {
    std::vector<std::string> outcomes;
    for (const auto& file : files) {
      const auto result = PropertyListDictionary::fromFile(file);
      // Two lookups per file, joined by "|", so one string records both outcomes, errors included.
      outcomes.push_back(Testing::outcome(result, "WorkingDirectory") + "|" + Testing::outcome(result, "INSTALLTIME"));
    }
    return outcomes;
  };
  // The sequential pass comes first and is the reference every thread must match.
  const std::vector<std::string> expected = readAll();
  constexpr std::size_t threads = 4;
  std::vector<std::vector<std::string>> seen(threads);
  std::vector<std::thread> workers;
  // Each worker writes only its own slot `seen[i]`, so no lock is needed. `i` is captured by
  // value, since the loop variable changes.
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&, i] { seen[i] = readAll(); });
  // All workers are joined before any comparison reads `seen`.
  for (auto& worker : workers) worker.join();
  for (const auto& outcomes : seen) EXPECT_EQ(outcomes, expected);
}

}  // namespace
}  // namespace KelmCrypt::Testing
