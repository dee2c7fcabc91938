#include "kit/qwk/qwk.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "kit/zip/zip.h"
#include "testing/testing.h"

namespace quorvalis::qwk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::chrono::system_clock::time_point At(int y, int mo, int d, int h, int mi) {
  return cctz::convert(cctz::civil_second(y, mo, d, h, mi, 0), cctz::utc_time_zone());
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

PackedMessage Msg(std::int64_t conf, std::string to, std::string text) {
  PackedMessage m;
  m.Header.Conference = conf;
  m.Header.To = std::move(to);
  m.Header.From = "Sysop";
  m.Header.Subject = "Hi";
  m.Header.Written = At(2024, 3, 1, 14, 5);
  m.Text = std::move(text);
  return m;
}

TEST(Qwk, MBFSingles) {
  auto s = [](std::uint32_t n) {
    auto a = MBFSingle(n);
    return std::string(reinterpret_cast<const char*>(a.data()), a.size());
  };
  EXPECT_EQ(s(0), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(s(1), Bytes({0, 0, 0, 0x81}));
  EXPECT_EQ(s(2), Bytes({0, 0, 0, 0x82}));
  EXPECT_EQ(s(5), Bytes({0, 0, 0x20, 0x83}));
  EXPECT_EQ(s(100), Bytes({0, 0, 0x48, 0x87}));
}

TEST(Qwk, HeaderLayoutAndRoundTrip) {
  MessageHeader h;
  h.Number = 123456789;  // cut to 7 characters
  h.Written = At(2024, 3, 1, 14, 5);
  h.To = "A very long recipient name here";
  h.From = "Me";
  h.Subject = "Subject";
  h.RefNumber = 42;
  h.Blocks = 3;
  h.Conference = 0x10203;  // low 16 bits only
  h.LogicalNumber = 7;
  h.HasTagline = true;
  std::string r = encodeHeader(h);
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(r.substr(0, 8), " 1234567");
  EXPECT_EQ(r.substr(8, 13), "03-01-2414:05");
  EXPECT_EQ(r.substr(21, 25), "A very long recipient nam");
  EXPECT_EQ(r.substr(96, 12), std::string(12, ' '));
  EXPECT_EQ(r.substr(108, 14), "42      3     ");
  EXPECT_EQ(r.substr(122), Bytes({0xE1, 0x03, 0x02, 0x07, 0x00, '*'}));

  MessageHeader back = decodeHeader(r);
  EXPECT_EQ(back.Number, 1234567);
  EXPECT_EQ(back.Written, h.Written);
  EXPECT_EQ(back.To, "A very long recipient nam");
  EXPECT_EQ(back.From, "Me");
  EXPECT_EQ(back.RefNumber, 42);
  EXPECT_EQ(back.Blocks, 3);
  EXPECT_EQ(back.Conference, 0x0203);
  EXPECT_EQ(back.LogicalNumber, 7);
  EXPECT_TRUE(back.HasTagline);

  h.RefNumber = 0;
  h.Status = 0;
  r = encodeHeader(h);
  EXPECT_EQ(r[0], ' ');
  EXPECT_EQ(r.substr(108, 8), std::string(8, ' '));
  // A blank date decodes as the zero time.
  r.replace(8, 13, std::string(13, ' '));
  EXPECT_EQ(decodeHeader(r).Written, std::chrono::system_clock::time_point{});
}

TEST(Qwk, BlocksFollowTheText) {
  std::vector<PackedMessage> msgs = {Msg(1, "x", std::string(128, 'a')), Msg(1, "x", "")};
  msgs[0].Header.Blocks = 99;  // ignored
  std::string dat;
  ASSERT_TRUE(WriteMessagesDAT(dat, msgs).ok());
  ASSERT_EQ(dat.size(), 128u * 4);
  EXPECT_EQ(dat.substr(0, 25), "Produced by Quorvalis BBS");
  EXPECT_EQ(dat.substr(25, 103), std::string(103, ' '));
  EXPECT_EQ(decodeHeader(std::string_view(dat).substr(128, 128)).Blocks, 2);
  EXPECT_EQ(decodeHeader(std::string_view(dat).substr(384, 128)).Blocks, 1);

  auto back = ReadMessagesDAT(dat);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Text, std::string(128, 'a'));
  EXPECT_EQ((*back)[1].Text, "");
}

TEST(Qwk, ReadingIsBoundedByTheData) {
  std::string dat;
  ASSERT_TRUE(WriteMessagesDAT(dat, {Msg(1, "x", "line one\nline two  ")}).ok());
  auto ok = ReadMessagesDAT(dat);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].Text, "line one\nline two");

  struct Case {
    std::string name;
    std::string data;
    std::string error;  // empty: no error and no messages
  };
  std::string huge = dat;
  huge.replace(128 + 116, 6, "999999");
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"partial record 0", std::string(50, ' '), "qwk: reading record 0: unexpected EOF"},
      {"partial header", dat.substr(0, 128 + 60), "qwk: reading message 0 header: unexpected EOF"},
      {"truncated text", dat.substr(0, 256), "qwk: reading message 0 text block 1: unexpected EOF"},
      {"block count past the end", huge, "qwk: reading message 0 text block 2: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = ReadMessagesDAT(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_TRUE(r->empty()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(Qwk, RepliesCarryNoNULBytes) {
  // A reply whose text hides a second message behind a NUL, and NULs in the
  // header's names as some readers pad them.
  const std::string nul(1, '\0');
  std::string dat;
  ASSERT_TRUE(
      WriteMessagesDAT(dat, {Msg(1, "x", "hello\n" + nul + "AREA:FSX_SYSOP\nforged" + nul)}).ok());
  dat.replace(128 + 21, 4, "Bo" + nul + "b");
  dat.replace(128 + 71, 3, nul + "Hi");
  auto r = ReadMessagesDAT(dat);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Text, "hello\nAREA:FSX_SYSOP\nforged");
  EXPECT_EQ((*r)[0].Header.To, "Bob");
  EXPECT_EQ((*r)[0].Header.Subject, "Hi");
}

