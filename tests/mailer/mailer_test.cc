// The running mailer against real peers: binkd polls our listener and
// delivers packets and bundles made by crashmail's tools; our mailer polls
// binkd at start-up and crashmail tosses what it sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "binkd_peer.h"
#include "binkp/binkp.h"
#include "db/db.h"
#include "mail/mail.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "running_mailer.h"
#include "testing/testing.h"
#include "user/user.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The only file in a directory (crashwrite names its packets itself).
std::string OnlyFile(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().string());
  }
  EXPECT_EQ(names.size(), 1u) << dir;
  return names.empty() ? "" : names[0];
}

// Writes one message with crashwrite as 2:5020/1 to us (2:5020/2); returns
// the packet's bytes.
std::string Crashwrite(const testing::TempDir& tmp, const std::string& tag,
                       std::vector<std::string> args) {
  std::string dir = tmp.Join("cw-" + tag);
  EXPECT_TRUE(MkdirAll(dir, 0755).ok());
  std::vector<std::string> argv{LookPath("crashwrite"),
                                "DIR",
                                dir,
                                "PKTFROMADDR",
                                "2:5020/1",
                                "PKTTOADDR",
                                "2:5020/2",
                                "FROMADDR",
                                "2:5020/1",
                                "TOADDR",
                                "2:5020/2"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Process p(argv, tmp.path(), tmp.Join("cw-" + tag + ".txt"));
  EXPECT_EQ(p.Wait(), 0) << testing::ReadAll(tmp.Join("cw-" + tag + ".txt"));
  return testing::ReadAll(OnlyFile(dir));
}

std::string ZipOf(const testing::TempDir& tmp, const std::string& entry, const std::string& data) {
  std::string path = tmp.Join("bundle.zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
  EXPECT_GE(zip_file_add(z, entry.c_str(), s, ZIP_FL_OVERWRITE), 0);
  EXPECT_EQ(zip_close(z), 0);
  return testing::ReadAll(path);
}

// binkd as node 2:5020/1 calling us at our_host ("-": never); we are 2:5020/2.
class Binkd : public testing::BinkdPeer {
 public:
  explicit Binkd(const std::string& our_host) : BinkdPeer(Options{.our_host = our_host}) {}
  // One call to us; binkd exits 0 whatever happened, so its log tells.
  void PollOnce() { EXPECT_EQ(BinkdPeer::PollOnce(), 0) << ReadLog(); }
  // Answers calls on a free port (port()) until the object goes away.
  void Serve() {
    std::string why;
    ASSERT_TRUE(BinkdPeer::Serve(&why)) << why << ReadLog();
  }
  std::string InboundDir() const { return File("inb"); }
};

// crashmail as 2:5020/1, tossing what binkd received from us.
class Crashmail {
 public:
  explicit Crashmail(const std::string& inbound) {
    for (const char* d : {"out", "tmp", "pkt", "msg"})
      EXPECT_TRUE(MkdirAll(dir_.Join(d), 0755).ok());
    std::string prefs = Sprintf(
        "SYSOP \"Test Sysop\"\nLOGFILE \"%s\"\nLOGLEVEL 6\n"
        "INBOUND \"%s\"\nOUTBOUND \"%s\"\nTEMPDIR \"%s\"\nPACKETDIR \"%s\"\n"
        "DUPEFILE \"%s\" 200\nDUPEMODE BAD\nAKA 2:5020/1\nDOMAIN \"fidonet\"\n"
        "NODE 2:5020/2 \"\" \"PKTPW\"\n"
        "NETMAIL \"NETMAIL\" 2:5020/1 JAM \"%s\"\n"
        "AREA \"BAD\" 2:5020/1 JAM \"%s\"\n"
        "AREA \"TEST\" 2:5020/1 JAM \"%s\"\nEXPORT %%2:5020/2\n",
        Log(), inbound, dir_.Join("out"), dir_.Join("tmp"), dir_.Join("pkt"), dir_.Join("dupes"),
        dir_.Join("msg/NETMAIL"), dir_.Join("msg/BAD"), dir_.Join("msg/TEST"));
    EXPECT_TRUE(WriteFile(dir_.Join("crashmail.prefs"), prefs).ok());
  }
  std::string Log() const { return dir_.Join("crashmail.log"); }
  std::string Area(const std::string& file) const {
    return testing::ReadAll(dir_.Join("msg/" + file));
  }
  std::string Toss() {
    testing::Process p({LookPath("crashmail"), "SETTINGS", dir_.Join("crashmail.prefs"), "TOSS"},
                       dir_.path(), dir_.Join("toss.txt"));
    EXPECT_EQ(p.Wait(60s), 0);
    return testing::ReadAll(dir_.Join("toss.txt"));
  }

 private:
  testing::TempDir dir_;
};

// Netmail packets from binkd's node (2:5020/1) to ours, and the subjects of
// each packet's messages ("k<packet>-<message>"), by packet name.
struct NetmailPackets {
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::vector<std::string>> subjects;
};

// count packets named 00001000.pkt, 00001001.pkt, ... of per_packet messages
// each, their bodies body_size(packet) bytes long. Netmail: nothing but the
// packet's own record keeps a message from being stored twice.
NetmailPackets MakeNetmailPackets(int count, int per_packet,
                                  const std::function<size_t(int packet)>& body_size) {
  NetmailPackets made;
  for (int p = 0; p < count; p++) {
    mail::StringWriter out;
    mail::PacketHeader h;
    h.OrigAddr = *mail::ParseAddress("2:5020/1");
    h.DestAddr = *mail::ParseAddress("2:5020/2");
    h.Created = std::chrono::system_clock::now();
    h.Password = "PKTPW";
    auto w = mail::NewWriter(out, h);
    EXPECT_TRUE(w.ok());
    if (!w.ok()) return made;
    std::string name = Sprintf("%08x.pkt", 0x1000 + p);
    for (int i = 0; i < per_packet; i++) {
      mail::Message m;
      m.OrigAddr = h.OrigAddr;
      m.DestAddr = h.DestAddr;
      m.FromName = "Binkd Side";
      m.ToName = "Nobody Here";
      m.Subject = Sprintf("k%d-%d", p, i);
      m.Body = std::string(body_size(p), 'a' + (i % 26)) + "\n";
      m.Written = std::chrono::system_clock::now();
      EXPECT_TRUE(w->WriteMessage(m).ok());
      made.subjects[name].push_back(m.Subject);
    }
    EXPECT_TRUE(w->Close().ok());
    made.bytes[name] = out.str();
  }
  return made;
}

class MailerTest : public testing::RunningMailerTest {
 protected:
  MailerTest() : RunningMailerTest({"binkd", "crashmail", "crashwrite"}) {}

  // Our mailer as 2:5020/2 with binkd (2:5020/1) as its one link; extra
  // lines go into the binkp section.
  std::string Yaml(int listen_port, int binkd_port, bool hold, const std::string& extra = "") {
    return Sprintf(
        "bbs:\n  name: Quorvalis Test\n  sysop: Test Op\n  ftn_addresses: [\"2:5020/2\"]\n"
        "database:\n  path: %s\n"
        "binkp:\n%s  listen_enabled: %s\n  listen_addr: 127.0.0.1:%d\n  uplinks:\n"
        "    - address: 2:5020/1\n      host: 127.0.0.1:%d\n      password: Secret1\n"
        "      packet_password: PKTPW\n      network: fidonet\n      hold: %s\n",
        DbPath(), extra, listen_port != 0 ? "true" : "false", listen_port, binkd_port,
        hold ? "true" : "false");
  }
  void StartMailer(int listen_port, int binkd_port, bool hold) {
    Launch(Yaml(listen_port, binkd_port, hold));
  }
  // Starts the mailer listening; retries on a port taken meanwhile.
  int StartListeningMailer(const std::string& extra = "") {
    return LaunchListening([&](int port) { return Yaml(port, testing::FreePort(), true, extra); });
  }

  std::int64_t Int(const std::string& sql) {
    std::int64_t n = -1;
    (void)db_->QueryRow(sql, [&](const db::Row& r) { n = r.Int(0); });
    return n;
  }

  // How many copies of each of these packets' messages are stored.
  std::vector<std::int64_t> Copies(const NetmailPackets& made, const std::string& name) {
    std::map<std::string, std::int64_t> copies;
    (void)db_->Query("SELECT subject, COUNT(*) FROM netmail_messages GROUP BY subject",
                     [&](const db::Row& r) { copies[r.Text(0)] = r.Int(1); });
    std::vector<std::int64_t> out;
    for (const auto& subj : made.subjects.at(name)) out.push_back(copies[subj]);
    return out;
  }
  // Whether every message of these packets is stored exactly once.
  bool StoredOnce(const NetmailPackets& made, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      for (std::int64_t n : Copies(made, name)) {
        if (n != 1) return false;
      }
    }
    return true;
  }
};

TEST_F(MailerTest, BinkdDeliversPacketsAndBundleToOurListener) {
  user::Store users(*db_);
  message::Store messages(*db_);
  netmail::Store netmail(*db_);
  auto alice = users.RegisterNew("Alice Smith", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(messages.CreateArea("TEST", "Test", "", "fidonet", 0, 0).ok());
  ASSERT_TRUE(messages.CreateArea("ZIPPED", "Zipped", "", "fidonet", 0, 0).ok());

  ASSERT_TRUE(WriteFile(tmp_.Join("t1.txt"), "Echo into TEST\n").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("t2.txt"), "Echo into an unknown area\n").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("t3.txt"), "Netmail for Alice\n").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("t4.txt"), "Echo from a bundle\n").ok());
  std::string echo =
      Crashwrite(tmp_, "echo",
                 {"AREA", "TEST", "FROMNAME", "Cm Sender", "TONAME", "All", "SUBJECT", "Echo",
                  "TEXT", tmp_.Join("t1.txt"), "PASSWORD", "pktpw"});
  std::string fresh = Crashwrite(tmp_, "fresh",
                                 {"AREA", "NEWTAG", "FROMNAME", "Cm Sender", "SUBJECT", "New",
                                  "TEXT", tmp_.Join("t2.txt"), "PASSWORD", "PKTPW"});
  std::string net = Crashwrite(tmp_, "net",
                               {"FROMNAME", "Cm Sender", "TONAME", "alice smith", "SUBJECT",
                                "Hello Alice", "TEXT", tmp_.Join("t3.txt"), "PASSWORD", "PKTPW"});
  std::string zipped = Crashwrite(tmp_, "zipped",
                                  {"AREA", "ZIPPED", "FROMNAME", "Cm Sender", "SUBJECT", "Zip",
                                   "TEXT", tmp_.Join("t4.txt"), "PASSWORD", "PKTPW"});

  int port = StartListeningMailer();
  ASSERT_NE(port, 0);
  // Garbage on the listener first: the daemon keeps serving.
  {
    auto c = quorvalis::Dial(Context().WithTimeout(5s), Sprintf("127.0.0.1:%d", port));
    ASSERT_TRUE(c.ok());
    (void)(*c)->Write(std::string("\xff\xff\x00garbage\r\n", 12));
    (void)(*c)->Close();
    ASSERT_TRUE(testing::WaitFor([&] {
      return LogCount("warn", "inbound BinkP session from %") > 0;
    })) << Logs();
  }

  Binkd binkd(Sprintf("127.0.0.1:%d", port));
  binkd.Offer("0000aaaa.pkt", echo);
  binkd.Offer("0000aaab.pkt", echo);  // the same MSGID again
  binkd.Offer("0000aaac.pkt", fresh);
  binkd.Offer("0000aaad.pkt", net);
  binkd.Offer("0000abcd.mo0", ZipOf(tmp_, "0000aaae.pkt", zipped));
  binkd.Offer("0000abcd.tu0", "ARJ\x60\xea: not a zip at all");
  binkd.PollOnce();
  SCOPED_TRACE(binkd.ReadLog());
  EXPECT_THAT(binkd.ReadLog(), HasSubstr("done (to 2:5020/2@fidonet, OK"));
  ASSERT_TRUE(testing::WaitFor([&] {
    return LogCount("info",
                    "inbound BinkP session from %(%2:5020/1%): sent 0 netmail, 0 echomail, "
                    "forwarded 0 echomail, 0 file(s), received 1 netmail, 3 echomail, "
                    "0 file(s), skipped 1 unsupported file(s): 0000abcd.tu0") > 0;
  })) << Logs();

  auto test = messages.AreaByTag("TEST");
  ASSERT_EQ(messages.ListMessages(test->ID)->size(), 1u);  // stored once
  EXPECT_THAT((*messages.ListMessages(test->ID))[0].Body, HasSubstr("Echo into TEST"));
  auto zip_area = messages.AreaByTag("ZIPPED");
  ASSERT_EQ(messages.ListMessages(zip_area->ID)->size(), 1u);
  auto created = messages.AreaByTag("NEWTAG");
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created->Pending);
  EXPECT_EQ(messages.ListMessages(created->ID)->size(), 1u);
  auto inbox = netmail.Inbox(alice->ID);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].Subject, "Hello Alice");
  EXPECT_EQ((*inbox)[0].FromAddress, "2:5020/1");

  EXPECT_EQ(Int("SELECT COUNT(*) FROM inbound_archive WHERE outcome = 'ok' AND "
                "uplink_address = '2:5020/1'"),
            5);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inbound_archive WHERE outcome = 'skipped' AND "
                "filename = '0000abcd.tu0'"),
            1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM binkp_sessions WHERE direction = 'inbound' AND "
                "peer_address = '2:5020/1' AND outcome = 'ok'"),
            1);
  std::string transcript_path;
  (void)db_->QueryRow("SELECT storage_path FROM binkp_sessions WHERE peer_address = '2:5020/1'",
                      [&](const db::Row& r) { transcript_path = r.Text(0); });
  std::string transcript = testing::ReadAll(transcript_path);
  EXPECT_THAT(transcript, HasSubstr("M_PWD"));
  EXPECT_THAT(transcript, Not(HasSubstr("Secret1")));
}

