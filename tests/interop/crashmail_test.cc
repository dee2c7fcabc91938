// Our packets against CrashMail II: packets our Writer makes are tossed by
// crashmail without errors, and packets crashwrite made are read by our Reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "mail/mail.h"
#include "testing/testing.h"

namespace quorvalis::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Fixture(const std::string& name) {
  return std::string(QUORVALIS_INTEROP_TESTDATA) + "/" + name;
}

// Reads a packet that must hold exactly one message. TRY passes an early failure on to the caller,
// and *header is filled before the message is read, so it may be set even when the result is an
// error.
Result<Message> OnlyMessage(const std::string& path, PacketHeader* header) {
  auto file = TRY(FileReader::Open(path));
  Reader r = TRY(NewReader(*file));
  *header = r.Header;
  Message m = TRY(r.ReadMessage());
  // The second read has to fail with ErrEndOfPacket; a second message or another read error makes
  // the whole call fail.
  auto end = r.ReadMessage();
  if (end.ok() || !Is(end.error(), ErrEndOfPacket))
    return Error::New("expected the end of the packet");
  return m;
}

// Midnight of the date plus the time of day, with no time zone offset: At(2026, 12, 15, 3, 22, 49)
// is 03:22:49 on that day's sys_days.
TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

TEST(CrashmailPackets, ReaderReadsCrashwriteFixtures) {
  PacketHeader h;
  auto net = OnlyMessage(Fixture("crashwrite-netmail-point.pkt"), &h);
  // ASSERT leaves the test here on an error, before net is dereferenced below.
  ASSERT_TRUE(net.ok()) << net.error().Text();
  // Address fields run zone, net, node, point, so {2, 5020, 2, 0} is 2:5020/2 with no point. The
  // sender's point 3 further down therefore has to come from the message, not from this header.
  EXPECT_EQ(h.OrigAddr, (Address{2, 5020, 2, 0}));
  EXPECT_EQ(h.DestAddr, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(h.Password, "PKTPW");
  EXPECT_EQ(net->OrigAddr, (Address{2, 5020, 2, 3}));  // FMPT
  EXPECT_EQ(net->DestAddr, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(net->FromName, "Cm Sender");
  EXPECT_EQ(net->ToName, "Quorvalis Sysop");
  EXPECT_EQ(net->Subject, "Netmail test");
  EXPECT_EQ(net->Written, At(2026, 12, 15, 3, 22, 49));
  // Masked, so other attribute bits may be set without failing the test.
  EXPECT_EQ(net->Attr & AttrPrivate, AttrPrivate);
  // UTF-8 in the text became CP437; CR line ends became LF.
  EXPECT_THAT(net->Body, HasSubstr("Hello from crashwrite.\nSecond line with caf\x82.\n"));

  auto echo = OnlyMessage(Fixture("crashwrite-echomail.pkt"), &h);
  ASSERT_TRUE(echo.ok()) << echo.error().Text();
  EXPECT_EQ(echo->Subject, "Echo test");
  // "AREA:TEST\n" is ten characters: the Reader must leave the area line in place at the very
  // start of the body.
  EXPECT_EQ(echo->Body.substr(0, 10), "AREA:TEST\n");
  // The match stops after the address and its space because the serial that follows is not pinned.
  EXPECT_THAT(echo->Body, HasSubstr("\001MSGID: 2:5020/2.0 "));
  EXPECT_THAT(echo->Body, HasSubstr(" * Origin: Crashmail test origin (2:5020/2.0)\n"));
  EXPECT_EQ(echo->OrigAddr, (Address{2, 5020, 2, 0}));

  auto zones = OnlyMessage(Fixture("crashwrite-netmail-zones.pkt"), &h);
  ASSERT_TRUE(zones.ok()) << zones.error().Text();
  EXPECT_EQ(zones->OrigAddr, (Address{1, 234, 5, 0}));   // INTL
  EXPECT_EQ(zones->DestAddr, (Address{2, 5020, 1, 7}));  // INTL + TOPT
  EXPECT_EQ(zones->FromName, "Far Away");
}

// A fresh packet from crashwrite (scripts/install-deps.sh installs it: a
// missing one is a broken setup, not a skip).
TEST(CrashmailPackets, ReaderReadsLiveCrashwritePacket) {
  std::string crashwrite = LookPath("crashwrite");
  ASSERT_FALSE(crashwrite.empty()) << "crashwrite is not installed";
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Join("pkt"), 0755).ok());
  // The three escaped bytes are an em dash in UTF-8. CP437 has no such character, so the body is
  // expected to come back with two hyphens.
  ASSERT_TRUE(WriteFile(dir.Join("text.txt"), "Line one\nLine \xE2\x80\x94 two\n").ok());
  testing::Process p(
      {crashwrite, "DIR", dir.Join("pkt"), "FROMNAME", "Live Sender", "FROMADDR", "2:5020/2.4",
       "TONAME", "Sysop", "TOADDR", "2:5020/1", "SUBJECT", "Live", "TEXT", dir.Join("text.txt"),
       "PKTFROMADDR", "2:5020/2", "PKTTOADDR", "2:5020/1"},
      dir.path(), dir.Join("out.txt"));
  ASSERT_EQ(p.Wait(), 0) << testing::ReadAll(dir.Join("out.txt"));
  // crashwrite names its packet after the time: take the one file there.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("pkt"))) {
    names.push_back(e.path().filename().string());
  }
  // Guards names[0]: an empty directory would make it undefined, and with several packets the
  // choice would be arbitrary.
  ASSERT_EQ(names.size(), 1u);
  const std::string name = names[0];
  PacketHeader h;
  auto m = OnlyMessage(dir.Join("pkt/" + name), &h);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // Point 4 was given in FROMADDR alone; PKTFROMADDR is the bare node.
  EXPECT_EQ(m->OrigAddr, (Address{2, 5020, 2, 4}));
  EXPECT_EQ(m->FromName, "Live Sender");
  EXPECT_THAT(m->Body, HasSubstr("Line one\nLine -- two\n"));
}

