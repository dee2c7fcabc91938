// The browsing screens driven by scripted keys on a fake connection.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "bbs/editor.h"
#include "bbs/message_screens.h"
#include "bbs/netmail_screens.h"
#include "bbs/newscan.h"
#include "bbs/scripted_caller.h"
#include "kit/ansi/layout.h"

namespace quorvalis::bbs {
namespace {

// The arrow keys are the escape sequences a terminal sends. Single keys such as this Enter go into
// a script bare, while answers to a line prompt are written with their own "\r\n".
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kEnter = "\r";

// Fixture for the screen tests. A test stores areas and messages through the helpers here, then
// hands a screen call and a list of keys to the inherited Drive, which returns the output as one
// string. Checks are made on that string and on the stores afterwards, so a key list has to end
// with whatever leaves the screen or answers its last prompt.
class Screens : public ScriptedCaller {
 protected:
  void SetUp() override {
    ScriptedCaller::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // lines below would go on to use stores that may not have been set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(users_->SetRealName(alice_.ID, "Alice Smith").ok());
    // The update above goes to the store; this copy is the one handed to the screens, so it is
    // kept in step. The test of messages addressed to a real name needs it.
    alice_.RealName = "Alice Smith";
  }

  // The area's name is the tag followed by " name", which the expected texts rely on ("general"
  // shows as "general name"). The read level is 0; a write level above alice's own makes the area
  // read-only for her. On failure the test is marked failed and goes on with an empty area.
  message::Area Area(const std::string& tag, const std::string& network = "", int write = 0) {
    auto a = messages_->CreateArea(tag, tag + " name", "", network, 0, write);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    return a.ok() ? *a : message::Area();
  }
  message::Message Post(const message::Area& a, const user::User& from, const std::string& subject,
                        const std::string& body, const std::string& to = "All") {
    auto m = messages_->PostMessage(a.ID, from.ID, to, subject, body);
    EXPECT_TRUE(m.ok());
    return *m;
  }
  // A message as it arrived from another system: stored as it came, with its
  // kludge and routing lines (local posts are cleaned of control bytes).
  message::Message Remote(const message::Area& a, const std::string& from,
                          const std::string& subject, const std::string& body,
                          const std::string& to = "All") {
    auto id = db_->Insert(
        "INSERT INTO messages (area_id, from_name, to_name, subject, body) VALUES (?, ?, ?, ?, ?)",
        a.ID, from, to, subject, body);
    EXPECT_TRUE(id.ok());
    // value_or here and below keeps a failed insert or lookup from dereferencing an error: the
    // EXPECT reports it and the caller gets an empty message.
    auto m = messages_->MessageByID(id.value_or(0));
    EXPECT_TRUE(m.ok());
    return m.value_or(message::Message{});
  }
};

TEST_F(Screens, LightbarDividersAndScrolling) {
  std::vector<message::AreaWithStats> areas;
  auto add = [&](const std::string& name, const std::string& network) {
    message::AreaWithStats a;
    a.ID = static_cast<std::int64_t>(areas.size() + 1);
    a.Name = name;
    a.Network = network;
    areas.push_back(a);
  };
  add("Local one", "");
  add("Local two", "");
  add("Fido one", "FidoNet");
  add("fsx one", "fsxNet");
  add("fsx two", "fsxNet");
  // Areas without a network get no divider, so the rows are two local areas, a divider, one area,
  // a divider and two areas, seven in all. Area index 3 ("fsx one") is therefore display row 5.
  // The fill brings a divider to the width of 20: "-- FidoNet " takes 11 columns and leaves 9
  // dashes, "-- fsxNet " takes 10 and leaves 10.
  auto [rows, sel] = buildAreaDisplayRows(areas, 3, "\x1b[1;35m-- {NETWORK} {FILL:-}\x1b[0m", 20);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_TRUE(rows[0].isArea && rows[1].isArea);
  EXPECT_FALSE(rows[2].isArea);
  // The closing reset after the fill is dropped by the layout.
  EXPECT_EQ(rows[2].divider, "\x1b[1;35m-- FidoNet " + std::string(9, '-'));
  EXPECT_EQ(rows[4].divider, "\x1b[1;35m-- fsxNet " + std::string(10, '-'));
  EXPECT_EQ(sel, 5);

  // 30 local areas: the list stays still until the selection passes row 17.
  std::vector<message::AreaWithStats> many;
  // Only "Area 1" has something new, which the NEWFLAG checks at the end of this test depend on.
  for (int i = 0; i < 30; i++) {
    message::AreaWithStats a;
    a.ID = i + 1;
    a.Name = "Area " + std::to_string(i);
    a.New = i == 1 ? 1 : 0;
    many.push_back(a);
  }
  int offset = 0;
  // The offset returned by one draw is passed into the next, as a key loop would do. The window
  // holds 17 rows, so selections 0 to 16 fit at offset 0, and selection 17 moves it to 1, shown
  // one-based as 2-18.
  for (int selected = 0; selected < 18; selected++) {
    std::string out = Drive(alice_, [&](Visit& v) {
      auto used = drawAreaLightbar(v, many, selected, offset);
      if (used.ok()) offset = *used;
      return used.err();
    });
    // The last line has no line break after it, since one there would scroll the top line away; 24
    // lines therefore hold 23 breaks.
    EXPECT_EQ(CountCRLF(out), 23) << "24 lines";
    EXPECT_EQ(offset, selected < 17 ? 0 : 1);
    EXPECT_NE(out.find(selected < 17 ? "-- 1-17 of 30 --" : "-- 2-18 of 30 --"), std::string::npos);
    // Every line fits an 80-column terminal (no line may wrap and push the
    // screen past 24 rows); the headings stand over the count columns.
    for (const auto& line : Split(out, "\r\n")) {
      // The bound is 79 and not 80 because writing into the last column can already make a
      // terminal wrap.
      EXPECT_LE(ansi::VisibleWidth(line), 79) << line;
    }
    // The trailing space matters: it skips the title "Message Areas" and finds the column heading.
    // The heading is 4 characters, 56 spaces and 19 characters of count titles, together the full
    // 79 columns.
    size_t heading = out.find("Area ");
    ASSERT_NE(heading, std::string::npos);
    EXPECT_EQ(out.substr(heading, 79), "Area" + std::string(56, ' ') + "Total    New  Yours");
    if (selected == 17) {
      EXPECT_EQ(out.find("Area 0 "), std::string::npos);
      EXPECT_NE(out.find("\x1b[47m\x1b[30mArea 17 "), std::string::npos);
      EXPECT_TRUE(
          out.ends_with("\x1b[0m\r\n\x1b[1;37m-- 2-18 of 30 --\x1b[0m\r\n\x1b[1;37m"
                        "[Up/Down] Move   [Enter] Select   [Q] Back\x1b[0m"));
    }
  }
  // A sysop row screen may use NEWFLAG; a 5-row terminal still shows one row.
  ASSERT_TRUE(WriteFile(tmp_.Join("screens/msgareas-row.ans"), "{AREANAME}|{NEWFLAG}|").ok());
  // With room for one row only, selecting index 1 from offset 0 has to move the window to offset
  // 1, hence "2-2".
  std::string out = Drive(
      alice_, [&](Visit& v) { return drawAreaLightbar(v, many, 1, 0).err(); }, {}, {80, 5});
  EXPECT_NE(out.find("-- 2-2 of 30 --"), std::string::npos);
  out = Drive(alice_, [&](Visit& v) { return drawAreaLightbar(v, many, 0, 0).err(); });
  // The flag is filled in for the area with a new message and left empty for the next one, with
  // the separators of the row file kept around it.
  EXPECT_NE(out.find("Area 1|NEW|"), std::string::npos);
  EXPECT_NE(out.find("Area 2||"), std::string::npos);
}

TEST_F(Screens, LightbarEmptyAndKeys) {
  std::string out = Drive(alice_, [&](Visit& v) { return showAreas(v, Messages()); }, {});
  EXPECT_TRUE(out.ends_with("Message Areas\x1b[0m\r\n\x1b[0mNo message areas available.\r\n"));

  auto a = Area("one");
  Area("two");
  Post(a, sysop_, "Hello", "Body");
  // Up on the first area, Down past the last: no wrap; Enter opens "two", q back twice.
  out = Drive(alice_, [&](Visit& v) { return showAreas(v, Messages()); },
              {kUp, kDown, kDown, kDown, kEnter, "q", "x", "Q"});
  // The empty list proves that "two" was opened. If the selection wrapped at both ends, the same
  // four arrow keys would end on "one", which has a message. The "x" is ignored and "Q" works like
  // "q".
  EXPECT_NE(out.find("(no messages yet)"), std::string::npos);
  EXPECT_NE(out.find("\x1b[47m\x1b[30mtwo name"), std::string::npos);
}

TEST_F(Screens, MessageListSelectsFirstUnreadAndMarksOnlyOpened) {
  auto a = Area("general");
  std::vector<message::Message> posted;
  for (int i = 1; i <= 40; i++) {
    posted.push_back(Post(a, sysop_, "Subject " + std::to_string(i), "Body " + std::to_string(i)));
  }
  // These are set directly in the store, so message 5 is the first unread one when the list opens.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(messages_->MarkMessageRead(alice_.ID, posted[i].ID).ok());
  // Message 5 is selected and at the top; moving down past it does not mark it.
  std::string out = Drive(alice_, [&](Visit& v) { return browseArea(v, Messages(), a); },
                          {kDown, kDown, "q"});
  // The window starts at the first unread message, and 17 rows from 5 end at 21.
  EXPECT_NE(out.find("\x1b[47m\x1b[30mNEW Subject 5 "), std::string::npos);
  EXPECT_NE(out.find("-- 5-21 of 40 --"), std::string::npos);
  auto read = messages_->ReadMessageIDs(alice_.ID, a.ID);
  // Still the four marked beforehand: moving the selection over messages 5 to 7 and leaving the
  // list adds nothing.
  EXPECT_EQ(read->size(), 4u);
  // The own post is never new; opening message 7 then paging with N marks 7 and 8.
  Post(a, alice_, "Mine", "Mine");
  out = Drive(alice_, [&](Visit& v) { return browseArea(v, Messages(), a); },
              {kDown, kDown, kEnter, "n", "q", "q"});
  read = messages_->ReadMessageIDs(alice_.ID, a.ID);
  // Seven is the four marked beforehand, the caller's own post, and messages 7 and 8.
  EXPECT_EQ(read->size(), 7u);
  // The vector counts from 0, so posted[6] is message 7 and posted[7] is message 8. posted[4] is
  // message 5, which was selected on entry but never opened and must stay unread.
  EXPECT_TRUE(read->contains(posted[6].ID) && read->contains(posted[7].ID));
  EXPECT_FALSE(read->contains(posted[4].ID));
  // Back in the list the opened message (7) is selected, without NEW.
  EXPECT_NE(out.find("\x1b[47m\x1b[30m    Subject 7 "), std::string::npos);
  // Everything read: the last message is selected.
  ASSERT_TRUE(messages_->MarkAreaRead(alice_.ID, a.ID).ok());
  out = Drive(alice_, [&](Visit& v) { return browseArea(v, Messages(), a); }, {"q"});
  EXPECT_NE(out.find("\x1b[47m\x1b[30m    Mine "), std::string::npos);
  // The last of 41 messages sits on the bottom row of a 17-row window, which therefore begins at
  // 41 - 17 + 1 = 25.
  EXPECT_NE(out.find("-- 25-41 of 41 --"), std::string::npos);
  // Counting starts at the clear-screen sequence, so output sent before the list is drawn does not
  // disturb the line count.
  EXPECT_EQ(CountCRLF(out.substr(out.find("\x1b[2J"))), 23);
}

TEST_F(Screens, ReaderWindowStatusAndBodies) {
  auto a = Area("general");
  std::string body;
  for (int i = 1; i <= 40; i++) body += "line " + std::to_string(i) + "\n";
  // The blank line and the two routing lines end the body and must count neither as text nor in
  // the status: the reader reports 40 lines, not 43.
  body += "\nSEEN-BY: 1/2 3/4\n\x01PATH: 1/2\n";
  auto m = Remote(a, "sysop", "Long", body);
  std::vector<message::Message> list = {m};
  // Draws the first message of the list at a given offset and stores the largest useful offset
  // through max. On an error max keeps its old value.
  auto draw = [&](int offset, int* max) {
    return Drive(alice_, [&](Visit& v) {
      auto r = drawReader(v, a, list, 0, offset, "HINT");
      if (r.ok()) *max = *r;
      return r.err();
    });
  };
  int max = 0;
  std::string out = draw(0, &max);
  // The window shows 15 of the 40 body lines, so the last useful offset is 40 - 15 = 25.
  EXPECT_EQ(max, 25);
  EXPECT_EQ(CountCRLF(out), 23);
  EXPECT_NE(out.find("\x1b[0mline 15\r\n\x1b[0m\r\n\x1b[1;37m-- line 1-15 of 40 --"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("line 16"), std::string::npos);
  out = draw(99, &max);
  EXPECT_NE(out.find("-- line 26-40 of 40 --"), std::string::npos);
  EXPECT_EQ(out.find("SEEN-BY"), std::string::npos);
  EXPECT_EQ(out.find("PATH"), std::string::npos);

  // A short plain paragraph is wrapped; no status.
  list = {Post(a, sysop_, "Short", std::string(30, 'a') + " " + std::string(60, 'b'))};
  out = draw(0, &max);
  // The 91 characters do not fit one line and break at the space, giving two lines. Those fit the
  // window, so there is nothing to scroll.
  EXPECT_EQ(max, 0);
  EXPECT_NE(out.find("\x1b[0m" + std::string(30, 'a') + "\r\n\x1b[0m" + std::string(60, 'b')),
            std::string::npos);
  // With no scroll status the footer keeps its first line, empty between the colour codes, so the
  // screen height stays the same.
  EXPECT_NE(out.find("\x1b[1;37m\x1b[0m\r\n\x1b[1;37mHINT\x1b[0m"), std::string::npos);
  EXPECT_EQ(CountCRLF(out), 23);
  // Aligned columns are kept as a grid, not re-flowed.
  list = {Post(a, sysop_, "Table", "a   b\nc   d\ne   f\n")};
  out = draw(0, &max);
  EXPECT_NE(out.find("a   b"), std::string::npos);
  // Meta block: from, to, subject, zone.
  EXPECT_NE(out.find("\x1b[1;36mTo:      \x1b[1;37mAll"), std::string::npos);
  EXPECT_NE(out.find(" UTC"), std::string::npos);
}

TEST_F(Screens, PostAndReplyWithQuote) {
  auto a = Area("general");
  auto original = Remote(a, "sysop", "Welcome",
                         "\x01MSGID: x\nHello there, alice.\n--- tear\n * Origin: x", "alice");
  // Post: subject, two lines, a list, a delete, save.
  std::string out = Drive(alice_, [&](Visit& v) { return browseArea(v, Messages(), a); },
                          {"p", "First post\r\n", "line one\r\n", "oops\r\n", "/l\r\n", "/d 2\r\n",
                           "/d 9\r\n", "/dx\r\n", "  /S  \r\n", "q"});
  EXPECT_NE(out.find("\x1b[2J\x1b[H\x1b[0m\r\n\x1b[1;36mPost to general name\x1b[0m"),
            std::string::npos);
  EXPECT_NE(out.find("Line 2 deleted."), std::string::npos);
  EXPECT_NE(out.find("No such line."), std::string::npos);
  EXPECT_NE(out.find("Message posted."), std::string::npos);
  auto all = *messages_->ListMessages(a.ID);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Subject, "First post");
  // Posting asks for a subject but for no recipient, so the message goes to everyone.
  EXPECT_EQ(all[1].ToName, "All");
  // "/d 2" removed "oops", and "/dx" was taken as a delete command with a bad argument, not as
  // text; otherwise one of them would be in the body. "/S" is recognised despite its case and the
  // spaces around it.
  EXPECT_EQ(all[1].Body, "line one");

  // Reply from the reader: recipient, "Re: " subject and the quoted body.
  out = Drive(alice_, [&](Visit& v) { return readMessage(v, Messages(), a, {original}, 0); },
              {"r", "Thanks!\r\n", "/s\r\n", "q"});
  // The reply script holds no answers for recipient or subject, because both come from the
  // original message.
  EXPECT_NE(out.find("\x1b[1;36mTo: \x1b[0msysop\r\n\x1b[1;36mSubject: \x1b[0mRe: Welcome"),
            std::string::npos);
  all = *messages_->ListMessages(a.ID);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].ToName, "sysop");
  EXPECT_EQ(all[2].Subject, "Re: Welcome");
  // The quote leaves out the MSGID, tear and origin lines. The prefix is built from the first two
  // letters of the sender's name, and a blank line separates the quote from the typed text.
  EXPECT_EQ(all[2].Body, " -=> sysop wrote to alice <=-\n\n Sy> Hello there, alice.\n\nThanks!");

