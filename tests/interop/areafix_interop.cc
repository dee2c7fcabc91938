// The running mailer with binkd calling in: as a downlink that subscribes by
// netmail to our Areafix and then receives forwarded echomail, and as a point
// that posts as its user and receives that user's netmail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "binkd_peer.h"
#include "db/db.h"
#include "mail/mail.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "running_mailer.h"
#include "testing/ftn_peers.h"
#include "testing/testing.h"
#include "user/user.h"

namespace quorvalis {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// One message binkd received, paired with the echo tag read from its first line. The tag is copied
// out, not removed, so `msg.Body` still begins with the AREA line for echomail.
struct Got {
  std::string area;  // empty for netmail
  mail::Message msg;
};

// The messages of the packets binkd received that are not in `before`.
std::vector<Got> NewMessages(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& now) {
  // Packets are told apart by file name alone. The caller takes the `before` snapshot ahead of the
  // session, so what remains here is what that session brought.
  std::vector<Got> out;
  for (const auto& [name, data] : now) {
    if (before.count(name)) continue;
    // A file with another ending fails the test but is still read as a packet, since EXPECT
    // records the failure and goes on.
    EXPECT_THAT(name, ::testing::EndsWith(".pkt"));
    mail::StringReader in(data);
    auto r = mail::NewReader(in);
    EXPECT_TRUE(r.ok()) << name;
    // EXPECT_TRUE does not stop the function, so the failed result has to be skipped here before
    // `r->` is used.
    if (!r.ok()) continue;
    for (;;) {
      auto m = r->ReadMessage();
      if (!m) break;
      std::string area;
      // The `rfind` at position 0 is a prefix test. For "AREA:TEST\n..." the newline is at 9, so
      // substr(5, 9 - 5) gives "TEST". With no newline the count is still larger than what is
      // left, and substr takes the rest of the body. This must come before the message is moved
      // below.
      if (m->Body.rfind("AREA:", 0) == 0) area = m->Body.substr(5, m->Body.find('\n') - 5);
      out.push_back({area, std::move(*m)});
    }
  }
  return out;
}

// Fixture for a running mailer that is called by binkd. A test fills the database first, starts
// the mailer with the links it needs, offers packets written by crashwrite, and then runs one
// session at a time, looking at what each one brought back. What is delivered in one session is
// often answered in the next, so the number and order of the sessions are part of what is tested.
class AreafixInterop : public testing::RunningMailerTest {
 protected:
  AreafixInterop() : RunningMailerTest({"binkd", "crashwrite"}) {}

  // Our mailer as 2:5020/2 listening, never calling out (every link on hold).
  int StartMailer(const std::string& link_yaml, const std::string& binkp_yaml = "") {
    // The port is handed in by `LaunchListening` and goes into listen_addr, and the tests treat a
    // returned 0 as failure. Both YAML arguments are pasted in as they are: `binkp_yaml` needs two
    // spaces of indent and a closing newline, because "  uplinks:" follows it directly, and
    // `link_yaml` needs list items indented by four.
    return LaunchListening([&](int port) {
      return Sprintf(
          "bbs:\n  name: Quorvalis Test\n  sysop: Test Op\n  ftn_addresses: [\"2:5020/2\"]\n"
          "database:\n  path: %s\n"
          "binkp:\n  listen_enabled: true\n  listen_addr: 127.0.0.1:%d\n%s  uplinks:\n%s",
          DbPath(), port, binkp_yaml, link_yaml);
    });
  }

  // One session of binkd with us; waits until our side has logged it.
  std::vector<Got> Session(testing::BinkdPeer& binkd) {
    // Both the received files and the log count must be taken before the poll, or this session's
    // own packets and log line would pass for old ones.
    auto before = binkd.Received();
    std::int64_t logged = LogCount("info", "inbound BinkP session from %");
    EXPECT_EQ(binkd.PollOnce(), 0) << binkd.ReadLog();
    EXPECT_THAT(binkd.ReadLog(), HasSubstr("done (to 2:5020/2@fidonet, OK"));
    // binkd can be finished before our side has written its log line. Earlier sessions left the
    // same line, so the wait is for a higher count, not for the line to exist.
    EXPECT_TRUE(testing::WaitFor([&] {
      return LogCount("info", "inbound BinkP session from %") > logged;
    })) << Logs()
        << binkd.ReadLog();
    return NewMessages(before, binkd.Received());
  }

