/*
 * Exercises points from configuration through tossing to the outbound packet, using a Node fixture
 * with real stores. The inbound tests build a packet, run it through tossInbound with a poster,
 * and then look at areas, inboxes and outbound netmail. The outbound tests compute what a point is
 * due, build a bundle, acknowledge it with markSent and check that nothing is offered a second
 * time. PointNode supplies the usual setup of three accounts and one point posting as Alice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tosser/node_fixture.h"

namespace quorvalis::tosser {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Setting downlink is what lets the entry count as a point, together with a point number in the
// address.
config::BinkpUplink Point(std::string address, std::string host, std::string post_as) {
  auto l = Link(std::move(address), std::move(host));
  l.downlink = true;
  l.post_as = std::move(post_as);
  return l;
}

TEST(Points, EntriesAndPoster) {
  Node n;
  n.User("Alice");
  // Shares its address with first below and stands ahead of it in links, so lookups must skip it
  // rather than stop at it.
  auto not_point = Link("2:5020/1042.7", "a:1");  // downlink false
  EXPECT_FALSE(forwarding::isPoint(not_point));
  EXPECT_FALSE(forwarding::isPoint(Point("2:5020/1042", "n:1", "")));
  // Has no posting name of its own; the poster built from it must borrow one from second, which
  // has the same host.
  auto first = Point("2:5020/1042.7", "reader:1", "");
  // The spaces and lower case check that the name is trimmed and matched without regard to case.
  auto second = Point("21:1/100.7", "reader:1", " alice ");
  auto elsewhere = Point("21:1/999.7", "other:1", "ALICE");
  std::vector<config::BinkpUplink> links{not_point, first, second, elsewhere};
  EXPECT_EQ(pointEntries(links, "reader:1").size(), 2u);
  EXPECT_EQ(pointForAddress(links, "21:1/100.7")->host, "reader:1");
  EXPECT_EQ(pointForAddress(links, "2:5020/1042.7")->host, "reader:1");  // not a:1
  // Point number 0 is the node itself, so the lookup refuses it although 21:1/100.7 is configured.
  EXPECT_EQ(pointForAddress(links, "21:1/100"), nullptr);

  auto poster = newPointPoster(links, &n.users, {"2:5020/1042"}, first);
  ASSERT_TRUE(poster.ok()) << poster.error().Text();
  ASSERT_TRUE(poster->has_value());
  EXPECT_EQ((*poster)->user.Username, "Alice");
  // The entry first is missing although the session runs on it, because its post_as is blank.
  EXPECT_EQ((*poster)->siblings.size(), 2u);  // second and elsewhere
  // A link that is not a point gives a successful but empty result, unlike the missing account
  // further down, which is an error.
  EXPECT_FALSE(newPointPoster(links, &n.users, {}, not_point)->has_value());
  EXPECT_FALSE(newPointPoster({Point("2:5020/1042.9", "x:1", "")}, &n.users, {},
                              Point("2:5020/1042.9", "x:1", ""))
                   ->has_value());

  auto ghost = Point("2:5020/1042.8", "g:1", "ghost");
  auto failed = newPointPoster({ghost}, &n.users, {}, ghost);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), HasSubstr("tosser: point 2:5020/1042.8 posts as \"ghost\": "));
  // The error wraps the store's own, so callers can still test for the cause behind the message
  // text.
  EXPECT_TRUE(Is(failed.error(), user::ErrNotFound));
}

TEST(Points, ReaderTextAndAddressingKludges) {
  // From the front go the AREA line and the MSGID. From the back go the empty piece after the last
  // newline, then PATH, SEEN-BY, origin, tear line and blank line. Stripping stops at "Bye", so
  // the "--- not last" line before it is kept.
  EXPECT_EQ(readerText("AREA:X\n\001MSGID: 1\nHi\n--- not last\nBye\n\n--- Reader 1\n"
                       " * Origin: Home (2:5020/1042.7)\nSEEN-BY: 5020/1\n\001PATH: 5020/1\n"),
            "Hi\n--- not last\nBye");
  EXPECT_EQ(readerText("Only text"), "Only text");
  // Nothing but trailers: the line count falls to zero and the result is empty.
  EXPECT_EQ(readerText("---\n"), "");
  // Only whole kludge names match, so "\001INTLX" stays, as do the MSGID and the final newline.
  EXPECT_EQ(withoutAddressingKludges("\001INTL 2:1/1 2:1/2\n\001FMPT 3\n\001TOPT 4\n\001Via x\n"
                                     "\001MSGID: a\nText\n\001INTLX\n"),
            "\001MSGID: a\nText\n\001INTLX\n");
}

// A point 2:5020/1042.7 of ours (2:5020/1042) posting as Alice, level 10.
struct PointNode : Node {
  // Members are initialised in the order they are declared: the accounts must exist before poster
  // looks up Alice, and point must precede links.
  std::int64_t sysop = User("Sysop");  // the first account is the sysop
  std::int64_t alice = User("Alice");
  std::int64_t bob = User("Bob");
  config::BinkpUplink point = Point("2:5020/1042.7", "reader:1", "alice");
  std::vector<config::BinkpUplink> links{point};
  areafix::RobotConfig robot =
      RobotConfigFor(stores, {"2:5020/1042"}, "Example BBS", links, "reader:1");
  // The double dereference unwraps the Result and then the optional, so it relies on Alice's
  // account being there.
  pointPoster poster = **newPointPoster(links, &users, {"2:5020/1042"}, point, "Example BBS");

  // Tosses one packet as the point's session would, with fresh counts for each call. The error
  // check does not stop the test, so the counts are returned even after a failure.
  TossCounts Toss(const std::vector<PacketMsg>& msgs) {
    std::string data = Packet(msgs);
    mail::StringReader in(data);
    TossCounts counts;
    Error err = tossInbound(in, {}, netmail, messages, users, counts, &robot, &poster);
    EXPECT_TRUE(err.ok()) << err.Text();
    return counts;
  }
};

TEST(Points, EchomailFromThePointIsTheUsersPost) {
  PointNode n;
  std::int64_t area = n.Area("FSX_GEN", "General");
  // The margin of two seconds tolerates a stored time that is rounded down.
  auto before = std::chrono::system_clock::now() - 2s;
  auto counts = n.Toss({
      {.from_addr = "2:5020/1042.7",
       .body = "AREA:FSX_GEN\n\001MSGID: 2:5020/1042.7 1\nHello all\n\n--- Reader\n"
               " * Origin: Home (2:5020/1042.7)\nSEEN-BY: 5020/1042\n"},
      {.from_addr = "2:5020/1042.7", .body = "AREA:NOWHERE\nLost\n"},
  });
  // Both messages count: one became Alice's post, and the other was stored as remote echomail.
  EXPECT_EQ(counts.echomail, 2);
  auto posted = *n.messages.ListMessages(area);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].FromUserID, n.alice);
  EXPECT_EQ(posted[0].FromName, "Alice");
  EXPECT_EQ(posted[0].Body, "Hello all");
  // The ID survives although the kludge line that held it is gone from the body.
  EXPECT_EQ(posted[0].MsgID, "2:5020/1042.7 1");
  EXPECT_GE(posted[0].PostedAt, before);  // not the reader's date, a month back
  // Not sent back to the point, but waiting for the uplinks.
  EXPECT_EQ(n.messages.DeliveredToPoint("reader:1")->count(posted[0].ID), 1u);
  // Delivery to the point is recorded separately from the uplink queue, so the post still waits
  // there.
  EXPECT_EQ(n.messages.PendingOutboundEcho("fidonet")->size(), 1u);

  // An area we do not carry: remote echomail in a new pending area.
  auto pending = n.messages.AreaByTag("NOWHERE");
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->Pending);
  auto lost = *n.messages.ListMessages(pending->ID);
  ASSERT_EQ(lost.size(), 1u);
  // No local author is set, because the poster declined this message and the ordinary path stored
  // it.
  EXPECT_FALSE(lost[0].FromUserID.has_value());
}

// The point posts as Alice (level 10), so it may post only where she may on
// the board; the rest is not stored (a local post would go on upstream) and
// the point is told why by netmail.
TEST(Points, EchomailBeyondTheUsersRightsIsRefusedAndReported) {
  PointNode n;
  // Returns 0 when creation fails, and the failed expectation names the tag.
  auto area = [&](const std::string& tag, int read, int write) {
    auto a = n.messages.CreateArea(tag, tag, "", "fidonet", read, write);
    EXPECT_TRUE(a.ok()) << tag;
    return a.ok() ? a->ID : 0;
  };
  std::int64_t open = area("OPEN", 0, 10);
  // The first two are refused by level: Alice has 10, so 255 shuts her out of writing in one and
  // of reading in the other. The last two have open levels and are refused only because of the
  // flags set next.
  const std::int64_t refused[] = {area("SYSOP_ONLY", 0, 255), area("SECRET", 255, 255),
                                  area("HIDDEN", 0, 0), area("WAITING", 0, 0)};
  ASSERT_TRUE(n.messages.SetHidden(refused[2], true).ok());
  ASSERT_TRUE(n.db->Run("UPDATE message_areas SET pending = 1 WHERE id = ?", refused[3]).ok());
  std::vector<PacketMsg> msgs;
  for (const char* tag : {"OPEN", "SYSOP_ONLY", "SECRET", "HIDDEN", "WAITING"}) {
    msgs.push_back({.from_addr = "2:5020/1042.7",
                    .subject = std::string("To ") + tag,
                    .body = std::string("AREA:") + tag + "\nText\n"});
  }
  auto counts = n.Toss(msgs);
  // Five messages went in, but the four refused ones are not counted as echomail.
  EXPECT_EQ(counts.echomail, 1);
  EXPECT_EQ(n.messages.ListMessages(open)->size(), 1u);
  for (std::int64_t id : refused) EXPECT_TRUE(n.messages.ListMessages(id)->empty()) << id;
  // Only the post in OPEN may travel upstream; a refused one showing up here would mean it had
  // been stored.
  EXPECT_EQ(n.messages.PendingOutboundEcho("fidonet")->size(), 1u);

  std::vector<std::string> reports;
  // Each report is addressed to the point rather than to a local inbox, which is why it appears as
  // outbound netmail.
  for (const auto& m : n.Outbound()) {
    EXPECT_EQ(m.ToAddress, "2:5020/1042.7");
    EXPECT_EQ(m.ToName, "Alice");
    EXPECT_EQ(m.FromAddress, "2:5020/1042");
    EXPECT_EQ(m.FromName, "Example BBS");
    EXPECT_EQ(m.Subject, "Message not posted");
    reports.push_back(m.Body);
  }
  // SECRET and HIDDEN get the same wording, so the answer does not tell a restricted area from a
  // hidden one.
  EXPECT_THAT(
      reports,
      ::testing::UnorderedElementsAre(
          "Your message \"To SYSOP_ONLY\" to SYSOP_ONLY was not posted: you may not post "
          "in SYSOP_ONLY.",
          "Your message \"To SECRET\" to SECRET was not posted: SECRET does not exist here.",
          "Your message \"To HIDDEN\" to HIDDEN was not posted: HIDDEN does not exist here.",
          "Your message \"To WAITING\" to WAITING was not posted: WAITING is still "
          "awaiting the sysop's approval."));

  // An account still awaiting approval posts nowhere, as on the board.
  Node m;
  m.User("Sysop");  // the first account is always approved
  // Carol has the same level as Alice and the area is an ordinary one, so only the pending account
  // can cause the refusal.
  ASSERT_TRUE(m.users.RegisterNew("Carol", "secret123", 10, user::Approval::kPending).ok());
  m.Area("OPEN", "Open");
  auto carol = Point("2:5020/1042.8", "carol:1", "carol");
  auto poster = **newPointPoster({carol}, &m.users, {"2:5020/1042"}, carol, "Example BBS");
  std::string data = Packet({{.from_addr = "2:5020/1042.8", .body = "AREA:OPEN\nHi\n"}});
  mail::StringReader in(data);
  TossCounts pending_counts;
  // No robot is passed here; the refusal comes from the poster alone.
  ASSERT_TRUE(
      tossInbound(in, {}, m.netmail, m.messages, m.users, pending_counts, nullptr, &poster).ok());
  EXPECT_EQ(pending_counts.echomail, 0);
  ASSERT_EQ(m.Outbound().size(), 1u);
  EXPECT_EQ(m.Outbound()[0].ToAddress, "2:5020/1042.8");
  EXPECT_THAT(m.Outbound()[0].Body,
              HasSubstr("your account is still awaiting the sysop's approval"));
}

TEST(Points, NetmailFromThePoint) {
  PointNode n;
  // One message for each way through tossNetmail: a local user, an unknown name at our address,
  // and a remote address.
  auto counts = n.Toss({
      {.from_addr = "2:5020/1042.7",
       .to_addr = "2:5020/1042",
       .to = "bob",
       .subject = "Lunch",
       .body = "\001MSGID: x\nSee you\n--- Reader\n"},
      {.from_addr = "2:5020/1042.7",
       .to_addr = "2:5020/1042",
       .to = "Nobody Here",
       .body = "Lost\n"},
      {.from_addr = "2:5020/1042.7",
       .to_addr = "21:3/4",
       .to = "Carol",
       .body = "Far\n",
       .attr = mail::AttrCrash},
  });
  // The one for nobody known counts as well, since it is stored rather than dropped.
  EXPECT_EQ(counts.netmail, 3);
  auto inbox = *n.netmail.Inbox(n.bob);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].FromUserID, n.alice);
  EXPECT_EQ(inbox[0].FromAddress, "2:5020/1042");
  // The message said "bob"; the stored name is the account's own spelling.
  EXPECT_EQ(inbox[0].ToName, "Bob");
  EXPECT_EQ(inbox[0].Body, "See you");
  // The poster returned false for this one, so it was stored with neither a recipient nor Alice as
  // its sender.
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM netmail_messages WHERE to_name = 'Nobody Here' AND "
                  "to_user_id IS NULL AND from_user_id IS NULL AND to_address = ''"),
            1);
  // Bob's message stays on this node, so only the one for 21:3/4 waits to go out.
  auto out = n.Outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].FromUserID, n.alice);
  EXPECT_EQ(out[0].ToAddress, "21:3/4");
  EXPECT_TRUE(out[0].Crash);
}

TEST(Points, EchomailToThePointLooksBackFourteenDays) {
  PointNode n;
  auto now = std::chrono::system_clock::now();
  std::int64_t gen = n.Area("FSX_GEN", "General");
  std::int64_t granted = n.Area("FSX_GRANT", "Granted");
  // Twenty days is past the look-back limit, while the ten-day-old message after it is within it.
  n.Remote(gen, "Old", "2:1/1 1", now - 20 * 24h);
  std::int64_t recent = n.Remote(gen, "Recent", "2:1/1 2", now - 10 * 24h);
  std::int64_t delivered = n.Remote(gen, "Had it", "2:1/1 3", now - 1h);
  std::int64_t via_grant = n.Remote(granted, "Granted", "2:1/1 4", now - 1h);
  // An hour old and in a requested area, so only this mark can keep it out of the result.
  ASSERT_TRUE(n.messages.MarkDeliveredToPoint(delivered, "reader:1").ok());
  ASSERT_TRUE(n.echo.Request("reader:1", "fsx_gen", areafix::kInbound).ok());
  n.Grant("reader:1", "FSX_GEN");  // also granted: taken once
  n.Grant("reader:1", "FSX_GRANT");

  // Of four messages, one is too old and one was already delivered, leaving one from each area.
  auto got = forwarding::RoutedOutboundEchoForward(n.messages, n.echo, n.point);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::vector<std::int64_t> ids;
  for (const auto& e : *got) ids.push_back(e.ID);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(recent, via_grant));

  // Without a post-as user a point gets its subscriptions only.
  auto anonymous = n.point;
  anonymous.post_as = "";
  // FSX_GEN was both requested and granted, but FSX_GRANT only granted, so a single message is
  // left.
  EXPECT_EQ(forwarding::RoutedOutboundEchoForward(n.messages, n.echo, anonymous)->size(), 1u);

  // Acknowledged: recorded as delivered, no SEEN-BY line, not offered again.
  auto bundle = buildOutboundBundle({.stores = n.stores,
                                     .link = n.point,
                                     .all_links = n.links,
                                     .ours = Addr("2:5020/1042"),
                                     .link_address = Addr("2:5020/1042.7"),
                                     .system_name = "Example BBS",
                                     .poster = &n.poster});
  ASSERT_TRUE(bundle.ok());
  Result result;
  // Passing the packet's name stands for the other side's acknowledgement; the delivery marks
  // checked below follow from it.
  ASSERT_TRUE(
      bundle->markSent(result, {bundle->packetName}, Addr("2:5020/1042.7"), n.netmail, n.messages)
          .ok());
  EXPECT_EQ(result.ForwardedEcho, 2);
  // A SEEN-BY line would have changed the stored body.
  EXPECT_EQ(n.messages.MessageByID(recent)->Body, "Recent");
  EXPECT_TRUE(forwarding::RoutedOutboundEchoForward(n.messages, n.echo, n.point)->empty());
}

TEST(Points, NetmailCopiesGoToTheSiblingOfTheSendersZone) {
  Node n;
  std::int64_t alice = n.User("Alice");
  // The two points share a user but differ in zone and host, so the sender's zone decides which
  // gets a copy.
  auto a = Point("2:5020/1042.7", "A:1", "alice");
  auto b = Point("21:1/999.7", "B:1", "Alice");
  std::vector<config::BinkpUplink> links{a, b};
  // The INTL line names an address that must not reach the point, as the copy is addressed anew.
  auto in_zone21 = n.netmail.Receive("Far", "21:1/100", alice, "Alice", "", "Hi",
                                     "\001INTL 21:1/999 21:9/9\nHello\n",
                                     std::chrono::system_clock::now() - 1h, false);
  ASSERT_TRUE(in_zone21.ok());
  // From the same zone as the first message, so for B:1 only its age of 15 days rules it out.
  ASSERT_TRUE(n.netmail
                  .Receive("Old", "21:1/100", alice, "Alice", "", "Old", "Old",
                           std::chrono::system_clock::now() - 15 * 24h, false)
                  .ok());

  auto poster_a = **newPointPoster(links, &n.users, {"2:5020/1042", "21:1/999"}, a);
  // The sender is in zone 21, which matches the sibling on B:1, so the link on A:1 gets nothing.
  EXPECT_TRUE(poster_a.pointNetmailCopies(n.netmail, a)->empty());
  auto poster_b = **newPointPoster(links, &n.users, {"2:5020/1042", "21:1/999"}, b);
  auto copies = poster_b.pointNetmailCopies(n.netmail, b);
  ASSERT_TRUE(copies.ok());
  ASSERT_EQ(copies->size(), 1u);
  // The copy carries the original's ID, which ties its delivery to the message in the inbox.
  EXPECT_EQ((*copies)[0].ID, in_zone21->ID);
  EXPECT_EQ((*copies)[0].ToAddress, "21:1/999.7");
  EXPECT_EQ((*copies)[0].ToName, "Alice");
  EXPECT_EQ((*copies)[0].Body, "Hello\n");

  // In the packet after routed netmail, and once acknowledged never again.
  auto bundle = buildOutboundBundle({.stores = n.stores,
                                     .link = b,
                                     .all_links = links,
                                     .ours = Addr("21:1/999"),
                                     .link_address = Addr("21:1/999.7"),
                                     .system_name = "Example BBS",
                                     .poster = &poster_b});
  ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
  auto msgs = ReadPacket(PacketOf(*bundle));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].DestAddr.String(), "21:1/999.7");
  EXPECT_EQ(msgs[0].ToName, "Alice");
  // Looks for the old address rather than for INTL, so a freshly written kludge would not fail the
  // test.
  EXPECT_THAT(msgs[0].Body, ::testing::Not(HasSubstr("21:9/9")));
  Result result;
  ASSERT_TRUE(
      bundle->markSent(result, {bundle->packetName}, Addr("21:1/999.7"), n.netmail, n.messages)
          .ok());
  EXPECT_EQ(result.Sent, 1);
  // The message is still in the inbox and still recent; the delivery mark for B:1 now excludes it.
  EXPECT_TRUE(poster_b.pointNetmailCopies(n.netmail, b)->empty());
  EXPECT_EQ(n.netmail.Inbox(alice)->size(), 2u);  // the original stays
}

}  // namespace
}  // namespace quorvalis::tosser