  // An empty editor cannot be saved; an abort stores nothing.
  out = Drive(alice_, [&](Visit& v) { return postMessage(v, Messages(), a); },
              {"Subj\r\n", "/s\r\n", "/a\r\n"});
  // The refused save leaves the editor open, which is why the script still needs "/a" to get out.
  EXPECT_NE(out.find("Message is empty; nothing to save."), std::string::npos);
  EXPECT_NE(out.find("Message aborted."), std::string::npos);
  out = Drive(alice_, [&](Visit& v) { return postMessage(v, Messages(), a); }, {"  \r\n"});
  EXPECT_NE(out.find("\x1b[0mCancelled.\r\n"), std::string::npos);
  // The count is unchanged from the reply above, so neither the aborted message nor the one with a
  // blank subject was stored.
  EXPECT_EQ(messages_->ListMessages(a.ID)->size(), 3u);
}

// The two reasons for refusing a post are tested apart: first a write level above the caller's,
// then an account still waiting for approval in an area it could otherwise write to.
TEST_F(Screens, WriteLevelAndApprovalGate) {
  auto a = Area("readonly", "", 100);
  auto m = Post(a, sysop_, "Notice", "Read only");
  std::string out = Drive(alice_, [&](Visit& v) { return browseArea(v, Messages(), a); },
                          {kEnter, "r", "\r\n", "q", "p", "\r\n", "q"});
  EXPECT_NE(out.find("[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [Q] Back to list"),
            std::string::npos);
  EXPECT_NE(out.find("[Up/Down] Move   [Enter] Read   [Q] Back"), std::string::npos);
  EXPECT_EQ(out.find("[R] Reply"), std::string::npos);
  // The menus do not offer "r" and "p" here, but the keys are still answered. The notice has to
  // appear twice, once from the reader and once from the list, and each is dismissed by one of the
  // "\r\n" entries.
  size_t first = out.find("You don't have permission to post here.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("You don't have permission to post here.", first + 1), std::string::npos);

  auto pending = *users_->RegisterNew("newbie", "password", 5, user::Approval::kPending);
  auto open = Area("open");
  // can_write is passed as true, so only the approval check can refuse. It has to do so before the
  // subject prompt, so that the caller does not type a message that cannot be posted.
  out = Drive(pending, [&](Visit& v) { return attemptPostMessage(v, Messages(), open, true); },
              {"\r\n"});
  EXPECT_NE(out.find("waiting for the sysop's approval"), std::string::npos);
  EXPECT_EQ(out.find("Subject: "), std::string::npos);
}

TEST_F(Screens, SysopScreenFilesReplaceFallbacks) {
  auto a = Area("general");
  Post(a, sysop_, "Hello", "Body");
  ASSERT_TRUE(
      WriteFile(tmp_.Join("screens/msglist.ans"), "\x1b[2J\x1b[H{BBSNAME} :: {AREANAME} {FILL:=}")
          .ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("screens/msglist-columns.ans"), "Subj / From").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("screens/msgread-footer.ans"), "<{SCROLLSTATUS}|{HINT}>").ok());
  ASSERT_TRUE(WriteFile(tmp_.Join("screens/netmail.ans"), "Mail of {USERNAME}\r\n").ok());
  std::string out = Drive(alice_, [&](Visit& v) { return browseArea(v, Messages(), a); },
                          {"x", kEnter, "q", "q"});
  // "Test Board :: general name " takes 27 columns, and the fill adds 52 to reach 79. The file has
  // no line break at its end, so one is added.
  std::string header = "\x1b[2J\x1b[HTest Board :: general name " + std::string(52, '=') + "\r\n";
  size_t at = out.find(header);
  ASSERT_NE(at, std::string::npos) << out;
  // One header line and a heading without a line break leave 19 list rows.
  std::string list = out.substr(at, out.find("[Q] Back\x1b[0m", at) - at);
  EXPECT_EQ(CountCRLF(list), 23) << list;
  EXPECT_NE(list.find("\x1b[0mSubj / From\r\n"), std::string::npos);
  // A one-message body needs no scrolling, so the status in the sysop's footer is empty and only
  // the hint is filled in.
  EXPECT_NE(
      out.find("<|[N/Right] Next  [P/Left] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Back to list>"),
      std::string::npos);
  out = Drive(alice_, [&](Visit& v) { return showNetmail(v, Netmail()); }, {"q"});
  // The screen file already ends with a line break and gets no second one. Its own start is also
  // the start of the output: the fallback's clear-screen is not put before it.
  EXPECT_TRUE(out.starts_with("Mail of alice\r\n\x1b[0m(no netmail yet)")) << out;
}

