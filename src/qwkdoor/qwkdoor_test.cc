#include "qwkdoor/qwkdoor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "db/db.h"
#include "kit/zip/zip.h"
#include "mail/mail.h"
#include "testing/testing.h"

namespace quorvalis::qwkdoor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class QwkDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(tmp_.Join("q.sqlite"));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    db_ = std::move(*opened);
    messages_ = std::make_unique<message::Store>(*db_);
    netmail_ = std::make_unique<netmail::Store>(*db_);
    users_ = std::make_unique<user::Store>(*db_);
    Register("sysop", 255);  // the first account is always the sysop
    jane_ = Register("jane", 20);
    bob_ = Register("bob", 20);
  }

  user::User Register(const std::string& name, int level) {
    auto u = users_->RegisterNew(name, "secret1", level, user::Approval::kValidated);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.value_or(user::User{});
  }

  message::Area Area(const std::string& tag, int min_write = 0) {
    auto a = messages_->CreateArea(tag, "Area " + tag, "", "", 0, min_write);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.value_or(message::Area{});
  }

  std::int64_t Post(const message::Area& a, const std::string& subject, const std::string& body) {
    auto m = messages_->PostMessage(a.ID, bob_.ID, "jane", subject, body);
    EXPECT_TRUE(m.ok());
    return m.value_or(message::Message{}).ID;
  }

  Result<BuildResult> Build() {
    return BuildPacketForUser(*messages_, *netmail_, jane_, "The Old Mill BBS!", "Ann", tmp_.path(),
                              std::chrono::system_clock::now());
  }

  testing::TempDir tmp_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<message::Store> messages_;
  std::unique_ptr<netmail::Store> netmail_;
  std::unique_ptr<user::Store> users_;
  user::User jane_, bob_;
};

TEST(QwkDoor, BBSID) {
  EXPECT_EQ(BBSID("The Old Mill BBS!"), "THEOLDMI");
  EXPECT_EQ(BBSID("!!! ---"), "BBS");
  EXPECT_EQ(BBSID("ab1"), "AB1");
}

TEST_F(QwkDoorTest, NothingNewWritesNoPacket) {
  auto a = Area("CHAT");
  std::int64_t id = Post(a, "old", "read already");
  ASSERT_TRUE(messages_->MarkMessageRead(jane_.ID, id).ok());
  auto r = Build();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->PacketPath, "");
  EXPECT_EQ(r->MessageCount, 0);
  EXPECT_FALSE(FileExists(tmp_.Join("THEOLDMI.QWK")));
}

TEST_F(QwkDoorTest, PacketRoundTripAndCommit) {
  auto general = Area("CHAT");
  auto all_read = Area("QUIET");
  auto unselected = Area("OTHER");
  std::string long_subject = "A subject that is clearly longer than the header";
  std::int64_t m1 = Post(general, long_subject, "Hello Jane\nSEEN-BY: 1/2 3\n");
  std::int64_t m2 = Post(general, "Second", "Body two");
  ASSERT_TRUE(messages_->MarkMessageRead(jane_.ID, Post(all_read, "x", "y")).ok());
  Post(unselected, "skip", "not selected");
  ASSERT_TRUE(messages_->SetQWKSelectedAreas(jane_.ID, {general.ID, all_read.ID}).ok());
  auto nm = netmail_->Receive("Far Sysop", "21:1/100", jane_.ID, "jane", "", "Netmail hi",
                              "From afar", std::chrono::system_clock::now(), false);
  ASSERT_TRUE(nm.ok());

  auto r = Build();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->PacketPath, tmp_.Join("THEOLDMI.QWK"));
  EXPECT_EQ(r->MessageCount, 3);
  EXPECT_THAT(r->UnreadNetmailIDs, ElementsAre(nm->ID));
  ASSERT_EQ(r->MarkRead.size(), 1u);
  EXPECT_THAT(r->MarkRead.at(general.ID), UnorderedElementsAre(m1, m2));

  auto z = zip::Reader::FromFile(r->PacketPath);
  ASSERT_TRUE(z.ok());
  // Personal and GENERAL only: QUIET has nothing new, OTHER is not selected.
  EXPECT_THAT(z->Names(), ElementsAre("CONTROL.DAT", "MESSAGES.DAT", "TOREADER.EXT", "000.NDX",
                                      Sprintf("%03d.NDX", general.ID), "PERSONAL.NDX"));
  auto msgs = qwk::ReadMessagesDAT(z->Read(1, 1 << 20).value());
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 3u);
  const auto& net = (*msgs)[0];
  EXPECT_EQ(net.Header.Conference, 0);
  EXPECT_EQ(net.Header.Number, nm->ID);
  EXPECT_EQ(net.Header.From, "Far Sysop@21:1/100");
  EXPECT_EQ(net.Header.LogicalNumber, 1);
  const auto& first = (*msgs)[1];
  EXPECT_EQ(first.Header.Conference, general.ID);
  EXPECT_EQ(first.Header.LogicalNumber, 2);
  auto [k, body] = qwk::ParseQWKEKludges(first.Text);
  EXPECT_EQ(k.Subject, long_subject);
  EXPECT_EQ(body, "Hello Jane");  // routing lines left out

  ASSERT_TRUE(CommitRead(*messages_, *netmail_, jane_.ID, r->UnreadNetmailIDs, r->MarkRead).ok());
  auto again = Build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->MessageCount, 0);
}

