/*
 * Checks the text form of a TIC in both directions, along with the small helpers around it. Raw
 * text goes into Parse and the resulting fields are compared; a Forwarded goes into encodeTIC and
 * the exact output is compared, line order included. Two tests then feed the encoded text back to
 * Parse, so a change to the writer that the reader does not follow fails here. The tests share no
 * state and need no disk or database, so they can run in any order.
 */
#include "tic/tic.h"

#include <gtest/gtest.h>

namespace quorvalis::tic {
namespace {

TEST(Parse, ReadsEveryKeywordInAnyCaseAndLineEnd) {
  // The input mixes keyword case, tabs, repeated blanks, trailing blanks and one bare LF among the
  // CRLF ends. The Created line fills no field checked here and must not make the parse fail.
  auto t = Parse(
      "Created by SomeTosser\r\n"
      "AREA NODEDIFF\r\n"
      "file  nodediff.a23 \r\n"
      "\tSize\t4711\r\n"
      "Crc 1A2B3C4D\n"
      "Origin 2:5020/1\r\n"
      "From 2:5020/1\r\n"
      "Path 2:5020/1 1700000000\r\n"
      "Seenby 2:5020/2\r\n"
      "PW Secret\r\n"
      "Replaces nodediff.*\r\n"
      "Replaces\r\n"
      "Replaces NODEDIFF.A16\r\n"
      "Desc Weekly nodediff\r\n"
      "LDesc first long line\r\n"
      "ldesc\r\n"
      "Ldesc   third  \r\n");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->Area, "NODEDIFF");
  EXPECT_EQ(t->Name, "nodediff.a23");
  EXPECT_EQ(t->SizeBytes, 4711);
  EXPECT_TRUE(t->HasCRC32);
  EXPECT_EQ(t->CRC32, 0x1A2B3C4Du);
  EXPECT_EQ(t->Origin, "2:5020/1");
  EXPECT_EQ(t->Password, "Secret");
  // Three Replaces lines give two patterns: the one without a value adds nothing, not an empty
  // pattern.
  EXPECT_EQ(t->Replaces, (std::vector<std::string>{"nodediff.*", "NODEDIFF.A16"}));
  // The empty Ldesc line is kept as an empty description line.
  EXPECT_EQ(t->Description, "Weekly nodediff\nfirst long line\n\nthird");
}

TEST(Parse, ValueRules) {
  struct Case {
    const char* name;
    const char* tic;
    std::int64_t size;
    // Kept apart from crc because zero is itself a possible checksum; a size of 0 stands for no
    // usable Size line.
    bool has_crc;
    std::uint32_t crc;
    const char* description;
  };
  // The CRC limit is on the value, not the digit count: 123456789 needs more than 32 bits and is
  // dropped, while sixteen digits with eight leading zeros still give DEADBEEF. Desc and AreaDesc
  // fill one slot where the later line wins, and Ldesc lines follow it, with no leading newline
  // when the slot is empty.
  const Case cases[] = {
      {"lower-case crc", "Area A\nFile f\nCrc 1a2b3c4d\n", 0, true, 0x1A2B3C4D, ""},
      {"non-hex crc leaves it untested", "Area A\nFile f\nCrc 12XY\n", 0, false, 0, ""},
      {"crc wider than 32 bits", "Area A\nFile f\nCrc 123456789\n", 0, false, 0, ""},
      {"crc with leading zeros", "Area A\nFile f\nCrc 00000000DEADBEEF\n", 0, true, 0xDEADBEEF, ""},
      {"0x prefix is not hexadecimal", "Area A\nFile f\nCrc 0xDEAD\n", 0, false, 0, ""},
      {"unreadable size keeps the earlier one", "Area A\nFile f\nSize 10\nSize ten\n", 10, false, 0,
       ""},
      {"last size wins", "Area A\nFile f\nSize 10\nSize 12\n", 12, false, 0, ""},
      {"areadesc after desc wins", "Area A\nFile f\nDesc one\nAreaDesc two\n", 0, false, 0, "two"},
      {"desc after areadesc wins", "Area A\nFile f\nAreadesc two\nDesc one\n", 0, false, 0, "one"},
      {"long lines without a short one", "Area A\nFile f\nLdesc x\nLdesc y\n", 0, false, 0, "x\ny"},
      {"empty desc is left out", "Area A\nFile f\nDesc\nLdesc y\n", 0, false, 0, "y"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.tic);
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ(t->SizeBytes, c.size) << c.name;
    EXPECT_EQ(t->HasCRC32, c.has_crc) << c.name;
    EXPECT_EQ(t->CRC32, c.crc) << c.name;
    EXPECT_EQ(t->Description, c.description) << c.name;
  }
}

// Area is checked before File, so empty input, which lacks both, reports the missing Area.
TEST(Parse, MissingAreaOrFile) {
  struct Case {
    const char* tic;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"File f\n", &ErrMissingArea},       {"", &ErrMissingArea},
      {"Area\nFile f\n", &ErrMissingArea},  // a keyword without value
      {"Area A\n", &ErrMissingFile},       {"Area A\nFile   \n", &ErrMissingFile},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.tic);
    ASSERT_FALSE(t.ok()) << c.tic;
    EXPECT_TRUE(Is(t.error(), *c.want)) << c.tic << ": " << t.error().Text();
  }
  // Neither input ends in a newline, yet the last line still counts: with "Area a" the complaint
  // moves on to File.
  EXPECT_EQ(Parse("File f").error().Text(), "tic: missing Area line");
  EXPECT_EQ(Parse("Area a").error().Text(), "tic: missing File line");
}

