#include "forwarding/echo_forward.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "base/version.h"
#include "mail/kludges.h"
#include "tosser/inbound.h"
#include "tosser/node_fixture.h"
#include "tosser/outbound.h"

namespace quorvalis::forwarding {
namespace {

using namespace tosser::fixture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// We are 2:5020/1 with an uplink 2:5020/9 and a subscribed downlink 2:5020/3.
struct ForwardNode : Node {
  config::BinkpUplink uplink = Link("2:5020/9", "up:1");
  config::BinkpUplink downlink = Link("2:5020/3", "down:1");
  std::vector<config::BinkpUplink> links;
  std::int64_t area = Area("FSX_GEN", "General");
  ForwardNode() {
    uplink.network = "fidonet";
    downlink.network = "fidonet";
    downlink.downlink = true;
    links = {uplink, downlink};
    EXPECT_TRUE(echo.Request("down:1", "fsx_gen", areafix::kInbound).ok());
  }
  tosser::outboundBundle Bundle(const config::BinkpUplink& link) {
    auto b = tosser::buildOutboundBundle({.stores = stores,
                                          .link = link,
                                          .all_links = links,
                                          .ours = Addr("2:5020/1"),
                                          .link_address = Addr(link.address),
                                          .system_name = "Example BBS"});
    EXPECT_TRUE(b.ok()) << b.error().Text();
    return b.ok() ? std::move(*b) : tosser::outboundBundle{};
  }
  std::vector<std::int64_t> Forwarded(const config::BinkpUplink& link) {
    std::vector<std::int64_t> ids;
    auto got = RoutedOutboundEchoForward(messages, echo, link);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    for (const auto& e : *got) ids.push_back(e.ID);
    return ids;
  }
  tosser::Result Ack(const tosser::outboundBundle& b, const config::BinkpUplink& link,
                     std::vector<std::string> names) {
    tosser::Result r;
    Error err = b.markSent(r, names, Addr(link.address), netmail, messages);
    EXPECT_TRUE(err.ok()) << err.Text();
    return r;
  }
};

// A hub with two subscribed downlinks: echomail from any link goes to every
// other link connected to the echo, uplink included, never back to the link
// it came from (listed or not) nor to one its SEEN-BY names.
struct HubNode : ForwardNode {
  config::BinkpUplink down2 = Link("2:5020/4", "down2:1");
  HubNode() {
    down2.network = "fidonet";
    down2.downlink = true;
    links.push_back(down2);
    EXPECT_TRUE(echo.Request("down2:1", "FSX_GEN", areafix::kInbound).ok());
  }
  // Tosses one echo message as it arrives from the link with net/node sender,
  // its date field showing written (whole seconds).
  tosser::TossCounts Toss(const std::string& body, const std::string& sender,
                          mail::TimePoint written = std::chrono::floor<std::chrono::seconds>(
                              std::chrono::system_clock::now())) {
    mail::StringWriter out;
    mail::PacketHeader h;
    h.Created = written;
    auto w = mail::NewWriter(out, h);
    EXPECT_TRUE(w.ok());
    mail::Message m;
    m.FromName = "Far";
    m.ToName = "All";
    m.Subject = "S";
    m.Body = body;
    m.SkipTZUTCKludge = true;
    m.Written = written;
    EXPECT_TRUE(w->WriteMessage(m).ok());
    EXPECT_TRUE(w->Close().ok());
    mail::StringReader in(out.str());
    tosser::TossCounts counts;
    Error err =
        tosser::tossInbound(in, {}, netmail, messages, users, counts, nullptr, nullptr, sender);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(counts.echomail, 1);
    return counts;
  }
};

TEST(Forward, AHubSendsEchomailToEveryOtherConnectedLink) {
  HubNode n;
  EXPECT_TRUE(n.Bundle(n.uplink).forwardedEcho.empty());  // joins from here on
  // From a downlink that did not list itself.
  n.Toss("AREA:FSX_GEN\n\001MSGID: 2:5020/3 1\nFrom below\n * Origin: D (2:5020/3)\n", "5020/3");
  auto up = n.Bundle(n.uplink);
  ASSERT_EQ(up.forwardedEcho.size(), 1u);
  auto msgs = ReadPacket(PacketOf(up));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].Body, EndsWith("From below\n * Origin: D (2:5020/3)\n"
                                     "SEEN-BY: 5020/1 3 4 9\n\001PATH: 5020/1\n"));
  EXPECT_EQ(n.Ack(up, n.uplink, {up.packetName}).ForwardedEcho, 1);
  EXPECT_TRUE(n.Bundle(n.uplink).forwardedEcho.empty());
  EXPECT_TRUE(n.Bundle(n.downlink).forwardedEcho.empty());
  EXPECT_EQ(n.Bundle(n.down2).forwardedEcho.size(), 1u);