TEST_F(MailerTest, WrongPacketPasswordIsRejectedWhole) {
  ASSERT_TRUE(WriteFile(tmp_.Join("t.txt"), "Should never be stored\n").ok());
  std::string bad = Crashwrite(tmp_, "bad",
                               {"AREA", "WRONGPW", "FROMNAME", "Cm Sender", "SUBJECT", "Bad",
                                "TEXT", tmp_.Join("t.txt"), "PASSWORD", "NOTIT"});
  int port = StartListeningMailer();
  ASSERT_NE(port, 0);
  Binkd binkd(Sprintf("127.0.0.1:%d", port));
  binkd.Offer("0000bbbb.pkt", bad);
  binkd.PollOnce();
  ASSERT_TRUE(testing::WaitFor([&] {
    return Int("SELECT COUNT(*) FROM inbound_archive WHERE outcome = 'error'") == 1;
  })) << Logs();
  std::string detail;
  (void)db_->QueryRow("SELECT detail FROM inbound_archive",
                      [&](const db::Row& r) { detail = r.Text(0); });
  EXPECT_EQ(detail,
            "tosser: inbound packet password does not match any configured packet password for "
            "this host");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM message_areas WHERE tag = 'WRONGPW'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_TRUE(testing::WaitFor([&] {
    return LogCount("warn", "inbound BinkP session from %: tosser: answering inbound session: %") >
           0;
  })) << Logs();
}

