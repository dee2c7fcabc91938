/*
 * Tests the tosser from its routing helpers up to whole BinkP sessions, against real SQLite
 * databases in temporary directories. System bundles one node's database and stores;
 * SchedulerFixture puts a Scheduler with a fake call on top of it; Packet and Zip build the
 * inbound files. The tests then follow mail along its path: routing and packing for a link,
 * spooling, unpacking and tossing of what arrives, recovery at start-up, and finally Poll against
 * Answer over loopback. Many checks read the tables directly, so they depend on table and column
 * names as well as on the C++ calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <functional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/version.h"
#include "binkp/function_peer.h"
#include "forwarding/echo_forward.h"
#include "forwarding/links.h"
#include "testing/testing.h"
#include "tosser/inbound.h"
#include "tosser/outbound.h"
#include "tosser/points.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Leaves the other fields at their defaults, so a test sets just the ones its case turns on.
config::BinkpUplink Link(std::string address, std::string host) {
  config::BinkpUplink l;
  l.address = std::move(address);
  l.host = std::move(host);
  return l;
}

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse.
mail::Address Addr(std::string_view text) { return *mail::ParseAddress(text); }

// One system's database and stores.
struct System {
  // Declared first and so destroyed last: the database and the stores on it are gone before the
  // directory that holds their files is removed.
  testing::TempDir tmp;
  std::unique_ptr<db::Database> db = std::move(*db::Open(tmp.Join("data/q.sqlite")));
  netmail::Store netmail{*db};
  message::Store messages{*db};
  user::Store users{*db};
  archive::Store archive{*db, archive::Store::DirFor(tmp.Join("data/q.sqlite"))};
  binkplog::Store transcripts{*db, binkplog::Store::DirFor(tmp.Join("data/q.sqlite"))};
  // Holds references and pointers to the members above, which is why it comes after them. The null
  // subscriptions turn off Areafix, Filefix and forwarding unless a test sets them.
  Stores stores{.netmail = netmail,
                .messages = messages,
                .users = users,
                .archive = &archive,
                .echo_subscriptions = nullptr,
                .file_subscriptions = nullptr,
                .files = nullptr,
                .transcripts = &transcripts,
                .sysop = "Sysop",
                .location = "Lab"};
  // The link received files come from, unless a test names another.
  config::BinkpUplink peer = Link("2:5020/1", "peer:1");

  // The text is pasted behind FROM, so a caller may add a condition, as in "inbound_archive WHERE
  // outcome = 'error'".
  std::int64_t CountRows(const std::string& table) {
    std::int64_t n = 0;
    EXPECT_TRUE(db->QueryRow("SELECT COUNT(*) FROM " + table, [&](const db::Row& r) {
                    n = r.Int(0);
                  }).ok());
    return n;
  }
};

// One message for Packet. The defaults give a plain message to All; a body whose first line is an
// AREA line makes it echomail, otherwise it is netmail.
struct PacketMsg {
  std::string to = "All";
  std::string from = "Remote Person";
  std::string subject = "Hi";
  std::string body;
  mail::MessageAttr attr = 0;
};

// Builds the bytes of a packet from 2:5020/1 to 2:5020/2 with the mail library's own writer. The
// addresses are fixed, so a test that needs another sender works with the link it passes to the
// tosser, not with the header.
std::string Packet(const std::string& password, const std::vector<PacketMsg>& msgs) {
  mail::StringWriter out;
  mail::PacketHeader h;
  h.OrigAddr = Addr("2:5020/1");
  h.DestAddr = Addr("2:5020/2");
  h.Created = std::chrono::system_clock::now();
  h.Password = password;
  auto w = mail::NewWriter(out, h);
  EXPECT_TRUE(w.ok());
  for (const auto& m : msgs) {
    mail::Message msg;
    msg.ToName = m.to;
    msg.FromName = m.from;
    msg.Subject = m.subject;
    msg.Body = m.body;
    msg.Attr = m.attr;
    msg.SkipTZUTCKludge = true;  // keeps the AREA line first whatever its case
    msg.Written = std::chrono::system_clock::now();
    EXPECT_TRUE(w->WriteMessage(msg).ok());
  }
  // The bytes are taken only after Close, so the packet is complete; tests that need a cut one
  // shorten the string themselves.
  EXPECT_TRUE(w->Close().ok());
  return out.str();
}

// A ZIP of (name, bytes) entries, as its file's bytes.
std::string Zip(const testing::TempDir& tmp,
                const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string path = tmp.Join("bundle.zip");
  (void)RemoveFile(path);
  int err = 0;
  // The archive is written to disk first because it is built through a path; ZIP_TRUNCATE drops
  // whatever an earlier call left under the same name.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The final 0 means libzip neither copies nor frees the buffer. It reads the bytes during
    // zip_close, so the entries must outlive that call, which the reference parameter ensures.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  // libzip leaves no file behind for an archive without entries, so there is nothing to read back.
  // An empty ZIP is just its end record: the 4 signature bytes and 18 zero bytes, 22 in all.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  return testing::ReadAll(path);
}

// The boundary belongs to the due side: with an interval of 900 seconds, 899 elapsed is too early
// and exactly 900 is due.
TEST(Schedule, IsDue) {
  auto now = std::chrono::system_clock::now();
  auto link = Link("2:5020/1", "h:1");
  EXPECT_TRUE(IsDue(TimePoint(), now, 900s, link));  // never polled
  EXPECT_FALSE(IsDue(now - 899s, now, 900s, link));
  EXPECT_TRUE(IsDue(now - 900s, now, 900s, link));
  link.poll_interval_seconds = 7200;  // the link's own interval wins
  EXPECT_FALSE(IsDue(now - 3600s, now, 900s, link));
  EXPECT_TRUE(IsDue(now - 7200s, now, 900s, link));
}

// Attempts are kept per host and not per address, one row each: two attempts on a:1 leave a single
// row, and b:1 still reads as never tried.
TEST(Schedule, PollStoreKeepsLastAttemptPerHost) {
  System s;
  UplinkPollStore polls(*s.db);
  EXPECT_EQ(*polls.LastPolledAt("a:1"), TimePoint());
  ASSERT_TRUE(polls.RecordAttempt("a:1").ok());
  ASSERT_TRUE(polls.RecordAttempt("a:1").ok());  // overwrites
  auto t = polls.LastPolledAt("a:1");
  ASSERT_TRUE(t.ok());
  // The stamp comes from the database's clock, so the test allows a minute of difference instead
  // of comparing for equality.
  EXPECT_LT(std::chrono::abs(*t - std::chrono::system_clock::now()), 1min);
  EXPECT_EQ(*polls.LastPolledAt("b:1"), TimePoint());
  EXPECT_EQ(s.CountRows("binkp_uplink_polls"), 1);
}

// A scheduling pass with a fake call that records which link it was for.
struct SchedulerFixture {
  // The members below refer to one another: the stores to this database, the scheduler to cfg,
  // polls and log. Their order is therefore also the order in which they must be built.
  System s;
  config::Config cfg;
  UplinkPollStore polls{*s.db};
  applog::Store log_store{*s.db};
  applog::Logger log{&log_store, "mailer"};
  std::vector<std::string> called;
  // Returns an empty success, so the log line reports zeros and waiting mail stays waiting. The
  // lambda captures this, so the fixture must stay where it was built.
  Scheduler scheduler{cfg,
                      polls,
                      s.netmail,
                      s.messages,
                      log,
                      [this](const Context&, const config::BinkpUplink& link) {
                        called.push_back(link.host);
                        return quorvalis::Result<Result>(Result{});
                      }};
  // Fixed once per fixture. Pass and PolledAgo both count from it, so the intervals in a test are
  // exact however long the test takes.
  TimePoint now = std::chrono::system_clock::now();

  // Without an address of our own checkUplinks would stop at its first check and no test could see
  // a call.
  SchedulerFixture() { cfg.bbs.ftn_addresses = {"2:5020/2"}; }
  // Writes the row by hand because RecordAttempt can only stamp the present. OR REPLACE lets a
  // test move the same host's last attempt several times.
  void PolledAgo(const std::string& host, std::chrono::seconds ago) {
    ASSERT_TRUE(s.db->Run("INSERT OR REPLACE INTO binkp_uplink_polls (host, last_polled_at) "
                          "VALUES (?, ?)",
                          host, FormatTimestamp(now - ago))
                    .ok());
  }
  // Returns the hosts called in this pass alone, as the list is cleared first. A pass that calls
  // somebody also stamps the host, so calling Pass twice is not the same as calling it once.
  std::vector<std::string> Pass() {
    called.clear();
    scheduler.checkUplinks(Context(), now);
    return called;
  }
  // Compares the whole message, so the expected text must carry the counts and suffixes exactly as
  // logged.
  bool Logged(const std::string& level, const std::string& message) {
    std::int64_t n = 0;
    (void)s.db->QueryRow(
        "SELECT COUNT(*) FROM logs WHERE level = ? AND message = ?",
        [&](const db::Row& r) { n = r.Int(0); }, level, message);
    return n > 0;
  }
  // Posts one message by a local user in an area of the given network, which makes echomail wait
  // for the links that carry this network.
  void PostLocalEcho(const std::string& network) {
    auto u = s.users.RegisterNew("Poster", "secret123", 10, user::Approval::kValidated);
    auto area = s.messages.CreateArea("ECHO", "Echo", "", network, 0, 0);
    ASSERT_TRUE(s.messages.PostMessage(area->ID, u->ID, "All", "S", "B").ok());
  }
};

// Three fixtures, one rule each: the guard counts an attempt on any link, a held link is passed
// over even with mail waiting, and a system without an address calls nobody.
TEST(Schedule, GlobalGuardHoldAndFirstDueLinkWins) {
  SchedulerFixture f;
  f.cfg.binkp.uplinks = {Link("2:5020/1", "a:1"), Link("2:5020/3", "b:1")};
  f.PolledAgo("a:1", 240s);  // four minutes ago: nobody is called, not even b
  EXPECT_TRUE(f.Pass().empty());
  // 301 seconds is past the 300-second guard but short of the 900-second interval, so a:1 isn't
  // due. The untried b:1 sorts first with the zero time and is due at once.
  f.PolledAgo("a:1", 301s);  // guard cleared; a is not due, b never polled
  EXPECT_THAT(f.Pass(), ::testing::ElementsAre("b:1"));
  EXPECT_TRUE(f.Logged("info",
                       "polled 2:5020/3 (b:1): sent 0 netmail, 0 echomail, forwarded 0 echomail, "
                       "0 file(s), received 0 netmail, 0 echomail, 0 file(s)"));
  EXPECT_LT(std::chrono::abs(*f.polls.LastPolledAt("b:1") - f.now), 1min);  // recorded
  EXPECT_TRUE(f.Pass().empty());  // b's attempt now holds the guard

  SchedulerFixture held;
  held.cfg.binkp.uplinks = {Link("2:5020/1", "a:1"), Link("2:5020/3", "b:1")};
  held.cfg.binkp.uplinks[0].hold = true;
  held.cfg.binkp.uplinks[0].network = "fidonet";
  held.cfg.binkp.uplinks[1].network = "fidonet";
  // Spelled differently from the links' "fidonet" on purpose: networks are matched without regard
  // to case. The post waits for both links, so only the hold keeps a:1 from being called.
  held.PostLocalEcho("FidoNet");
  EXPECT_THAT(held.Pass(), ::testing::ElementsAre("b:1"));  // the first link not on hold
  // The words "crash-dialed ... for pending mail" tell that the call came from
  // dialedForPendingMail; a call on schedule would have logged "polled".
  EXPECT_TRUE(held.Logged("info",
                          "crash-dialed 2:5020/3 (b:1) for pending mail: sent 0 netmail, 0 "
                          "echomail, forwarded 0 echomail, 0 file(s), received 0 netmail, 0 "
                          "echomail, 0 file(s)"));

  SchedulerFixture nobody;
  // Clears what the constructor set; the untried link would otherwise be due at once.
  nobody.cfg.bbs.ftn_addresses.clear();
  nobody.cfg.binkp.uplinks = {Link("2:5020/1", "a:1")};
  EXPECT_TRUE(nobody.Pass().empty());
  EXPECT_TRUE(nobody.Logged("warn", "this system's FTN address isn't configured; skipping poll"));
}

TEST(Schedule, LogTextsFromPeersAreDefused) {
  EXPECT_EQ(SafeForLog("ok text"), "ok text");
  // The newline would start a second, forged log line and the escape byte would reach the
  // terminal; both come out as visible text, \x0a and \x1b, while brackets and digits stay as they
  // are.
  EXPECT_EQ(SafeForLog("evil\n2026/01/01 [info] forged\x1b[2J"),
            "evil\\x0a2026/01/01 [info] forged\\x1b[2J");
  Result r;
  r.SkippedFiles = {"a.tic", "b.zip"};
  r.ReplacedFiles = 2;
  // Skipped files come before replaced ones, and each part brings its own leading comma, so the
  // suffix fits behind the fixed text whether one, both or neither is present.
  EXPECT_EQ(ResultSuffixes(r),
            ", skipped 2 unsupported file(s): a.tic, b.zip, replaced 2 old file(s)");
  EXPECT_EQ(ResultSuffixes(Result{}), "");
}

// poll_disabled alone takes a link off the schedule, an interval of its own puts it back on, and
// waiting mail overrides both.
TEST(Schedule, PollDisabledLinks) {
  SchedulerFixture f;
  auto off = Link("2:5020/1", "off:1");
  off.poll_disabled = true;
  off.network = "fidonet";
  auto slow = Link("2:5020/3", "slow:1");
  slow.poll_disabled = true;
  slow.poll_interval_seconds = 7200;
  f.cfg.binkp.uplinks = {off, slow};
  // One hour is past the global default of 900 seconds but short of the link's 7200, so a call now
  // would mean that the default had been used. At 7200 the link is due.
  f.PolledAgo("slow:1", 3600s);
  EXPECT_TRUE(f.Pass().empty());  // off never polls on schedule, slow not yet due
  f.PolledAgo("slow:1", 7200s);
  EXPECT_THAT(f.Pass(), ::testing::ElementsAre("slow:1"));
  // The pass before stamped slow:1 with the current time, which would hold the guard; moving the
  // stamp back an hour clears it without making the link due.
  f.PolledAgo("slow:1", 3600s);
  f.PostLocalEcho("fidonet");  // waiting mail dials even a link that is never polled
  EXPECT_THAT(f.Pass(), ::testing::ElementsAre("off:1"));

  // cfg is held by reference, so the scheduler sees each change at once. Zero and negative values
  // both count as not set.
  f.cfg.binkp.poll_interval_seconds = 0;
  EXPECT_EQ(f.scheduler.DefaultInterval(), 900s);
  f.cfg.binkp.poll_interval_seconds = -5;
  EXPECT_EQ(f.scheduler.DefaultInterval(), 900s);
  f.cfg.binkp.poll_interval_seconds = 60;
  EXPECT_EQ(f.scheduler.DefaultInterval(), 60s);
}

// The same waiting post is tried three times: without a subscription, with one the scheduler can't
// see, and with the store handed over. Only the last makes a call, and as polling is disabled for
// the link, the call can't come from the schedule.
TEST(Schedule, ForwardedEchomailDialsItsDownlink) {
  SchedulerFixture f;
  areafix::EchoStore echo(*f.s.db);
  auto down = Link("2:5020/3", "down:1");
  down.downlink = true;
  down.poll_disabled = true;
  down.network = "fidonet";
  f.cfg.binkp.uplinks = {down};
  f.PostLocalEcho("fidonet");  // a downlink takes local posts only by subscription
  EXPECT_TRUE(f.Pass().empty());
  // The subscription is kept under the link's host, not its FTN address.
  ASSERT_TRUE(echo.Request("down:1", "ECHO", areafix::kInbound).ok());
  EXPECT_TRUE(f.Pass().empty());  // the scheduler was not given the subscriptions
  f.scheduler.SetEchoSubscriptions(&echo);
  EXPECT_THAT(f.Pass(), ::testing::ElementsAre("down:1"));
}

// Ordinary netmail is offered to each regular uplink, crash mail goes to the link that owns the
// destination's zone, and mail for a point goes to that point's own link.
TEST(Routing, NetmailByZoneCrashAndPoints) {
  auto z2 = Link("2:5020/1", "z2:1");
  auto z21 = Link("21:1/100", "z21:1");
  auto disabled = Link("3:1/1", "z3:1");
  disabled.poll_disabled = true;
  auto point = Link("2:5020/1042.5", "point:1");
  point.downlink = true;
  std::vector<config::BinkpUplink> links{z2, z21, point};
  std::vector<config::BinkpUplink> with_disabled{z2, z21, disabled};

  // A pending message with just the fields the routing reads; the id is what the checks below
  // recognise it by.
  auto mk = [](std::int64_t id, std::string to, bool crash) {
    netmail::Message m;
    m.ID = id;
    m.ToAddress = std::move(to);
    m.Crash = crash;
    return m;
  };
  std::vector<netmail::Message> pending{mk(1, "21:1/5", false), mk(2, "21:1/5", true),
                                        mk(3, "3:9/9", true), mk(4, "2:5020/1042.5", false)};
  auto ids = [](const std::vector<netmail::Message>& ms) {
    std::vector<std::int64_t> out;
    for (const auto& m : ms) out.push_back(m.ID);
    return out;
  };
  // Message 2 is crash mail for zone 21, which z21 owns, so z2 doesn't get it. Message 3 is crash
  // mail too, but no link here owns zone 3, so both uplinks may take it. Message 4 belongs to the
  // point, although z2 shares its zone.
  EXPECT_THAT(ids(routeOutbound(pending, links, z2)), ::testing::ElementsAre(1, 3));
  EXPECT_THAT(ids(routeOutbound(pending, links, z21)), ::testing::ElementsAre(1, 2, 3));
  EXPECT_THAT(ids(routeOutbound(pending, links, point)), ::testing::ElementsAre(4));
  // A link with regular polling disabled gets only crash mail of its zone.
  std::vector<netmail::Message> zone3{mk(5, "3:9/9", true), mk(6, "3:9/9", false)};
  // Message 5 is crash mail for the zone of the disabled link and goes there alone. Message 6
  // isn't crash, so it waits for a link that is polled regularly, here z2.
  EXPECT_THAT(ids(routeOutbound(zone3, with_disabled, disabled)), ::testing::ElementsAre(5));
  EXPECT_THAT(ids(routeOutbound(zone3, with_disabled, z2)), ::testing::ElementsAre(6));

  auto aka = Link("2:5020/7", "aka:1");
  // Once AKAs are listed they alone decide the zones: the link's main address is in zone 2, yet it
  // owns only zone 21.
  aka.aka_addresses = {"21:1/7"};
  EXPECT_TRUE(uplinkOwnsZone(aka, 21));
  EXPECT_FALSE(uplinkOwnsZone(aka, 2));
  EXPECT_FALSE(uplinkForDestination(links, "garbage").has_value());
}

TEST(Routing, AddressesForALink) {
  // The address in the destination's zone is presented; with none in that zone, as for zone 3, the
  // first configured one is used. If no address parses, the result is the zero address and not an
  // error.
  EXPECT_EQ(forwarding::ourAddressForUplink({"2:5020/1042", "21:1/100"}, Addr("21:1/5")).String(),
            "21:1/100");
  EXPECT_EQ(forwarding::ourAddressForUplink({"2:5020/1042", "21:1/100"}, Addr("3:1/5")).String(),
            "2:5020/1042");
  EXPECT_TRUE(forwarding::ourAddressForUplink({"junk"}, Addr("3:1/5")).IsZero());

  std::vector<config::BinkpUplink> links{Link("2:5020/1042", "a:1"), Link("2:5020/1042.1", "b:1")};
  // The domain after @ is ignored and unparsable addresses are skipped, but the point number
  // counts: 1042.1 finds b:1 and not its boss node a:1, and 1042.2 finds nobody.
  EXPECT_EQ(forwarding::matchUplink({"2:5020/1042.1@fidonet"}, links)->host, "b:1");
  EXPECT_EQ(forwarding::matchUplink({"bad", "2:5020/1042@fidonet"}, links)->host, "a:1");
  EXPECT_FALSE(forwarding::matchUplink({"2:5020/1043", "2:5020/1042.2"}, links).has_value());

  auto a = Link("2:5020/1", "shared:1");
  a.packet_password = "one";
  auto b = Link("2:5020/1.1", "shared:1");
  b.packet_password = "ONE";
  auto c = Link("2:5020/1.2", "shared:1");
  c.packet_password = "two";
  auto d = Link("2:5020/9", "other:1");
  d.packet_password = "three";
  // Links on the same host share their packet passwords. The link's own, "two", comes first, then
  // "one"; "ONE" is dropped as the same password in other letters, and the password of the link on
  // the other host isn't accepted.
  EXPECT_THAT(forwarding::acceptedPacketPasswords(c, {a, b, c, d}),
              ::testing::ElementsAre("two", "one"));
  EXPECT_TRUE(forwarding::acceptedPacketPasswords(Link("1:1/1", "x"), {}).empty());
}

// Packs one user netmail, one robot netmail and one echo post, reads the packet back with the mail
// reader, and then checks which rows markSent touches. The reads below rely on the order in the
// packet: netmail first, then echomail.
TEST(Outbound, PacketCarriesAreaMsgidTearAndOrigin) {
  System s;
  auto user = s.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(user.ok());
  auto area = s.messages.CreateArea("FSX_GEN", "General", "", "fsxNet", 0, 0);
  ASSERT_TRUE(area.ok());
  auto local = s.messages.PostMessage(area->ID, user->ID, "Bob", "Subj", "Hello\n\n");
  ASSERT_TRUE(local.ok());
  // A caller's answer to a message with MSGID 21:3/4 0000beef.
  auto answer = s.netmail.Send(user->ID, "21:1/100", 0, "Carol", "21:3/4", "Net", "Body", false,
                               "21:3/4 0000beef");
  ASSERT_TRUE(answer.ok());
  // Mail from the system, not from a user: it goes out without time zone line, tearline or origin,
  // which the checks on the second message below show.
  ASSERT_TRUE(
      s.netmail.SendSystem("Areafix", "21:1/100", "Dave", "21:3/5", "Reply", "Robot", false).ok());

  auto link = Link("21:1/1", "hub:1");
  // The area was created with "fsxNet"; the network is matched whatever its case.
  link.network = "FSXNET";
  link.packet_password = "PW";
  const std::vector<config::BinkpUplink> links{link};
  auto bundle = buildOutboundBundle({.stores = s.stores,
                                     .link = link,
                                     .all_links = links,
                                     .ours = Addr("21:1/100.3"),
                                     .link_address = Addr("21:1/1"),
                                     .system_name = "Example BBS"});
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  ASSERT_EQ(bundle->outFiles.size(), 1u);
  EXPECT_THAT(bundle->packetName, ::testing::MatchesRegex("[0-9a-f]{8,}\\.pkt"));

  auto data = mail::ReadAll(*bundle->outFiles[0].Data);
  ASSERT_TRUE(data.ok());
  // The size is what a session announces for the file, so it must agree with the bytes the stream
  // really yields.
  EXPECT_EQ(static_cast<std::int64_t>(data->size()), bundle->outFiles[0].Size);
  mail::StringReader in(*data);
  auto r = mail::NewReader(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header.Password, "PW");
  EXPECT_EQ(r->Header.OrigAddr.String(), "21:1/100.3");

  auto caller_net = r->ReadMessage();
  ASSERT_TRUE(caller_net.ok());
  EXPECT_EQ(caller_net->Attr, mail::AttrPrivate);
  EXPECT_THAT(caller_net->Body, HasSubstr("TZUTC"));
  // Netmail serials have the top bit set and echomail serials don't. Row 1 of each table gives
  // 80000001 and 00000001, so equal row ids in the two tables can't produce the same MSGID.
  EXPECT_THAT(caller_net->Body,
              HasSubstr(Sprintf("\001MSGID: 21:1/100 %08x\n\001REPLY: 21:3/4 0000beef\n",
                                answer->ID | 0x80000000)));
  EXPECT_THAT(caller_net->Body, HasSubstr("Body\n\n--- " + std::string(kMailerVersion) +
                                          "\n * Origin: Example BBS (21:1/100)\n"));
  auto robot = r->ReadMessage();
  ASSERT_TRUE(robot.ok());
  EXPECT_THAT(robot->Body, ::testing::Not(HasSubstr("TZUTC")));
  // The leading 8 is that same top bit, here on the robot's message.
  EXPECT_THAT(robot->Body, HasSubstr("\001MSGID: 21:1/100 8"));
  EXPECT_THAT(robot->Body, ::testing::Not(HasSubstr("---")));
  EXPECT_THAT(robot->Body, ::testing::Not(HasSubstr("REPLY")));

  auto echo = r->ReadMessage();
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->ToName, "All");
  EXPECT_EQ(echo->Attr, 0);
  EXPECT_EQ(echo->OrigAddr.String(), "21:1/100");
  // The AREA line comes first, since the tosser at the other end tells echomail from netmail by
  // it. The post's two trailing newlines become one blank line before the tearline. "1/1 100" is
  // the short form of 1/1 and 1/100, as the net is written once; PATH names our node alone.
  EXPECT_EQ(echo->Body,
            Sprintf("AREA:FSX_GEN\n\001TZUTC: +0000\n\001MSGID: 21:1/100 %08x\nHello\n\n"
                    "--- %s\n * Origin: Example BBS (21:1/100)\n"
                    "SEEN-BY: 1/1 100\n\001PATH: 1/100\n",
                    local->ID, kMailerVersion));
  // The end of the packet shows that nothing beyond the three messages was packed.
  EXPECT_TRUE(Is(r->ReadMessage().error(), mail::ErrEndOfPacket));

  // Nothing acknowledged: nothing marked; the packet acknowledged: all marked once.
  Result result;
  // Marking goes by the name the peer acknowledged, so a foreign name must leave both kinds of
  // mail waiting.
  ASSERT_TRUE(bundle->markSent(result, {"other.pkt"}, Addr("21:1/1"), s.netmail, s.messages).ok());
  EXPECT_EQ(result.Sent + result.SentEcho, 0);
  EXPECT_EQ(RoutedOutbound(s.netmail, {link}, link)->size(), 2u);
  ASSERT_TRUE(
      bundle->markSent(result, {bundle->packetName}, Addr("21:1/1"), s.netmail, s.messages).ok());
  EXPECT_EQ(result.Sent, 2);
  EXPECT_EQ(result.SentEcho, 1);
  EXPECT_TRUE(RoutedOutbound(s.netmail, {link}, link)->empty());
  EXPECT_TRUE(RoutedOutboundEcho(s.messages, link)->empty());
  const LinkContext cx{.stores = s.stores,
                       .link = link,
                       .all_links = links,
                       .ours = Addr("21:1/100"),
                       .link_address = Addr("21:1/1"),
                       .system_name = "Example BBS"};
  // With nothing left to send there is neither a file nor a packet name, so a session doesn't
  // offer an empty packet.
  auto next = buildOutboundBundle(cx);
  EXPECT_TRUE(next->outFiles.empty());
  EXPECT_TRUE(next->packetName.empty());

  // An unparsable destination fails every bundle it is routed into.
  ASSERT_TRUE(s.netmail.Send(user->ID, "21:1/100", 0, "X", "nowhere", "S", "B", false).ok());
  // Unlike a message the writer refuses, which is left out, a destination that can't be parsed
  // fails the whole bundle with an error quoting it.
  auto bad = buildOutboundBundle(cx);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("has an unparseable destination \"nowhere\""));
}

// A row stored before texts were cleaned on the way in may hold a NUL byte,
// which the packet writer refuses: that message is left out and named, the
// rest of the link's mail still goes, and the packet marks it with the rest
// so it does not stop the link at every session.
// Our posts keep the MSGID they go out with, so a copy that comes back (an
// echo-back, a second uplink) is a dupe: those posted before it was stored
// get it from the start-up step, those other writers insert when packed.
TEST(Outbound, ALocalPostKeepsItsMsgIDAndItsCopyIsADupe) {
  System s;
  auto user = s.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(user.ok());
  auto area = s.messages.CreateArea("FSX_GEN", "General", "", "fsxNet", 0, 0);
  ASSERT_TRUE(area.ok());
  auto old = s.messages.PostMessage(area->ID, user->ID, "All", "Old", "Before");
  ASSERT_TRUE(old.ok());
  auto link = Link("21:1/1", "hub:1");
  link.network = "FSXNET";
  const std::vector<config::BinkpUplink> links{link};
  // Stamps the post that has no MSGID yet. The address given is a point, but the stored id drops
  // the .3, so it equals the one the packet will carry.
  ASSERT_TRUE(StoreLocalMsgIDs(s.messages, {"21:1/100.3"}, links).ok());
  EXPECT_EQ(s.messages.MessageByID(old->ID)->MsgID, Sprintf("21:1/100 %08x", old->ID));
  // Inserted with plain SQL, past PostMessage, to get a row without a MSGID that the step above
  // hasn't seen either.
  auto plain = s.db->Insert(
      "INSERT INTO messages (area_id, from_user_id, subject, body) VALUES (?, ?, 'Web', 'Hi')",
      area->ID, user->ID);
  ASSERT_TRUE(plain.ok());

  auto bundle = buildOutboundBundle({.stores = s.stores,
                                     .link = link,
                                     .all_links = links,
                                     .ours = Addr("21:1/100"),
                                     .link_address = Addr("21:1/1"),
                                     .system_name = "Example BBS"});
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  const std::string msgid = Sprintf("21:1/100 %08x", *plain);
  // Packing wrote the id back to the row. Without this the copy that returns below would find
  // nothing to match and be stored a second time.
  EXPECT_EQ(s.messages.MessageByID(*plain)->MsgID, msgid);
  ASSERT_EQ(bundle->outFiles.size(), 1u);
  auto data = mail::ReadAll(*bundle->outFiles[0].Data);
  ASSERT_TRUE(data.ok());
  mail::StringReader packet(*data);
  auto r = mail::NewReader(packet);
  ASSERT_TRUE(r.ok());
  // Skips the older post; the row inserted by SQL is the second message in the packet.
  ASSERT_TRUE(r->ReadMessage().ok());
  auto second = r->ReadMessage();
  ASSERT_TRUE(second.ok());
  EXPECT_THAT(second->Body, HasSubstr("\001MSGID: " + msgid + "\n"));

  // The same message as another system would return it, recognised by its MSGID alone: subject and
  // sender differ from the stored post.
  std::string back = Packet("", {{.body = "AREA:FSX_GEN\n\001MSGID: " + msgid + "\nHi\n"}});
  mail::StringReader in(back);
  TossCounts counts;
  ASSERT_TRUE(tossInbound(in, {}, s.netmail, s.messages, s.users, counts).ok());
  // A dupe raises no error and isn't counted; the two rows are the posts made here.
  EXPECT_EQ(counts.echomail, 0);
  EXPECT_EQ(s.CountRows("messages"), 2);
}

// Damages one echo post and one netmail and leaves one echo post intact, then checks that the
// damaged ones are named in refused and that the intact one still goes out.
TEST(Outbound, MessageWithANULByteIsLeftOutNotTheLinksMail) {
  System s;
  auto user = s.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(user.ok());
  auto area = s.messages.CreateArea("FSX_GEN", "General", "", "fsxNet", 0, 0);
  ASSERT_TRUE(area.ok());
  auto bad = s.messages.PostMessage(area->ID, user->ID, "All", "Old", "x");
  auto good = s.messages.PostMessage(area->ID, user->ID, "All", "New", "Fine");
  ASSERT_TRUE(bad.ok() && good.ok());
  // Each '\0' is added separately, because a string built from a literal would end at the first
  // NUL byte.
  const std::string forged = std::string("Hi\xe3") + '\0' + "\x02" + '\0' + "AREA:FSX_SYSOP\r";
  ASSERT_TRUE(s.db->Run("UPDATE messages SET body = ? WHERE id = ?", forged, bad->ID).ok());
  auto net = s.netmail.Send(user->ID, "21:1/100", 0, "Carol", "21:3/4", "Net", "Body", false);
  ASSERT_TRUE(net.ok());
  // Here the subject holds the NUL byte, so the refusal is shown for a header field of netmail as
  // well as for an echo body.
  ASSERT_TRUE(s.db->Run("UPDATE netmail_messages SET subject = ? WHERE id = ?",
                        std::string("S") + '\0' + "x", net->ID)
                  .ok());

  auto link = Link("21:1/1", "hub:1");
  link.network = "FSXNET";
  const std::vector<config::BinkpUplink> links{link};
  auto bundle = buildOutboundBundle({.stores = s.stores,
                                     .link = link,
                                     .all_links = links,
                                     .ours = Addr("21:1/100"),
                                     .link_address = Addr("21:1/1"),
                                     .system_name = "Example BBS"});
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  // The refusals follow the packing order, netmail before echomail, and each names the row so that
  // a sysop can find it.
  EXPECT_THAT(bundle->refused,
              ::testing::ElementsAre(HasSubstr(Sprintf("netmail message %d not sent", net->ID)),
                                     HasSubstr(Sprintf("echo message %d not sent", bad->ID))));
  ASSERT_EQ(bundle->outFiles.size(), 1u);
  auto data = mail::ReadAll(*bundle->outFiles[0].Data);
  ASSERT_TRUE(data.ok());
  mail::StringReader in(*data);
  auto r = mail::NewReader(in);
  ASSERT_TRUE(r.ok());
  auto only = r->ReadMessage();
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->Subject, "New");
  // The one readable message is followed directly by the end, so no part of a refused message got
  // into the packet.
  EXPECT_TRUE(Is(r->ReadMessage().error(), mail::ErrEndOfPacket));

  Result result;
  ASSERT_TRUE(
      bundle->markSent(result, {bundle->packetName}, Addr("21:1/1"), s.netmail, s.messages).ok());
  // Both queues are empty although two messages weren't sent: acknowledging the packet marks the
  // refused ones too.
  EXPECT_TRUE(RoutedOutboundEcho(s.messages, link)->empty());
  EXPECT_TRUE(RoutedOutbound(s.netmail, {link}, link)->empty());
}

TEST(Outbound, HelpersAndEchoWithoutNetwork) {
  // Trailing line ends of either kind shrink to a single blank line, and the added lines end in a
  // carriage return, the line end used in packets.
  EXPECT_EQ(appendTearline("Hi\r\n\n", "B", "1:2/3"),
            "Hi\r\r--- " + std::string(kMailerVersion) + "\r * Origin: B (1:2/3)\r");
  // Zone and point are dropped, leaving net/node. An address without a serial behind it isn't a
  // MSGID and gives an empty string, as does one in mail style.
  EXPECT_EQ(forwarding::msgIDOriginNetNode("2:5020/1042.3 1234abcd"), "5020/1042");
  EXPECT_EQ(forwarding::msgIDOriginNetNode("2:5020/1042"), "");
  EXPECT_EQ(forwarding::msgIDOriginNetNode("<id@host> 1"), "");
  System s;
  auto user = s.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  // The area has no network and the link names none either; two missing networks must not count as
  // a match, or local areas would leave the system.
  auto area = s.messages.CreateArea("LOCAL", "Local", "", "", 0, 0);
  ASSERT_TRUE(s.messages.PostMessage(area->ID, user->ID, "All", "S", "B").ok());
  auto link = Link("2:5020/1", "h:1");
  EXPECT_TRUE(RoutedOutboundEcho(s.messages, link)->empty());
}

TEST(Inbound, FileKindsAndBodyHelpers) {
  // Each row is a name, whether it is a packet and whether it is a bundle. Extensions count in
  // either case; a bundle needs a weekday's two letters and then a digit or letter, so "MO" is too
  // short, "XY0" isn't a day and "th-" ends wrongly.
  for (auto [name, pkt, bundle] :
       std::vector<std::tuple<std::string, bool, bool>>{{"MAIL.PKT", true, false},
                                                        {"MAIL.PK", false, false},
                                                        {"0000ABCD.MO0", false, true},
                                                        {"0000ABCD.we1", false, true},
                                                        {"12345678.Sua", false, true},
                                                        {"0000ABCD.MO", false, false},
                                                        {"0000ABCD.XY0", false, false},
                                                        {"x.th-", false, false}}) {
    EXPECT_EQ(isPacketFile(name), pkt) << name;
    EXPECT_EQ(isPacketBundleFile(name), bundle) << name;
  }
  // The second value tells echomail from netmail. The tag is trimmed, and the test draws a fine
  // line: "AREA:" with nothing behind it is netmail, while "AREA: " with a space is echomail with
  // an empty tag.
  EXPECT_EQ(echoAreaTag("area: TEST \nx"), std::make_pair(std::string("TEST"), true));
  EXPECT_EQ(echoAreaTag("AREA:\nx").second, false);
  EXPECT_EQ(echoAreaTag("AREA: \nx"), std::make_pair(std::string(""), true));
  // Stops at the first text line; a control line after it is part of the message and stays.
  EXPECT_EQ(stripLeadingKludges("AREA:X\n\001MSGID: a 1\n\001PID: q\nText\n\001KEEP\n"),
            "Text\n\001KEEP\n");
  EXPECT_EQ(stripLeadingKludges("\001A\nText"), "Text");
  // Read only from the control lines before the text, in either case and trimmed, so a MSGID
  // quoted further down can't turn a message into a dupe.
  EXPECT_EQ(echoMsgID("AREA:X\n\001PID: q\n\001msgid:  2:1/1 abc \nText"), "2:1/1 abc");
  EXPECT_EQ(echoMsgID("AREA:X\nText\n\001MSGID: late 1\n"), "");
  EXPECT_EQ(echoMsgID("\001MSGID:\n"), "");
}

TEST(Inbound, TossesEchoAndNetmailWithDuplicatesAndPasswords) {
  System s;
  auto sysop = s.users.RegisterNew("Sysop", "secret123", 255, user::Approval::kValidated);
  ASSERT_TRUE(sysop.ok());
  // In order: echomail, a dupe of it by MSGID, echomail without a MSGID, netmail for a known user,
  // and netmail for an unknown one whose empty AREA line doesn't make it echomail.
  std::vector<PacketMsg> msgs{
      {.body = "area:TEST\n\001MSGID: 2:5020/1 0001\nFirst\n"},
      {.body = "AREA:TEST\n\001MSGID: 2:5020/1 0001\nSame again\n"},
      {.body = "AREA:OTHER\nNo msgid\n"},
      {.to = "SYSOP", .body = "Hello sysop\n", .attr = mail::AttrCrash},
      {.to = "Nobody Here", .body = "AREA:\nnot echomail\n"},
  };
  // Mixed case against the accepted "pass" below: packet passwords are compared without regard to
  // case.
  std::string pkt = Packet("PaSs", msgs);
  TossCounts counts;
  mail::StringReader in(pkt);
  ASSERT_TRUE(tossInbound(in, {"pass"}, s.netmail, s.messages, s.users, counts).ok());
  // Two of the three echo messages count, as the dupe isn't counted; both netmails do.
  EXPECT_EQ(counts.echomail, 2);
  EXPECT_EQ(counts.netmail, 2);

  auto test_area = s.messages.AreaByTag("TEST");
  ASSERT_TRUE(test_area.ok());
  // The area didn't exist before. Tossing created it from the tag, marked as pending.
  EXPECT_TRUE(test_area->Pending);
  auto stored = s.messages.ListMessages(test_area->ID);
  ASSERT_EQ(stored->size(), 1u);
  // Stored without its AREA and MSGID lines, and it is the first copy that stays, not "Same
  // again".
  EXPECT_EQ((*stored)[0].Body, "First\n");
  EXPECT_EQ((*stored)[0].MsgID, "2:5020/1 0001");
  EXPECT_EQ((*stored)[0].FromName, "Remote Person");

  // The name "SYSOP" found the user Sysop in spite of the case, and the sender's address comes
  // from the packet header.
  auto inbox = s.netmail.Inbox(sysop->ID);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_TRUE((*inbox)[0].Crash);
  EXPECT_EQ((*inbox)[0].FromAddress, "2:5020/1");
  // Netmail for a name that matches no user isn't refused; it is kept in the unresolved inbox.
  auto unresolved = s.netmail.UnresolvedInbox(10);
  ASSERT_EQ(unresolved->size(), 1u);
  EXPECT_EQ((*unresolved)[0].ToName, "Nobody Here");

  // The same packet again (a peer re-sending after a cut line) stores
  // nothing, not even the netmail and the echomail without MSGID.
  TossCounts again;
  mail::StringReader in2(pkt);
  // An empty list of accepted passwords lets the packet through whatever password it carries.
  ASSERT_TRUE(tossInbound(in2, {}, s.netmail, s.messages, s.users, again).ok());
  EXPECT_EQ(again.echomail, 0);
  EXPECT_EQ(again.netmail, 0);
  EXPECT_EQ(s.messages.ListMessages(test_area->ID)->size(), 1u);
  EXPECT_EQ(s.netmail.UnresolvedInbox(10)->size(), 1u);

  // A wrong or missing password rejects the packet before any message.
  for (std::string pw : {"wrong", ""}) {
    TossCounts rejected;
    std::string bad = Packet(pw, {{.body = "AREA:NEWAREA\nx\n"}});
    mail::StringReader bin(bad);
    Error err = tossInbound(bin, {"pass"}, s.netmail, s.messages, s.users, rejected);
    EXPECT_EQ(err.Text(),
              "tosser: inbound packet password does not match any configured packet password for "
              "this host");
    // The missing area shows that the password was checked before the first message could create
    // anything.
    EXPECT_FALSE(s.messages.AreaByTag("NEWAREA").ok());
  }

  // A malformed message stops the packet there; earlier ones stay stored.
  std::string cut =
      Packet("", {{.body = "AREA:CUT\n\001MSGID: a 1\nok\n"}, {.body = "AREA:CUT\nz\n"}});
  // Twelve bytes reach past the packet's end mark into the second message, so the reader fails on
  // message 2 and not merely on a missing end.
  cut.resize(cut.size() - 12);
  TossCounts partial;
  mail::StringReader cin(cut);
  Error err = tossInbound(cin, {}, s.netmail, s.messages, s.users, partial);
  EXPECT_THAT(err.Text(), HasSubstr("tosser: reading inbound message 2: "));
  EXPECT_EQ(partial.echomail, 1);
}

TEST(Inbound, BundlesAndArchiveOutcomes) {
  System s;
  std::string good = Packet("pw", {{.body = "AREA:B1\n\001MSGID: 1:1/1 1\nx\n"}});
  std::string bad = Packet("nope", {{.body = "AREA:B2\n\001MSGID: 1:1/1 2\ny\n"}});
  // Plays the receiving side of a session for one file: it is spooled, tossed and archived in one
  // call. "PW" is the sole accepted password, which the good packet meets with "pw".
  auto handle = [&](const std::string& name, const std::string& data, Result& r) {
    mail::StringReader in(data);
    binkp::InboundFile f{name, static_cast<std::int64_t>(data.size()), {}};
    return handleInboundFile(f, in, {.stores = s.stores, .link = s.peer, .accepted_passwords = {"PW"}},
                             r);
  };
  // Returns the newest archive row, so it must be called right after the file it is meant for.
  auto lastArchive = [&]() {
    std::int64_t id = 0;
    EXPECT_TRUE(s.db->QueryRow("SELECT MAX(id) FROM inbound_archive",
                               [&](const db::Row& r) { id = r.Int(0); })
                    .ok());
    return *s.archive.ByID(id);
  };

  Result r;
  // The good packet comes first and stays stored when the second fails; the error names both the
  // packet and the bundle.
  std::string bundle = Zip(s.tmp, {{"a.pkt", good}, {"b.pkt", bad}});
  Error err = handle("0000ABCD.MO0", bundle, r);
  EXPECT_EQ(err.Text(),
            "tosser: tossing b.pkt from bundle 0000ABCD.MO0: tosser: inbound packet password does "
            "not match any configured packet password for this host");
  EXPECT_EQ(r.ReceivedEcho, 1);
  EXPECT_TRUE(s.messages.AreaByTag("B1").ok());
  EXPECT_FALSE(s.messages.AreaByTag("B2").ok());
  archive::Entry e = lastArchive();
  EXPECT_EQ(e.Outcome, "error");
  EXPECT_EQ(e.Detail, err.Text());
  EXPECT_EQ(testing::ReadAll(e.StoragePath), bundle);  // the raw copy, byte for byte
  EXPECT_EQ(e.UplinkAddress, "2:5020/1");
  EXPECT_EQ(e.UplinkHost, "peer:1");

  Result r2;
  // The name says bundle but the content isn't a ZIP: the file is skipped with a note, not failed,
  // so the session can go on.
  ASSERT_TRUE(handle("0000ABCD.TU1", "ARJ\x60\xea not a zip", r2).ok());
  EXPECT_THAT(r2.SkippedFiles, ::testing::ElementsAre("0000ABCD.TU1"));
  EXPECT_EQ(lastArchive().Outcome, "skipped");

  Result r3;
  // An archive without entries is a valid bundle with nothing in it, hence "ok" and not "skipped".
  ASSERT_TRUE(handle("0000ABCD.WE2", Zip(s.tmp, {}), r3).ok());
  EXPECT_TRUE(r3.SkippedFiles.empty());
  EXPECT_EQ(lastArchive().Outcome, "ok");

  Result r4;
  // A file that is neither packet nor bundle is skipped too, yet it still gets its archive row.
  ASSERT_TRUE(handle("readme.txt", "some text", r4).ok());
  EXPECT_THAT(r4.SkippedFiles, ::testing::ElementsAre("readme.txt"));
  EXPECT_EQ(lastArchive().Outcome, "skipped");

  Result r5;
  ASSERT_TRUE(handle("12345678.pkt", good, r5).ok());
  EXPECT_EQ(lastArchive().Outcome, "ok");
  EXPECT_EQ(lastArchive().Detail, "");
}

// Follows one packet from the spool through a failed toss to the restart that completes it, and
// then covers a packet already tossed and one whose link is gone. The row counts of inbound_spool
// (unfinished) and inbound_archive (finished) show the state after each step.
TEST(Inbound, PacketIsStoredWholeOrNotAtAllAndFinishedAfterARestart) {
  System s;
  // The database refuses the second netmail, as a full disk or a lock held
  // too long would: nothing of the packet may stay.
  ASSERT_TRUE(s.db->Exec("CREATE TRIGGER refuse BEFORE INSERT ON netmail_messages "
                         "WHEN NEW.subject = 'second' BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .ok());
  // The first message would be stored before the second fails, so it shows whether the toss is
  // undone as a whole.
  std::string pkt = Packet("PW", {{.to = "Nobody", .subject = "first", .body = "one\n"},
                                  {.to = "Nobody", .subject = "second", .body = "two\n"},
                                  {.body = "AREA:WHOLE\n\001MSGID: 1:1/1 9\nx\n"}});
  binkp::InboundFile f{"0000abcd.pkt", static_cast<std::int64_t>(pkt.size()), {}};
  mail::StringReader in(pkt);
  // Spooling writes the copy and its row but tosses nothing; a session may confirm the file once
  // both exist.
  auto kept = SpoolInbound(f, in, s.stores, "2:5020/1", "peer:1");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(testing::ReadAll(kept->capture->path()), pkt);
  EXPECT_EQ(s.CountRows("inbound_spool"), 1);

  Result r;
  Error err = TossSpooled(*kept, {.stores = s.stores, .link = s.peer, .accepted_passwords = {"pw"}}, r);
  EXPECT_THAT(err.Text(), HasSubstr("disk full"));
  EXPECT_EQ(r.Received + r.ReceivedEcho, 0);
  EXPECT_EQ(s.CountRows("netmail_messages"), 0);
  // The area is checked as well as the messages, since tossing creates areas on the way.
  EXPECT_FALSE(s.messages.AreaByTag("WHOLE").ok());
  // Not finished: the file stays listed for the next start, not archived.
  EXPECT_EQ(s.CountRows("inbound_spool"), 1);
  EXPECT_EQ(s.CountRows("inbound_archive"), 0);

  ASSERT_TRUE(s.db->Exec("DROP TRIGGER refuse").ok());
  // A copy without a row: its row is on disk before a file is confirmed
  // (even across a power cut), so this one was cut short when the process
  // died mid-file and never confirmed. The peer sends it again; the
  // start-up clears it away.
  const std::string stray = PathJoin(s.archive.dir(), "1-cut.pkt");
  ASSERT_TRUE(WriteFile(stray, "half").ok());
  // At start-up there is no session to say whom the file came from; the link and its password are
  // found through the address and host kept with the file.
  std::vector<config::BinkpUplink> links{Link("2:5020/1", "peer:1")};
  links[0].packet_password = "PW";
  auto again = TossUnfinished(links, s.stores);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // All three messages count now. Had the failed toss left "first" behind, it would have been
  // taken for a dupe and only one netmail counted.
  EXPECT_EQ(again->Received, 2);
  EXPECT_EQ(again->ReceivedEcho, 1);
  EXPECT_EQ(s.CountRows("inbound_spool"), 0);
  EXPECT_EQ(s.CountRows("inbound_archive"), 1);
  EXPECT_FALSE(FileExists(stray));
  // The received copy itself stays on disk as the archived file; only the stray is deleted.
  EXPECT_TRUE(FileExists(kept->capture->path()));
  // Nothing is left in the spool, so another start has no work and finds no error.
  auto third = TossUnfinished(links, s.stores);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Received + third->ReceivedEcho, 0);

  // Kept, then the process died before tossing; the packet came again in
  // the meantime and was tossed: the restart stores nothing twice.
  mail::StringReader in2(pkt);
  auto kept2 = SpoolInbound(f, in2, s.stores, "2:5020/1", "peer:1");
  ASSERT_TRUE(kept2.ok());
  // Lets go of the copy without tossing it; file and row remain, as they would after the process
  // ended.
  kept2->capture.reset();
  auto fourth = TossUnfinished(links, s.stores);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->Received + fourth->ReceivedEcho, 0);
  EXPECT_EQ(s.CountRows("netmail_messages"), 2);
  EXPECT_EQ(s.CountRows("inbound_spool"), 0);
  // The repeated file gets an archive row of its own although none of its messages was new.
  EXPECT_EQ(s.CountRows("inbound_archive"), 2);

  // A file from a link that is gone is archived as an error, not lost.
  mail::StringReader in3(pkt);
  auto kept3 = SpoolInbound(f, in3, s.stores, "2:9/9", "gone:1");
  ASSERT_TRUE(kept3.ok());
  kept3->capture.reset();
  // The start-up reports the error but still clears the file from the spool, so it doesn't come
  // back at each start.
  EXPECT_FALSE(TossUnfinished(links, s.stores).ok());
  EXPECT_EQ(s.CountRows("inbound_spool"), 0);
  EXPECT_EQ(s.CountRows("inbound_archive WHERE outcome = 'error'"), 1);
}

TEST(Inbound, ABundleInflatingBeyondTheBoundIsSkippedBeforeAnyOfItIsTossed) {
  System s;
  std::string good = Packet("", {{.body = "AREA:BOMB\n\001MSGID: 1:1/1 1\nx\n"}});
  std::string bundle;
  {
    // One byte over the bound, and all of them zero, so it deflates to very little. The block
    // frees the large string as soon as the bundle is built.
    std::string huge(kMaxBundledPacket + 1, '\0');
    // The harmless packet stands first: if the sizes were checked only while unpacking, it would
    // have been tossed before the second one was reached.
    bundle = Zip(s.tmp, {{"a.pkt", good}, {"b.pkt", huge}});
  }
  EXPECT_LT(bundle.size(), 1u << 20);  // small on the line
  mail::StringReader in(bundle);
  binkp::InboundFile f{"0000ABCD.SU0", static_cast<std::int64_t>(bundle.size()), {}};
  Result r;
  ASSERT_TRUE(handleInboundFile(f, in, {.stores = s.stores, .link = s.peer}, r).ok());
  EXPECT_THAT(r.SkippedFiles, ::testing::ElementsAre("0000ABCD.SU0"));
  EXPECT_FALSE(s.messages.AreaByTag("BOMB").ok());
  // Skipped counts as finished, so the file is archived and gone from the spool, and no later
  // start tries it again.
  EXPECT_EQ(s.CountRows("inbound_archive WHERE outcome = 'skipped'"), 1);
  EXPECT_EQ(s.CountRows("inbound_spool"), 0);
}

TEST(Inbound, BundleLimitsPerPacketAndInAll) {
  System s;
  std::string a = Packet("", {{.body = "AREA:A\n\001MSGID: 1:1/1 1\nx\n"}});
  std::string b = Packet("", {{.body = "AREA:B\n\001MSGID: 1:1/1 2\ny\n"}});
  const std::string path = s.tmp.Join("0000ABCD.MO1");
  // The directory entry isn't a packet and must not appear in the list, which is why two packets
  // are expected from three entries.
  ASSERT_TRUE(WriteFile(path, Zip(s.tmp, {{"dir/", ""}, {"a.pkt", a}, {"b.pkt", b}})).ok());
  struct Case {
    BundleLimits limits;
    bool opens;
  } cases[] = {
      {{}, true},
      {{.packet = std::max(a.size(), b.size()), .total = a.size() + b.size()}, true},
      {{.packet = std::max(a.size(), b.size()) - 1, .total = kMaxBundleUnpacked}, false},
      {{.packet = kMaxBundledPacket, .total = a.size() + b.size() - 1}, false},
  };
  for (const auto& c : cases) {
    auto bundle = PacketBundle::Open("0000ABCD.MO1", path, c.limits);
    ASSERT_EQ(bundle.ok(), c.opens) << c.limits.packet << " " << c.limits.total;
    if (!bundle.ok()) continue;
    ASSERT_EQ(bundle->packets().size(), 2u);
    EXPECT_EQ(bundle->packets()[1].name, "b.pkt");
    ASSERT_TRUE(bundle->Extract(bundle->packets()[1], s.tmp.Join("out")).ok());
    EXPECT_EQ(testing::ReadAll(s.tmp.Join("out")), b);
  }
}

// Runs fn in a child process; its exit status.
int InChild(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Inbound, AFileThatKillsTheTossEveryTimeIsMovedAsideAndTheRestIsTossed) {
  System s;
  // Storing this netmail ends the process, as a crash or the kernel killing
  // it for its memory would.
  ASSERT_TRUE(s.db->With([](db::Tx& tx) {
    // Registered on the raw connection, because an SQL function exists only on the connection that
    // created it and the trigger below must find it there. Exit status 9 is how the parent
    // recognises this death.
    return sqlite3_create_function(
               tx.raw(), "die_now", 0, SQLITE_UTF8, nullptr,
               [](sqlite3_context*, int, sqlite3_value**) { ::_exit(9); }, nullptr,
               nullptr) == SQLITE_OK;
  }));
  ASSERT_TRUE(s.db->Exec("CREATE TRIGGER deadly BEFORE INSERT ON netmail_messages "
                         "WHEN NEW.subject = 'deadly' BEGIN SELECT die_now(); END")
                  .ok());
  std::vector<config::BinkpUplink> links{Link("2:5020/1", "peer:1")};
  std::string deadly = Packet("", {{.to = "Nobody", .subject = "deadly", .body = "x\n"}});
  std::string fine = Packet("", {{.body = "AREA:FINE\n\001MSGID: 1:1/1 5\nok\n"}});
  // The whole path of a file within a session. For the deadly packet it doesn't return, so there
  // is no result to look at.
  auto receive = [&](const std::string& name, const std::string& data) {
    mail::StringReader in(data);
    binkp::InboundFile f{name, static_cast<std::int64_t>(data.size()), {}};
    Result r;
    (void)handleInboundFile(f, in, {.stores = s.stores, .link = s.peer}, r);
  };
  // Confirmed to the peer, then the process dies while tossing it.
  EXPECT_EQ(InChild([&] { receive("0000DEAD.PKT", deadly); }), 9);
  // Confirmed, and the process died before tossing it.
  {
    mail::StringReader in(fine);
    binkp::InboundFile f{"0000F1E1.PKT", static_cast<std::int64_t>(fine.size()), {}};
    ASSERT_TRUE(SpoolInbound(f, in, s.stores, "2:5020/1", "peer:1").ok());
  }
  // Two starts die on the first file, each having counted its attempt.
  for (int start = 0; start < 2; start++) {
    // The deadly file is older and comes first, so each start dies before it reaches the good one.
    EXPECT_EQ(InChild([&] { (void)TossUnfinished(links, s.stores); }), 9);
  }
  auto pending = PendingInbound(s.stores);
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  ASSERT_EQ(pending->size(), 2u);
  // One attempt during the session and two at the starts make 3, the limit. Each was written down
  // before its toss began, or the deaths would have left no count. The good file is still at 0.
  EXPECT_EQ((*pending)[0].Attempts, kMaxTossAttempts);
  EXPECT_EQ((*pending)[1].Attempts, 0);

  // The next start gives up on it and goes on with the rest.
  applog::Store log_store{*s.db};
  applog::Logger log{&log_store, "mailer"};
  UnfinishedOptions options;
  options.log = &log;
  // Takes the list from PendingInbound instead of building its own, which is the form that takes
  // options and so can report the file to the log.
  auto done = TossUnfinished(*pending, links, s.stores, options);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->ReceivedEcho, 1);
  // The trigger is still in place, so getting this far shows that the deadly packet wasn't tried a
  // fourth time.
  EXPECT_EQ(s.CountRows("netmail_messages"), 0);
  EXPECT_EQ(s.CountRows("inbound_spool"), 0);
  const std::string moved = PathJoin(s.archive.dir(), "bad/" + PathBase((*pending)[0].StoragePath));
  EXPECT_EQ(testing::ReadAll(moved), deadly);
  // Being moved aside is a final outcome: the spool row is gone and the archive records the file
  // as an error.
  EXPECT_EQ(s.CountRows("inbound_archive WHERE outcome = 'error' AND filename = '0000DEAD.PKT'"),
            1);
  std::int64_t logged = 0;
  ASSERT_TRUE(s.db->QueryRow(
                      "SELECT COUNT(*) FROM logs WHERE level = 'warn' AND message = ?",
                      [&](const db::Row& r) { logged = r.Int(0); },
                      Sprintf("inbound file 0000DEAD.PKT from 2:5020/1 (peer:1): tossing it "
                              "failed or was cut short 3 times; moved it aside to %s and will "
                              "not try it again",
                              moved))
                  .ok());
  EXPECT_EQ(logged, 1);
  // bad/ survives the clearing of strays at the next start.
  ASSERT_TRUE(PendingInbound(s.stores).ok());
  EXPECT_TRUE(FileExists(moved));
}

// Our own Poll against our own Answer over 127.0.0.1: mail moves both ways and
// only what was acknowledged is marked.
TEST(Session, PollAndAnswerExchangeMail) {
  System caller, answerer;
  auto alice = caller.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  auto area = caller.messages.CreateArea("FSX_GEN", "General", "", "fsxNet", 0, 0);
  ASSERT_TRUE(caller.messages.PostMessage(area->ID, alice->ID, "All", "Hi", "Echo text").ok());
  auto bob = answerer.users.RegisterNew("Bob", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(
      caller.netmail.Send(alice->ID, "21:1/100", 0, "bob", "21:1/200", "Net", "Hello Bob", false)
          .ok());

  // Port 0 lets the system pick a free port, which the link then takes from the listener.
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto to_answerer = Link("21:1/200", (*listener)->Addr());
  to_answerer.password = "sesspw";
  to_answerer.network = "fsxNet";
  to_answerer.packet_password = "pktpw";
  // The caller is known by its address and session password; the host here is never dialled. The
  // packet password differs from the other side's in case only, which the tosser accepts.
  auto to_caller = Link("21:1/100", "127.0.0.1:1");
  to_caller.password = "sesspw";
  to_caller.packet_password = "PKTPW";

  // Starts as an error, so a server thread that stops before Answer can't pass for a success.
  quorvalis::Result<Result> answered = Errorf("not run");
  std::jthread server([&] {
    auto conn = (*listener)->Accept(Context().WithTimeout(20s));
    ASSERT_TRUE(conn.ok());
    binkp::TcpStream stream(**conn);
    answered = Answer(Context().WithTimeout(30s), stream, (*conn)->RemoteAddr(), {"21:1/200"},
                      "Answer BBS", {to_caller}, answerer.stores);
    (void)(*conn)->Close();
  });
  auto polled =
      Poll(Context(), {"21:1/100"}, "Caller BBS", to_answerer, {to_answerer}, caller.stores);
  // Joined before answered is read, since the server thread writes it.
  server.join();
  ASSERT_TRUE(polled.ok()) << polled.error().Text();
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  EXPECT_EQ(polled->Sent, 1);
  EXPECT_EQ(polled->SentEcho, 1);
  EXPECT_THAT(polled->RemoteAddresses, ::testing::Contains(HasSubstr("21:1/200")));
  EXPECT_EQ(answered->Received, 1);
  EXPECT_EQ(answered->ReceivedEcho, 1);
  EXPECT_EQ((*answerer.netmail.Inbox(bob->ID)).size(), 1u);
  EXPECT_TRUE(RoutedOutboundEcho(caller.messages, to_answerer)->empty());
  // Netmail and echomail travelled in one packet, so a single file was archived for two messages.
  EXPECT_EQ(answerer.CountRows("inbound_archive"), 1);
  EXPECT_EQ(caller.CountRows("binkp_sessions"), 1);
  EXPECT_EQ(answerer.CountRows("binkp_sessions"), 1);
  // The inbound transcript begins without an address; this one was filled in after the caller had
  // named itself in the session.
  std::string peer;
  ASSERT_TRUE(answerer.db
                  ->QueryRow("SELECT peer_address FROM binkp_sessions",
                             [&](const db::Row& r) { peer = r.Text(0); })
                  .ok());
  EXPECT_EQ(peer, "21:1/100");
}

// Mail counts as sent exactly when the peer confirmed it: a peer that takes
// the packet and hangs up without M_GOT leaves it pending for the next call,
// and one that confirmed it before the session failed gets it only once.
TEST(Session, MarkedSentExactlyWhenConfirmed) {
  System caller;
  auto alice = caller.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  ASSERT_TRUE(
      caller.netmail.Send(alice->ID, "21:1/100", 0, "bob", "21:1/200", "Net", "Hello Bob", false)
          .ok());
  // Counts what is still unsent, which is the only effect this test looks at.
  auto pending = [&] { return caller.netmail.PendingOutbound()->size(); };
  // Each call is answered by a bare session whose handlers decide the fate.
  auto call = [&](std::function<Error(const binkp::InboundFile&, mail::ByteReader&)> receive,
                  std::function<Error(const binkp::InboundFile&)> after) {
    // A new listener for each call, with the link pointing at it. The peer thread is joined when
    // the lambda returns, so a call's connection is over before the next one starts.
    auto listener = Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    auto link = Link("21:1/200", (*listener)->Addr());
    link.password = "sesspw";
    std::jthread peer([&] {
      auto conn = (*listener)->Accept(Context().WithTimeout(20s));
      ASSERT_TRUE(conn.ok());
      binkp::Config cfg;
      cfg.OurAddresses = {"21:1/200"};
      cfg.Password = "sesspw";
      binkp::FunctionPeer far;
      far.ReceiveFileFn = receive;
      far.FileReceivedFn = after;
      binkp::SessionSummary r;
      (void)binkp::Answer(Context().WithTimeout(20s), **conn, cfg, far, &r);
      (void)(*conn)->Close();
    });
    // The limit of 3 seconds is shorter than the 5 seconds the second peer sleeps, which is what
    // makes that session fail late.
    return Poll(Context().WithTimeout(3s), {"21:1/100"}, "Caller BBS", link, {link}, caller.stores);
  };
  auto take = [](const binkp::InboundFile&, mail::ByteReader& in) -> Error {
    return mail::ReadAll(in).ok() ? Error() : Error::New("cut");
  };

  // Taken, never confirmed: still pending.
  auto dropped = call(
      [&](const binkp::InboundFile& f, mail::ByteReader& in) -> Error {
        (void)take(f, in);
        // The whole file has been read at this point, so only the missing confirmation can explain
        // why the mail stays pending.
        return Error::New("hanging up");
      },
      nullptr);
  EXPECT_FALSE(dropped.ok());
  EXPECT_EQ(pending(), 1u);

  // Confirmed, then the session runs out of time: sent, not offered again.
  auto failed_late = call(take, [](const binkp::InboundFile&) -> Error {
    // This handler runs once the file has been confirmed, so the caller has its M_GOT and then
    // waits in vain for the end of the session.
    std::this_thread::sleep_for(5s);
    return {};
  });
  EXPECT_FALSE(failed_late.ok());
  // Poll returned an error and the mail is still marked, because marking follows the confirmation
  // and not the session's result.
  EXPECT_EQ(pending(), 0u);
}

TEST(Session, UnknownCallerGetsNothingAndStoresNothing) {
  System s;
  auto alice = s.users.RegisterNew("Alice", "secret123", 10, user::Approval::kValidated);
  // Waiting for the known node, to show that a caller with similar addresses isn't given it.
  ASSERT_TRUE(
      s.netmail.Send(alice->ID, "2:5020/1042", 0, "X", "2:5020/1", "S", "waiting", false).ok());
  auto listener = Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  quorvalis::Result<Result> answered = Errorf("not run");
  std::jthread server([&] {
    auto conn = (*listener)->Accept(Context().WithTimeout(20s));
    ASSERT_TRUE(conn.ok());
    binkp::TcpStream stream(**conn);
    // Only 2:5020/1042 is known; the caller presents its point and another node.
    answered = Answer(Context().WithTimeout(30s), stream, (*conn)->RemoteAddr(), {"2:5020/1"},
                      "Answer BBS", {Link("2:5020/1042", "known:1")}, s.stores);
    (void)(*conn)->Close();
  });
  binkp::Config cfg;
  // A point of the known node and a neighbouring node. Addresses must match exactly, point
  // included, so neither makes the caller known.
  cfg.OurAddresses = {"2:5020/1042.1", "2:5020/1043"};
  cfg.SysName = "Stranger";
  std::string pkt = Packet("", {{.body = "AREA:STRANGE\nx\n"}});
  // The stranger offers mail as well, so the test covers both directions: nothing handed out and
  // nothing taken in.
  cfg.OutboundFiles.push_back({"00000001.pkt", static_cast<std::int64_t>(pkt.size()),
                               std::chrono::system_clock::now(),
                               std::make_shared<mail::StringReader>(pkt)});
  std::vector<std::string> received;
  binkp::FunctionPeer stranger;
  stranger.ReceiveFileFn = [&](const binkp::InboundFile& f, mail::ByteReader& in) -> Error {
    received.push_back(f.Name);
    return mail::ReadAll(in).ok() ? Error() : Errorf("read");
  };
  binkp::SessionSummary res;
  (void)binkp::Dial(Context().WithTimeout(20s), (*listener)->Addr(), cfg, stranger, &res);
  // Both sides must be finished before the results and the tables are read.
  server.join();
  ASSERT_FALSE(answered.ok());
  EXPECT_THAT(answered.error().Text(),
              ::testing::StartsWith("tosser: answering inbound session: "));
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(s.messages.AreaByTag("STRANGE").ok());
  EXPECT_EQ(s.CountRows("inbound_archive"), 0);
  // The netmail wasn't marked and still waits for the node it is addressed to.
  EXPECT_EQ(RoutedOutbound(s.netmail, {}, Link("2:5020/1042", "known:1"))->size(), 1u);
  EXPECT_EQ(s.CountRows("binkp_sessions"), 1);  // the refused call has its transcript
}

// Goes through the checks in the order Poll makes them: an address of our own, whether it parses,
// whether the link's address parses, and whether a point's post_as user exists. Only the case with
// valid addresses gets as far as dialling, which its "polling" text shows.
TEST(Session, PollFailsEarlyOnUnusableAddresses) {
  System s;
  auto link = Link("21:1/200", "127.0.0.1:1");
  EXPECT_EQ(Poll(Context(), {}, "B", link, {link}, s.stores).error().Text(),
            "tosser: no FTN addresses configured for this system");
  EXPECT_THAT(Poll(Context(), {"zz"}, "B", link, {link}, s.stores).error().Text(),
              HasSubstr("tosser: this system's FTN address \"zz\": "));
  auto bad = Link("nope", "127.0.0.1:1");
  EXPECT_THAT(Poll(Context(), {"21:1/100"}, "B", bad, {bad}, s.stores).error().Text(),
              HasSubstr("tosser: uplink address \"nope\": "));
  // A refused connection is a polling error naming the host.
  EXPECT_THAT(Poll(Context(), {"21:1/100"}, "B", link, {link}, s.stores).error().Text(),
              HasSubstr("tosser: polling 127.0.0.1:1: "));
  // A point posting as nobody known is not even dialled.
  auto point = Link("21:1/100.7", "127.0.0.1:1");
  point.downlink = true;
  point.post_as = "ghost";
  EXPECT_THAT(Poll(Context(), {"21:1/100"}, "B", point, {point}, s.stores).error().Text(),
              HasSubstr("tosser: point 21:1/100.7 posts as \"ghost\": "));
}

}  // namespace
}  // namespace quorvalis::tosser
