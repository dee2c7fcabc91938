// The profile, QWK area selection and last-callers screens driven by scripted
// keys on a fake connection.
#include "bbs/lastcallers_screen.h"
#include "bbs/profile.h"
#include "bbs/qwk_screens.h"
#include "bbs/scripted_caller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/stdlog.h"
#include "base/strings.h"
#include "kit/qwk/qwk.h"
#include "kit/zip/zip.h"
#include "lastcallers/lastcallers.h"
#include "testing/fake_conn.h"
#include "testing/fake_sexyz.h"
#include "testing/pair_conn.h"
#include "testing/testing.h"

namespace quorvalis::bbs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class Extras : public ScriptedCaller {
 protected:
  // Passes alice_ itself, so a test can compare the session's copy of the account with the stored
  // one after the screen has closed.
  std::string ShowProfile(const std::vector<std::string>& input) {
    return Drive(alice_, [&](Visit& v) { return showProfile(v, Profile()); }, input);
  }
  // Reads the account from the user store again, so a check on it proves that a change was saved
  // and not just made in alice_. The result is dereferenced unchecked: alice has to exist.
  user::User Reload() { return *users_->ByID(alice_.ID); }
};

TEST_F(Extras, ProfileShowsTheAccountAndLeavesOnEmptyChoice) {
  std::string out = ShowProfile({"\r"});
  EXPECT_THAT(out, HasSubstr("Handle:         alice\r\n"));
  EXPECT_THAT(out, HasSubstr("Time zone:      not set (times shown in UTC)\r\n"));
  EXPECT_THAT(out, HasSubstr("Location:       not set\r\n"));
  EXPECT_THAT(out, HasSubstr("QWK SEEN-BY:    off\r\n"));
  EXPECT_THAT(out, HasSubstr("  [\x1b[1;33mQ\x1b[0m] Back\r\n"));
  // An unknown choice does not leave the profile, so the script still needs q to get out.
  EXPECT_THAT(ShowProfile({"x\r", "q\r"}), HasSubstr("Unknown choice."));
  // Lower-case r opens the real-name dialogue.
  out = ShowProfile({"r\r", "Alice Jones\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Real name saved."));
  EXPECT_EQ(alice_.RealName, "Alice Jones");
  // The dialogue has to update the session's account and the stored one; either could be forgotten
  // without the other noticing.
  EXPECT_EQ(Reload().RealName, "Alice Jones");
  EXPECT_TRUE(Logged("alice changed their real name"));
}

TEST_F(Extras, TimeZoneDialogue) {
  // T is sent once, so every refused answer has to leave the dialogue open. 22 is one past the 21
  // zones and x is no number; O asks for a zone by name, where asia/tokyo fails on its case and
  // Local is refused. 19 then picks the nineteenth entry of commonTimezones, Asia/Tokyo, and the
  // empty line leaves the profile.
  std::string out =
      ShowProfile({"T\r", "22\r", "x\r", "O\r", "asia/tokyo\r", "O\r", "Local\r", "19\r", "\r"});
  // 21 zones in 11 rows; the last row holds zone 11 alone.
  EXPECT_THAT(
      out, HasSubstr(" 1) UTC                 UTC+00:00  12) Europe/Moscow       UTC+03:00\r\n"));
  EXPECT_THAT(out, HasSubstr("11) Europe/Athens "));
  // Two columns of 11 rows give 22 cells for 21 zones, so the last cell must stay empty and carry
  // no number.
  EXPECT_THAT(out, Not(HasSubstr("  22) ")));
  EXPECT_THAT(out, HasSubstr("Invalid selection."));
  EXPECT_THAT(out, HasSubstr("Unknown time zone: asia/tokyo\r\n"));
  EXPECT_THAT(out, HasSubstr("Unknown time zone: Local\r\n"));
  EXPECT_THAT(out, HasSubstr("Time zone saved: Asia/Tokyo (UTC+09:00)"));
  EXPECT_EQ(Reload().Timezone, "Asia/Tokyo");
  EXPECT_TRUE(Logged("alice set their time zone to \"Asia/Tokyo\""));

  // The answer n clears the zone: it is stored as an empty string, and times fall back to UTC.
  out = ShowProfile({"t\r", "n\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Time zone saved: not set (times shown in UTC)"));
  EXPECT_EQ(Reload().Timezone, "");
}

