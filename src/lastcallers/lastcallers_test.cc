/*
 * Checks the last-caller records from the scramble up to the message store. Encode and Parse are
 * run against each other for the line form, hand-built rows cover the tabular form, and Recent is
 * then read from a temporary database holding both posted and received messages. Sample supplies a
 * full record, so a test sets just the alias and compares whole records.
 */
#include "lastcallers/lastcallers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "db/db.h"
#include "testing/testing.h"

namespace quorvalis::lastcallers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The date and time are already in the form FormatDate and FormatTime give, so a record that was
// encoded and parsed compares equal field by field.
Record Sample(std::string alias) {
  return Record{std::move(alias),
                "The Old Mill",
                "Neunkirch, Switzerland",
                "Linux",
                "telnet://mill.example:23",
                "03/01/24",
                "02:05p"};
}

TEST(LastCallers, Rot47IsItsOwnInverseAndLeavesOtherBytes) {
  // Each character moves 47 places within the 94 from '!' to '~': 'H' (72) becomes 33 + (39 + 47)
  // % 94 = 119, which is 'w'. The space stays as it is.
  EXPECT_EQ(Rot47("Hello, World!"), "w6==@[ (@C=5P");
  EXPECT_EQ(Rot47(Rot47("a b\t~!\x82")), "a b\t~!\x82");
  // These are the bytes just outside the range: space lies one below '!', and 0x7f one above '~'.
  EXPECT_EQ(Rot47(" \x7f\x80"), " \x7f\x80");
}

TEST(LastCallers, EncodeCollapsesSpaceAndParseReadsItBack) {
  Record r = Sample("Jane  Doe ");
  std::string body = Encode(r);
  EXPECT_EQ(body.substr(0, 10), ">>> BEGIN\n");
  // The alias is the first field after the begin line. Its double space shrinks to one and the
  // trailing space goes, which leaves eight characters and the line end.
  EXPECT_EQ(body.substr(10, 9), Rot47("Jane Doe") + "\n");
  EXPECT_EQ(body.substr(body.size() - 8), ">>> END\n");
  r.Alias = "Jane Doe";
  EXPECT_THAT(Parse(body), ElementsAre(r));
  // CR line ends, surrounding text and two blocks in one body.
  std::string crlf = "noise\r\n" + Encode(Sample("A")) + "between\r" + Encode(Sample("B"));
  // With every LF turned into CR, the body holds no LF at all, so Parse has to split on CR alone.
  for (char& c : crlf) {
    if (c == '\n') c = '\r';
  }
  EXPECT_THAT(Parse(crlf), ElementsAre(Sample("A"), Sample("B")));
}

TEST(LastCallers, ShortAndUnterminatedBlocks) {
  // A record has seven fields, so six lines are one too few and the block gives nothing.
  std::string six = ">>> BEGIN\n";
  for (int i = 0; i < 6; i++) six += Rot47("x") + "\n";
  six += ">>> END\n";
  EXPECT_THAT(Parse(six), IsEmpty());
  // Without an end line the block runs to the end of the body.
  std::string open = Encode(Sample("C"));
  // Cuts off the eight bytes of the end line ">>> END\n".
  open.resize(open.size() - 8);
  EXPECT_THAT(Parse(open), ElementsAre(Sample("C")));
  EXPECT_THAT(Parse(""), IsEmpty());
  EXPECT_THAT(Parse(">>> BEGIN"), IsEmpty());
}