TEST_F(MailerTest, PollsBinkdAtStartAndCrashmailTossesWhatWasSent) {
  user::Store users(*db_);
  message::Store messages(*db_);
  netmail::Store netmail(*db_);
  auto alice = users.RegisterNew("Alice Smith", "secret123", 10, user::Approval::kValidated);
  auto area = messages.CreateArea("TEST", "Test", "", "FidoNet", 0, 0);
  ASSERT_TRUE(area.ok());
  auto post = messages.PostMessage(area->ID, alice->ID, "All", "Local post", "Hello from Alice");
  ASSERT_TRUE(post.ok());
  auto mail = netmail.Send(alice->ID, "2:5020/2", 0, "Test Sysop", "2:5020/1", "Routed",
                           "Netmail to the peer", false);
  ASSERT_TRUE(mail.ok());

  auto binkd = std::make_unique<Binkd>("-");
  ASSERT_NO_FATAL_FAILURE(binkd->Serve());
  const int binkd_port = binkd->port();
  StartMailer(0, binkd_port, /*hold=*/false);
  const std::string link = Sprintf("2:5020/1 (127.0.0.1:%d)", binkd_port);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return LogCount("info", "crash-dialed " + link +
                                    " for pending mail: sent 1 netmail, 1 echomail, forwarded 0 "
                                    "echomail, 0 file(s), received 0 netmail, 0 echomail, 0 "
                                    "file(s)") == 1;
      },
      60s))
      << Logs() << binkd->ReadLog();
  EXPECT_TRUE((*netmail.MessageByID(mail->ID)).SentAt.has_value());
  EXPECT_EQ(
      Int(Sprintf("SELECT COUNT(*) FROM messages WHERE id = %d AND sent_at IS NOT NULL", post->ID)),
      1);
  EXPECT_EQ(
      Int("SELECT COUNT(*) FROM binkp_sessions WHERE direction = 'outbound' AND outcome = 'ok'"),
      1);

  // One packet arrived at binkd; crashmail tosses it without complaint.
  std::string pkt = OnlyFile(binkd->InboundDir());
  EXPECT_THAT(PathBase(pkt), ::testing::MatchesRegex("[0-9a-f]{8}\\.pkt"));
  Crashmail cm(binkd->InboundDir());
  std::string summary = cm.Toss();
  std::string log = testing::ReadAll(cm.Log());
  SCOPED_TRACE(summary + log);
  for (const auto& line : Split(log, "\n")) EXPECT_THAT(line, Not(::testing::StartsWith("!")));
  EXPECT_THAT(summary, HasSubstr("Imported messages:      2"));
  EXPECT_THAT(cm.Area("TEST.jdt"), HasSubstr("Hello from Alice"));
  EXPECT_THAT(cm.Area("NETMAIL.jdt"), HasSubstr("Netmail to the peer"));

  // A later poll sends nothing again.
  mailer_->Signal(SIGTERM);
  ASSERT_EQ(mailer_->Wait(), 0);
  ASSERT_TRUE(
      db_->Run("UPDATE binkp_uplink_polls SET last_polled_at = '2000-01-01 00:00:00'").ok());
  StartMailer(0, binkd_port, /*hold=*/false);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return LogCount("info", "polled " + link +
                                    ": sent 0 netmail, 0 echomail, forwarded 0 echomail, 0 "
                                    "file(s), received 0 netmail, 0 echomail, 0 file(s)") == 1;
      },
      60s))
      << Logs();
  EXPECT_TRUE(std::filesystem::is_empty(binkd->InboundDir()));
}