  // Puts a message body in a file and returns its path, which is what the TEXT argument takes.
  // Each body in a test needs its own name, since they share one directory.
  std::string Text(const std::string& name, const std::string& text) {
    std::string path = tmp_.Join(name);
    EXPECT_TRUE(WriteFile(path, text).ok());
    return path;
  }
};

// Follows a new downlink through four sessions: the first delivers the Areafix request and an
// echomail, the second brings the reply and the post that was waiting, the third brings a later
// post, and the fourth brings nothing.
TEST_F(AreafixInterop, DownlinkSubscribesAndGetsEchomailOnce) {
  user::Store users(*db_);
  message::Store messages(*db_);
  auto alice = users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(alice.ok());
  auto test = messages.CreateArea("TEST", "Test area", "", "fidonet", 0, 0);
  // CLOSED exists but gets no grant, so asking for it is answered "not permitted". GONE is not
  // created at all and is answered "no such area".
  ASSERT_TRUE(messages.CreateArea("CLOSED", "Closed area", "", "fidonet", 0, 0).ok());
  ASSERT_TRUE(test.ok());
  // The sysop lets the downlink have TEST (the web admin writes grants).
  ASSERT_TRUE(
      db_->Run("INSERT INTO echo_area_grants (uplink_host, area_tag) VALUES ('down:1', 'test')")
          .ok());
  // Posted before the link has subscribed, yet expected in the second session: subscribing also
  // brings a post that was already there.
  ASSERT_TRUE(messages.PostMessage(test->ID, alice->ID, "All", "Local one", "Posted here\n").ok());

  // The host `down:1` is the key that ties this link to its grant row above; the two must stay
  // equal.
  int port = StartMailer(
      "    - address: 2:5020/1\n      host: down:1\n      password: Secret1\n"
      "      packet_password: PKTPW\n      areafix_password: AfPass\n      network: fidonet\n"
      "      downlink: true\n      hold: true\n");
  ASSERT_NE(port, 0);
  testing::BinkdPeer binkd({.our_host = Sprintf("127.0.0.1:%d", port)});
  const std::vector<std::string> packet{"PKTFROMADDR", "2:5020/1", "PKTTOADDR",
                                        "2:5020/2",    "PASSWORD", "PKTPW"};
  // Appends the packet header arguments to those of one message. The PASSWORD in them has to equal
  // the link's packet_password.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), packet.begin(), packet.end());
    return args;
  };
  // The robot's name and the password are written in another case than the configured ones
  // ("AREAFIX", "afpass" for "AfPass") and must still be accepted. The four lines cover an area
  // granted, one refused, one unknown, and the list.
  binkd.Offer(
      "0000a001.pkt",
      testing::Crashwrite(tmp_, "request",
                          with({"FROMNAME", "Down Sysop", "FROMADDR", "2:5020/1", "TONAME",
                                "AREAFIX", "TOADDR", "2:5020/2", "SUBJECT", "afpass", "TEXT",
                                Text("req.txt", "+test\n+CLOSED\n-GONE\n%LIST\n")})));
  // Echomail from a third node, handed to us by the downlink in the same session as its request.
  // It lands in TEST before the second session, which must not return it.
  binkd.Offer(
      "0000a002.pkt",
      testing::Crashwrite(tmp_, "afar",
                          with({"FROMNAME", "Far Sender", "FROMADDR", "2:5020/9", "AREA", "TEST",
                                "SUBJECT", "Afar", "TEXT", Text("afar.txt", "Echo from afar\n")})));

  // The first session delivers the request; the subscription is not there
  // yet when its bundle is made.
  EXPECT_TRUE(Session(binkd).empty());
  EXPECT_EQ(netmail::Store(*db_).UnresolvedInbox(10)->size(), 0u);  // the request is not stored