TEST(LastCallers, TabularForm) {
  std::string body = "BEGIN\n" + Rot47(" Alias | BBS | City | Country | Epoch | URL ") + "\n" +
                     Rot47("Bob|Far BBS|Springfield||1709301900|ftp://x") + "\n" +
                     Rot47("|No Alias BBS|x|y|1") + "\n" + Rot47("Eve|Other|Paris|France|-5") +
                     "\n" + Rot47("Short") + "\n" + Rot47("Far|Future|||253402300799") + "\nEND\n";
  auto got = Parse(body);
  // Five data rows give three records: the row with an empty alias and the row with a single
  // column are skipped. Short rows are fine otherwise, as Eve has no URL column.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Date, "12/31/99");  // the last second of the year 9999
  EXPECT_EQ(got[0].Alias, "Bob");
  EXPECT_EQ(got[0].BBS, "Far BBS");
  // An empty country adds no comma; with both parts present, as for Eve, they are joined by ", ".
  EXPECT_EQ(got[0].Location, "Springfield");
  EXPECT_EQ(got[0].Address, "ftp://x");
  // Epoch 1709301900 is 14:05 UTC on 1 March 2024.
  EXPECT_EQ(got[0].Date, "03/01/24");
  EXPECT_EQ(got[0].Time, "02:05p");
  EXPECT_EQ(got[1].Location, "Paris, France");
  // A negative epoch leaves the date empty but keeps the record.
  EXPECT_EQ(got[1].Date, "");
}

TEST(LastCallers, TimesAndPlaces) {
  // Hour 0 and hour 12 both show as 12; the letter tells them apart.
  EXPECT_EQ(FormatTime(0, 5), "12:05a");
  EXPECT_EQ(FormatTime(12, 30), "12:30p");
  EXPECT_EQ(FormatTime(15, 7), "03:07p");
  EXPECT_EQ(FormatTime(11, 59), "11:59a");
  EXPECT_EQ(FormatDate(2024, 3, 1), "03/01/24");
  EXPECT_EQ(PlaceFromTimezone("America/New_York"), "New York");
  // Just the part after the last slash counts, with underscores turned into spaces.
  EXPECT_EQ(PlaceFromTimezone("America/Argentina/Buenos_Aires"), "Buenos Aires");
  EXPECT_EQ(PlaceFromTimezone("UTC"), "");
  EXPECT_EQ(PlaceFromTimezone(""), "");
}

TEST(LastCallers, RecentIsNewestFirstAndBounded) {
  testing::TempDir tmp;
  auto db = db::Open(tmp.Join("q.sqlite"));
  ASSERT_TRUE(db.ok());
  message::Store store(**db);
  auto none = Recent(store, "FSX_DAT", 15);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());

  auto user = (*db)->Insert(
      "INSERT INTO users (username, password_hash, security_level) VALUES ('sysop', 'x', 255)");
  ASSERT_TRUE(user.ok());
  auto area = store.CreateArea("FSX_DAT", "Last callers", "", "fsxnet", 0, 0);
  ASSERT_TRUE(area.ok());
  // The lambda returns nothing because ASSERT_TRUE leaves the function it stands in with a plain
  // return.
  auto post = [&](const std::string& subject, const std::string& body) {
    ASSERT_TRUE(store.PostMessageAs(area->ID, *user, "ibbslastcall", "All", subject, body).ok());
  };
  post("ibbslastcall-data", Encode(Sample("first")));
  post("something else", Encode(Sample("ignored")));
  // The subject is matched ignoring case. Of two records in one body the later one counts as
  // newer, so "third" comes before "second" below.
  post("IBBSLASTCALL-DATA", Encode(Sample("second")) + Encode(Sample("third")));
  // A call posted on another board arrives as tossed echomail, in CR lines
  // with the routing lines of its trip.
  std::string far = Encode(Sample("far away"));
  for (char& c : far) {
    if (c == '\n') c = '\r';
  }
  ASSERT_TRUE(store
                  .ReceiveEcho(area->ID, "ibbslastcall", "ibbslastcall-data",
                               "AREA:FSX_DAT\r" + far + "SEEN-BY: 21/1\r", "21:1/100 1",
                               std::chrono::system_clock::now())
                  .ok());
  auto got = Recent(store, "FSX_DAT", 15);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Alias, "far away");
  EXPECT_EQ((*got)[1].Alias, "third");
  EXPECT_EQ((*got)[2].Alias, "second");
  EXPECT_EQ((*got)[3].Alias, "first");
  // The limit counts records, not messages: the message with two records is cut between them.
  auto two = Recent(store, "FSX_DAT", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace quorvalis::lastcallers
