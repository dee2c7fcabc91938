// A three-system echomail network on 127.0.0.1: CrashMail II (with its own
// binkd) as our uplink hub 2:5020/1, our running mailer 2:5020/2 in the
// middle, and CrashMail II (with its own binkd) as a subscribed downlink
// 2:5020/3. Each end posts through a point of its own (CrashMail tosses
// nothing from its own address), our board posts locally; every post must
// reach the two other systems exactly once, with SEEN-BY and PATH CrashMail
// takes and carries on, and without CrashMail ever counting a dupe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "binkd_peer.h"
#include "mail/mail.h"
#include "message/message.h"
#include "running_mailer.h"
#include "testing/ftn_peers.h"
#include "testing/testing.h"
#include "user/user.h"

namespace quorvalis {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct Got {
  std::string area;
  mail::Message msg;
};

// The messages of a packet; its header in *header when given.
std::vector<Got> MessagesOf(const std::string& packet, mail::PacketHeader* header = nullptr) {
  std::vector<Got> out;
  mail::StringReader in(packet);
  auto r = mail::NewReader(in);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return out;
  if (header) *header = r->Header;
  for (;;) {
    auto m = r->ReadMessage();
    if (!m) break;
    std::string area;
    if (m->Body.rfind("AREA:", 0) == 0) area = m->Body.substr(5, m->Body.find('\n') - 5);
    out.push_back({area, std::move(*m)});
  }
  return out;
}

// One FTN system of CrashMail and binkd: binkd's inbound is CrashMail's, and
// CrashMail writes its flow files into binkd's outbound.
class CrashmailSystem {
 public:
  CrashmailSystem(const std::string& address, const std::string& point,
                  const std::string& packet_password, int our_port)
      : address_(address),
        point_(point),
        binkd_({.address = address,
                .our_host = Sprintf("127.0.0.1:%d", our_port),
                .password = "Sess" + packet_password}) {
    for (const char* d : {"pkt", "cmtmp", "areas", "cw"}) {
      EXPECT_TRUE(MkdirAll(binkd_.File(d), 0755).ok());
    }
    std::string prefs = Sprintf(
        "SYSOP \"Peer Sysop\"\nLOGFILE \"%s\"\nLOGLEVEL 6\n"
        "INBOUND \"%s\"\nOUTBOUND \"%s\"\nTEMPDIR \"%s\"\nCREATEPKTDIR \"%s\"\n"
        "PACKETDIR \"%s\"\nSTATSFILE \"%s\"\n"
        "DUPEFILE \"%s\" 200\nDUPEMODE BAD\nDEFAULTZONE 2\nIMPORTSEENBY\nCHECKSEENBY\n"
        "AKA %s\nDOMAIN \"fidonet\"\n"
        "NODE 2:5020/2 \"\" \"%s\"\nNODE %s \"\" \"\"\n"
        "NETMAIL \"NETMAIL\" %s JAM \"%s\"\n"
        "AREA \"BAD\" %s JAM \"%s\"\n"
        "AREA \"TEST\" %s JAM \"%s\"\nEXPORT 2:5020/2 %s\n",
        binkd_.File("crashmail.log"), binkd_.File("inb"), binkd_.File("outb"), binkd_.File("cmtmp"),
        binkd_.File("cmtmp"), binkd_.File("pkt"), binkd_.File("stats"), binkd_.File("dupes"),
        address, packet_password, point, address, binkd_.File("areas/NETMAIL"), address,
        binkd_.File("areas/BAD"), address, binkd_.File("areas/TEST"), point);
    EXPECT_TRUE(WriteFile(binkd_.File("crashmail.prefs"), prefs).ok());
  }

  testing::BinkdPeer& binkd() { return binkd_; }

  // A post written at this system: by its point, tossed here.
  void Post(const testing::TempDir& tmp, const std::string& subject, const std::string& text) {
    std::string file = tmp.Join(subject + ".txt");
    ASSERT_TRUE(WriteFile(file, text).ok());
    std::string pkt =
        testing::Crashwrite(tmp, subject,
                            {"FROMNAME", "Poster", "FROMADDR", point_, "TONAME", "All", "AREA",
                             "TEST", "SUBJECT", subject, "ORIGIN", "Peer " + address_, "TEXT", file,
                             "PKTFROMADDR", point_, "PKTTOADDR", address_});
    ASSERT_TRUE(WriteFile(binkd_.File(Sprintf("inb/%08x.pkt", ++serial_)), pkt).ok());
    Toss();
  }