  // From the uplink, already seen by the second downlink.
  n.Toss("AREA:FSX_GEN\n\001MSGID: 2:5030/1 2\nFrom above\nSEEN-BY: 5020/4 9 5030/1\n"
         "\001PATH: 5030/1 5020/9\n",
         "5020/9");
  auto down = n.Bundle(n.downlink);
  ASSERT_EQ(down.forwardedEcho.size(), 1u);
  msgs = ReadPacket(PacketOf(down));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].Body, EndsWith("From above\nSEEN-BY: 5020/1 3 4 9 5030/1\n"
                                     "\001PATH: 5030/1 5020/9 1\n"));
  auto down2 = n.Bundle(n.down2);
  ASSERT_EQ(down2.forwardedEcho.size(), 1u);
  EXPECT_EQ(down2.forwardedEcho[0].Subject, "S");
  EXPECT_THAT(down2.forwardedEcho[0].Body, HasSubstr("From below"));
  EXPECT_TRUE(n.Bundle(n.uplink).forwardedEcho.empty());
}

// With no uplink (the top hub), a local post counts as sent once every
// subscribed downlink confirmed it; with one, once the uplink did too.
TEST(Forward, ALocalPostIsSentOnceEveryDueLinkConfirmed) {
  for (bool top_hub : {true, false}) {
    HubNode n;
    if (top_hub) n.links.erase(n.links.begin());  // the uplink
    std::int64_t alice = n.User("Alice");
    auto post = n.messages.PostMessage(n.area, alice, "All", "Subj", "Hello\n");
    ASSERT_TRUE(post.ok());
    const std::string sent = Sprintf("SELECT sent_at IS NOT NULL FROM messages WHERE id = %d",
                                     post->ID);
    auto first = n.Bundle(n.downlink);
    n.Ack(first, n.downlink, {first.packetName});
    EXPECT_EQ(n.Int(sent), 0) << top_hub;
    auto second = n.Bundle(n.down2);
    n.Ack(second, n.down2, {second.packetName});
    EXPECT_EQ(n.Int(sent), top_hub ? 1 : 0);
    if (top_hub) continue;
    auto up = n.Bundle(n.uplink);
    ASSERT_EQ(up.routedEcho.size(), 1u);
    n.Ack(up, n.uplink, {up.packetName});
    EXPECT_EQ(n.Int(sent), 1);
    EXPECT_TRUE(n.Bundle(n.uplink).outFiles.empty());
  }
}

TEST(Forward, SeenByAndMsgidDecideAndTheAckMarks) {
  ForwardNode n;
  n.Remote(n.area, "Had it\nSEEN-BY: 5020/1 5020/3\n", "2:5020/7 1");
  n.Remote(n.area, "Its own\nSEEN-BY: 5020/1\n", "2:5020/3 2");
  std::int64_t fresh =
      n.Remote(n.area, "Fresh\n--- X\n * Origin: Y (2:5020/7)\nSEEN-BY: 5020/7\n", "2:5020/7 3");
  ASSERT_THAT(n.Forwarded(n.downlink), ElementsAre(fresh));
  EXPECT_TRUE(n.Forwarded(n.uplink).empty());  // not subscribed

  // Nothing acknowledged: nothing marked, the same message offered again.
  auto first = n.Bundle(n.downlink);
  auto msgs = ReadPacket(PacketOf(first));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body.substr(0, 13), "AREA:fsx_gen\n");
  EXPECT_THAT(msgs[0].Body, HasSubstr("\001MSGID: 2:5020/7 3\nFresh\n--- X\n"));
  tosser::Result none = n.Ack(first, n.downlink, {"other.pkt"});
  EXPECT_EQ(none.ForwardedEcho, 0);
  EXPECT_THAT(n.messages.MessageByID(fresh)->Body, EndsWith("SEEN-BY: 5020/7\n"));
  auto second = n.Bundle(n.downlink);
  ASSERT_EQ(second.forwardedEcho.size(), 1u);
  EXPECT_EQ(second.forwardedEcho[0].ID, fresh);

  tosser::Result done = n.Ack(second, n.downlink, {second.packetName});
  EXPECT_EQ(done.ForwardedEcho, 1);
  EXPECT_THAT(n.messages.MessageByID(fresh)->Body, EndsWith("SEEN-BY: 5020/7\nSEEN-BY: 5020/3\n"));
  EXPECT_TRUE(n.Forwarded(n.downlink).empty());
  EXPECT_TRUE(n.Bundle(n.downlink).outFiles.empty());
}