// Only the final extension counts, and its dot is required.
TEST(IsTICFile, ByNameInAnyCase) {
  EXPECT_TRUE(isTICFile("0000002a.tic"));
  EXPECT_TRUE(isTICFile("FOO.TIC"));
  EXPECT_FALSE(isTICFile("foo.tic.zip"));
  EXPECT_FALSE(isTICFile("tic"));
  EXPECT_FALSE(isTICFile("foo.ti"));
}

TEST(EncodeTIC, LinesInOrderAndReadBack) {
  // The empty string after the patterns is the origin; encodeTIC then writes the sending address
  // on the Origin line too. The description breaks once with LF and once with CRLF, and both start
  // a new Ldesc line.
  Forwarded f{
      "FILES", "NODELIST.130", "Nodelist\nfor day 130\r\nof 2026", {"NODELIST.*", "NODELIST.Z*"}, "", {}, {}};
  std::string tic = encodeTIC("2:5020/2", "TicPw", 1234, 0x0000BEEF, f);
  EXPECT_EQ(tic,
            "Area FILES\r\n"
            "Origin 2:5020/2\r\n"
            "From 2:5020/2\r\n"
            "File NODELIST.130\r\n"
            "Size 1234\r\n"
            "Crc 0000BEEF\r\n"
            "Desc Nodelist\r\n"
            "Ldesc for day 130\r\n"
            "Ldesc of 2026\r\n"
            "Replaces NODELIST.*\r\n"
            "Replaces NODELIST.Z*\r\n"
            "Pw TicPw\r\n");
  auto back = Parse(tic);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Area, "FILES");
  EXPECT_EQ(back->Name, "NODELIST.130");
  EXPECT_EQ(back->SizeBytes, 1234);
  EXPECT_EQ(back->CRC32, 0x0000BEEFu);
  // The CRLF inside the description comes back as a plain LF, so the round trip keeps the lines
  // but not their original ends.
  EXPECT_EQ(back->Description, "Nodelist\nfor day 130\nof 2026");
  EXPECT_EQ(back->Replaces, f.Replaces);
  EXPECT_EQ(back->Password, "TicPw");
}

TEST(EncodeTIC, OptionalLinesLeftOut) {
  // Empty text fields and lists produce no line at all, whereas Size and Crc are written even when
  // zero, the CRC padded to eight digits.
  std::string tic = encodeTIC("21:1/100", "", 0, 0, Forwarded{"A", "x.zip", "", {}, "", {}, {}});
  EXPECT_EQ(tic,
            "Area A\r\nOrigin 21:1/100\r\nFrom 21:1/100\r\nFile x.zip\r\nSize 0\r\n"
            "Crc 00000000\r\n");
  // A stray CR inside a description cannot start a line of its own.
  tic = encodeTIC("21:1/100", "", 0, 0, Forwarded{"A", "x.zip", "one\rArea EVIL", {}, "", {}, {}});
  // Unlike LF or CRLF, a lone CR does not split the description; it becomes a space.
  EXPECT_NE(tic.find("Desc one Area EVIL\r\n"), std::string::npos);
}

// A file passed on keeps its hatching system's Origin and carries its way:
// Path lines (ours last) and Seenby lines, read back as written.
TEST(EncodeTIC, ForwardedFileKeepsOriginPathAndSeenby) {
  using namespace std::chrono_literals;
  // A fixed time point keeps the expected text independent of the clock.
  EXPECT_EQ(PathLine("2:5020/1", std::chrono::system_clock::time_point(1702000000s)),
            "2:5020/1 1702000000 Fri Dec 08 01:46:40 2023 UTC");
  // Origin differs from the sending address here, which shows that From takes the first argument
  // and Origin the stored value. The second Path entry is 60 seconds later, hence 01:47:40 after
  // 01:46:40.
  Forwarded f{"FILES", "A.ZIP", "", {}, "2:5020/9",
              {"2:5020/9 1702000000 Fri Dec 08 01:46:40 2023 UTC",
               PathLine("2:5020/2", std::chrono::system_clock::time_point(1702000060s))},
              {"2:5020/9", "2:5020/2", "2:5020/7\rArea EVIL"}};
  std::string tic = encodeTIC("2:5020/2", "TicPw", 3, 0, f);
  EXPECT_EQ(tic,
            "Area FILES\r\nOrigin 2:5020/9\r\nFrom 2:5020/2\r\nFile A.ZIP\r\nSize 3\r\n"
            "Crc 00000000\r\n"
            "Path 2:5020/9 1702000000 Fri Dec 08 01:46:40 2023 UTC\r\n"
            "Path 2:5020/2 1702000060 Fri Dec 08 01:47:40 2023 UTC\r\n"
            "Seenby 2:5020/9\r\nSeenby 2:5020/2\r\nSeenby 2:5020/7 Area EVIL\r\n"
            "Pw TicPw\r\n");
  auto back = Parse(tic);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Origin, "2:5020/9");
  EXPECT_EQ(back->Area, "FILES");
  EXPECT_EQ(back->Path.size(), 2u);
  EXPECT_EQ(back->Seenby,
            (std::vector<std::string>{"2:5020/9", "2:5020/2", "2:5020/7 Area EVIL"}));
}

TEST(UpdateCRC32, MatchesTheZipCheckValueInPieces) {
  // The standard check value of CRC-32/IEEE for "123456789".
  EXPECT_EQ(UpdateCRC32(0, "123456789"), 0xCBF43926u);
  // A returned value can be passed in as the next start, so data may be summed in chunks; the
  // first call starts from 0.
  EXPECT_EQ(UpdateCRC32(UpdateCRC32(0, "1234"), "56789"), 0xCBF43926u);
  EXPECT_EQ(UpdateCRC32(0, ""), 0u);
}

}  // namespace
}  // namespace quorvalis::tic