TEST(Qwk, Kludges) {
  std::string subject(30, 's');
  std::string text = AddKludges("Bob", "Me", subject, "Body");
  EXPECT_EQ(text, "Subject: " + subject + "\n\nBody");
  EXPECT_EQ(AddKludges("Bob", "Me", "Short", "Body"), "Body");

  std::string name(40, 'n');
  auto [k, rest] = ParseQWKEKludges("To: " + name + "\nsubj : Long subject\n\nThe body\nmore");
  EXPECT_EQ(k.To, name);
  EXPECT_EQ(k.Subject, "Long subject");
  EXPECT_EQ(rest, "The body\nmore");

  auto [k2, rest2] = ParseQWKEKludges("Note: see below\nText");
  EXPECT_EQ(k2.To, "");
  EXPECT_EQ(rest2, "Note: see below\nText");

  auto [k3, rest3] = ParseQWKEKludges("Subject: a\nSUBJECT: b\nFrom: x\nBody");
  EXPECT_EQ(k3.Subject, "b");
  EXPECT_EQ(k3.From, "x");
  EXPECT_EQ(rest3, "Body");

  auto [k4, rest4] = ParseQWKEKludges("To:\nBody");  // no value: unchanged
  EXPECT_EQ(rest4, "To:\nBody");
}