// Stands between our mailer and binkd and drops both connections the moment
// our side offers a file (M_FILE): binkd can never acknowledge it.
class DroppingProxy {
 public:
  explicit DroppingProxy(int binkd_port) : binkd_port_(binkd_port) {
    listener_ = std::move(*Listen("127.0.0.1:0"));
    thread_ = std::jthread([this] { Run(); });
  }
  int Port() const { return listener_->Port(); }
  bool Dropped() const { return dropped_; }

 private:
  void Run() {
    auto ours = listener_->Accept(Context().WithTimeout(60s));
    if (!ours) return;
    auto peer = quorvalis::Dial(Context().WithTimeout(10s), Sprintf("127.0.0.1:%d", binkd_port_));
    if (!peer) return;
    TcpConn& a = **ours;
    TcpConn& b = **peer;
    std::jthread back([&] {
      char buf[4096];
      while (auto n = b.Read(buf)) {
        if (!a.Write(std::string_view(buf, *n))) break;
      }
    });
    std::string pending;
    char buf[4096];
    while (auto n = a.Read(buf)) {
      pending.append(buf, *n);
      // Whole frames only: a two-byte header (bit 15: command), then the payload.
      while (pending.size() >= 2) {
        unsigned h =
            (static_cast<unsigned char>(pending[0]) << 8) | static_cast<unsigned char>(pending[1]);
        size_t len = h & 0x7fff;
        if (pending.size() < 2 + len) break;
        bool is_file = (h & 0x8000) != 0 && len > 0 && pending[2] == 3;  // M_FILE
        if (is_file) {
          dropped_ = true;
          (void)a.Close();
          (void)b.Close();
          return;
        }
        if (!b.Write(std::string_view(pending.data(), 2 + len))) return;
        pending.erase(0, 2 + len);
      }
    }
    (void)b.Close();
  }

