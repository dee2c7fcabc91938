#include "areafix/robot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "tosser/inbound.h"
#include "tosser/node_fixture.h"

namespace quorvalis::areafix {
namespace {

using namespace tosser::fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Robot, ParsesCommandsUntilTheTearLine) {
  auto c = parseAreafixCommands(
      "\001MSGID: 2:5020/3 1\n+FSX_GEN\r\n  -fsx_old  \n%list\n+ FSX GEN\n+\n%HELP\nhello\n"
      "--- tear\n+AFTER\n");
  EXPECT_TRUE(c.listRequested);
  // A bare tag ("hello") links, as "+hello" would.
  ASSERT_EQ(c.changes.size(), 3u);
  EXPECT_EQ(c.changes[0].Tag, "FSX_GEN");
  EXPECT_TRUE(c.changes[0].Subscribe);
  EXPECT_EQ(c.changes[1].Tag, "fsx_old");
  EXPECT_FALSE(c.changes[1].Subscribe);
  EXPECT_EQ(c.changes[2].Tag, "hello");
  EXPECT_TRUE(c.changes[2].Subscribe);
  ASSERT_EQ(c.commands.size(), 5u);
  EXPECT_EQ(c.commands[2].Kind, CommandKind::kList);
  EXPECT_EQ(c.commands[3].Kind, CommandKind::kHelp);
  EXPECT_TRUE(parseAreafixCommands("---\n%LIST").changes.empty());
  EXPECT_FALSE(parseAreafixCommands("---\n%LIST").listRequested);
  // Four hyphens are not a tear line.
  EXPECT_EQ(parseAreafixCommands("----\n-X").changes.back().Tag, "X");
}

// A downlink 2:5020/3 with an Areafix password, in session with us; a link
// without one; our uplink. The robot allows 3 wrong passwords and 10 replies
// per link and hour.
struct RobotNode : Node {
  config::BinkpUplink downlink = Link("2:5020/3", "down:1");
  config::BinkpUplink bare = Link("2:5020/4", "bare:1");
  config::BinkpUplink uplink = Link("2:5020/9", "up:1");
  testing::FakeClock clock;
  RobotGuard guard{3, 10, clock};
  applog::Store log_store{*db};
  applog::Logger log{&log_store, "mailer"};
  RobotConfig robot;
  RobotNode() {
    downlink.downlink = true;
    downlink.areafix_password = "Secret";
    downlink.filefix_password = "FilePw";
    uplink.areafix_password = "UpPw";
    robot = {.OurAddresses = {"21:1/100", "2:5020/1"},
             .BBSName = "Example BBS",
             .Uplinks = {bare, downlink, uplink},
             .echo_subscriptions = &echo,
             .log = &log,
             .guard = &guard,
             .SessionHost = "down:1"};
    Area("FSX_GEN", "General");
    Area("FSX_TWO", "Second");
    Area("FSX_NOGRANT", "Closed");
    Grant("down:1", "FSX_GEN");
    Grant("down:1", "fsx_two");
  }
  // Offers one netmail to the robot; the reply queued for it, if any.
  std::optional<netmail::Message> Ask(const std::string& to, const std::string& subject,
                                      const std::string& body, bool* handled,
                                      const std::string& from = "2:5020/3") {
    mail::Message m;
    m.OrigAddr = Addr(from);
    m.DestAddr = Addr("2:5020/1");
    m.FromName = "Down Sysop";
    m.ToName = to;
    m.Subject = subject;
    m.Body = body;
    auto before = Outbound().size();
    auto r = handleAreafixRequest(m, &robot, messages, netmail);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    *handled = r.ok() && *r;
    auto after = Outbound();
    if (after.size() == before) return std::nullopt;
    return after.back();
  }
  std::vector<std::string> Subscribed() {
    std::vector<std::string> tags;
    auto subs = echo.ListForUplink("down:1", kInbound);
    for (const auto& s : *subs) tags.push_back(s.AreaTag);
    std::sort(tags.begin(), tags.end());
    return tags;
  }
};

TEST(Robot, RequestsAndTheirReplies) {
  RobotNode n;
  ASSERT_TRUE(n.echo.Request("down:1", "FSX_TWO", kInbound).ok());
  struct Case {
    std::string to, subject, body, reply;
    std::vector<std::string> subscribed;
  };
  const std::vector<Case> cases = {
      {"Areafix",
       " secret ",
       "+fsx_gen\n-FSX_OLD\n%list\n--- tear\n+AFTER\n",
       "+fsx_gen: added\rFSX_OLD: no such area\r\r+FSX_GEN General\r+FSX_TWO Second",
       {"FSX_TWO", "fsx_gen"}},
      {"AREAFIX",
       "SECRET",
       "+FSX_NOGRANT\n+ FSX GEN\n",
       "FSX_NOGRANT: not permitted\r",
       {"FSX_TWO", "fsx_gen"}},
      {"areafix",
       "Secret",
       "-FSX_NOGRANT\n-fsx_two\n",
       "-FSX_NOGRANT: removed\r-fsx_two: removed\r",
       {"fsx_gen"}},
      {"Areafix", "Secret", "\001PID: x\n", "Command processed.", {"fsx_gen"}},
      {"Areafix", "Secret", "%LIST\n", "+FSX_GEN General\r FSX_TWO Second", {"fsx_gen"}},
      {"Areafix", "wrong", "+FSX_TWO\n", "Password incorrect.", {"fsx_gen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bool handled = false;
    auto reply = n.Ask(c.to, c.subject, c.body, &handled);
    EXPECT_TRUE(handled);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Body, c.reply);
    EXPECT_EQ(n.Subscribed(), c.subscribed);
  }
}

// Every command a linked sysop sends, and the reply text for it.
TEST(Robot, CommandsAndTheirReplyTexts) {
  RobotNode n;
  n.Area("FSX_PENDING", "Pending");
  ASSERT_TRUE(n.db->Run("UPDATE message_areas SET pending = 1 WHERE tag = 'FSX_PENDING'").ok());
  n.Grant("down:1", "FSX_PENDING");
  const std::string help =
      "Areafix understands these lines (the subject is your Areafix password):\r"
      "+TAG or TAG  link the area TAG\r"
      "-TAG         unlink the area TAG\r"
      "%LIST        the areas you may link; + marks those you have\r"
      "%QUERY       the areas you are linked to (also %LINKED)\r"
      "%UNLINKED    the areas you may link and have not\r"
      "%PAUSE       stop sending you echomail; your areas stay linked\r"
      "%RESUME      send you echomail again\r"
      "%RESCAN TAG [R=n]  send you the last n messages of TAG again\r"
      "                   (100 without R=, at most 1000)\r"
      "%RESCAN [R=n]      the same for each area this request links\r"
      "%HELP        this text\r"
      "A tear line (---) ends the commands.";
  struct Case {
    std::string body, reply;
    std::vector<std::string> subscribed;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"%QUERY", "Areas you are linked to:\r(none)", {}, false},
      {"%UNLINKED", "Areas you may link and have not:\rFSX_GEN General\rFSX_TWO Second", {}, false},
      // A bare tag links; the lists are answered after the changes.
      {"%linked\nFSX_GEN",
       "+FSX_GEN: added\r\rAreas you are linked to:\rFSX_GEN General",
       {"FSX_GEN"},
       false},
      {"%UNLINKED", "Areas you may link and have not:\rFSX_TWO Second", {"FSX_GEN"}, false},
      {"%HELP", help, {"FSX_GEN"}, false},
      {"%PAUSE\n%QUERY",
       "%PAUSE: sending to you is paused; your areas stay linked\r\rAreas you are linked to:\r"
       "(Sending to you is paused; %RESUME restarts it.)\rFSX_GEN General",
       {"FSX_GEN"},
       true},
      {"%resume", "%RESUME: sending to you is resumed\r", {"FSX_GEN"}, false},
      {"%FROB x\n%\n%QUERY\n%HELP",
       "%FROB: unknown command\r%: unknown command\r\rAreas you are linked to:\rFSX_GEN "
       "General\r\r" +
           help,
       {"FSX_GEN"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bool handled = false;
    auto reply = n.Ask("Areafix", "Secret", c.body, &handled);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Subject, "Re: Areafix");
    EXPECT_EQ(reply->Body, c.reply);
    EXPECT_EQ(n.Subscribed(), c.subscribed);
    EXPECT_EQ(*n.echo.IsPaused("down:1"), c.paused);
  }
}

// %RESCAN queues an area's newest messages for the link: bounded by the
// setting, once per area and request, only for areas the link has.
TEST(Robot, RescanRepliesAndWhatIsQueued) {
  RobotNode n;
  n.robot.rescan_max = 4;
  ASSERT_TRUE(n.echo.Request("down:1", "FSX_GEN", kInbound).ok());
  const std::int64_t gen = n.messages.AreaByTag("FSX_GEN")->ID;
  for (int i = 0; i < 6; i++) n.Remote(gen, Sprintf("Message %d\r", i));
  n.Remote(n.messages.AreaByTag("FSX_TWO")->ID, "Only one\r");
  struct Case {
    std::string body, reply;
    std::int64_t queued;  // rows for the link afterwards
  };
  const std::vector<Case> cases = {
      {"%RESCAN FSX_GEN R=2", "FSX_GEN: rescanning 2 messages\r", 2},
      // The default (100) is cut to the setting without a word.
      {"%rescan fsx_gen", "fsx_gen: rescanning 4 messages\r", 4},
      // A flood of lines for one area queues it once, at most the cap.
      {"%RESCAN FSX_GEN R=50\n%RESCAN FSX_GEN R=999999999999\n%RESCAN r=3 fsx_gen",
       "FSX_GEN: rescanning 4 messages (at most 4)\rFSX_GEN: rescan already requested\r"
       "fsx_gen: rescan already requested\r",
       4},
      {"%RESCAN FSX_TWO\n%RESCAN NOPE",
       "FSX_TWO: not linked, so not rescanned\rNOPE: no such area\r", 4},
      {"%RESCAN FSX_GEN R=0\n%RESCAN FSX_GEN R=x\n%RESCAN FSX_GEN R=1 R=2\n%RESCAN A B\n"
       "%RESCAN FSX\x01GEN\n%RESCAN",
       "%RESCAN: bad R=0\r%RESCAN: bad R=x\r%RESCAN: bad R=2\r"
       "%RESCAN: B is not understood; write %RESCAN TAG [R=n]\r"
       "%RESCAN: FSX\\x01GEN is not understood; write %RESCAN TAG [R=n]\r"
       "%RESCAN: name an area: %RESCAN TAG [R=n]\r",
       4},
      // Without a tag: the areas the same request links.
      {"+FSX_TWO\n%RESCAN R=1", "+FSX_TWO: added\rFSX_TWO: rescanning 1 message\r", 5},
      {"%PAUSE\n%RESCAN FSX_GEN R=1",
       "%PAUSE: sending to you is paused; your areas stay linked\r"
       "FSX_GEN: rescanning 1 message; sent when you %RESUME\r",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bool handled = false;
    auto reply = n.Ask("Areafix", "Secret", c.body, &handled);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Body, c.reply);
    EXPECT_EQ(n.Int("SELECT COUNT(*) FROM echo_rescans WHERE uplink_host = 'down:1'"), c.queued);
  }
  // Under the tags the link has its areas by.
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM echo_rescans WHERE area_tag = 'FSX_GEN' COLLATE BINARY"),
            4);
}

// %PAUSE stops forwarding echomail to the link without losing its
// subscriptions; %RESUME starts it again with what waited.
TEST(Robot, PausedLinksAreForwardedNothing) {
  RobotNode n;
  bool handled = false;
  ASSERT_TRUE(n.Ask("Areafix", "Secret", "+FSX_GEN\n%PAUSE", &handled).has_value());
  n.Remote(n.messages.AreaByTag("FSX_GEN")->ID, "Hi\rSEEN-BY: 5020/9\r");
  auto waiting = [&] {
    auto r = forwarding::RoutedOutboundEchoForward(n.messages, n.echo, n.downlink);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->size() : 0u;
  };
  EXPECT_EQ(waiting(), 0u);
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
  ASSERT_TRUE(n.Ask("Areafix", "Secret", "%RESUME", &handled).has_value());
  EXPECT_EQ(waiting(), 1u);
}

// A long reply goes out as several netmails, each within the part size,
// that together say all of it; a flood of commands is read only so far.
TEST(Robot, LongRepliesAreSplitIntoParts) {
  RobotNode n;
  std::string body;
  for (int i = 0; i < 600; i++) body += Sprintf("+NO_SUCH_AREA_NUMBER_%03d\n", i);
  const auto before = n.Outbound().size();
  bool handled = false;
  n.Ask("Areafix", "Secret", body, &handled);
  auto out = n.Outbound();
  ASSERT_GT(out.size(), before + 1);
  const size_t parts = out.size() - before;
  std::string whole;
  for (size_t i = 0; i < parts; i++) {
    const auto& m = out[before + i];
    EXPECT_EQ(m.Subject, Sprintf("Re: Areafix (part %d of %d)", i + 1, parts));
    EXPECT_LE(m.Body.size(), kMaxReplyPartBytes);
    whole += (i ? "\r" : "") + m.Body;
  }
  EXPECT_EQ(whole.find("NO_SUCH_AREA_NUMBER_000: no such area\r"), 0u);
  EXPECT_NE(whole.find("NO_SUCH_AREA_NUMBER_499: no such area\r"), std::string::npos);
  EXPECT_EQ(whole.find("NO_SUCH_AREA_NUMBER_500"), std::string::npos);
  EXPECT_NE(whole.find("Only the first 500 commands were read."), std::string::npos);

  // Splitting keeps every byte: parts joined at their CR give the reply.
  struct Case {
    std::string reply;
    size_t max;
    std::vector<std::string> parts;
  };
  for (const auto& c : std::vector<Case>{
           {"a\rbb\rccc", 4, {"a", "bb", "ccc"}},
           {"a\rb\r", 4, {"a\rb\r"}},
           {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
           {"", 4, {""}},
       }) {
    EXPECT_EQ(SplitReply(c.reply, c.max), c.parts) << c.reply;
  }
}

TEST(Robot, ReplyIsCrashNetmailFromOurAddressForTheZone) {
  RobotNode n;
  bool handled = false;
  auto reply = n.Ask("Areafix", "Secret", "+FSX_GEN", &handled);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->FromName, "Example BBS");
  EXPECT_EQ(reply->FromAddress, "2:5020/1");
  EXPECT_EQ(reply->ToName, "Down Sysop");
  EXPECT_EQ(reply->ToAddress, "2:5020/3");
  EXPECT_EQ(reply->Subject, "Re: Areafix");
  EXPECT_TRUE(reply->Crash);
  EXPECT_FALSE(reply->FromUserID.has_value());

  n.robot.BBSName = "";
  reply = n.Ask("Areafix", "Secret", "%HELP", &handled);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->FromName, "BBS");