TEST_F(Extras, LocationPasswordAndRouting) {
  // 41 characters are one more than allowed. The next line is taken as a new answer without
  // another L, so the dialogue asks again after the refusal.
  std::string out = ShowProfile({"L\r", std::string(41, 'x') + "\r", "Neunkirch, Switzerland\r", "\r"});
  EXPECT_THAT(out, HasSubstr("At most 40 characters."));
  EXPECT_EQ(Reload().Place, "Neunkirch, Switzerland");
  // A single dash clears the location; it is not stored as text.
  ShowProfile({"L\r", "-\r", "\r"});
  EXPECT_EQ(Reload().Place, "");

  // Four attempts, each P followed by the current password, the new one and its repeat. The first
  // fails on the repeat, the second on the current password, the third because abc is shorter than
  // 6 characters. The fourth uses the old password again and succeeds, which also shows that the
  // three failures changed nothing.
  out = ShowProfile({"P\r", "password\r", "newpass1\r", "different\r", "P\r", "wrong\r", "newpass1\r",
                 "newpass1\r", "P\r", "password\r", "abc\r", "abc\r", "P\r", "password\r",
                 "newpass1\r", "newpass1\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Passwords did not match -- nothing changed."));
  EXPECT_THAT(out, HasSubstr("Current password is incorrect -- nothing changed."));
  EXPECT_THAT(out, HasSubstr("Password too short (min 6 chars) -- nothing changed."));
  EXPECT_THAT(out, HasSubstr("Password changed."));
  EXPECT_THAT(out, Not(HasSubstr("newpass1")));  // masked
  // Signing in with the new password proves that the stored credentials changed, beyond the
  // message on the screen.
  EXPECT_TRUE(users_->Authenticate("alice", "newpass1").ok());
  EXPECT_TRUE(Logged("alice: failed password change (wrong current password)"));

  out = ShowProfile({"S\r", "\r"});
  EXPECT_THAT(out, HasSubstr("QWK packets now carry SEEN-BY/PATH"));
  EXPECT_TRUE(Reload().QWKRouting);
}

TEST_F(Extras, MenuKeysAndEditorChoices) {
  std::string out = ShowProfile({"m\r", "E\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Menu keys:      key and Enter\r\nEditor:         line\r\n"));
  EXPECT_THAT(out, HasSubstr("Menu keys: single key -- a menu acts on the key at once."));
  EXPECT_THAT(out, HasSubstr("Editor: full screen."));
  // The profile is drawn again after each choice, so the same output holds the old values above
  // and the new ones here.
  EXPECT_THAT(out, HasSubstr("Menu keys:      single key\r\nEditor:         full screen\r\n"));
  EXPECT_TRUE(alice_.SingleKeyMenus && alice_.FullScreenEditor);
  EXPECT_TRUE(Reload().SingleKeyMenus);
  EXPECT_TRUE(Reload().FullScreenEditor);
  EXPECT_TRUE(Logged("alice set their menu keys to single key"));
  // The same two keys in the other case switch both settings back, which shows that they toggle
  // and that case does not matter.
  ShowProfile({"M\r", "e\r", "\r"});
  EXPECT_FALSE(Reload().SingleKeyMenus);
  EXPECT_FALSE(Reload().FullScreenEditor);
}