  auto second = Session(binkd);
  std::vector<std::string> areas;
  // Points into `second`, so that vector must stay unchanged while `reply` is used.
  const Got* reply = nullptr;
  for (const auto& g : second) {
    if (g.area.empty()) {
      reply = &g;
    } else {
      areas.push_back(g.area + ":" + g.msg.Subject);
    }
  }
  // Must be an ASSERT, because the pointer is dereferenced from here on.
  ASSERT_NE(reply, nullptr) << Logs();
  EXPECT_EQ(reply->msg.ToName, "Down Sysop");
  EXPECT_EQ(reply->msg.FromName, "Quorvalis Test");
  EXPECT_EQ(reply->msg.Subject, "Re: Areafix");
  EXPECT_EQ(reply->msg.DestAddr.String(), "2:5020/1");
  EXPECT_NE(reply->msg.Attr & mail::AttrCrash, 0);
  // Matching just the end ignores whatever lines precede the answers. The answers keep the order
  // of the request, and the list after them ends with TEST marked "+" as linked; CLOSED does not
  // appear in it.
  EXPECT_THAT(reply->msg.Body,
              ::testing::EndsWith("+test: added\nCLOSED: not permitted\nGONE: no such area\n\n"
                                  "+TEST Test area"));
  // The local post once, under the tag as asked; the message the downlink
  // sent itself is never sent back to it.
  EXPECT_THAT(areas, UnorderedElementsAre("test:Local one"));

  ASSERT_TRUE(messages.PostMessage(test->ID, alice->ID, "All", "Later", "Posted later\n").ok());
  auto third = Session(binkd);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].msg.Subject, "Later");
  EXPECT_TRUE(Session(binkd).empty());
  // The two are the second session, with "Local one", and the third, with "Later". The first and
  // the fourth forwarded nothing.
  EXPECT_EQ(LogCount("info", "inbound BinkP session from %forwarded 1 echomail%"), 2) << Logs();
}

// A linked sysop's robot commands, written by crashwrite and carried by
// binkd: each is answered, %PAUSE stops the echomail until %RESUME, and a
// long reply comes in parts.
TEST_F(AreafixInterop, RobotCommandsAsALinkedSysopSendsThem) {
  user::Store users(*db_);
  message::Store messages(*db_);
  auto alice = users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(alice.ok());
  auto test = messages.CreateArea("TEST", "Test area", "", "fidonet", 0, 0);
  ASSERT_TRUE(test.ok());
  ASSERT_TRUE(messages.CreateArea("OTHER", "Other area", "", "fidonet", 0, 0).ok());
  ASSERT_TRUE(db_->Run("INSERT INTO echo_area_grants (uplink_host, area_tag) VALUES "
                       "('down:1', 'TEST'), ('down:1', 'OTHER')")
                  .ok());
  int port = StartMailer(
      "    - address: 2:5020/1\n      host: down:1\n      password: Secret1\n"
      "      packet_password: PKTPW\n      areafix_password: AfPass\n      network: fidonet\n"
      "      downlink: true\n      hold: true\n");
  ASSERT_NE(port, 0);
  testing::BinkdPeer binkd({.our_host = Sprintf("127.0.0.1:%d", port)});
  // Numbers the files of each request: the second uses 0000c002.pkt, req2 and req2.txt, so it does
  // not overwrite the first.
  int serial = 0;
  // One request per session; the replies of the session after it.
  auto ask = [&](const std::string& text) {
    serial++;
    binkd.Offer(Sprintf("0000c%03d.pkt", serial),
                testing::Crashwrite(
                    tmp_, Sprintf("req%d", serial),
                    {"FROMNAME", "Down Sysop", "FROMADDR", "2:5020/1", "TONAME", "Areafix",
                     "TOADDR", "2:5020/2", "SUBJECT", "AfPass", "TEXT",
                     Text(Sprintf("req%d.txt", serial), text), "PKTFROMADDR", "2:5020/1",
                     "PKTTOADDR", "2:5020/2", "PASSWORD", "PKTPW"}));
    // The session that carries the request must bring nothing back, even for %RESUME with a post
    // waiting. The replies and echomail returned are those of the second session.
    EXPECT_TRUE(Session(binkd).empty());
    std::vector<Got> replies, echoes;
    // An empty area means netmail, which here is the robot's reply; everything else is echomail.
    for (auto& g : Session(binkd)) (g.area.empty() ? replies : echoes).push_back(std::move(g));
    return std::make_pair(replies, echoes);
  };

  // A bare tag links the area just as "+TEST" does. The result lines come first and the reports
  // last, so the %QUERY report already shows the pause although %PAUSE stands after it in the
  // request.
  auto [r1, e1] = ask("TEST\n%QUERY\n%UNLINKED\n%PAUSE\n%FROB\n");
  ASSERT_EQ(r1.size(), 1u) << Logs();
  EXPECT_EQ(r1[0].msg.Subject, "Re: Areafix");
  EXPECT_THAT(r1[0].msg.Body,
              HasSubstr("+TEST: added\n"
                        "%PAUSE: sending to you is paused; your areas stay linked\n"
                        "%FROB: unknown command\n\n"
                        "Areas you are linked to:\n"
                        "(Sending to you is paused; %RESUME restarts it.)\n"
                        "TEST Test area\n\n"
                        "Areas you may link and have not:\n"
                        "OTHER Other area"));
  EXPECT_TRUE(e1.empty());

  // Paused: the local post waits.
  ASSERT_TRUE(messages.PostMessage(test->ID, alice->ID, "All", "While paused", "Text\n").ok());
  // The pause holds back echomail but not netmail: the help reply arrives while the post made
  // above does not.
  auto [r2, e2] = ask("%HELP\n");
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_THAT(r2[0].msg.Body, HasSubstr("%PAUSE       stop sending you echomail"));
  EXPECT_THAT(r2[0].msg.Body, HasSubstr("%UNLINKED    the areas you may link and have not"));
  EXPECT_TRUE(e2.empty());

  // Resumed: the post that waited comes with the reply's session.
  auto [r3, e3] = ask("%RESUME\n");
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_THAT(r3[0].msg.Body, HasSubstr("%RESUME: sending to you is resumed"));
  ASSERT_EQ(e3.size(), 1u) << Logs();
  EXPECT_EQ(e3[0].msg.Subject, "While paused");

  // A long request gets its reply in parts.
  std::string many;
  // Each line is 22 bytes, 6600 in all, and each names an area that does not exist, so the answers
  // grow too long for one message.
  for (int i = 0; i < 300; i++) many += Sprintf("-NOT_AN_AREA_HERE_%03d\n", i);
  auto [r4, e4] = ask(many);
  ASSERT_GT(r4.size(), 1u);
  std::set<std::string> subjects;
  for (const auto& g : r4) subjects.insert(g.msg.Subject);
  // As many different subjects as messages means that no two parts carry the same one.
  EXPECT_EQ(subjects.size(), r4.size());
  EXPECT_TRUE(subjects.count(Sprintf("Re: Areafix (part 1 of %d)", r4.size())));
}