  int binkd_port_;
  std::unique_ptr<TcpListener> listener_;
  std::atomic<bool> dropped_{false};
  std::jthread thread_;
};

TEST_F(MailerTest, PeerDroppingBeforeAcknowledgingLeavesMailUnsent) {
  user::Store users(*db_);
  message::Store messages(*db_);
  auto alice = users.RegisterNew("Alice Smith", "secret123", 10, user::Approval::kValidated);
  auto area = messages.CreateArea("TEST", "Test", "", "fidonet", 0, 0);
  auto post = messages.PostMessage(area->ID, alice->ID, "All", "Local post", "Hello");
  ASSERT_TRUE(post.ok());

  Binkd binkd("-");
  ASSERT_NO_FATAL_FAILURE(binkd.Serve());
  DroppingProxy proxy(binkd.port());
  StartMailer(0, proxy.Port(), /*hold=*/false);
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return LogCount("warn", "crash-dialing 2:5020/1 (%) for pending mail: tosser: polling %") ==
               1;
      },
      60s))
      << Logs();
  EXPECT_TRUE(proxy.Dropped());
  EXPECT_EQ(
      Int(Sprintf("SELECT COUNT(*) FROM messages WHERE id = %d AND sent_at IS NULL", post->ID)), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM binkp_sessions WHERE direction = 'outbound' AND "
                "outcome = 'error'"),
            1);
}

// A restart request waits for the inbound session that is still open.
TEST_F(MailerTest, RestartWaitsForInboundSessions) {
  int port = StartListeningMailer();
  ASSERT_NE(port, 0);
  auto caller = quorvalis::Dial(Context().WithTimeout(5s), Sprintf("127.0.0.1:%d", port));
  ASSERT_TRUE(caller.ok());
  char buf[256];
  ASSERT_TRUE((*caller)->Read(buf).ok());  // the session has begun: our side speaks first

  ASSERT_TRUE(testing::WaitFor([&] {
    return Int("SELECT COUNT(*) FROM services WHERE name = "
               "'mailer'") == 1;
  }));
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  ASSERT_TRUE(db_->Run("UPDATE services SET restart_requested_at = ?, restart_mode = 'idle' "
                       "WHERE name = 'mailer'",
                       now + 1)
                  .ok());
  ASSERT_TRUE(testing::WaitFor([&] {
    return LogCount("info",
                    "restart asked for: waiting for 1 inbound BinkP session(s) to finish") == 1;
  })) << Logs();
  EXPECT_TRUE(mailer_->Running());
  EXPECT_EQ(LogCount("info", "mailer daemon restarting, as asked in the web admin"), 0);

  (void)(*caller)->Close();  // the session ends, and with it the wait
  EXPECT_EQ(mailer_->Wait(30s), 0);
  EXPECT_EQ(LogCount("info", "mailer daemon restarting, as asked in the web admin"), 1);
}

// Callers that connect and never authenticate can neither fill the listener
// from one address nor hold their slots for long.
TEST_F(MailerTest, ListenerCapsCallsPerAddressAndHangsUpSilentCallers) {
  int port = StartListeningMailer("  max_connections_per_ip: 2\n  handshake_timeout_seconds: 2\n");
  ASSERT_NE(port, 0);
  auto call = [&] {
    auto c = quorvalis::Dial(Context().WithTimeout(5s), Sprintf("127.0.0.1:%d", port));
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  };
  // Reads what the mailer says until it hangs up; false when it kept talking
  // (or stayed silent) past the limit.
  auto hungUp = [](TcpConn& c, std::string* said) {
    c.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    char buf[4096];
    for (;;) {
      auto n = c.Read(buf);
      if (!n) return Is(n.error(), ErrEOF) || IsErrno(n.error(), ECONNRESET);
      said->append(buf, *n);
    }
  };
  auto first = call();
  auto second = call();
  ASSERT_TRUE(first && second);
  char buf[256];
  // Both sessions have begun: our side speaks first.
  ASSERT_TRUE(first->Read(buf).ok());
  ASSERT_TRUE(second->Read(buf).ok());

  auto third = call();
  ASSERT_TRUE(third);
  std::string said;
  EXPECT_TRUE(hungUp(*third, &said));
  EXPECT_EQ(said, "");  // refused before any session began
  ASSERT_TRUE(testing::WaitFor([&] {
    return LogCount("warn",
                    "inbound BinkP call from 127.0.0.1:% refused: too many connections "
                    "from it") == 1;
  })) << Logs();

  // The silent two are hung up once the handshake's time is over.
  for (auto* c : {first.get(), second.get()}) EXPECT_TRUE(hungUp(*c, &said));
  ASSERT_TRUE(testing::WaitFor([&] {
    return LogCount("warn",
                    "inbound BinkP session from 127.0.0.1:%: tosser: answering inbound "
                    "session: binkp: handshake not completed within 2s") == 2;
  })) << Logs();
  // And the address may call again.
  auto again = call();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Read(buf).ok());
}