  // Tosses what is in its inbound; returns the log lines of this run.
  std::string Toss() {
    std::string before = testing::ReadAll(binkd_.File("crashmail.log"));
    testing::Process p({LookPath("crashmail"), "SETTINGS", binkd_.File("crashmail.prefs"), "TOSS"},
                       binkd_.File("."), binkd_.File("crashmail.out"));
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0)
        << testing::ReadAll(binkd_.File("crashmail.out"));
    std::string log = testing::ReadAll(binkd_.File("crashmail.log")).substr(before.size());
    EXPECT_THAT(log, HasSubstr("Bad messages:      0   Duplicate messages:      0"))
        << address_ << ":\n"
        << log;
    EXPECT_THAT(log, ::testing::Not(HasSubstr("\n! "))) << address_ << ":\n" << log;
    for (const auto& line : Split(log, "\n")) {
      if (line.find("Imported messages:") == std::string::npos) continue;
      auto n = ParseInt(
          TrimSpace(line.substr(line.find("Imported messages:") + 18,
                                line.find("Routed") - line.find("Imported messages:") - 18)));
      if (n) imported_ += *n;
    }
    return log;
  }

  // Every packet CrashMail made for its point (what it carries on).
  std::vector<Got> ToPoint() {
    std::vector<Got> out;
    for (const auto& e : std::filesystem::directory_iterator(binkd_.File("pkt"))) {
      mail::PacketHeader h;
      auto msgs = MessagesOf(testing::ReadAll(e.path()), &h);
      if (h.DestAddr.Point == 0) continue;
      for (auto& m : msgs) out.push_back(std::move(m));
    }
    return out;
  }

  std::int64_t imported() const { return imported_; }

 private:
  std::string address_;
  std::string point_;
  testing::BinkdPeer binkd_;
  int serial_ = 0xb000;
  std::int64_t imported_ = 0;
};

class EchoNetwork : public testing::RunningMailerTest {
 protected:
  EchoNetwork() : RunningMailerTest({"binkd", "crashmail", "crashwrite"}) {}

  int StartMailer() {
    return LaunchListening([&](int port) {
      return Sprintf(
          "bbs:\n  name: Quorvalis Middle\n  sysop: Test Op\n  ftn_addresses: [\"2:5020/2\"]\n"
          "database:\n  path: %s\n"
          "binkp:\n  listen_enabled: true\n  listen_addr: 127.0.0.1:%d\n  uplinks:\n"
          "    - address: 2:5020/1\n      host: hub:1\n      password: SessHUBPW\n"
          "      packet_password: HUBPW\n      network: fidonet\n      hold: true\n"
          "    - address: 2:5020/3\n      host: down:1\n      password: SessDOWNPW\n"
          "      packet_password: DOWNPW\n      network: fidonet\n      downlink: true\n"
          "      hold: true\n",
          DbPath(), port);
    });
  }

  // One session the peer's binkd makes with us; what it received from us
  // in it, by packet name (our names are the second they were made, so a
  // later session may reuse one: callers keep the packets, not the names).
  std::map<std::string, std::string> Session(CrashmailSystem& peer) {
    auto before = peer.binkd().Received();
    std::int64_t logged = LogCount("info", "inbound BinkP session from %");
    EXPECT_EQ(peer.binkd().PollOnce(), 0);
    EXPECT_THAT(peer.binkd().ReadLog(), HasSubstr("done (to 2:5020/2@fidonet, OK"));
    EXPECT_TRUE(testing::WaitFor([&] {
      return LogCount("info", "inbound BinkP session from %") > logged;
    })) << Logs();
    std::map<std::string, std::string> out;
    for (auto& [name, data] : peer.binkd().Received()) {
      if (!before.count(name)) out[name] = std::move(data);
    }
    return out;
  }

  // The subjects of the TEST echomail in packets.
  static std::vector<std::string> Subjects(const std::map<std::string, std::string>& packets) {
    std::vector<std::string> all;
    for (const auto& [name, data] : packets) all.push_back(data);
    return Subjects(all);
  }
  static std::vector<std::string> Subjects(const std::vector<std::string>& packets) {
    std::vector<std::string> out;
    for (const auto& data : packets) {
      for (const auto& g : MessagesOf(data)) {
        if (EqualFold(g.area, "TEST")) out.push_back(g.msg.Subject);
      }
    }
    return out;
  }

  // The same message without MSGID, as a link passes it on to us.
  static std::string NoMsgIDPacket(const std::string& from, const std::string& password,
                                   const std::string& seen_by, const std::string& path) {
    mail::StringWriter out;
    mail::PacketHeader h;
    h.OrigAddr = *mail::ParseAddress(from);
    h.DestAddr = *mail::ParseAddress("2:5020/2");
    h.Created = std::chrono::system_clock::now();
    h.Password = password;
    auto w = mail::NewWriter(out, h);
    EXPECT_TRUE(w.ok());
    mail::Message m;
    m.OrigAddr = h.OrigAddr;
    m.DestAddr = h.DestAddr;
    m.FromName = "Old Software";
    m.ToName = "All";
    m.Subject = "No MSGID";
    m.Written = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + std::chrono::hours(9);
    m.SkipTZUTCKludge = true;
    m.Body =
        "AREA:TEST\nWritten by software that makes no MSGID\n--- Old\n"
        " * Origin: Far (2:5020/9)\nSEEN-BY: " +
        seen_by + "\n\001PATH: " + path + "\n";
    EXPECT_TRUE(w->WriteMessage(m).ok());
    EXPECT_TRUE(w->Close().ok());
    return out.str();
  }

  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    message::Store messages(*db_);
    auto area = messages.AreaByTag("TEST");
    EXPECT_TRUE(area.ok());
    if (!area.ok()) return out;
    auto stored = messages.ListMessages(area->ID);
    EXPECT_TRUE(stored.ok());
    if (stored.ok()) {
      for (const auto& m : *stored) out.push_back(m.Subject);
    }
    return out;
  }
};