TEST_F(QwkDoorTest, RepliesAreRoutedOrRejected) {
  auto general = Area("CHAT");
  auto closed = Area("CLOSED", 100);
  auto pending = messages_->EnsureArea("NEWTAG", "New tag", "fidonet");
  ASSERT_TRUE(pending.ok());
  auto reply = [](std::int64_t conf, std::string to, std::string subject, std::string text) {
    qwk::PackedMessage p;
    p.Header.Number = conf;
    p.Header.To = std::move(to);
    p.Header.From = "forged";
    p.Header.Subject = std::move(subject);
    p.Text = std::move(text);
    return p;
  };
  std::string long_name = "Someone With A Very Long Name Indeed";
  std::vector<qwk::PackedMessage> replies = {
      reply(general.ID, "Someone With A Very Long", "Re: hi",
            qwk::AddKludges(long_name, "", "", "posted body")),
      reply(0, "bob", "local", "to bob"),
      reply(0, "Jane Doe@21:1/100", "remote", "far away"),
      reply(0, "nobody here", "lost", "x"),
      reply(99999, "All", "nowhere", "x"),
      reply(closed.ID, "All", "closed", "x"),
      reply(pending->area.ID, "All", "early", "x"),
      reply(0, "2:250/1", "bare", "x"),
  };
  auto [result, err] =
      RouteReplies(*messages_, *netmail_, *users_, "21:1/999", jane_, replies, 100);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(result.Posted, 1);
  EXPECT_EQ(result.Sent, 3);
  nlohmann::json j = result.RejectedReplies;
  ASSERT_EQ(result.RejectedReplies.size(), 4u) << j.dump();
  EXPECT_EQ(j[0], (nlohmann::json{{"index", 3},
                                  {"to", "nobody here"},
                                  {"subject", "lost"},
                                  {"reason",
                                   "unknown recipient \"nobody here\" -- use a username "
                                   "on this BBS or Name@zone:net/node"}}));
  EXPECT_EQ(j[1]["reason"], "conference 99999 does not exist here");
  EXPECT_EQ(j[2]["reason"], "you may not post in Area CLOSED");
  EXPECT_EQ(j[3]["reason"], "New tag is still awaiting the sysop's approval");

  auto posted = messages_->ListMessages(general.ID);
  ASSERT_TRUE(posted.ok());
  ASSERT_EQ(posted->size(), 1u);
  EXPECT_EQ((*posted)[0].ToName, long_name);
  EXPECT_EQ((*posted)[0].FromUserID, jane_.ID);
  EXPECT_EQ((*posted)[0].Body, "posted body");
  auto closed_msgs = messages_->ListMessages(closed.ID);
  ASSERT_TRUE(closed_msgs.ok());
  EXPECT_THAT(*closed_msgs, IsEmpty());

  auto inbox = netmail_->Inbox(bob_.ID);
  ASSERT_TRUE(inbox.ok());
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].Body, "to bob");
  auto out = netmail_->PendingOutbound();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].ToName, "Jane Doe");
  EXPECT_EQ((*out)[0].ToAddress, "21:1/100");
  EXPECT_EQ((*out)[0].FromAddress, "21:1/999");
  EXPECT_EQ((*out)[1].ToName, "2:250/1");
  EXPECT_EQ((*out)[1].ToAddress, "2:250/1");
}