// crashmail configured as node 2:5020/2 with us as its link 2:5020/1.
class Crashmail {
 public:
  // Failures here are EXPECTs because gtest's ASSERT macros return and cannot be used in a
  // constructor.
  Crashmail() {
    for (const char* d : {"in", "out", "tmp", "pkt", "msg"})
      EXPECT_TRUE(MkdirAll(dir_.Join(d), 0755).ok());
    // The nine %s take the arguments below strictly in order, and %% leaves a single percent sign
    // before the export address. The AKA, the NODE address and PKTPW must agree with the packet
    // header the test builds.
    std::string prefs = Sprintf(
        "SYSOP \"Test Sysop\"\nLOGFILE \"%s\"\nLOGLEVEL 6\n"
        "INBOUND \"%s\"\nOUTBOUND \"%s\"\nTEMPDIR \"%s\"\nPACKETDIR \"%s\"\n"
        "DUPEFILE \"%s\" 200\nDUPEMODE BAD\n"
        "AKA 2:5020/2\nDOMAIN \"fidonet\"\n"
        "NODE 2:5020/1 \"\" \"PKTPW\"\n"
        "NETMAIL \"NETMAIL\" 2:5020/2 JAM \"%s\"\n"
        "AREA \"BAD\" 2:5020/2 JAM \"%s\"\n"
        "AREA \"TEST\" 2:5020/2 JAM \"%s\"\nEXPORT %%2:5020/1\n",
        Log(), dir_.Join("in"), dir_.Join("out"), dir_.Join("tmp"), dir_.Join("pkt"),
        dir_.Join("dupes"), dir_.Join("msg/NETMAIL"), dir_.Join("msg/BAD"), dir_.Join("msg/TEST"));
    EXPECT_TRUE(WriteFile(dir_.Join("crashmail.prefs"), prefs).ok());
  }
  std::string Log() const { return dir_.Join("crashmail.log"); }
  std::string Inbound(const std::string& name) const { return dir_.Join("in/" + name); }
  // Takes the file name with its extension and returns the raw bytes of that JAM file, so callers
  // search it for text instead of parsing messages.
  std::string Area(const std::string& file) const {
    return testing::ReadAll(dir_.Join("msg/" + file));
  }
  // Runs a toss; returns crashmail's own output (its summary).
  std::string Toss() {
    // A bad exit status or a run over 60 seconds is recorded without stopping, so the output is
    // still returned for the caller's trace.
    testing::Process p({LookPath("crashmail"), "SETTINGS", dir_.Join("crashmail.prefs"), "TOSS"},
                       dir_.path(), dir_.Join("toss.txt"));
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0);
    return testing::ReadAll(dir_.Join("toss.txt"));
  }

 private:
  testing::TempDir dir_;
};