TEST_F(EchoNetwork, PostsFromEverySystemReachTheOthersExactlyOnce) {
  user::Store users(*db_);
  message::Store messages(*db_);
  auto alice = users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(alice.ok());
  auto test = messages.CreateArea("TEST", "Test area", "", "fidonet", 0, 0);
  ASSERT_TRUE(test.ok());
  // The downlink subscribed (as our robot records it).
  ASSERT_TRUE(db_->Run("INSERT INTO echo_subscriptions (uplink_host, area_tag, direction) "
                       "VALUES ('down:1', 'TEST', 'inbound')")
                  .ok());
  int port = StartMailer();
  ASSERT_NE(port, 0);
  CrashmailSystem hub("2:5020/1", "2:5020/1.1", "HUBPW", port);
  CrashmailSystem down("2:5020/3", "2:5020/3.1", "DOWNPW", port);

  hub.Post(tmp_, "From the hub", "Written at the hub\n");
  down.Post(tmp_, "From the downlink", "Written at the downlink\n");
  ASSERT_TRUE(
      messages.PostMessage(test->ID, alice->ID, "All", "From the middle", "Written here\n").ok());
  // Old software's message, passed on to us by both peers.
  hub.binkd().Offer("0000d001.pkt", NoMsgIDPacket("2:5020/1", "HUBPW", "5020/1 9", "5020/9 1"));
  down.binkd().Offer("0000d002.pkt", NoMsgIDPacket("2:5020/3", "DOWNPW", "5020/3 9", "5020/9 3"));

  // Two rounds: sessions, then each peer tosses what it got.
  std::vector<std::string> to_hub, to_down;
  for (int round = 0; round < 2; round++) {
    for (auto& [name, data] : Session(hub)) to_hub.push_back(data);
    for (auto& [name, data] : Session(down)) to_down.push_back(data);
    hub.Toss();
    down.Toss();
  }
  EXPECT_THAT(Stored(), UnorderedElementsAre("From the hub", "From the downlink", "From the middle",
                                             "No MSGID"))
      << Logs();
  EXPECT_THAT(Subjects(to_hub), UnorderedElementsAre("From the middle", "From the downlink"));
  EXPECT_THAT(Subjects(to_down),
              UnorderedElementsAre("From the middle", "From the hub", "No MSGID"));
  // Each tossed its own post and imported what we sent, nothing twice.
  EXPECT_EQ(hub.imported(), 3);
  EXPECT_EQ(down.imported(), 4);

  // CrashMail read our SEEN-BY and PATH and carries them on to its point.
  std::map<std::string, std::string> via_down;
  for (const auto& g : down.ToPoint()) via_down[g.msg.Subject] = g.msg.Body;
  ASSERT_TRUE(via_down.count("From the hub")) << down.binkd().File("pkt");
  EXPECT_THAT(via_down["From the hub"], HasSubstr("SEEN-BY: 5020/1 2 3"));
  EXPECT_THAT(via_down["From the hub"], HasSubstr("\001PATH: 5020/1 2 3\n"));
  std::map<std::string, std::string> via_hub;
  for (const auto& g : hub.ToPoint()) via_hub[g.msg.Subject] = g.msg.Body;
  ASSERT_TRUE(via_hub.count("From the downlink"));
  EXPECT_THAT(via_hub["From the downlink"], HasSubstr("\001PATH: 5020/3 2 1\n"));

  // The hub echoes our post back (a packet of ours, returned as it was):
  // not stored again, nothing new goes anywhere.
  std::string echoed;
  for (const auto& data : to_hub) {
    for (const auto& g : MessagesOf(data)) {
      if (g.msg.Subject == "From the middle") echoed = data;
    }
  }
  ASSERT_FALSE(echoed.empty());
  hub.binkd().Offer("0000e001.pkt", echoed);
  EXPECT_TRUE(Subjects(Session(hub)).empty());
  EXPECT_TRUE(Subjects(Session(down)).empty());
  EXPECT_EQ(Stored().size(), 4u);
}

}  // namespace
}  // namespace quorvalis