// %RESCAN as a linked sysop sends it: the area's newest messages, cut to
// the configured most, come again in the session after the request, the
// one the link had (its SEEN-BY names it) too, each with our SEEN-BY and
// PATH; once taken they are not sent again.
TEST_F(AreafixInterop, RescanSendsTheNewestMessagesAgain) {
  message::Store messages(*db_);
  auto test = messages.CreateArea("TEST", "Test area", "", "fidonet", 0, 0);
  ASSERT_TRUE(test.ok());
  // The row spells the tag 'Test' while the area is TEST. Echomail to the link carries the row's
  // spelling, hence "Test:" in the checks below.
  ASSERT_TRUE(db_->Run("INSERT INTO echo_subscriptions (uplink_host, area_tag, direction) "
                       "VALUES ('down:1', 'Test', 'inbound')")
                  .ok());
  const auto now = std::chrono::system_clock::now();
  // A failed ASSERT in here leaves just the lambda, not the test.
  auto receive = [&](const std::string& subject, const std::string& body, const std::string& id) {
    ASSERT_TRUE(messages.ReceiveEcho(test->ID, "Far Away", subject, body, id, now).ok());
  };
  receive("Oldest", "First of all\n", "2:5020/9 1");
  receive("Forwarded", "Given before\n", "2:5020/9 2");
  // "5020/1 9" is short for 5020/1 and 5020/9, so the link counts as having seen this one, and
  // normal forwarding passes it over. The two messages before it have no such line.
  receive("Had it", "The link had this\nSEEN-BY: 5020/1 9\n\001PATH: 5020/9\n", "2:5020/9 3");

  int port = StartMailer(
      "    - address: 2:5020/1\n      host: down:1\n      password: Secret1\n"
      "      packet_password: PKTPW\n      areafix_password: AfPass\n      network: fidonet\n"
      "      downlink: true\n      hold: true\n",
      "  robot_rescan_max: 2\n");
  ASSERT_NE(port, 0);
  testing::BinkdPeer binkd({.our_host = Sprintf("127.0.0.1:%d", port)});
  // The first command asks for 5 and is cut to the configured 2. The second names the same area in
  // another case and is turned down as already requested.
  binkd.Offer("0000d001.pkt",
              testing::Crashwrite(
                  tmp_, "rescan",
                  {"FROMNAME", "Down Sysop", "FROMADDR", "2:5020/1", "TONAME", "Areafix", "TOADDR",
                   "2:5020/2", "SUBJECT", "AfPass", "TEXT",
                   Text("rescan.txt", "%RESCAN TEST R=5\n%RESCAN test R=900\n"), "PKTFROMADDR",
                   "2:5020/1", "PKTTOADDR", "2:5020/2", "PASSWORD", "PKTPW"}));
  auto subjects = [](const std::vector<Got>& got) {
    std::vector<std::string> out;
    for (const auto& g : got) out.push_back(g.area + ":" + g.msg.Subject);
    return out;
  };
  // The session that brings the request gets what the link lacked.
  EXPECT_THAT(subjects(Session(binkd)), ElementsAre("Test:Oldest", "Test:Forwarded")) << Logs();

  // The newest two of the three come, so "Oldest" is left out. The netmail reply has no area,
  // which is why its entry starts with a colon.
  auto second = Session(binkd);
  EXPECT_THAT(subjects(second),
              UnorderedElementsAre(":Re: Areafix", "Test:Forwarded", "Test:Had it"));
  for (const auto& g : second) {
    if (g.area.empty()) {
      EXPECT_THAT(g.msg.Body, ::testing::EndsWith("TEST: rescanning 2 messages (at most 2)\n"
                                                  "test: rescan already requested\n"));
    } else if (g.msg.Subject == "Had it") {
      // The stored lines are extended, not doubled: our 2 goes into SEEN-BY in numeric order,
      // giving "1 2 9", and is added at the end of PATH, giving "5020/9 2".
      EXPECT_THAT(g.msg.Body, ::testing::EndsWith("The link had this\nSEEN-BY: 5020/1 2 9\n"
                                                  "\001PATH: 5020/9 2\n"));
    } else {
      // Without stored lines both are made new: SEEN-BY names the link and us, PATH just us.
      EXPECT_THAT(g.msg.Body, ::testing::EndsWith("Given before\nSEEN-BY: 5020/1 2\n"
                                                  "\001PATH: 5020/2\n"));
    }
  }
  EXPECT_TRUE(Session(binkd).empty());
}