TEST(Forward, OnlyMessagesAfterTheMarkAreReadAgain) {
  ForwardNode n;
  std::int64_t gen2 = n.Area("FSX_TWO", "Two");
  ASSERT_TRUE(n.echo.Request("down:1", "FSX_TWO", areafix::kInbound).ok());
  ASSERT_TRUE(n.echo.Request("down:1", "GONE", areafix::kInbound).ok());  // no such area
  n.Remote(n.area, "Had it\nSEEN-BY: 5020/3\n", "2:5020/7 1");
  std::int64_t a = n.Remote(n.area, "A\n", "2:5020/7 2");
  std::int64_t b = n.Remote(gen2, "B\n", "2:5020/7 3");
  auto bundle = n.Bundle(n.downlink);
  ASSERT_EQ(bundle.forwardedEcho.size(), 2u);
  // Only what is settled whatever the session does: the message it had.
  EXPECT_EQ(
      n.Int(Sprintf("SELECT last_message_id FROM echo_forward_marks WHERE area_id = %d", n.area)),
      a - 1);
  EXPECT_EQ(n.Int(Sprintf("SELECT COUNT(*) FROM echo_forward_marks WHERE area_id = %d AND "
                          "last_message_id >= %d",
                          gen2, b)),
            0);
  n.Ack(bundle, n.downlink, {bundle.packetName});
  EXPECT_EQ(
      n.Int(Sprintf("SELECT last_message_id FROM echo_forward_marks WHERE area_id = %d", n.area)),
      a);
  EXPECT_EQ(
      n.Int(Sprintf("SELECT last_message_id FROM echo_forward_marks WHERE area_id = %d", gen2)), b);

  // A message that arrives later is the only one read and sent; one the
  // downlink sent itself is passed over for good.
  std::int64_t c = n.Remote(gen2, "C\n", "2:5020/7 4");
  std::int64_t own = n.Remote(n.area, "Own\n", "2:5020/3 5");
  EXPECT_THAT(n.Forwarded(n.downlink), ElementsAre(c));
  EXPECT_EQ(
      n.Int(Sprintf("SELECT last_message_id FROM echo_forward_marks WHERE area_id = %d", n.area)),
      own);
}

TEST(Forward, AFirstSubscriptionToABigAreaArrivesOverSeveralSessions) {
  ForwardNode n;
  constexpr int kMessages = 5003;
  ASSERT_TRUE(n.db->Transaction([&](db::Tx& tx) -> Error {
                    for (int i = 0; i < kMessages; i++) {
                      TRY(
                          tx.Run("INSERT INTO messages (area_id, from_name, subject, body, msgid) "
                                 "VALUES (?, 'Far', 'S', 'B', ?)",
                                 n.area, Sprintf("2:5020/7 %d", i)));
                    }
                    return {};
                  })
                  .ok());
  auto first = n.Bundle(n.downlink);
  ASSERT_EQ(first.forwardedEcho.size(), 5000u);
  EXPECT_EQ(n.Ack(first, n.downlink, {first.packetName}).ForwardedEcho, 5000);
  auto rest = n.Bundle(n.downlink);
  ASSERT_EQ(rest.forwardedEcho.size(), 3u);
  EXPECT_EQ(rest.forwardedEcho[0].ID, first.forwardedEcho.back().ID + 1);
  n.Ack(rest, n.downlink, {rest.packetName});
  EXPECT_TRUE(n.Forwarded(n.downlink).empty());
}