// The first escape or control byte in out that is neither a line end nor a
// colour or cursor sequence of the kind the screens send themselves.
std::string FirstUnsafeSequence(const std::string& out) {
  for (size_t i = 0; i < out.size(); i++) {
    // The cast is needed because char may be signed: code page bytes from 0x80 up would then be
    // negative and wrongly fall under the control byte test below.
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == '\r' || b == '\n') continue;
    if (b == 0x1b) {
      size_t j = i + 1;
      if (j < out.size() && out[j] == '[') {
        j++;
        while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) j++;
        // These final bytes stand for colour, cursor movement, positioning and erasing. Others are
        // reported, among them "n", which asks the terminal to send a reply. Setting i to the
        // final byte lets the loop carry on right after the sequence.
        if (j < out.size() && std::string_view("mABCDHfJ").find(out[j]) != std::string::npos) {
          i = j;
          continue;
        }
      }
      return out.substr(i, 8);
    }
    // A tab is reported as well, so the one in the test body must have been replaced before
    // printing.
    if (b < 0x20 || b == 0x7f) return out.substr(i, 8);
  }
  return "";
}

TEST_F(Screens, RemoteTextCannotDriveTheTerminal) {
  auto a = Area("general");
  // Holds a window title command, a device control string, a full terminal reset, a cursor
  // position query and two bare control bytes. The literal is split before "c" because "c" is a
  // hex digit and would otherwise become part of the escape \x1b.
  const std::string attack = "\x1b]0;title\x07" "\x1bP1$qm\x1b\\" "\x1b" "c" "\x1b[6n" "\x05\x0e";
  message::Message plain = Post(a, sysop_, "x", "x");
  // The fields are changed on the copy in memory because posting would strip the control bytes,
  // and the screens have to cope with them by themselves.
  plain.Subject = "Hi " + attack + "{FILL:x:4096}";
  plain.FromName = "Mallory" + attack;
  plain.ToName = "All" + attack;
  plain.Body = "Hello " + attack + " world\nline two\tend\n";
  message::Message art = plain;
  // Colour codes and block characters make this a coloured body, so the reader is tried on both
  // kinds of text. The last escape begins no sequence at all.
  art.Body = "\x1b[1;31m\xdb\xdb red " + attack + "\x1b[0m\r\n\x1b lone escape\r\n";
  for (const message::Message& m : {plain, art}) {
    std::vector<message::Message> list = {m};
    std::string list_out =
        Drive(alice_, [&](Visit& v) { return drawMessageList(v, a, list, 0, 0, true, {}).err(); });
    std::string reader_out =
        Drive(alice_, [&](Visit& v) { return drawReader(v, a, list, 0, 0, "HINT").err(); });
    for (const std::string& out : {list_out, reader_out}) {
      EXPECT_EQ(FirstUnsafeSequence(out), "") << out;
      // The subject's look-alike fill token stays text.
      EXPECT_EQ(out.find(std::string(100, 'x')), std::string::npos);
    }
    // One "?" stands for each escape or control byte, and the printable rest stays:
    // "\x1b]0;title\x07" becomes "?]0;title?". The fill token keeps its literal form because it
    // came in with the subject and not with the template.
    EXPECT_NE(reader_out.find("Hi ?]0;title??P1$qm?\\?c?[6n??{FILL:x:4096}"), std::string::npos)
        << reader_out;
    EXPECT_NE(reader_out.find("Mallory?]0;title"), std::string::npos);
  }
}