// Files the last run confirmed but did not toss: one it gave up on after
// it failed (or took the process down) three times, and an ordinary packet.
// The listener opens first; then the one is moved aside with a warning and
// the other is tossed.
TEST_F(MailerTest, LeftOverFilesAreTossedOnceTheListenerIsUpAndOneGivenUpOnIsMovedAside) {
  ASSERT_TRUE(WriteFile(tmp_.Join("t.txt"), "Left over\n").ok());
  std::string fine = Crashwrite(tmp_, "fine",
                                {"AREA", "LEFTOVER", "FROMNAME", "Cm Sender", "SUBJECT", "Left",
                                 "TEXT", tmp_.Join("t.txt"), "PASSWORD", "PKTPW"});
  archive::Store archive(*db_, archive::Store::DirFor(DbPath()));
  auto keep = [&](const std::string& name, const std::string& data) {
    auto cap = archive.Begin("2:5020/1", "127.0.0.1:1", name);
    EXPECT_TRUE(cap.ok());
    (*cap)->Write(data);
    auto id = (*cap)->Keep();
    EXPECT_TRUE(id.ok());
    return std::pair(*id, (*cap)->path());
  };
  auto [stuck_id, stuck_path] = keep("0000dead.pkt", "whatever took it down");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(archive.NoteAttempt(stuck_id).ok());
  keep("0000f1e1.pkt", fine);

  int port = StartListeningMailer();
  ASSERT_NE(port, 0);
  const std::string moved = PathJoin(archive.dir(), "bad/" + PathBase(stuck_path));
  ASSERT_TRUE(testing::WaitFor([&] {
    return LogCount("warn",
                    "inbound file 0000dead.pkt from 2:5020/1 (127.0.0.1:1): tossing it failed or "
                    "was cut short 3 times; moved it aside to " +
                        moved + " and will not try it again") == 1 &&
           LogCount("info",
                    "tossed files received before the last stop: 0 netmail, 1 echomail, "
                    "0 file(s)") == 1;
  })) << Logs();
  EXPECT_LT(Int("SELECT MIN(id) FROM logs WHERE message LIKE 'inbound BinkP listener on %'"),
            Int("SELECT MIN(id) FROM logs WHERE message LIKE 'inbound file 0000dead.pkt%'"));
  EXPECT_EQ(testing::ReadAll(moved), "whatever took it down");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inbound_spool"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM messages m JOIN message_areas a ON a.id = m.area_id "
                "WHERE a.tag = 'LEFTOVER'"),
            1);
}

// Stands between binkd calling us and our listener, passes everything our
// mailer says, and passes only the first `limit` bytes binkd says: past
// them binkd's side of the session stalls (a transfer in progress) until
// our mailer hangs up, which then ends binkd's call too.
class StallingRelay {
 public:
  StallingRelay(int mailer_port, size_t limit) : mailer_port_(mailer_port), limit_(limit) {
    listener_ = std::move(*Listen("127.0.0.1:0"));
    thread_ = std::jthread([this] { Run(); });
  }
  int Port() const { return listener_->Port(); }
  // binkd has said `limit` bytes, and no more of them reach our mailer.
  bool Stalled() const { return stalled_; }
  // Our mailer hung up.
  bool Ended() const { return ended_; }

 private:
  void Run() {
    auto binkd = listener_->Accept(Context().WithTimeout(60s));
    if (!binkd) return;
    auto ours = quorvalis::Dial(Context().WithTimeout(10s), Sprintf("127.0.0.1:%d", mailer_port_));
    if (!ours) return;
    TcpConn& b = **binkd;
    TcpConn& a = **ours;
    std::jthread toward_us([&] {
      char buf[4096];
      size_t passed = 0;
      while (passed < limit_) {
        auto n = b.Read(std::span(buf, std::min(sizeof buf, limit_ - passed)));
        if (!n || !a.Write(std::string_view(buf, *n))) return;
        passed += *n;
      }
      stalled_ = true;
    });
    char buf[4096];
    while (auto n = a.Read(buf)) {
      if (!b.Write(std::string_view(buf, *n))) break;
    }
    ended_ = true;
    (void)b.Close();
  }