TEST(CrashmailPackets, CrashmailTossesOurPacket) {
  // Checked before anything else because Toss uses the LookPath result without looking at it.
  ASSERT_FALSE(LookPath("crashmail").empty()) << "crashmail is not installed";
  Crashmail cm;
  PacketHeader h;
  // The mirror of the prefs: from their NODE to their AKA, with that node's password.
  h.OrigAddr = {2, 5020, 1, 0};
  h.DestAddr = {2, 5020, 2, 0};
  h.Created = std::chrono::system_clock::now();
  h.Password = "PKTPW";
  StringWriter out;
  auto w = NewWriter(out, h);
  ASSERT_TRUE(w.ok());
  Message net;
  net.Attr = AttrPrivate;
  net.Written = std::chrono::system_clock::now();
  net.FromName = "Quorvalis Sysop";
  net.ToName = "Test Sysop";
  net.Subject = "Netmail from Quorvalis";
  // The \001 marks a control line. This MSGID differs from the echomail's, as the test expects no
  // duplicates.
  net.Body = "\001MSGID: 2:5020/1 0badcafe\nHello crashmail, netmail here.\n--- Quorvalis\n";
  ASSERT_TRUE(w->WriteMessage(net).ok());
  Message echo;
  echo.Written = std::chrono::system_clock::now();
  echo.FromName = "Quorvalis Sysop";
  echo.ToName = "All";
  echo.Subject = "Echo from Quorvalis";
  // The leading AREA line makes this echomail for the configured TEST area. In SEEN-BY the net
  // carries over, so "5020/1 2" means 5020/1 and 5020/2.
  echo.Body =
      "AREA:TEST\n\001MSGID: 2:5020/1 0badbeef\nHello crashmail, echomail here.\n--- Quorvalis\n"
      " * Origin: Quorvalis test (2:5020/1)\nSEEN-BY: 5020/1 2\n\001PATH: 5020/1\n";
  ASSERT_TRUE(w->WriteMessage(echo).ok());
  // Close comes before out.str() is copied to the inbound, so crashmail is given the finished
  // packet.
  ASSERT_TRUE(w->Close().ok());
  ASSERT_TRUE(WriteFile(cm.Inbound("0badcafe.pkt"), out.str()).ok());

  std::string summary = cm.Toss();
  // Read after the toss, which writes it; the trace then adds both texts to each failure below.
  std::string log = testing::ReadAll(cm.Log());
  SCOPED_TRACE(summary + log);
  // A log line starting with "!" counts as a failure, even if the exit status was 0.
  for (const auto& line : Split(log, "\n"))
    EXPECT_THAT(line, Not(::testing::StartsWith("!"))) << line;
  // One netmail plus one echomail; the run of spaces is part of the match.
  EXPECT_THAT(summary, HasSubstr("Imported messages:      2"));
  EXPECT_THAT(summary, HasSubstr("Bad messages:      0   Duplicate messages:      0"));
  EXPECT_THAT(cm.Area("NETMAIL.jdt"), HasSubstr("Hello crashmail, netmail here."));
  EXPECT_THAT(cm.Area("TEST.jdt"), HasSubstr("Hello crashmail, echomail here."));
  // The packet must be gone from the inbound, and not merely renamed to .bad.
  EXPECT_FALSE(FileExists(cm.Inbound("0badcafe.pkt")));
  EXPECT_FALSE(FileExists(cm.Inbound("0badcafe.pkt.bad")));
}

}  // namespace
}  // namespace quorvalis::mail