// The editor holds at most its limit of lines (35 MB of typed lines once took
// 77 MB): past it a text line is refused, the commands still work.
TEST(LineEditor, StopsTakingLinesAtItsLimit) {
  testing::FakeConn conn(
      std::deque<std::string>{"a\r", "b\r", "c\r", "d\r", "/d 1\r", "e\r", "/s\r"});
  Terminal t(conn, 1);
  auto r = runLineEditor(t, {}, 3);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->saved);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"b", "c", "e"}));
  const std::string notice =
      "\x1b[0m\x1b[1;31mThe message is at its limit of 3 lines; save it with /S or make room "
      "with /D.\r\n";
  const std::string out = conn.Written();
  const size_t at = out.find(notice);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(notice, at + 1), std::string::npos);  // once: "d" only

  // A quote longer than the limit is cut to it.
  testing::FakeConn quoted(std::deque<std::string>{"more\r", "/s\r"});
  Terminal qt(quoted, 1);
  auto q = runLineEditor(qt, {"1", "2", "3", "4", "5"}, 3);
  ASSERT_TRUE(q.ok());
  // The editor starts out full after the cut, so "more" is refused too, and saving still works.
  EXPECT_EQ(q->lines, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(EditorCommands, Parse) {
  struct Case {
    std::string line;
    EditorCommand want;
    std::string arg;
  } cases[] = {
      {"/S", editorSave, ""},          {" /s ", editorSave, ""},
      {"/save", editorNone, ""},       {"/a", editorAbort, ""},
      {"/L", editorList, ""},          {"/d3", editorDelete, "3"},
      {"/D  12 ", editorDelete, "12"}, {"/Dear John", editorDelete, "ear John"},
      {"hello", editorNone, ""},       {"", editorNone, ""},
  };
  // Save, abort and list must stand alone, so "/save" is plain text. Delete takes whatever follows
  // the letter as its argument, so "/Dear John" is a delete with "ear John" and never reaches the
  // message as text.
  for (const auto& c : cases) {
    auto [cmd, arg] = parseEditorCommand(c.line);
    EXPECT_EQ(cmd, c.want) << c.line;
    EXPECT_EQ(arg, c.arg) << c.line;
  }
  EXPECT_EQ(replySubject("re: hi"), "re: hi");
  EXPECT_EQ(replySubject("RE: hi"), "RE: hi");
  // An existing prefix counts in either letter case, but only with a space after the colon;
  // "Re:hi" has none and is given another one.
  EXPECT_EQ(replySubject("Re:hi"), "Re: Re:hi");
  EXPECT_EQ(replySubject("hi"), "Re: hi");
}

TEST_F(Screens, QuoteForReplyKeepsCodePage) {
  auto lines = quoteForReply("Caf\x82 \xDB\xDB\n--- x", "Ren\x82", " ");
  // The four lines are the heading, a blank, the quoted text and a closing blank; the tear line is
  // dropped. A blank recipient is written as "All", and the code page bytes pass through
  // unchanged.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], " -=> Ren\x82 wrote to All <=-");
  EXPECT_EQ(lines[2], " Re> Caf\x82 \xDB\xDB");
  EXPECT_EQ(lines[3], "");
  lines = quoteForReply("\x01PID: x\n", "Bob", "Al");
  // A body made up of control lines only leaves nothing to quote, so just the heading and one
  // blank line remain.
  EXPECT_EQ(lines, (std::vector<std::string>{" -=> Bob wrote to Al <=-", ""}));
}

// The dialogue asks for tag, name, description, network, read level and write level in that order.
// An invalid level ends it at once, so the first script stops after its read level of 300 and the
// second after the bad write level.
TEST_F(Screens, SysopCreatesArea) {
  auto create = [&](Visit& v) { return sysopCreateArea(v, Messages()); };
  std::string out =
      Drive(sysop_, create, {"ECHO1\r\n", "Echo One\r\n", " desc \r\n", "fsxNet\r\n", "300\r\n"});
  EXPECT_NE(out.find("Invalid security level."), std::string::npos);
  out = Drive(sysop_, create, {"ECHO1\r\n", "Echo One\r\n", "\r\n", "\r\n", "0\r\n", "abc\r\n"});
  EXPECT_NE(out.find("Invalid security level."), std::string::npos);
  EXPECT_TRUE(messages_->AllAreas()->empty());
  out =
      Drive(sysop_, create, {"ECHO1\r\n", "Echo One\r\n", " desc \r\n", "fsxNet\r\n", "10\r\n", "20\r\n"});
  EXPECT_NE(out.find("\x1b[0m\x1b[1;32mArea \"Echo One\" created.\r\n"), std::string::npos);
  auto area = messages_->AreaByTag("ECHO1");
  ASSERT_TRUE(area.ok());
  // The description is stored with its surrounding spaces, just as typed.
  EXPECT_EQ(area->Description, " desc ");
  EXPECT_EQ(area->Network, "fsxNet");
  EXPECT_EQ(area->MinSLRead, 10);
  EXPECT_EQ(area->MinSLWrite, 20);
  EXPECT_TRUE(Logged("info", "sysop created message area \"Echo One\" (ECHO1)"));
  out = Drive(sysop_, create, {"echo1\r\n", "Again\r\n", "\r\n", "\r\n", "0\r\n", "0\r\n"});
  // Tags are compared without regard to letter case, so "echo1" collides with the existing
  // "ECHO1".
  EXPECT_NE(out.find("That tag is already in use."), std::string::npos);
  out = Drive(sysop_, create, {"\r\n"});
  EXPECT_NE(out.find("Cancelled."), std::string::npos);
}

TEST_F(Screens, NetmailComposeReadReplyDelete) {
  // Empty mailbox, compose to a user in another letter case.
  std::string out = Drive(sysop_, [&](Visit& v) { return showNetmail(v, Netmail()); },
                          {"c", "ALICE\r\n", "Hi Alice\r\n", "Hello!\r\n", "/s\r\n", "q"});
  EXPECT_NE(out.find("(no netmail yet)\r\n\r\n\x1b[1;37m[C] Compose   [Q] Back"),
            std::string::npos);
  EXPECT_NE(out.find("Netmail sent."), std::string::npos);
  auto inbox = *netmail_->Inbox(alice_.ID);
  ASSERT_EQ(inbox.size(), 1u);
  // The stored name is the account's own spelling, not the "ALICE" that was typed.
  EXPECT_EQ(inbox[0].ToName, "alice");
  EXPECT_EQ(inbox[0].FromAddress, "21:1/999");

  // To an FTN address: the name falls back to the address, crash on " YES ".
  out = Drive(alice_, [&](Visit& v) { return composeNetmail(v, Netmail()); },
              {"21:1/100\r\n", "\r\n", " YES \r\n", "Remote\r\n", "Text\r\n", "/s\r\n"});
  EXPECT_NE(out.find("Netmail queued for 21:1/100 at 21:1/100 -- no BinkP mailer"),
            std::string::npos);
  auto outbound = *netmail_->PendingOutbound();
  ASSERT_EQ(outbound.size(), 1u);
  EXPECT_TRUE(outbound[0].Crash);
  EXPECT_EQ(outbound[0].ToAddress, "21:1/100");
  // Mail for another system is tied to no local account; the address alone says where it goes.
  EXPECT_FALSE(outbound[0].ToUserID.has_value());
  // The recipient must be either a local user or a bare address. A name joined to an address is
  // refused as well, since the name is asked for separately. Both scripts end after one answer
  // because the refusal closes the dialogue.
  for (std::string bad : {"nobody", "Bob@21:1/100"}) {
    out =
        Drive(alice_, [&](Visit& v) { return composeNetmail(v, Netmail()); }, {bad + "\r\n"});
    EXPECT_NE(out.find("No such local user, and \"" + bad +
                       "\" doesn't look like an FTN address (zone:net/node.point)."),
              std::string::npos);
  }

  // Alice reads it (NEW until opened), replies (to the account) and deletes.
  out = Drive(alice_, [&](Visit& v) { return showNetmail(v, Netmail()); },
              {kEnter, "r", "Thanks\r\n", "/s\r\n", "d", "n\r\n", "d", "y\r\n", "q"});
  // The first "d" is answered with "n" and leaves the message in place; the second deletes it and
  // returns to the list, now empty, so a single "q" is enough to leave.
  EXPECT_NE(out.find("\x1b[47m\x1b[30mNEW Hi Alice"), std::string::npos);
  EXPECT_NE(out.find("Reply sent."), std::string::npos);
  EXPECT_NE(out.find("Delete \"Hi Alice\"? [y/N]: "), std::string::npos);
  EXPECT_NE(out.find("(no netmail yet)"), std::string::npos);
  inbox = *netmail_->Inbox(sysop_.ID);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Subject, "Re: Hi Alice");
  EXPECT_EQ(inbox[0].ToName, "sysop");
  // The original carries a sender address, yet the reply must not use it: the sender is a local
  // account, and an address here would send the reply out to the network.
  EXPECT_TRUE(inbox[0].ToAddress.empty());
  EXPECT_NE(inbox[0].Body.find(" -=> sysop wrote to alice <=-\n\n Sy> Hello!"), std::string::npos);
  EXPECT_TRUE(netmail_->Inbox(alice_.ID)->empty());

  // A reply to mail from another system goes to its address and names the
  // MSGID it answers.
  auto remote = *netmail_->Receive("Far Away", "2:5/6", alice_.ID, "alice", "", "Ping",
                                   "\001MSGID: 2:5/6 0000beef\nPong",
                                   std::chrono::system_clock::now(), false);
  out = Drive(alice_, [&](Visit& v) { return replyToNetmail(v, Netmail(), remote); },
              {"Pong back\r\n", "/s\r\n"});
  outbound = *netmail_->PendingOutbound();
  ASSERT_EQ(outbound.size(), 2u);
  EXPECT_EQ(outbound[1].ToAddress, "2:5/6");
  EXPECT_EQ(outbound[1].ToName, "Far Away");
  EXPECT_FALSE(outbound[1].Crash);
  // The reference is the whole text after "MSGID: ", both the address and the serial part. Mail
  // that answers nothing, like the first queued message, has no reference.
  EXPECT_EQ(outbound[1].ReplyTo, "2:5/6 0000beef");
  EXPECT_TRUE(outbound[0].ReplyTo.empty());
}