  int mailer_port_;
  size_t limit_;
  std::unique_ptr<TcpListener> listener_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

// SIGTERM while binkd delivers packets to us and collects our netmail, one
// packet confirmed and the next half here: the mailer exits 0 within 5 s;
// what binkd counts delivered is stored (or kept to be tossed at the next
// start), the half packet is neither stored nor kept, what we count sent
// binkd has; the next start and call bring the rest, each message once.
TEST_F(MailerTest, StopDuringATransferKeepsWhatWasConfirmed) {
  // Three packets of one size: binkd's first passes whole, the next half.
  NetmailPackets made;
  ASSERT_NO_FATAL_FAILURE(made = MakeNetmailPackets(3, 50, [](int) { return 20000; }));
  const size_t size = made.bytes.begin()->second.size();
  for (const auto& [name, bytes] : made.bytes) ASSERT_EQ(bytes.size(), size);
  user::Store users(*db_);
  netmail::Store netmail(*db_);
  auto alice = users.RegisterNew("Alice Smith", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(alice.ok());
  std::vector<std::int64_t> outgoing;
  for (int i = 0; i < 3; i++) {
    auto sent = netmail.Send(alice->ID, "2:5020/2", 0, "Test Sysop", "2:5020/1", "Out",
                             Sprintf("outgoing-%d %s", i, std::string(5000, 'o')), false);
    ASSERT_TRUE(sent.ok());
    outgoing.push_back(sent->ID);
  }

  int port = StartListeningMailer();
  ASSERT_NE(port, 0);
  StallingRelay relay(port, size + size / 2);
  Binkd binkd(Sprintf("127.0.0.1:%d", relay.Port()));
  binkd.Offer(made.bytes);
  auto delivered = [&] {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : made.bytes) {
      if (!binkd.Offered(name)) out.push_back(name);
    }
    return out;
  };
  // The copy of the packet that is arriving, cut off by the relay.
  auto halfCopy = [&] {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(tmp_.Join("data/inbound-archive"), ec)) {
      auto n = e.is_regular_file(ec) ? e.file_size(ec) : 0;
      if (!ec && n > size / 4 && n < size) return true;
    }
    return false;
  };
  testing::Process poll(
      {LookPath("binkd"), "-p", "-r", "-P", "2:5020/2@fidonet", binkd.ConfigPath()}, tmp_.path(),
      tmp_.Join("binkd-poll.txt"));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return relay.Stalled() && delivered().size() == 1 && halfCopy(); }, 60s))
      << Logs() << binkd.ReadLog();

  mailer_->Signal(SIGTERM);
  EXPECT_EQ(mailer_->Wait(5s), 0) << Logs();
  EXPECT_EQ(poll.Wait(30s), 0);
  EXPECT_TRUE(relay.Ended());
  EXPECT_EQ(LogCount("info", "mailer daemon shutting down"), 1);

  // Nothing confirmed is lost: the delivered packet is stored or kept whole.
  const auto done = delivered();
  ASSERT_EQ(done.size(), 1u) << binkd.ReadLog();
  std::vector<std::string> kept;
  (void)db_->Query("SELECT filename, storage_path FROM inbound_spool", [&](const db::Row& r) {
    kept.push_back(r.Text(0));
    EXPECT_EQ(testing::ReadAll(r.Text(1)), made.bytes.at(r.Text(0))) << r.Text(0);
  });
  for (const auto& [name, bytes] : made.bytes) {
    auto copies = Copies(made, name);
    bool stored = std::all_of(copies.begin(), copies.end(), [](auto n) { return n == 1; });
    bool none = std::all_of(copies.begin(), copies.end(), [](auto n) { return n == 0; });
    bool spooled = std::find(kept.begin(), kept.end(), name) != kept.end();
    SCOPED_TRACE(name);
    if (name == done[0]) {
      EXPECT_TRUE(stored || (none && spooled));
    } else {
      // Not confirmed: never stored, in part or whole, nor kept.
      EXPECT_TRUE(none);
      EXPECT_FALSE(spooled);
    }
  }
  // What we count sent binkd received whole.
  std::string at_binkd;
  for (const auto& [name, bytes] : binkd.Received()) at_binkd += bytes;
  for (size_t i = 0; i < outgoing.size(); i++) {
    if ((*netmail.MessageByID(outgoing[i])).SentAt.has_value()) {
      EXPECT_THAT(at_binkd, HasSubstr(Sprintf("outgoing-%d %s", i, std::string(5000, 'o'))));
    }
  }

  // The next start and a call without the relay finish the exchange.
  StartMailer(port, testing::FreePort(), /*hold=*/true);
  ASSERT_TRUE(testing::WaitFor([&] {
    return LogCount("info", Sprintf("inbound BinkP listener on 127.0.0.1:%d", port)) == 2;
  })) << Logs();
  Binkd direct(Sprintf("127.0.0.1:%d", port));
  for (const auto& [name, bytes] : made.bytes) {
    if (binkd.Offered(name)) direct.Offer(name, bytes);
  }
  direct.PollOnce();
  EXPECT_THAT(direct.ReadLog(), HasSubstr("done (to 2:5020/2@fidonet, OK"));
  std::vector<std::string> all;
  for (const auto& [name, bytes] : made.bytes) all.push_back(name);
  EXPECT_TRUE(testing::WaitFor([&] { return StoredOnce(made, all); }, 30s)) << Logs();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inbound_spool"), 0);
  for (const auto& [name, bytes] : binkd.Received()) at_binkd += bytes;
  for (const auto& [name, bytes] : direct.Received()) at_binkd += bytes;
  for (size_t i = 0; i < outgoing.size(); i++) {
    EXPECT_TRUE((*netmail.MessageByID(outgoing[i])).SentAt.has_value()) << i;
    EXPECT_THAT(at_binkd, HasSubstr(Sprintf("outgoing-%d %s", i, std::string(5000, 'o'))));
  }
}