TEST(Forward, LocalPostsGoToUplinksAndReachDownlinksBySubscription) {
  ForwardNode n;
  std::int64_t alice = n.User("Alice");
  auto post = n.messages.PostMessage(n.area, alice, "All", "Subj", "Hello\n");
  ASSERT_TRUE(post.ok());
  // The downlink no longer takes the post as its network's link...
  EXPECT_TRUE(tosser::RoutedOutboundEcho(n.messages, n.downlink)->empty());
  EXPECT_EQ(tosser::RoutedOutboundEcho(n.messages, n.uplink)->size(), 1u);
  // ...but through its subscription, with our MSGID, tear line and origin,
  // and a SEEN-BY of us and both links it goes to.
  auto down = n.Bundle(n.downlink);
  ASSERT_EQ(down.forwardedEcho.size(), 1u);
  auto msgs = ReadPacket(PacketOf(down));
  ASSERT_EQ(msgs.size(), 1u);
  std::string tail = Sprintf(
      "\001MSGID: 2:5020/1 %08x\nHello\n\n--- %s\n * Origin: Example BBS "
      "(2:5020/1)\n",
      post->ID, kMailerVersion);
  EXPECT_THAT(msgs[0].Body, EndsWith(tail + "SEEN-BY: 5020/1 3 9\n\001PATH: 5020/1\n"));
  n.Ack(down, n.downlink, {down.packetName});

  // The uplink still gets it once, without the downlink's SEEN-BY above the
  // tear line; subscribed uplinks take local posts only that way.
  ASSERT_TRUE(n.echo.Request("up:1", "FSX_GEN", areafix::kInbound).ok());
  auto up = n.Bundle(n.uplink);
  EXPECT_TRUE(up.forwardedEcho.empty());
  msgs = ReadPacket(PacketOf(up));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0].Body, EndsWith(tail + "SEEN-BY: 5020/1 9\n\001PATH: 5020/1\n"));
  n.Ack(up, n.uplink, {up.packetName});
  EXPECT_TRUE(n.Bundle(n.uplink).outFiles.empty());
  EXPECT_TRUE(n.Bundle(n.downlink).outFiles.empty());
}

// What a link asked for again goes in its next packet whatever its SEEN-BY
// or MSGID say, with SEEN-BY and PATH as any forwarded message, and is done
// only once the link took the packet.
TEST(Forward, RescannedMessagesGoAgainUntilAcknowledged) {
  ForwardNode n;
  std::int64_t had =
      n.Remote(n.area, "Had it\nSEEN-BY: 5020/3 9\n\001PATH: 5020/9\n", "2:5020/9 1");
  std::int64_t own = n.Remote(n.area, "Its own\n", "2:5020/3 2");
  std::int64_t fresh = n.Remote(n.area, "Fresh\n", "2:5020/9 3");
  auto first = n.Bundle(n.downlink);
  ASSERT_EQ(first.forwardedEcho.size(), 1u);
  n.Ack(first, n.downlink, {first.packetName});
  const std::string queued = "SELECT COUNT(*) FROM echo_rescans WHERE uplink_host = 'down:1'";

  ASSERT_EQ(*n.echo.QueueRescan("down:1", n.area, "fsx_gen", 100), 3);
  // Another link's rescan is its own.
  ASSERT_EQ(*n.echo.QueueRescan("up:1", n.area, "FSX_GEN", 1), 1);
  auto again = n.Bundle(n.downlink);
  std::vector<std::int64_t> ids;
  for (const auto& e : again.forwardedEcho) ids.push_back(e.ID);
  EXPECT_THAT(ids, ElementsAre(had, own, fresh));
  auto msgs = ReadPacket(PacketOf(again));
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Body.substr(0, 13), "AREA:fsx_gen\n");
  EXPECT_THAT(msgs[0].Body, EndsWith("Had it\nSEEN-BY: 5020/1 3 9\n\001PATH: 5020/9 1\n"));
  EXPECT_THAT(msgs[1].Body, EndsWith("Its own\nSEEN-BY: 5020/1 3 9\n\001PATH: 5020/1\n"));
  // Not taken: still queued, offered again.
  n.Ack(again, n.downlink, {"other.pkt"});
  EXPECT_EQ(n.Int(queued), 3);
  again = n.Bundle(n.downlink);
  EXPECT_EQ(again.forwardedEcho.size(), 3u);
  EXPECT_EQ(n.Ack(again, n.downlink, {again.packetName}).ForwardedEcho, 3);
  EXPECT_EQ(n.Int(queued), 0);
  EXPECT_TRUE(n.Bundle(n.downlink).outFiles.empty());
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM echo_rescans"), 1);

  // Paused, the rescan waits; an area the link left is not rescanned.
  ASSERT_EQ(*n.echo.QueueRescan("down:1", n.area, "fsx_gen", 1), 1);
  ASSERT_TRUE(n.echo.SetPaused("down:1", true).ok());
  EXPECT_TRUE(n.Bundle(n.downlink).outFiles.empty());
  EXPECT_EQ(n.Int(queued), 1);
  ASSERT_TRUE(n.echo.SetPaused("down:1", false).ok());
  ASSERT_TRUE(n.echo.Withdraw("down:1", "FSX_GEN", areafix::kInbound).ok());
  EXPECT_TRUE(n.Bundle(n.downlink).outFiles.empty());
  EXPECT_EQ(n.Int(queued), 0);
}