  n.robot.OurAddresses.clear();
  mail::Message m;
  m.OrigAddr = Addr("2:5020/3");
  m.ToName = "Areafix";
  auto r = handleAreafixRequest(m, &n.robot, n.messages, n.netmail);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "tosser: inbound Areafix robot: no FTN addresses configured for this system");
}

TEST(Robot, NotARobotRequest) {
  RobotNode n;
  bool handled = true;
  // A link without a robot password, a sender that is no link, another name,
  // and Filefix without the file stores.
  EXPECT_FALSE(n.Ask("AREAFIX", "", "+FSX_GEN", &handled, "2:5020/4"));
  EXPECT_FALSE(handled);
  EXPECT_FALSE(n.Ask("Areafix", "Secret", "+FSX_GEN", &handled, "2:5020/99"));
  EXPECT_FALSE(handled);
  EXPECT_FALSE(n.Ask("Areafixer", "Secret", "+FSX_GEN", &handled));
  EXPECT_FALSE(handled);
  EXPECT_FALSE(n.Ask("Filefix", "FilePw", "%LIST", &handled));
  EXPECT_FALSE(handled);
  EXPECT_TRUE(n.Subscribed().empty());
  EXPECT_FALSE(handleAreafixRequest(mail::Message{}, nullptr, n.messages, n.netmail).value());
}

