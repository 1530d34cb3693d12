// The scan of section Ostra of ostra.ini for the mail database's replica ID,
// as a table of sections, and the two number readings it relies on.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/common/ascii_case.h"
#include "survey/survey.h"

namespace {

// Lays entries out as the profile reader returns them: each NUL-terminated,
// then a final NUL; the length excludes the final NUL.
std::string Section(const std::vector<std::string>& entries) {
  // An empty entry adds a lone NUL. At the front, or after another entry's terminator, that is the
  // mark that ends a section, which is how the cases FirstEntryEmpty and
  // EntriesAfterTheEndAreIgnored place an end before the entries that would match.
  std::string s;
  for (const std::string& e : entries) {
    s += e;
    s.push_back('\0');
  }
  return s;
}

// One row of the table. word1 is the number before the colon of the replica entry and word0 the
// one after it; both are ignored when found is false, because the test then expects the ID to be
// left unwritten.
struct ScanCase {
  // Also serves as the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as googletest demands.
  const char* name;
  std::vector<std::string> entries;
  bool found;
  uint32_t word1;
  uint32_t word0;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Differs from every word the table expects, so a scan that finds nothing but still writes to the
// ID is caught.
const uint32_t kUntouched = 0xDEADBEEFu;

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, FindsTheReplicaEntryOfTheSequenceNumber) {
  const ScanCase& c = GetParam();
  std::string section = Section(c.entries);
  // The buffer holds exactly what the reader returned plus its final NUL,
  // so a read past the end is seen by the sanitizers.
  std::vector<char> buffer(section.begin(), section.end());
  // For the single entry NewMailSeqNum=7 the section has 16 bytes, 15 characters and their NUL,
  // and the buffer 17. An empty section leaves one NUL and a length of 0.
  buffer.push_back('\0');
  OcReplicaId id = {{kUntouched, kUntouched}};
  int result = ScanClientIniSection(buffer.data(), static_cast<uint32_t>(section.size()), &id);
  // An assertion rather than an expectation, since the words mean nothing when the result is
  // already wrong.
  ASSERT_EQ(result, c.found ? 1 : 0);
  if (c.found) {
    EXPECT_EQ(id.word[1], c.word1);
    EXPECT_EQ(id.word[0], c.word0);
  } else {
    EXPECT_EQ(id.word[1], kUntouched);
    EXPECT_EQ(id.word[0], kUntouched);
  }
}

// The layout the scan counts on: 13 characters of name, 8 hex digits, a colon at index 21, 8 hex
// digits, an equals sign at index 30 and the number from index 31. With a one-digit number that
// makes 32 characters, the shortest entry that can match.
const char kReplica7[] = "NewMailSeqNum85257A2B:0047C0DE=7";

// The sequence number comes from the first NewMailSeqNum= entry with something after the equals
// sign; the first replica entry with an equal number then gives the ID, whichever of the two
// stands first. Numbers are compared as read, not as text: 99999999999 clamps to 2147483647 and so
// matches that number, "x" reads as 0 and matches "=0", and -5 passes over "+5". Each hex field is
// 8 characters wide, prefix and sign included: "0x5257A2" gives 0x005257A2 and "-0000001" wraps to
// 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Sections, ScanTable,
    ::testing::Values(
        ScanCase{"SequenceThenReplica",
                 {"Foo=bar", "NewMailSeqNum=7", kReplica7},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"ReplicaBeforeSequence",
                 {kReplica7, "NewMailSeqNum=7"},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"OtherNumberDoesNotMatch",
                 {"NewMailSeqNum=8", kReplica7, "NewMailSeqNum11111111:22222222=8"},
                 true,
                 0x11111111u,
                 0x22222222u},
        ScanCase{"NoMatchingNumber", {"NewMailSeqNum=9", kReplica7}, false, 0, 0},
        ScanCase{"NoSequenceEntry", {kReplica7}, false, 0, 0},
        ScanCase{"EmptySequenceSkippedLaterUsed",
                 {"NewMailSeqNum=", kReplica7, "NewMailSeqNum=7"},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"FirstSequenceEntryWins",
                 {"NewMailSeqNum=8", "NewMailSeqNum=7", kReplica7},
                 false,
                 0,
                 0},
        ScanCase{
            "BlankBeforeNumber", {"NewMailSeqNum= 7", kReplica7}, true, 0x85257A2Bu, 0x0047C0DEu},
        ScanCase{"LettersAfterNumber",
                 {"NewMailSeqNum=7abc", kReplica7},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"ReplicaNumberWithTail",
                 {"NewMailSeqNum=7", "NewMailSeqNum85257A2B:0047C0DE=7 (old)"},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"LowerCaseEntries",
                 {"newmailseqnum=7", "newmailseqnum85257a2b:0047c0de=7"},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"FirstOfTwoReplicaEntriesWins",
                 {"NewMailSeqNum=7", "NewMailSeqNum11111111:22222222=7", kReplica7},
                 true,
                 0x11111111u,
                 0x22222222u},
        ScanCase{"ColonOutOfPlace",
                 {"NewMailSeqNum=7", "NewMailSeqNum85257A2B0:047C0DE=7"},
                 false,
                 0,
                 0},
        ScanCase{"EqualsOutOfPlace",
                 {"NewMailSeqNum=7", "NewMailSeqNum85257A2B:0047C0D=E7"},
                 false,
                 0,
                 0},
        // 31 characters: the number would read as 0, which is the sequence.
        ScanCase{"ThirtyOneCharactersNeverMatch",
                 {"NewMailSeqNum=x", "NewMailSeqNum85257A2B:0047C0DE="},
                 false,
                 0,
                 0},
        ScanCase{"ThirtyTwoCharactersMatchZero",
                 {"NewMailSeqNum=x", "NewMailSeqNum85257A2B:0047C0DE=0"},
                 true,
                 0x85257A2Bu,
                 0x0047C0DEu},
        ScanCase{"SignedNumbers",
                 {"NewMailSeqNum=-5", "NewMailSeqNum85257A2B:0047C0DE=+5",
                  "NewMailSeqNum11111111:22222222=-5"},
                 true,
                 0x11111111u,
                 0x22222222u},
        ScanCase{"NumbersClampTo32Bits",
                 {"NewMailSeqNum=99999999999", "NewMailSeqNum11111111:22222222=2147483647"},
                 true,
                 0x11111111u,
                 0x22222222u},
        ScanCase{"HexPrefixSignAndStop",
                 {"NewMailSeqNum=1", "NewMailSeqNum0x5257A2:-0000001=1"},
                 true,
                 0x005257A2u,
                 0xFFFFFFFFu},
        ScanCase{"HexStopsAtNonDigit",
                 {"NewMailSeqNum=1", "NewMailSeqNum1234ZZZZ: 00000AB=1"},
                 true,
                 0x1234u,
                 0xABu},
        ScanCase{"SequencePrefixNeedsEquals", {"NewMailSeqNumX=7", kReplica7}, false, 0, 0},
        ScanCase{"FirstEntryEmpty", {"", "NewMailSeqNum=7", kReplica7}, false, 0, 0},
        ScanCase{"EntriesAfterTheEndAreIgnored",
                 {"Foo=bar", "", "NewMailSeqNum=7", kReplica7},
                 false,
                 0,
                 0},
        ScanCase{"EmptySection", {}, false, 0, 0}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A section cut by the reader ends without a terminator on its last entry;
// what lies beyond the returned length must not be read.
TEST(ScanClientIniSection, StopsAtTheReturnedLength) {
  // The first entry takes 16 bytes with its NUL and the second 33 without one, so the text has 49
  // bytes and the length below is 48.
  std::string text = Section({"NewMailSeqNum=7"}) + "NewMailSeqNum85257A2B:0047C0DE=71";
  OcReplicaId id = {{0, 0}};
  // Up to "...=7": the tail "1" lies past the length.
  uint32_t length = static_cast<uint32_t>(text.size() - 1);
  // A separate block of exactly 48 bytes, with neither the "1" nor a NUL behind it, lets the
  // sanitizers see a read past the length. The number must end at the length and read as 7.
  std::vector<char> exact(text.begin(), text.begin() + length);
  ASSERT_EQ(ScanClientIniSection(exact.data(), length, &id), 1);
  EXPECT_EQ(id.word[1], 0x85257A2Bu);
  // With the whole length the same entry reads as 71, which is not the sequence number 7, so
  // nothing is found.
  EXPECT_EQ(ScanClientIniSection(text.c_str(), static_cast<uint32_t>(text.size()), &id), 0);
  // Cut inside the replica entry's name: no entry is long enough.
  EXPECT_EQ(ScanClientIniSection(text.c_str(), 16 + 25, &id), 0);
}

// Leading blanks and tabs are skipped, one sign is taken, and digits are read up to the first
// other character. A blank after the sign ends the number, so "- 5" is 0, as is a text without
// digits. Values beyond 32 bits stop at the nearest limit instead of wrapping: 2147483648 becomes
// 2147483647. The scan's clamping case depends on this.
TEST(ReadDecimalNumber, ReadsLikeTheClient) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {{"7", 7},
               {"  \t12x", 12},
               {"-42", -42},
               {"+3", 3},
               {"", 0},
               {"abc", 0},
               {"-", 0},
               {"- 5", 0},
               {"2147483647", 2147483647},
               {"2147483648", 2147483647},
               {"-2147483648", INT32_MIN},
               {"-99999999999", INT32_MIN},
               {"0007", 7}};
  for (const auto& c : cases) {
    // The quotes in the message make an empty text or leading blanks visible.
    EXPECT_EQ(ReadDecimalNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

// An optional 0x in either case may follow the sign, and reading stops at the first character that
// is no hex digit, so "12G4" is 0x12 and "0xZZ" is 0. A minus sign negates modulo 2^32: "-0x10"
// gives 0x100000000 - 0x10 = 0xFFFFFFF0.
TEST(ReadHexNumber, ReadsLikeTheClient) {
  struct {
    const char* text;
    uint32_t value;
  } cases[] = {{"85257A2B", 0x85257A2Bu},
               {"0047c0de", 0x0047C0DEu},
               {"0x1F", 0x1Fu},
               {"0X1f", 0x1Fu},
               {"0xZZ", 0u},
               {"-1", 0xFFFFFFFFu},
               {"+10", 0x10u},
               {" \tA", 0xAu},
               {"12G4", 0x12u},
               {"", 0u},
               {"-0x10", 0xFFFFFFF0u},
               {"FFFFFFFF", 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadHexNumber(c.text), c.value) << '"' << c.text << '"';
  }
}

// The folding the scan and the design-note search compare names by: A-Z and
// nothing beside them, so the neighbours of both ends and a byte above 127
// (a letter in some code page) stay as they are.
TEST(AsciiCase, FoldsOnlyAToZ) {
  // Folding by setting bit 0x20 without a range check would turn '@' into '`', '[' into '{' and
  // 0xC4 into 0xE4; these rows rule that out.
  struct {
    char in;
    char out;
  } cases[] = {{'@', '@'}, {'A', 'a'}, {'M', 'm'}, {'Z', 'z'},   {'[', '['},      {'`', '`'},
               {'a', 'a'}, {'z', 'z'}, {'{', '{'}, {'\0', '\0'}, {'\xC4', '\xC4'}};
  for (const auto& c : cases) {
    // The byte is printed as a number from 0 to 255, because NUL or 0xC4 would be unreadable as a
    // character.
    EXPECT_EQ(AsciiLower(c.in), c.out) << static_cast<int>(static_cast<unsigned char>(c.in));
  }
  // The shortened name stands once on each side, so a comparison that stops at the end of either
  // text fails. The last three pairs differ only in bit 0x20 and must still count as different.
  struct {
    const char* a;
    const char* b;
    bool equal;
  } pairs[] = {{"$TemplateBuild", "$templatebuild", true},
               {"$TEMPLATEBUILD", "$TemplateBuild", true},
               {"$TemplateBuild", "$TemplateBuil", false},
               {"$TemplateBuil", "$TemplateBuild", false},
               {"", "", true},
               {"@", "`", false},
               {"[", "{", false},
               {"\xC4", "\xE4", false}};
  for (const auto& p : pairs) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(p.a, p.b), p.equal) << '"' << p.a << "\" \"" << p.b << '"';
  }
}

}  // namespace