// Rescans share the bundle's room with the rest: what does not fit waits
// for the next session.
TEST(Forward, RescansFillOnlyTheRoomABundleHasLeft) {
  ForwardNode n;
  constexpr int kMessages = 5002;
  ASSERT_TRUE(n.db->Transaction([&](db::Tx& tx) -> Error {
                    for (int i = 0; i < kMessages; i++) {
                      TRY(
                          tx.Run("INSERT INTO messages (area_id, from_name, subject, body, msgid) "
                                 "VALUES (?, 'Far', 'S', 'B\nSEEN-BY: 5020/3\n', ?)",
                                 n.area, Sprintf("2:5020/7 %d", i)));
                    }
                    return {};
                  })
                  .ok());
  ASSERT_EQ(*n.echo.QueueRescan("down:1", n.area, "FSX_GEN", kMessages), kMessages);
  auto first = n.Bundle(n.downlink);
  ASSERT_EQ(first.forwardedEcho.size(), 5000u);
  n.Ack(first, n.downlink, {first.packetName});
  auto rest = n.Bundle(n.downlink);
  EXPECT_EQ(rest.forwardedEcho.size(), 2u);
  n.Ack(rest, n.downlink, {rest.packetName});
  EXPECT_TRUE(n.Bundle(n.downlink).outFiles.empty());
}

// A point that paused forwarding is sent nothing, the areas its user is
// granted included; it may have those rescanned once it resumes.
TEST(Forward, APausedPointGetsNoGrantedAreas) {
  ForwardNode n;
  n.User("Alice");
  config::BinkpUplink point = Link("2:5020/1.7", "reader:1");
  point.downlink = true;
  point.post_as = "alice";
  n.links.push_back(point);
  n.Grant("reader:1", "FSX_GEN");
  std::int64_t m = n.Remote(n.area, "For the reader\n");
  ASSERT_TRUE(n.echo.SetPaused("reader:1", true).ok());
  EXPECT_TRUE(n.Forwarded(point).empty());
  ASSERT_TRUE(n.echo.SetPaused("reader:1", false).ok());
  auto b = n.Bundle(point);
  ASSERT_EQ(b.forwardedEcho.size(), 1u);
  n.Ack(b, point, {b.packetName});
  EXPECT_TRUE(n.Forwarded(point).empty());
  ASSERT_EQ(*n.echo.QueueRescan("reader:1", n.area, "FSX_GEN", 5), 1);
  EXPECT_THAT(n.Forwarded(point), ElementsAre(m));
}