TEST_F(Extras, CharsetChoiceTakesEffectAtOnce) {
  // Byte 0x82 is e with an acute accent in CP437. It must go out unchanged on a CP437 call and as
  // the two bytes c3 a9 once the caller has switched to UTF-8.
  alice_.RealName = "Jos\x82";
  std::string out = ShowProfile({"c\r", "x\r", "U\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Characters:     auto (this call: CP437)\r\n"));
  EXPECT_THAT(out, HasSubstr("Real name:      Jos\x82\r\n"));
  EXPECT_THAT(out, HasSubstr("Invalid selection."));
  // From the confirmation on, the screens go out in UTF-8.
  const size_t saved = out.find("Characters saved: UTF-8");
  // Stops here if the confirmation is absent, because its position is where the next search
  // starts. Searching from there matters: the screen before it still shows the CP437 form.
  ASSERT_NE(saved, std::string::npos) << out;
  EXPECT_NE(out.find("Real name:      Jos\xc3\xa9\r\n", saved), std::string::npos);
  EXPECT_EQ(alice_.TerminalCharset, user::Charset::kUTF8);
  EXPECT_EQ(Reload().TerminalCharset, user::Charset::kUTF8);
  EXPECT_TRUE(Logged("alice set their characters to utf8"));

  // An empty answer cancels the dialogue and keeps UTF-8. The second empty line leaves the
  // profile.
  out = ShowProfile({"C\r", "\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Characters:     UTF-8\r\n"));
  EXPECT_THAT(out, HasSubstr("Cancelled."));
  EXPECT_EQ(Reload().TerminalCharset, user::Charset::kUTF8);
  out = ShowProfile({"C\r", "a\r", "\r"});
  EXPECT_THAT(out, HasSubstr("Characters saved: auto (this call: CP437)"));
  EXPECT_EQ(Reload().TerminalCharset, user::Charset::kAuto);
}

TEST_F(Extras, QWKAreaSelection) {
  auto a = messages_->CreateArea("A", "Alpha", "", "", 0, 0);
  auto b = messages_->CreateArea("B", "Beta", "", "", 0, 0);
  auto c = messages_->CreateArea("C", "Gamma", "", "", 0, 0);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto areas = [&](const std::vector<std::string>& input) {
    return Drive(alice_, [&](Visit& v) { return configureQWKAreas(v, *messages_); }, input);
  };
  // An empty list means that no selection is stored, which stands for all areas.
  auto selected = [&] { return *messages_->QWKSelectedAreaIDs(alice_.ID); };
  // All three areas start ticked. 2 unticks Beta, while 9 is beyond the list and x is no number,
  // so neither changes anything; Alpha and Gamma remain.
  std::string out = areas({"2, 9 x\r", "S\r"});
  EXPECT_THAT(out, HasSubstr("  2. [ ] Beta\r\n"));
  EXPECT_THAT(out, HasSubstr("Saved."));
  EXPECT_THAT(selected(), ElementsAre(a->ID, c->ID));
  EXPECT_THAT(areas({"A\r", "S\r"}), HasSubstr("  1. \x1b[1;32m[x]\x1b[0m Alpha"));
  EXPECT_THAT(selected(), IsEmpty());  // every area is the default
  // Nothing ticked says what that means and what to type.
  out = areas({"N\r", "S\r"});
  EXPECT_THAT(out, HasSubstr("No area ticked -- saved like this, your packets include every "
                             "area. Type area numbers to pick some, or A for all."));
  // Splitting at the phrase gives two pieces only when it occurs exactly once, so the first
  // screen, with all areas ticked, must not show it.
  EXPECT_EQ(Split(out, "No area ticked").size(), 2u);  // only while nothing is ticked
  EXPECT_THAT(selected(), IsEmpty());
  // 1 changes a tick on the screen, but q drops the change before it reaches the store.
  EXPECT_THAT(areas({"1\r", "q\r"}), HasSubstr("Cancelled -- no changes saved."));
  EXPECT_THAT(selected(), IsEmpty());
}