TEST_F(Screens, NetmailPendingCallerAndSysopMerge) {
  auto pending = *users_->RegisterNew("newbie", "password", 5, user::Approval::kPending);
  // Only the sysop can be written to or answered.
  std::string out = Drive(pending, [&](Visit& v) { return composeNetmail(v, Netmail()); },
                          {"alice\r\n", "\r\n"});
  EXPECT_NE(out.find("waiting for the sysop's approval"), std::string::npos);
  out = Drive(pending, [&](Visit& v) { return composeNetmail(v, Netmail()); },
              {"Sysop\r\n", "Help\r\n", "Please\r\n", "/s\r\n"});
  EXPECT_NE(out.find("Netmail sent."), std::string::npos);
  // One message from the sysop and one from another user allow the reply rule for an unapproved
  // caller to be tried both ways.
  auto from_sysop =
      *netmail_->Send(sysop_.ID, "21:1/999", pending.ID, "newbie", "", "Hi", "Yo", false);
  auto from_alice =
      *netmail_->Send(alice_.ID, "21:1/999", pending.ID, "newbie", "", "Hey", "Yo", false);
  out = Drive(pending, [&](Visit& v) { return replyToNetmail(v, Netmail(), from_alice); },
              {"\r\n"});
  EXPECT_NE(out.find("waiting for the sysop's approval"), std::string::npos);
  out = Drive(pending, [&](Visit& v) { return replyToNetmail(v, Netmail(), from_sysop); },
              {"ok\r\n", "/s\r\n"});
  EXPECT_NE(out.find("Reply sent."), std::string::npos);
  // The two are the message composed above and the reply; the refused attempts left nothing
  // behind.
  EXPECT_EQ(netmail_->Inbox(sysop_.ID)->size(), 2u);

  // Undeliverable mail shows in the sysop's list only, merged by date.
  auto now = std::chrono::system_clock::now();
  // User id 0 marks mail with no local recipient. Its date lies an hour ahead, so in a list with
  // the newest first it must stand above the mail sent in this test.
  ASSERT_TRUE(netmail_
                  ->Receive("Stranger", "2:1/1", 0, "Ghost", "", "Lost mail", "?",
                            now + std::chrono::hours(1), false)
                  .ok());
  out = Drive(sysop_, [&](Visit& v) { return showNetmail(v, Netmail()); }, {"q"});
  size_t lost = out.find("Lost mail");
  ASSERT_NE(lost, std::string::npos);
  EXPECT_LT(lost, out.find("Re: Hi"));
  out = Drive(alice_, [&](Visit& v) { return showNetmail(v, Netmail()); }, {"q"});
  EXPECT_EQ(out.find("Lost mail"), std::string::npos);
}