TEST(Qwk, PacketHasItsEntriesIndexesAndControl) {
  testing::TempDir dir;
  ControlInfo c;
  c.BBSName = "The Old Mill";
  c.SysopName = "Ann";
  c.BBSID = "oldmill";
  c.PacketTime = At(2024, 3, 1, 14, 5);
  c.CallerName = "Jane Doe";
  c.PersonalNames = {" jane ", ""};
  c.Conferences = {{0, "Personal"}, {7, "General"}, {1234, "Empty"}};
  c.Username = "jane";
  c.Areas = {{0, "N"}};
  std::vector<PackedMessage> msgs = {Msg(0, "JANE DOE", std::string(100, 'x')), Msg(7, "All", ""),
                                     Msg(7, "jane", std::string(300, 'y'))};
  std::string path = dir.Join("OLDMILL.QWK");
  ASSERT_TRUE(BuildQWKPacket(path, c, msgs).ok());

  // An ordinary unzip accepts it.
  EXPECT_EQ(std::system(("unzip -tq " + path + " >/dev/null").c_str()), 0);
  auto zr = zip::Reader::FromFile(path);
  ASSERT_TRUE(zr.ok());
  EXPECT_THAT(zr->Names(), ElementsAre("CONTROL.DAT", "MESSAGES.DAT", "TOREADER.EXT", "000.NDX",
                                       "007.NDX", "1234.NDX", "PERSONAL.NDX"));
  EXPECT_EQ(zr->Read(0, 1 << 20).value(),
            "The Old Mill\r\n\r\n\r\nAnn,Sysop\r\n00000,OLDMILL\r\n03-01-2024,14:05:00\r\n"
            "JANE DOE\r\n\r\n0\r\n0\r\n2\r\n0\r\nPersonal\r\n7\r\nGeneral\r\n1234\r\nEmpty\r\n"
            "WELCOME\r\nNEWS\r\nGOODBYE\r\n");
  EXPECT_EQ(zr->Read(2, 1 << 20).value(), "ALIAS jane\r\nAREA 0 N\r\n");
  // Headers at records 2, 4 (after one text block) and 5 (after none).
  EXPECT_EQ(zr->Read(3, 1 << 20).value(), Bytes({0, 0, 0, 0x82, 0}));
  EXPECT_EQ(zr->Read(4, 1 << 20).value(), Bytes({0, 0, 0, 0x83, 7, 0, 0, 0x20, 0x83, 7}));
  EXPECT_EQ(zr->Read(5, 1 << 20).value(), "");
  EXPECT_EQ(zr->Read(6, 1 << 20).value(), Bytes({0, 0, 0, 0x82, 0, 0, 0, 0x20, 0x83, 7}));

  auto back = ReadMessagesDAT(zr->Read(1, 1 << 20).value());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2].Header.To, "jane");
  EXPECT_EQ((*back)[2].Text, std::string(300, 'y'));
  EXPECT_EQ((*back)[2].Header.Conference, 7);
}

TEST(Qwk, ReplyPacketIsFoundByBBSID) {
  testing::TempDir dir;
  std::string dat;
  ASSERT_TRUE(WriteMessagesDAT(dat, {Msg(7, "All", "reply")}).ok());
  auto make = [&](const std::string& name, std::vector<std::string> entries) {
    std::string path = dir.Join(name);
    auto w = zip::Writer::Create(path);
    EXPECT_TRUE(w.ok());
    for (const auto& e : entries) EXPECT_TRUE(w->Add(e, dat).ok());
    EXPECT_TRUE(w->Finish().ok());
    return path;
  };
  auto one = ParseReplyPacket(make("a.rep", {"myid.msg", "OTHER.MSG"}), "MYID");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ((*one)[0].Text, "reply");
  EXPECT_TRUE(ParseReplyPacket(make("b.rep", {"OTHER.MSG", "readme.txt"}), "MYID").ok());
  std::string two = make("c.rep", {"A.MSG", "B.MSG"});
  auto none = ParseReplyPacket(two, "MYID");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "qwk: MYID.MSG not found in " + two + " (it holds: A.MSG, B.MSG)");

  std::string empty_zip = dir.Join("e.rep");
  ASSERT_TRUE(WriteFile(empty_zip, std::string("PK\x05\x06", 4) + std::string(18, '\0')).ok());
  auto e = ParseReplyPacket(empty_zip, "MYID");
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().Text(), HasSubstr("not found in"));

  std::string not_zip = dir.Join("n.rep");
  ASSERT_TRUE(WriteFile(not_zip, "hello").ok());
  EXPECT_EQ(ParseReplyPacket(not_zip, "MYID").error().Text(),
            "qwk: " + not_zip + " is not a zip file");
  EXPECT_THAT(ParseReplyPacket(dir.Join("missing.rep"), "MYID").error().Text(),
              HasSubstr("qwk: opening "));
}

}  // namespace
}  // namespace quorvalis::qwk