TEST_F(Extras, QWKAreaNamesAreShownAsText) {
  // Echo areas are named after what arrives in packets.
  ASSERT_TRUE(messages_->CreateArea("E", "Evil\x1b]0;owned\x07", "", "", 0, 0).ok());
  std::string out =
      Drive(alice_, [&](Visit& v) { return configureQWKAreas(v, *messages_); }, {"q\r"});
  // The escape and the bell each become a question mark, while the printable rest of the title
  // sequence stays visible as plain text.
  EXPECT_THAT(out, HasSubstr("  1. \x1b[1;32m[x]\x1b[0m Evil?]0;owned?\r\n"));
  EXPECT_THAT(out, Not(HasSubstr("\x1b]")));
}

// A reply packet is bounded like any upload, delivers at most its limit of
// replies, and what it names is shown as text.
TEST_F(Extras, QWKReplyUploadIsBounded) {
  auto area = messages_->CreateArea("A", "Alpha", "", "", 0, 0);
  ASSERT_TRUE(area.ok());
  std::vector<qwk::PackedMessage> replies(55);
  for (size_t i = 0; i < replies.size(); i++) {
    // The first reply names a conference that does not exist; the other 54 go to the real area.
    replies[i].Header.Number = i == 0 ? 99999 : area->ID;
    replies[i].Header.To = i == 0 ? "x\x1b]0;owned\x07" : "All";
    replies[i].Header.Subject = "s" + std::to_string(i);
    replies[i].Text = "text";
  }
  std::string dat;
  ASSERT_TRUE(qwk::WriteMessagesDAT(dat, replies).ok());
  const std::string rep = tmp_.Join("TESTBOAR.REP");
  {
    auto z = zip::Writer::Create(rep);
    ASSERT_TRUE(z.ok());
    ASSERT_TRUE(z->Add("TESTBOAR.MSG", dat).ok());
    ASSERT_TRUE(z->Finish().ok());
  }
  // Each script plays the transfer program and writes its file into the directory passed as its
  // fourth argument. A stopped transfer must not come back as an error of the screen, and no
  // scratch files may be left behind.
  auto upload = [&](const std::string& script, const std::string& until) {
    testing::FakeSexyz prog(script);
    testing::TelnetPairConn conn;
    EXPECT_FALSE(
        RunOn(conn, alice_, [&](Visit& v) { return uploadQWKReply(v, QWK()); }).failed());
    const std::string seen = CallerSeesText(conn, until);
    EXPECT_TRUE(prog.ScratchEmpty());
    return seen;
  };

  options_.MaxQWKReplies = 2;
  std::string out = upload("cp " + rep + " \"$4/reply.rep\"", "more not delivered.");
  // Of 55 replies, s1 and s2 are posted. The 53 skipped are s0 with its unknown conference and the
  // 52 from s3 to s54 that are over the limit, so an undeliverable reply does not use up a place.
  EXPECT_THAT(out, HasSubstr("Replies processed: 2 posted, 0 netmail sent, 53 skipped"));
  EXPECT_THAT(out, HasSubstr("  Not delivered: \"s0\" to x?]0;owned? -- conference 99999 does "
                             "not exist here"));
  EXPECT_THAT(out, HasSubstr("  Not delivered: \"s3\" to All -- only 2 replies are taken from "
                             "one packet"));
  EXPECT_THAT(out, HasSubstr("\"s51\""));
  EXPECT_THAT(out, Not(HasSubstr("\"s52\"")));  // 50 listed: s0, s3 to s51
  EXPECT_THAT(out, HasSubstr("  ... and 3 more not delivered."));
  EXPECT_THAT(out, Not(HasSubstr("\x1b]")));
  EXPECT_EQ(messages_->ListMessages(area->ID)->size(), 2u);

  options_.MaxUploadBytes = 4000;
  // The program writes 5000 bytes against a limit of 4000 and then stays alive, so the limit is
  // reached while the transfer is still running.
  out = upload("head -c 5000 /dev/zero > \"$4/reply.rep\" && exec sleep 20", "nothing of it");
  EXPECT_THAT(out, HasSubstr("Upload stopped: it was larger than the 4.0 kB allowed per upload; "
                             "nothing of it was kept."));
  EXPECT_TRUE(
      Logged("zmodem QWK reply upload by alice stopped: zmodem: upload larger than "
             "allowed: more than 4.0 kB"));
  // Still the two messages of the first packet: the stopped upload added nothing.
  EXPECT_EQ(messages_->ListMessages(area->ID)->size(), 2u);
}