TEST_F(Screens, NetmailListKeepsNoOffset) {
  std::vector<netmail::Message> mail;
  for (int i = 0; i < 20; i++) {
    netmail::Message m;
    m.ID = i + 1;
    m.Subject = "Mail " + std::to_string(i);
    mail.push_back(m);
  }
  // The draw call takes no offset, so the window is worked out from the top each time. Selection
  // 18 in a 17-row window gives offset 2 (3-19), 17 gives offset 1 (2-18), and 5 needs no
  // scrolling.
  auto draw = [&](int selected) {
    std::string out =
        Drive(alice_, [&](Visit& v) { return drawNetmailList(v, mail, selected); });
    EXPECT_EQ(CountCRLF(out), 23);
    return out;
  };
  // Scrolled, the selection sits on the last window line, moving up too.
  EXPECT_NE(draw(18).find("-- 3-19 of 20 --"), std::string::npos);
  EXPECT_NE(draw(17).find("-- 2-18 of 20 --"), std::string::npos);
  EXPECT_NE(draw(5).find("-- 1-17 of 20 --"), std::string::npos);
}

TEST(NetmailMerge, NewestFirstStable) {
  auto at = [](int minutes, std::int64_t id) {
    netmail::Message m;
    m.ID = id;
    m.PostedAt = std::chrono::system_clock::time_point(std::chrono::minutes(minutes));
    return m;
  };
  // The inputs need not be sorted: minute 9 comes last in the second list and first in the result.
  // The two messages of minute 3 keep their order, the first list's before the second's, which
  // puts id 2 ahead of id 4.
  auto merged = mergeNetmailByPostedAt({at(5, 1), at(3, 2)}, {at(4, 3), at(3, 4), at(9, 5)});
  std::vector<std::int64_t> ids;
  for (const auto& m : merged) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{5, 1, 3, 2, 4}));
  EXPECT_EQ(mergeNetmailByPostedAt({}, {at(1, 7)}).size(), 1u);
}