// The reply that hid a second packed message (another author, an area the
// caller cannot read) behind a NUL: once posted and sent on in an FTN packet
// it must still be one message.
TEST_F(QwkDoorTest, ReplyCannotForgeAMessageInOutboundPackets) {
  auto general = Area("CHAT");
  const std::string nul(1, '\0');
  std::string forged = std::string("\x02\x00", 2) + std::string(12, '\x01') +
                       "01 Jan 24  00:00:00" + nul + "All" + nul + "sysopx" + nul + "Owned" + nul +
                       "AREA:FSX_SYSOP\r\x01MSGID: 21:1/1 1\rforged" + nul;
  qwk::PackedMessage reply;
  reply.Header.Number = general.ID;
  reply.Header.To = "All";
  reply.Header.Subject = "hello";
  reply.Text = "hello\n" + nul + forged;
  std::string dat;
  ASSERT_TRUE(qwk::WriteMessagesDAT(dat, {reply}).ok());
  auto replies = qwk::ReadMessagesDAT(dat);
  ASSERT_TRUE(replies.ok()) << replies.error().Text();
  auto [result, err] =
      RouteReplies(*messages_, *netmail_, *users_, "21:1/999", jane_, *replies, 100);
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_EQ(result.Posted, 1);
  auto posted = messages_->ListMessages(general.ID);
  ASSERT_TRUE(posted.ok() && posted->size() == 1u);
  const message::Message& m = (*posted)[0];

  mail::StringWriter out;
  auto w = mail::NewWriter(out, {});
  ASSERT_TRUE(w.ok());
  mail::Message packed;
  packed.FromName = m.FromName;
  packed.ToName = m.ToName;
  packed.Subject = m.Subject;
  packed.Body = "AREA:CHAT\n" + m.Body;
  Error written = w->WriteMessage(packed);
  ASSERT_TRUE(written.ok()) << written.Text();
  ASSERT_TRUE(w->Close().ok());
  mail::StringReader in(out.str());
  auto r = mail::NewReader(in);
  ASSERT_TRUE(r.ok());
  auto first = r->ReadMessage();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->FromName, "jane");
  auto next = r->ReadMessage();
  EXPECT_TRUE(!next.ok() && Is(next.error(), mail::ErrEndOfPacket))
      << (next.ok() ? "a second message from " + next->FromName : next.error().Text());
}

// A reply packet of 32 MiB holds about 260 000 replies: only so many are
// delivered, every further one gets the usual rejection record.
TEST_F(QwkDoorTest, RepliesBeyondTheLimitAreRejected) {
  auto general = Area("CHAT");
  std::vector<qwk::PackedMessage> replies;
  for (std::int64_t conf :
       {general.ID, std::int64_t{99999}, std::int64_t{0}, general.ID, general.ID}) {
    qwk::PackedMessage p;
    p.Header.Number = conf;
    p.Header.To = conf == 0 ? "bob" : "All";
    p.Header.Subject = "s" + std::to_string(replies.size());
    p.Text = "text";
    replies.push_back(std::move(p));
  }
  auto [result, err] = RouteReplies(*messages_, *netmail_, *users_, "21:1/999", jane_, replies, 2);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(result.Posted, 1);
  EXPECT_EQ(result.Sent, 1);
  nlohmann::json j = result.RejectedReplies;
  EXPECT_EQ(j, nlohmann::json::parse(R"([
    {"index": 1, "to": "All", "subject": "s1", "reason": "conference 99999 does not exist here"},
    {"index": 3, "to": "All", "subject": "s3", "reason": "only 2 replies are taken from one packet"},
    {"index": 4, "to": "All", "subject": "s4", "reason": "only 2 replies are taken from one packet"}
  ])"));
  EXPECT_EQ(messages_->ListMessages(general.ID)->size(), 1u);
}

TEST_F(QwkDoorTest, NetmailRecipients) {
  struct Case {
    std::string text;
    bool found;
    std::int64_t user;
    std::string name, address;
  };
  std::vector<Case> cases = {
      {"", false, 0, "", ""},
      {"  bob ", true, bob_.ID, "bob", ""},
      {"Jane Doe@2:250/1", true, 0, "Jane Doe", "2:250/1"},
      {"a@b@2:250/1", true, 0, "a@b", "2:250/1"},
      {"@2:250/1", false, 0, "", ""},
      {"2:250/1.5", true, 0, "2:250/1.5", "2:250/1.5"},
      {"x@notanaddress", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = netmailRecipient(*users_, c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->Found, c.found) << c.text;
    EXPECT_EQ(r->UserID, c.user) << c.text;
    EXPECT_EQ(r->Name, c.name) << c.text;
    EXPECT_EQ(r->Address, c.address) << c.text;
  }
}

}  // namespace
}  // namespace quorvalis::qwkdoor