TEST_F(Extras, LastCallersArePostedAndListed) {
  // Without the area nothing is posted and nothing is shown.
  postLastCaller(BoardOf(options_), LastCallers(), alice_);
  // The script is empty, so the screen has to return without waiting for a key.
  EXPECT_EQ(Drive(alice_, [&](Visit& v) { return showLastCallers(v, LastCallers()); }, {}), "");

  auto area = messages_->CreateArea("FSX_DAT", "Last callers", "", "fsxnet", 0, 0);
  ASSERT_TRUE(area.ok());
  alice_.Timezone = "America/New_York";
  postLastCaller(BoardOf(options_), LastCallers(), alice_);
  // A place with control bytes is posted without them.
  alice_.Place = "Springfield\x1b[2J\x07";
  postLastCaller(BoardOf(options_), LastCallers(), alice_);
  // A record from another system is stored as it came.
  lastcallers::Record far{"mallory",  "Far BBS", "Shelbyville\x1b[2J", "Linux", "",
                          "01/02/24", "10:00a"};
  ASSERT_TRUE(messages_
                  ->ReceiveEcho(area->ID, "ibbslastcall", "ibbslastcall-data",
                                lastcallers::Encode(far), "2:1/1 1",
                                std::chrono::system_clock::now())
                  .ok());
  auto posts = messages_->ListMessages(area->ID);
  ASSERT_TRUE(posts.ok());
  // Two own posts and one received record. The attempt made before the area existed must not turn
  // up later.
  ASSERT_EQ(posts->size(), 3u);
  // The escape sequence and the bell together leave one question mark in the posted record.
  EXPECT_EQ(lastcallers::Parse((*posts)[1].Body).at(0).Location, "Springfield?");
  EXPECT_EQ((*posts)[0].FromName, "ibbslastcall");
  EXPECT_EQ((*posts)[0].Subject, "ibbslastcall-data");
  // The post is stored under the sysop's user ID, not under that of the caller it reports.
  EXPECT_EQ((*posts)[0].FromUserID, sysop_.ID);
  auto records = lastcallers::Parse((*posts)[0].Body);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Alias, "alice");
  EXPECT_EQ(records[0].BBS, "Test Board");
  // With no location of her own, alice's is taken from her time zone: America/New_York gives New
  // York.
  EXPECT_EQ(records[0].Location, "New York");
  EXPECT_EQ(records[0].System, "Linux");
  EXPECT_EQ(records[0].Address, "telnet://test.example");

  std::string out =
      Drive(alice_, [&](Visit& v) { return showLastCallers(v, LastCallers()); }, {"\r"});
  EXPECT_THAT(out, HasSubstr("  InterBBS Last Callers"));
  EXPECT_THAT(out, HasSubstr("\x1b[1;37malice           \x1b[1;33mTest Board"));
  EXPECT_THAT(out, HasSubstr("\x1b[36mNew York          \x1b[0m\r\n"));
  // Text from other systems never carries control bytes to the screen.
  EXPECT_THAT(out, HasSubstr("\x1b[36mSpringfield?      \x1b[0m"));
  // The foreign record was stored with its escape byte, so the replacement has to happen when the
  // list is drawn.
  EXPECT_THAT(out, HasSubstr("Shelbyville?[2J"));
  EXPECT_THAT(out, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(out, HasSubstr("Press Enter to continue..."));
}

}  // namespace
}  // namespace quorvalis::bbs