TEST_F(Screens, NewScanHonoursSelectionAndAreaKeys) {
  auto a = Area("a");
  auto b = Area("b");
  auto c = Area("c");
  for (int i = 0; i < 10; i++) Post(a, sysop_, "A" + std::to_string(i), "x");
  Post(b, sysop_, "B0", "x");
  Post(b, sysop_, "B1", "x");
  Post(c, sysop_, "C0", "x");
  Post(c, alice_, "Own post", "x");
  // M on the first message of a marks all ten; S in b leaves B1 unread; N ends c.
  std::string out =
      Drive(alice_, [&](Visit& v) { return newScan(v, Messages()); }, {"m", "s", "n", "\r\n"});
  EXPECT_TRUE(messages_->UnreadMessages(a.ID, alice_.ID)->empty());
  auto left = *messages_->UnreadMessages(b.ID, alice_.ID);
  // Showing B0 marked it read, while skipping the area left B1 for the next scan.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Subject, "B1");
  EXPECT_EQ(out.find("Own post"), std::string::npos);
  EXPECT_NE(out.find("[N] Next  [P] Prev  [R] Reply  [S] Skip area  [M] Area read  [Q] Stop"),
            std::string::npos);
  EXPECT_NE(out.find("End of the new messages."), std::string::npos);

  // With a QWK selection only those areas take part; Q stops without a note.
  Post(a, sysop_, "A new", "x");
  Post(c, sysop_, "C new", "x");
  ASSERT_TRUE(messages_->SetQWKSelectedAreas(alice_.ID, {c.ID}).ok());
  auto areas = *scanAreas(Messages(), alice_);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].ID, c.ID);
  out = Drive(alice_, [&](Visit& v) { return newScan(v, Messages()); }, {"q"});
  EXPECT_NE(out.find("C new"), std::string::npos);
  EXPECT_EQ(out.find("End of the new messages."), std::string::npos);
  ASSERT_TRUE(messages_->MarkAreaRead(alice_.ID, c.ID).ok());
  out = Drive(alice_, [&](Visit& v) { return newScan(v, Messages()); }, {"\r\n"});
  // "A new" is still unread in area a, but that area is outside the selection, so the scan reports
  // nothing.
  EXPECT_NE(out.find("\x1b[1;36mNo new messages.\x1b[0m"), std::string::npos);
}