TEST(Forward, SeenByLinesAreReadLikeTheStoreReadsThem) {
  for (auto [body, want] : std::vector<std::pair<std::string, bool>>{
           {"SEEN-BY: 5020/3\n", true},
           {"Text\n  seen-by: 5020/1 5020/3", true},
           {"SEEN-BY:5020/3\n", true},
           {"SEEN-BY: 5020/30 15020/3 2:5020/3\n", false},
           {"Text SEEN-BY: 5020/3\n", false},
           {"\001PATH: 5020/3\n", false},
       }) {
    EXPECT_EQ(SeenByHas(body, "5020/3"), want) << body;
    EXPECT_EQ(message::SeenByNetNodes(body).count("5020/3") > 0, want) << body;
  }
}

// Echomail from elsewhere goes on with the kludge block it came with, in
// its order (only the addressing of the hop it came by is the next hop's),
// its date written in its own zone; callers see the text as before. A block
// over the caps is kept cut and said so; rows from before the block was
// kept go on with their MSGID alone.
TEST(Forward, ForwardedEchomailKeepsTheKludgesItCameWith) {
  HubNode n;
  const std::string block =
      "\001MSGID: 2:5030/1 0000abcd\n\001REPLY: 2:5030/7 00001234\n\001PID: Other 1.0\n"
      "\001TZUTC: 0200\n\001INTL 2:5020/1 2:5030/1\n\001CHRS: CP437 2\n\001X-Odd:what ever\n";
  const mail::TimePoint date = std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) +
                               std::chrono::hours(10) + std::chrono::minutes(30);
  EXPECT_TRUE(n.Toss("AREA:FSX_GEN\n" + block + "Kept\n * Origin: U (2:5030/1)\n", "5020/9", date)
                  .kludgesCut.empty());
  auto stored = *n.messages.ListMessages(n.area);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Body, "Kept\n * Origin: U (2:5030/1)\nSEEN-BY: 5020/9\n");
  EXPECT_EQ(stored[0].Kludges, block);
  EXPECT_EQ(stored[0].PostedAt, date - std::chrono::hours(2));

  auto down = n.Bundle(n.downlink);
  auto msgs = ReadPacket(PacketOf(down));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body,
            "AREA:fsx_gen\n"  // the tag as the downlink asked for it
            "\001MSGID: 2:5030/1 0000abcd\n\001REPLY: 2:5030/7 00001234\n\001PID: Other 1.0\n"
            "\001TZUTC: 0200\n\001CHRS: CP437 2\n\001X-Odd:what ever\n"
            "Kept\n * Origin: U (2:5030/1)\nSEEN-BY: 5020/1 3 4 9\n\001PATH: 5020/1\n");
  EXPECT_EQ(msgs[0].Written, date - std::chrono::hours(2));  // the same date field

  // Over the caps: the first lines kept whole, the rest dropped and logged.
  std::string many;
  for (int i = 0; i < 100; i++) many += Sprintf("\001X-Junk: %03d\n", i);
  auto counts = n.Toss("AREA:FSX_GEN\n\001MSGID: 2:5030/1 0000abce\n" + many + "Long\n", "5020/9");
  ASSERT_EQ(counts.kludgesCut.size(), 1u);
  EXPECT_THAT(counts.kludgesCut[0], HasSubstr("37 kludge lines"));
  auto cut = *n.messages.ListMessages(n.area);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(std::count(cut[1].Kludges.begin(), cut[1].Kludges.end(), '\n'),
            static_cast<long>(mail::kMaxKludgeLines));
  EXPECT_EQ(cut[1].Body, "Long\nSEEN-BY: 5020/9\n");

  // A row stored before: its MSGID alone, the writer's TZUTC, as before.
  n.Remote(n.area, "Older\n", "2:5030/1 0000abcf");
  auto later = ReadPacket(PacketOf(n.Bundle(n.down2)));
  ASSERT_EQ(later.size(), 3u);
  EXPECT_THAT(later[2].Body, ::testing::StartsWith("AREA:FSX_GEN\n\001TZUTC: +0000\n"
                                                   "\001MSGID: 2:5030/1 0000abcf\nOlder\n"));
}

}  // namespace
}  // namespace quorvalis::forwarding