// binkd delivers a stream of packets while our mailer is killed with SIGKILL
// again and again: while a file arrives, right after binkd saw its M_GOT
// (when the packet is being tossed) and at random moments. Each restart must
// have stored every packet binkd counts as delivered, and at the end every
// message is stored exactly once.
TEST_F(MailerTest, KilledMailerStoresEveryMessageExactlyOnce) {
  constexpr int kPackets = 75;
  constexpr int kPerPacket = 100;
  // Every sixth packet is large, to be cut mid-file.
  NetmailPackets made;
  ASSERT_NO_FATAL_FAILURE(made = MakeNetmailPackets(kPackets, kPerPacket, [](int p) {
                            return p % 6 == 3 ? 20000 : 200;
                          }));
  auto& packets = made.bytes;

  int port = StartListeningMailer();
  ASSERT_NE(port, 0);
  Binkd binkd(Sprintf("127.0.0.1:%d", port));
  // A stream: a few new packets for every call.
  auto next_offer = packets.begin();
  auto offerMore = [&] {
    for (int i = 0; i < 3 && next_offer != packets.end(); i++, ++next_offer) {
      binkd.Offer(next_offer->first, next_offer->second);
    }
  };
  const std::string archive_dir = tmp_.Join("data/inbound-archive");

  auto storedOnce = [&](const std::vector<std::string>& names) { return StoredOnce(made, names); };
  auto delivered = [&] {
    std::vector<std::string> out;
    for (auto it = packets.begin(); it != next_offer; ++it) {
      if (!binkd.Offered(it->first)) out.push_back(it->first);
    }
    return out;
  };
  auto sentLines = [&] {
    std::string log = binkd.ReadLog();
    size_t n = 0;
    for (size_t at = log.find("sent: "); at != std::string::npos; at = log.find("sent: ", at + 1))
      n++;
    return n;
  };
  // A large packet's copy that has begun to arrive in this round and is not
  // whole yet (small packets are about 25 kB, large ones 2 MB).
  std::set<std::string> seen_copies;
  auto midFile = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(archive_dir, ec)) {
      if (seen_copies.count(e.path().string()) != 0) continue;
      auto size = e.file_size(ec);
      if (!ec && size > 100000 && size < 1900000) return true;
    }
    return false;
  };
  auto noteCopies = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(archive_dir, ec)) {
      seen_copies.insert(e.path().string());
    }
  };
  std::mt19937 rng(20261215);
  int kills = 0;
  for (int round = 0; round < 60 && (kills < 22 || next_offer != packets.end()); round++) {
    offerMore();
    std::int64_t listening =
        LogCount("info", Sprintf("inbound BinkP listener on 127.0.0.1:%d", port));
    size_t sent_before = sentLines();
    noteCopies();
    testing::Process poll(
        {LookPath("binkd"), "-p", "-r", "-P", "2:5020/2@fidonet", binkd.ConfigPath()}, tmp_.path(),
        tmp_.Join("binkd-poll.txt"));
    // Kill right after binkd saw an M_GOT (the packet is being tossed then),
    // while a large packet arrives, or at a random moment.
    bool large_waiting = false, any_waiting = false;
    for (auto it = packets.begin(); it != next_offer; ++it) {
      if (!binkd.Offered(it->first)) continue;
      any_waiting = true;
      large_waiting = large_waiting || it->second.size() > 1000000;
    }
    int how = round % 3;
    if (how == 1 && !large_waiting) how = 0;
    if (how == 0 && !any_waiting) how = 2;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    bool hit = false;
    if (how == 0) {
      hit = testing::WaitFor([&] { return sentLines() > sent_before; }, 10s);
    } else if (how == 1) {
      hit = testing::WaitFor(midFile, 10s);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
      hit = true;
    }
    if (hit && mailer_->Running()) {
      mailer_->Signal(SIGKILL);
      mailer_->Wait();
      kills++;
    }
    EXPECT_GE(poll.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now() + 30s)),
              0);
    if (!mailer_->Running()) {
      StartMailer(port, testing::FreePort(), /*hold=*/true);
      ASSERT_TRUE(testing::WaitFor(
          [&] {
            return LogCount("info", Sprintf("inbound BinkP listener on 127.0.0.1:%d", port)) >
                   listening;
          },
          30s))
          << Logs();
    }
    // What binkd deleted as delivered is stored, once, after the restart.
    auto done = delivered();
    ASSERT_TRUE(testing::WaitFor([&] { return storedOnce(done); }, 30s))
        << "after kill " << kills << "\n"
        << Logs();
  }
  EXPECT_GE(kills, 20);

  // Then without kills until binkd has nothing left.
  for (int round = 0; round < 10 && delivered().size() < packets.size(); round++) binkd.PollOnce();
  ASSERT_EQ(delivered().size(), packets.size()) << binkd.ReadLog();
  EXPECT_TRUE(testing::WaitFor([&] { return storedOnce(delivered()); }, 30s));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM netmail_messages"), kPackets * kPerPacket);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM inbound_spool"), 0);
}

}  // namespace
}  // namespace quorvalis