// The message is addressed to the real name in capitals and must still be found. "By me" is
// addressed to alice too, but is left out because she wrote it.
TEST_F(Screens, ToMeFindsRealNameAnyCase) {
  auto a = Area("a");
  Post(a, sysop_, "For you", "x", "ALICE SMITH");
  Post(a, alice_, "By me", "x", "alice");
  Post(a, sysop_, "Not you", "x", "bob");
  std::string out = Drive(alice_, [&](Visit& v) { return toMe(v, Messages()); }, {"n"});
  EXPECT_NE(out.find("For you"), std::string::npos);
  EXPECT_EQ(out.find("By me"), std::string::npos);
  // The messages can come from several areas, so the keys for skipping an area or marking it read
  // are not offered.
  EXPECT_NE(out.find("[N] Next  [P] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Stop"), std::string::npos);
  out = Drive(alice_, [&](Visit& v) { return toMe(v, Messages()); }, {"\r\n"});
  // Viewing the message in the first run marked it read, so the second run finds nothing.
  EXPECT_NE(out.find("No new messages to you."), std::string::npos);
}

TEST_F(Screens, LoginSummary) {
  // Nothing new: nothing shown.
  EXPECT_EQ(Drive(alice_, [&](Visit& v) { return loginSummary(v, Messages(), Netmail()); }, {}), "");
  // One unread netmail only: R and T do nothing, N opens the mailbox.
  ASSERT_TRUE(netmail_->Send(sysop_.ID, "21:1/999", alice_.ID, "alice", "", "Hi", "x", false).ok());
  std::string out = Drive(alice_, [&](Visit& v) { return loginSummary(v, Messages(), Netmail()); },
                          {"r", "t", "n", "q"});
  const std::string white = "\x1b[37m";
  EXPECT_NE(out.find("\x1b[0m\r\n\x1b[1;36m  New since your last call\x1b[0m\r\n\x1b[34m  " +
                     std::string(40, '\xC4') + "\x1b[0m\r\n"),
            std::string::npos);
  // A count above zero is shown in bright yellow and a zero in plain white, so the expected colour
  // differs from line to line.
  EXPECT_NE(out.find(white + "  Netmail       \x1b[1;33m1 unread netmail\x1b[0m\r\n"),
            std::string::npos);
  EXPECT_NE(out.find(white + "  To you        " + white + "0 messages\x1b[0m\r\n"),
            std::string::npos);
  EXPECT_NE(out.find(white + "  New           " + white + "0 messages in 0 areas\x1b[0m\r\n"),
            std::string::npos);
  // The menu offers only what has something to show, so the keys for new messages and for messages
  // to the caller are missing here.
  EXPECT_NE(out.find("\r\n  \x1b[1;33m[N] Netmail  [Enter] Main menu\x1b[0m "), std::string::npos);
  // This is the mailbox's own menu, which proves that "n" opened it. The list was left without
  // opening the message, so the netmail still counts as unread below.
  EXPECT_NE(out.find("[Up/Down] Move   [Enter] Read   [C] Compose   [D] Delete   [Q] Back"),
            std::string::npos);

  auto a = Area("a");
  Post(a, sysop_, "To alice", "x", "alice");
  Post(a, sysop_, "Other", "x");
  out = Drive(alice_, [&](Visit& v) { return loginSummary(v, Messages(), Netmail()); }, {"x", "\r"});
  // The message to alice is counted here as well as under "To you", giving 2 new and 1 to her. The
  // wording follows the number: "2 messages in 1 area", but "1 message".
  EXPECT_NE(out.find("  New           \x1b[1;33m2 messages in 1 area\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("  To you        \x1b[1;33m1 message\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("[R] Read new  [T] To you  [N] Netmail  [Enter] Main menu"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvalis::bbs