TEST(Robot, ActsOnlyForTheLinkInSession) {
  RobotNode n;
  ASSERT_TRUE(n.echo.Request("down:1", "FSX_GEN", kInbound).ok());
  // The uplink's session brings guesses of the downlink's password and then
  // the right one, all naming the downlink as their origin.
  n.robot.SessionHost = "up:1";
  std::vector<PacketMsg> msgs(200, {.to = "Areafix", .subject = "guess", .body = "-FSX_GEN\n"});
  msgs.push_back({.to = "Areafix", .subject = "Secret", .body = "-FSX_GEN\n"});
  std::string pkt = Packet(msgs);
  mail::StringReader in(pkt);
  tosser::TossCounts counts;
  ASSERT_TRUE(tosser::tossInbound(in, {}, n.netmail, n.messages, n.users, counts, &n.robot).ok());
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
  // No reply to anyone; the requests are kept as netmail for the sysop.
  EXPECT_TRUE(n.Outbound().empty());
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM netmail_messages WHERE to_name = 'Areafix'"), 201);
  // Warned about, a few times: they count against the uplink.
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM logs WHERE level = 'warn' AND message = 'Areafix request "
                  "naming 2:5020/3 (down:1) came in a session with up:1; not acted on'"),
            3);
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM logs WHERE message LIKE '%too many refused requests "
                  "from up:1%'"),
            1);
  // The uplink's own request is ignored for now; the downlink's own session
  // still works.
  bool handled = false;
  EXPECT_FALSE(n.Ask("Areafix", "UpPw", "%HELP", &handled, "2:5020/9"));
  EXPECT_TRUE(handled);
  n.robot.SessionHost = "down:1";
  EXPECT_TRUE(n.Ask("Areafix", "Secret", "%HELP", &handled));

  // Without a session the robot acts for nobody.
  n.robot.SessionHost = "";
  EXPECT_FALSE(n.Ask("Areafix", "Secret", "-FSX_GEN", &handled));
  EXPECT_FALSE(handled);
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
}