// The schedule serves every due link: a downlink listed first, not on hold
// and with echomail waiting, that was tried more recently than the uplink,
// does not keep the running mailer from polling the uplink (binkd).
TEST_F(AreafixInterop, UplinkIsPolledThoughAListedFirstDownlinkHasMailWaiting) {
  message::Store messages(*db_);
  auto test = messages.CreateArea("TEST", "Test area", "", "fidonet", 0, 0);
  ASSERT_TRUE(test.ok());
  ASSERT_TRUE(db_->Run("INSERT INTO echo_subscriptions (uplink_host, area_tag, direction) "
                       "VALUES ('127.0.0.1:1', 'TEST', 'inbound')")
                  .ok());
  ASSERT_TRUE(messages
                  .ReceiveEcho(test->ID, "Far Away", "Waiting", "For the downlink\r", "",
                               std::chrono::system_clock::now())
                  .ok());
  const auto now = std::chrono::system_clock::now();
  // With the interval of 900 seconds set below, a try 400 seconds ago is not yet due again, while
  // the uplink's 1000 seconds are past it.
  ASSERT_TRUE(db_->Run("INSERT INTO binkp_uplink_polls (host, last_polled_at) VALUES (?, ?)",
                       "127.0.0.1:1", FormatTimestamp(now - 400s))
                  .ok());
  // The peer has to be serving before the mailer is launched, because its port goes into both the
  // poll row and the configuration.
  testing::BinkdPeer up({.address = "2:5020/1", .password = "UpPw"});
  std::string why;
  ASSERT_TRUE(up.Serve(&why)) << why << up.ReadLog();
  const std::string up_host = Sprintf("127.0.0.1:%d", up.port());
  ASSERT_TRUE(db_->Run("INSERT INTO binkp_uplink_polls (host, last_polled_at) VALUES (?, ?)",
                       up_host, FormatTimestamp(now - 1000s))
                  .ok());
  // Here our side does the calling, so the configuration has no listener and the uplink is not on
  // hold. The host strings must equal those in the rows above for the poll times to count.
  Launch(Sprintf(
      "bbs:\n  name: Quorvalis Test\n  sysop: Test Op\n  ftn_addresses: [\"2:5020/2\"]\n"
      "database:\n  path: %s\n"
      "binkp:\n  poll_interval_seconds: 900\n  uplinks:\n"
      "    - address: 2:5020/3\n      host: 127.0.0.1:1\n      password: DownPw\n"
      "      network: fidonet\n      downlink: true\n      poll_disabled: true\n"
      "    - address: 2:5020/1\n      host: %s\n      password: UpPw\n      network: fidonet\n",
      DbPath(), up_host));
  EXPECT_TRUE(testing::WaitFor([&] { return LogCount("info", "polled 2:5020/1 %") > 0; }))
      << Logs();
  EXPECT_TRUE(up.WaitSessionDone()) << up.ReadLog();
  EXPECT_EQ(LogCount("%", "crash-dialing 2:5020/3 %"), 0) << Logs();
}

