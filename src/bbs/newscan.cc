// Reading what is new without walking the area lists: the new scan, the
// messages addressed to the caller, and the summary shown after login.
#include <map>

#include "bbs/newscan.h"

#include "base/format.h"

namespace quorvalis::bbs {

namespace {

// S and M work in scanRead only with AreaKeys::kOn, so this hint and that mode belong together.
const std::string kScanHint =
    "[N] Next  [P] Prev  [R] Reply  [S] Skip area  [M] Area read  [Q] Stop";
const std::string kToMeHint = "[N] Next  [P] Prev  [Up/Dn] Scroll  [R] Reply  [Q] Stop";

// Mail may be addressed to the login name or the real name; toMe and loginSummary share this list
// so that the count and the messages shown agree.
std::vector<std::string> toMeNames(const user::User& u) { return {u.Username, u.RealName}; }

// Only exactly 1 takes the singular, so 0 gives "0 messages".
std::string Counted(std::int64_t n, const std::string& one, const std::string& many) {
  if (n == 1) return "1 " + one;
  return Sprintf("%d %s", n, many);
}

// What is new since the last call.
struct NewCounts {
  std::int64_t netmail = 0;  // unread netmail
  std::int64_t to_you = 0;   // unread messages to the caller
  std::int64_t fresh = 0;    // new messages in the scanned areas
  std::int64_t areas = 0;    // areas with new messages
};

// The summary with its keys, for counts not all zero.
std::string SummaryText(const NewCounts& c) {
  std::string normal_white = ansi::FG(7, false);
  // The label is padded to 14 columns to line up the values, and a count other than zero stands
  // out in yellow.
  auto line = [&](const std::string& label, std::int64_t n, const std::string& value) {
    return normal_white + Sprintf("  %-14s", label) + (n != 0 ? Yellow() : normal_white) + value +
           kReset + "\r\n";
  };
  // Byte 0xC4 is the horizontal line of code page 437, here 40 of them as a rule.
  std::string out = kReset + "\r\n" + Cyan() + "  New since your last call" + kReset + "\r\n" +
                    ansi::FG(4, false) + "  " + std::string(40, '\xC4') + kReset + "\r\n";
  out += line("Netmail", c.netmail, Counted(c.netmail, "unread netmail", "unread netmails"));
  out += line("To you", c.to_you, Counted(c.to_you, "message", "messages"));
  out += line("New", c.fresh,
              Sprintf("%s in %s", Counted(c.fresh, "message", "messages"),
                      Counted(c.areas, "area", "areas")));
  // A key is offered only when its count is above zero, by the same conditions loginSummary tests.
  // With 2 new messages and nothing else the line is "[R] Read new  [Enter] Main menu".
  std::string keys;
  auto add = [&](const std::string& k) {
    if (!keys.empty()) keys += "  ";
    keys += k;
  };
  if (c.fresh > 0) add("[R] Read new");
  if (c.to_you > 0) add("[T] To you");
  if (c.netmail > 0) add("[N] Netmail");
  add("[Enter] Main menu");
  out += "\r\n  " + Yellow() + keys + kReset + " ";
  return out;
}

}  // namespace

// Needs at least one message, as index 0 is read at once. An error is paired with scanStop, so
// callers must look at the error before the result.
std::pair<ScanResult, Error> scanRead(Visit& v, const MessageScreens& m,
                                      const std::vector<message::Message>& messages,
                                      const AreaOfMessage& area_of, AreaKeys keys) {
  Terminal& t = v.terminal();
  message::Store& store = m.store;
  const std::string& hint = keys == AreaKeys::kOn ? kScanHint : kToMeHint;
  int index = 0;
  int offset = 0;
  int last = static_cast<int>(messages.size()) - 1;
  for (;;) {
    const message::Message& shown = messages[static_cast<size_t>(index)];
    auto area = area_of(shown);
    if (!area) return {scanStop, area.error()};
    // Runs on every redraw and before the message is drawn, so a message counts as read even if
    // the caller quits on it at once.
    if (Error err = store.MarkMessageRead(v.account().ID, shown.ID); err.failed()) {
      return {scanStop, err};
    }
    auto max_offset = drawReader(v, *area, messages, index, offset, hint);
    if (!max_offset) return {scanStop, max_offset.error()};
    // The offset can be too large for the message now shown: 12 with a largest offset of 8 becomes
    // 8.
    offset = std::min(offset, *max_offset);
    auto key = t.ReadKey();
    if (!key) return {scanStop, key.error()};
    const Key& k = *key;
    const ReaderKey r = ApplyReaderKey(k, index, offset, *max_offset, last);
    if (r == ReaderKey::kPastLast) return {scanDone, {}};
    if (r == ReaderKey::kQuit) return {scanStop, {}};
    // Moving and scrolling keys are done at this point and need just a redraw; the letters below
    // are tried for the others.
    if (r != ReaderKey::kOther) continue;
    if (IsCharKey(k, 'r')) {
      if (Error err = replyToMessage(v, m, *area, shown); err.failed()) return {scanStop, err};
    } else if (keys == AreaKeys::kOn && IsCharKey(k, 's')) {
      return {scanSkipArea, {}};
    } else if (keys == AreaKeys::kOn && IsCharKey(k, 'm')) {
      // Only reports the wish; newScan does the marking, as this function works on messages and
      // not on a whole area.
      return {scanMarkArea, {}};
    }
  }
}

// The areas a new scan walks, in the store's order. loginSummary counts with the same function, so
// its numbers match what [R] opens.
Result<std::vector<message::AreaWithStats>> scanAreas(const MessageScreens& m,
                                                      const user::User& u) {
  message::Store& store = m.store;
  auto areas = TRY(store.ListAreaStats(u.SecurityLevel, u.ID));
  auto selection = TRY(store.QWKSelectedAreaIDs(u.ID));
  std::vector<message::AreaWithStats> out;
  for (auto& a : areas) {
    if (a.New < 1) continue;
    // An empty selection means no restriction. With areas 2 and 5 selected, area 3 is left out
    // even if it has new messages.
    if (!selection.empty() && !selection.contains(a.ID)) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// Waits for a key so that the note can be read before the next screen follows.
Error scanNote(Visit& v, const std::string& text) {
  TRY(v.terminal().Print(kReset + "\n" + Cyan() + text + kReset + "\n"));
  return v.pauseForKey();
}

Error newScan(Visit& v, const MessageScreens& m) {
  const user::User& u = v.account();
  message::Store& store = m.store;
  auto areas = TRY(scanAreas(m, u));
  if (areas.empty()) return scanNote(v, "No new messages.");
  for (const auto& a : areas) {
    auto unread = TRY(store.UnreadMessages(a.ID, u.ID));
    // The area counts were taken before the scan began and may be out of date by now; scanRead
    // can't take an empty list.
    if (unread.empty()) continue;
    const message::Area& area = a;
    auto [result, err] = scanRead(
        v, m, unread, [&](const message::Message&) -> Result<message::Area> { return area; },
        AreaKeys::kOn);
    // Must come before the result is looked at: a failure carries scanStop and would otherwise end
    // the scan as if the caller had quit.
    TRY(err);
    // Reading to the end and skipping both fall through to the next area; a skipped area keeps its
    // unseen messages unread.
    if (result == scanMarkArea) {
      TRY(store.MarkAreaRead(u.ID, a.ID).err());
    } else if (result == scanStop) {
      return {};
    }
  }
  return scanNote(v, "End of the new messages.");
}

Error toMe(Visit& v, const MessageScreens& m) {
  const user::User& u = v.account();
  message::Store& store = m.store;
  auto messages = TRY(store.UnreadToUser(u.ID, u.SecurityLevel, toMeNames(u)));
  if (messages.empty()) return scanNote(v, "No new messages to you.");
  // scanRead asks for the area on every redraw, so the cache spares a store call per key.
  std::map<std::int64_t, message::Area> cache;
  auto area_of = [&](const message::Message& msg) -> Result<message::Area> {
    auto hit = cache.find(msg.AreaID);
    if (hit != cache.end()) return hit->second;
    auto area = store.AreaByID(msg.AreaID);
    message::Area found;
    if (area) {
      found = *area;
    } else {
      // An area that can't be looked up gets a placeholder name, and the message stays readable.
      // The placeholder is cached too, so the lookup isn't repeated.
      found.ID = msg.AreaID;
      found.Name = "?";
    }
    cache[msg.AreaID] = found;
    return found;
  };
  auto [result, err] = scanRead(v, m, messages, area_of, AreaKeys::kOff);
  (void)result;
  return err;
}

// Counts first, then offers the keys. Each lookup runs only if the one before succeeded; a failure
// is logged and the login goes on without a summary.
Error loginSummary(Visit& v, const MessageScreens& m, const NetmailScreens& n) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  auto netmail_count = n.store.UnreadCount(u.ID);
  Error err = netmail_count.err();
  Result<std::vector<message::Message>> to_me = std::vector<message::Message>{};
  Result<std::vector<message::AreaWithStats>> areas = std::vector<message::AreaWithStats>{};
  if (!err.failed()) {
    to_me = m.store.UnreadToUser(u.ID, u.SecurityLevel, toMeNames(u));
    err = to_me.err();
  }
  if (!err.failed()) {
    areas = scanAreas(m, u);
    err = areas.err();
  }
  if (err.failed()) {
    v.board().Warn("new mail summary: %v", err);
    return {};
  }
  NewCounts c = {*netmail_count, static_cast<std::int64_t>(to_me->size()), 0,
                       static_cast<std::int64_t>(areas->size())};
  // Areas with 3 and 4 new messages give fresh 7 and areas 2.
  for (const auto& a : *areas) c.fresh += a.New;
  if (c.netmail == 0 && c.to_you == 0 && c.fresh == 0) return {};
  TRY(t.Print(SummaryText(c)));
  for (;;) {
    Key k = TRY(t.ReadKey());
    // A key whose count is zero was not offered and is ignored; the loop then waits for another
    // key without drawing again.
    if (IsCharKey(k, 'r') && c.fresh > 0) return newScan(v, m);
    if (IsCharKey(k, 't') && c.to_you > 0) return toMe(v, m);
    if (IsCharKey(k, 'n') && c.netmail > 0) return showNetmail(v, n);
    if (k.Type == KeyEnter || k.Type == KeyEscape || IsCharKey(k, 'q')) return {};
  }
}

}  // namespace quorvalis::bbs