TEST(Robot, WrongPasswordsSilenceTheLinkForAnHour) {
  RobotNode n;
  ASSERT_TRUE(n.echo.Request("down:1", "FSX_GEN", kInbound).ok());
  std::vector<PacketMsg> msgs(200, {.to = "Areafix", .subject = "guess", .body = "-FSX_GEN\n"});
  msgs.push_back({.to = "Areafix", .subject = "Secret", .body = "-FSX_GEN\n"});
  std::string pkt = Packet(msgs);
  mail::StringReader in(pkt);
  tosser::TossCounts counts;
  ASSERT_TRUE(tosser::tossInbound(in, {}, n.netmail, n.messages, n.users, counts, &n.robot).ok());
  EXPECT_EQ(counts.netmail, 0);  // all the robot's, none stored
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
  auto out = n.Outbound();
  ASSERT_EQ(out.size(), 3u);
  for (const auto& m : out) EXPECT_EQ(m.Body, "Password incorrect.");
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM logs WHERE level = 'warn' AND message = 'Areafix: too "
                  "many refused requests from down:1; its requests are ignored for up to an "
                  "hour'"),
            1);

  // An hour after the first failures the link is heard again.
  n.clock.Advance(std::chrono::minutes(59));
  bool handled = false;
  EXPECT_FALSE(n.Ask("Areafix", "Secret", "-FSX_GEN", &handled));
  EXPECT_TRUE(handled);
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
  n.clock.Advance(std::chrono::minutes(1));
  auto reply = n.Ask("Areafix", "Secret", "-FSX_GEN", &handled);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Body, "-FSX_GEN: removed\r");
  EXPECT_TRUE(n.Subscribed().empty());

  // A right password forgets earlier failures, as a login does.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(n.Ask("Areafix", "guess", "%HELP", &handled));
  EXPECT_TRUE(n.Ask("Areafix", "Secret", "%HELP", &handled));
  for (int i = 0; i < 2; i++) EXPECT_TRUE(n.Ask("Areafix", "guess", "%HELP", &handled));
  EXPECT_TRUE(n.Ask("Areafix", "Secret", "+FSX_GEN", &handled));
}