// Exchanges mail with a point of our own address in one session, both ways at once: its echomail
// and netmail are stored under the user named by `post_as`, and that user's waiting netmail goes
// out to it. A second session must be empty.
TEST_F(AreafixInterop, PointPostsAsItsUserAndGetsItsNetmailOnce) {
  user::Store users(*db_);
  message::Store messages(*db_);
  netmail::Store netmail(*db_);
  auto alice = users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  auto bob = users.RegisterNew("Bob", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(alice.ok() && bob.ok());
  auto test = messages.CreateArea("TEST", "Test area", "", "fidonet", 0, 0);
  ASSERT_TRUE(test.ok());
  ASSERT_TRUE(
      netmail.Send(bob->ID, "2:5020/2", alice->ID, "Alice", "", "For Alice", "Hi Alice\n", false)
          .ok());

  // `post_as` is in lower case although the user registered as "Alice". The link has no packet
  // password, so the packets below carry none.
  int port = StartMailer(
      "    - address: 2:5020/2.7\n      host: reader:1\n      password: Secret1\n"
      "      downlink: true\n      post_as: alice\n      hold: true\n");
  ASSERT_NE(port, 0);
  testing::BinkdPeer point({.address = "2:5020/2.7", .our_host = Sprintf("127.0.0.1:%d", port)});
  const std::vector<std::string> packet{"PKTFROMADDR", "2:5020/2.7", "PKTTOADDR", "2:5020/2"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), packet.begin(), packet.end());
    return args;
  };
  // The sender's name, "Reader Alice", is not a user here. The author is taken from the link's
  // `post_as`, as the FromUserID checks below show.
  point.Offer("0000b001.pkt",
              testing::Crashwrite(tmp_, "echo",
                                  with({"FROMNAME", "Reader Alice", "FROMADDR", "2:5020/2.7",
                                        "AREA", "TEST", "SUBJECT", "From the reader", "TEXT",
                                        Text("echo.txt", "Written offline\n")})));
  point.Offer("0000b002.pkt",
              testing::Crashwrite(tmp_, "net",
                                  with({"FROMNAME", "Reader Alice", "FROMADDR", "2:5020/2.7",
                                        "TONAME", "bob", "TOADDR", "2:5020/2", "SUBJECT", "For Bob",
                                        "TEXT", Text("net.txt", "Hi Bob\n")})));

  auto first = Session(point);
  ASSERT_EQ(first.size(), 1u) << Logs();
  EXPECT_EQ(first[0].msg.Subject, "For Alice");
  // Bob wrote to 2:5020/2; on its way to the point the netmail is readdressed to 2:5020/2.7.
  EXPECT_EQ(first[0].msg.DestAddr.String(), "2:5020/2.7");
  EXPECT_THAT(first[0].msg.Body, HasSubstr("Hi Alice"));

  auto posted = *messages.ListMessages(test->ID);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].FromUserID, alice->ID);
  // The comparison is exact: the newline that ended the text file is not part of the stored body.
  EXPECT_EQ(posted[0].Body, "Written offline");
  // The netmail was addressed to "bob" and still reaches the user registered as "Bob".
  auto to_bob = *netmail.Inbox(bob->ID);
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0].FromUserID, alice->ID);
  EXPECT_EQ(to_bob[0].Body, "Hi Bob");

  // Given once: nothing the second time, and its own post never comes back.
  EXPECT_TRUE(Session(point).empty());
}

}  // namespace
}  // namespace quorvalis