TEST(Robot, RepliesPerLinkAndHourAreCapped) {
  RobotNode n;
  bool handled = false;
  int replies = 0;
  for (int i = 0; i < 15; i++) {
    if (n.Ask("Areafix", "Secret", "%HELP", &handled)) replies++;
    EXPECT_TRUE(handled);
  }
  EXPECT_EQ(replies, 10);
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM logs WHERE level = 'warn' AND message = 'Areafix: reply "
                  "limit for 2:5020/3 (down:1) reached; further replies withheld for now'"),
            1);
  // Requests beyond the cap are still carried out, only not answered.
  EXPECT_FALSE(n.Ask("Areafix", "Secret", "+FSX_GEN", &handled));
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
  n.clock.Advance(std::chrono::hours(1));
  EXPECT_TRUE(n.Ask("Areafix", "Secret", "%HELP", &handled));
}

TEST(Robot, FilefixUsesFileAreasAndTheirGrants) {
  RobotNode n;
  n.robot.file_subscriptions = &n.file_echo;
  n.robot.files = &n.files;
  ASSERT_TRUE(n.files.CreateArea("NODEDIFF", "Nodelist diffs", "", "fidonet", 0, 0).ok());
  ASSERT_TRUE(n.files.CreateArea("CLOSED", "Closed", "", "fidonet", 0, 0).ok());
  n.Grant("down:1", "NODEDIFF", "file_area_grants");
  bool handled = false;
  // FSX_GEN is an echo area, not a file area.
  auto reply = n.Ask("filefix", "filepw", "+NODEDIFF\n+CLOSED\n+FSX_GEN\n%list", &handled);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Subject, "Re: Filefix");
  EXPECT_EQ(reply->Body,
            "+NODEDIFF: added\rCLOSED: not permitted\rFSX_GEN: no such area\r\r"
            "+NODEDIFF Nodelist diffs");
  EXPECT_EQ(n.file_echo.ListForUplink("down:1", kInbound)->size(), 1u);
  EXPECT_TRUE(n.Subscribed().empty());
  // The Areafix password does not open Filefix.
  reply = n.Ask("Filefix", "Secret", "+NODEDIFF", &handled);
  EXPECT_EQ(reply->Body, "Password incorrect.");
  reply = n.Ask("Filefix", "FilePw", "%RESCAN NODEDIFF", &handled);
  EXPECT_EQ(reply->Body, "%RESCAN: Filefix does not rescan file echoes\r");

  // This node sends no files to points: a point may link no file echo.
  config::BinkpUplink point = Link("2:5020/1.7", "point:1");
  point.downlink = true;
  point.filefix_password = "PointPw";
  n.robot.Uplinks.push_back(point);
  n.robot.SessionHost = "point:1";
  n.Grant("point:1", "NODEDIFF", "file_area_grants");
  reply = n.Ask("Filefix", "PointPw", "+NODEDIFF\n-NODEDIFF", &handled, "2:5020/1.7");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Body, "NODEDIFF: not permitted\r-NODEDIFF: removed\r");
  EXPECT_TRUE(n.file_echo.ListForUplink("point:1", kInbound)->empty());
}

TEST(Robot, TossingAnswersRequestsAndStoresOtherNetmail) {
  RobotNode n;
  n.Remote(n.messages.AreaByTag("FSX_GEN")->ID, "Earlier\r");
  // The robot works inside the packet's transaction.
  std::string pkt = Packet({
      {.to = "Areafix", .subject = "Secret", .body = "+FSX_GEN\n%RESCAN\n"},
      {.from_addr = "2:5020/4", .to = "Areafix", .body = "+FSX_GEN\n"},  // no password: stored
      {.to = "Sysop", .body = "Hello\n"},
  });
  mail::StringReader in(pkt);
  tosser::TossCounts counts;
  ASSERT_TRUE(tosser::tossInbound(in, {}, n.netmail, n.messages, n.users, counts, &n.robot).ok());
  EXPECT_EQ(counts.netmail, 2);
  EXPECT_THAT(n.Subscribed(), ElementsAre("FSX_GEN"));
  auto out = n.Outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Body, "+FSX_GEN: added\rFSX_GEN: rescanning 1 message\r");
  EXPECT_EQ(n.Int("SELECT COUNT(*) FROM netmail_messages WHERE to_name = 'Areafix'"), 1);
}

}  // namespace
}  // namespace quorvalis::areafix
