/*
 * Shows the caller's account and runs the dialogues that change it. showProfile loops over one
 * table of choices, each bound to a dialogue, and redraws from the account after every one. The
 * dialogues for stored preferences share one order: write to the account store first, and only if
 * that succeeds change the in-memory account, then log and confirm. A cancelled dialogue returns
 * normally to the menu, while a failed store call or terminal error goes up through TRY and ends
 * the screen.
 */
#include "bbs/profile.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/strings.h"
#include "bbs/qwk_screens.h"

namespace quorvalis::bbs {

namespace {

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

// The zone dialogue's screen: the caller's zone and the common zones in two
// columns with their offsets now.
std::string TimezoneMenu(const user::User& u, std::chrono::system_clock::time_point now) {
  const int count = static_cast<int>(commonTimezones.size());
  // Rounded up, so that with an odd count the left column takes the extra zone: 21 zones give 11
  // rows, 11 on the left and 10 on the right.
  const int half = (count + 1) / 2;
  std::string out = kReset + "\n" + Cyan() + "Time zone" + kReset + " -- currently " +
                    timezoneLabel(u, now) + "\n";
  for (int r = 0; r < half; r++) {
    out += timezoneCell(r + 1, commonTimezones[r], now);
    // With 21 zones, row 0 pairs number 1 with number 12. In the last row r + half is 10 + 11 =
    // 21, past the last index, so the right cell is left out.
    if (r + half < count) out += "  " + timezoneCell(r + half + 1, commonTimezones[r + half], now);
    out += "\n";
  }
  out += " O) Other (any IANA name)   N) Not set   Q) Cancel\n";
  return out;
}

}  // namespace

std::string profileOption(const std::string& key, const std::string& label) {
  return Sprintf("  [%s%s%s] %s", Yellow(), key, kReset, label);
}

// The sign is taken off first, so that the division and remainder work on a positive number. An
// offset of -12600 seconds becomes 12600, which is 3 hours and 1800 seconds, and prints as
// UTC-03:30. Seconds below a full minute are dropped.
std::string utcOffsetLabel(const cctz::time_zone& zone, std::chrono::system_clock::time_point at) {
  int offset = zone.lookup(at).offset;
  std::string sign = offset < 0 ? "-" : "+";
  if (offset < 0) offset = -offset;
  return Sprintf("UTC%s%02d:%02d", sign, offset / 3600, offset % 3600 / 60);
}

std::string timezoneLabel(const user::User& u, std::chrono::system_clock::time_point at) {
  if (u.Timezone.empty()) return "not set (times shown in UTC)";
  return Sprintf("%s (%s)", u.Timezone, utcOffsetLabel(u.Location(), at));
}

// A zone that cannot be loaded gets a blank offset instead of an error. The fixed widths keep the
// columns aligned even then: 19 fits America/Los_Angeles and 9 fits a label such as UTC+05:30.
std::string timezoneCell(int number, const std::string& zone,
                         std::chrono::system_clock::time_point at) {
  cctz::time_zone tz;
  std::string offset = cctz::load_time_zone(zone, &tz) ? utcOffsetLabel(tz, at) : "";
  return Sprintf("%2d) %-19s %-9s", number, zone, offset);
}

// Only the automatic setting leaves the switch; it also names what was detected on this call,
// since the setting alone doesn't tell the caller which characters are in use.
std::string CharsetChoiceLabel(const user::User& u, const Terminal& t) {
  switch (u.TerminalCharset) {
    case user::Charset::kCP437:
      return "CP437";
    case user::Charset::kUTF8:
      return "UTF-8";
    case user::Charset::kAuto:
      break;
  }
  return Sprintf("auto (this call: %s)", CharsetLabel(t.DetectedCharset()));
}

std::string MenuKeysLabel(const user::User& u) {
  return u.SingleKeyMenus ? "single key" : "key and Enter";
}

std::string EditorLabel(const user::User& u) { return u.FullScreenEditor ? "full screen" : "line"; }

Error ToggleMenuKeys(Visit& v, user::Store& users) {
  user::User& u = v.account();
  // The store gets the flipped value while the account still holds the old one. If the write
  // fails, TRY returns here and the two still agree.
  TRY(users.SetSingleKeyMenus(u.ID, !u.SingleKeyMenus));
  u.SingleKeyMenus = !u.SingleKeyMenus;
  v.board().Info("%s set their menu keys to %s", u.Username, MenuKeysLabel(u));
  return v.terminal().Print(kReset + Green() + "Menu keys: " + MenuKeysLabel(u) +
                            (u.SingleKeyMenus ? " -- a menu acts on the key at once." : ".") +
                            "\n");
}

Error ToggleEditor(Visit& v, user::Store& users) {
  user::User& u = v.account();
  TRY(users.SetFullScreenEditor(u.ID, !u.FullScreenEditor));
  // Flipped before the log line and the confirmation, because EditorLabel reads the account and
  // must name the new editor.
  u.FullScreenEditor = !u.FullScreenEditor;
  v.board().Info("%s set their editor to %s", u.Username, EditorLabel(u));
  return PrintDone(v.terminal(), "Editor: " + EditorLabel(u) + ".");
}

std::string realNameErrorText() { return kReset + Red() + "That name is reserved." + "\n"; }

// The account is held by reference and the dialogues change that same account, so each pass of the
// loop shows the new values without loading anything again.
Error showProfile(Visit& v, const ProfileScreens& p) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  // The choices, their labels and their dialogues.
  struct Choice {
    const char* key;
    const char* label;
    std::function<Error()> run;
  };
  // This table drives both the printed menu and the dispatch, so an entry added here appears in
  // both. Keys must be upper case, because the input is converted before it is compared, and Q is
  // taken by the way out. The lambdas capture by reference and must not outlive this call.
  const Choice choices[] = {
      {"R", "Change real name", [&] { return changeRealName(v, p.users); }},
      {"T", "Change time zone", [&] { return changeTimezone(v, p.users); }},
      {"L", "Change location (shown on the InterBBS last callers list)",
       [&] { return changePlace(v, p.users); }},
      {"P", "Change password", [&] { return changePassword(v, p.users); }},
      {"K", "QWK area selection", [&] { return configureQWKAreas(v, p.messages); }},
      {"S", "Switch SEEN-BY/PATH lines in QWK packets on or off",
       [&] { return toggleQWKRouting(v, p.users); }},
      {"C", "Characters: auto, CP437 (BBS terminals) or UTF-8",
       [&] { return ChangeCharset(v, p.users); }},
      {"M", "Menu keys: single key or key and Enter", [&] { return ToggleMenuKeys(v, p.users); }},
      {"E", "Editor: line or full screen", [&] { return ToggleEditor(v, p.users); }},
  };
  for (;;) {
    std::string out = kReset + "\n" + Cyan() + "Your profile" + kReset + "\n";
    out += "Handle:         " + u.Username + "\n";
    out += "Real name:      " + u.RealName + "\n";
    out += Sprintf("Security level: %d", u.SecurityLevel) + "\n";
    out += Sprintf("Total calls:    %d", u.TotalCalls) + "\n";
    out += "Member since:   " + t.Time(u.CreatedAt).Format("%Y-%m-%d") + "\n";
    out += "Time zone:      " + timezoneLabel(u, Now()) + "\n";
    out += "Location:       " + (u.Place.empty() ? std::string("not set") : u.Place) + "\n";
    out += std::string("QWK SEEN-BY:    ") + (u.QWKRouting ? "on" : "off") + "\n";
    out += "Characters:     " + CharsetChoiceLabel(u, t) + "\n";
    out += "Menu keys:      " + MenuKeysLabel(u) + "\n";
    out += "Editor:         " + EditorLabel(u) + "\n";
    out += "\n";
    for (const Choice& c : choices) out += profileOption(c.key, c.label) + "\n";
    out += profileOption("Q", "Back") + "\n";
    TRY(t.Print(out));
    TRY(t.Print("\nChoice: " + Yellow()));
    std::string choice = ToUpper(TrimSpace(TRY(t.ReadLine())));
    // Ends the yellow that the prompt switched on for the caller's typing.
    TRY(t.Print(kReset));
    if (choice.empty() || choice == "Q") return {};
    // The whole input has to equal a key, so "RT" matches nothing rather than starting the first
    // choice.
    const auto* picked = std::find_if(std::begin(choices), std::end(choices),
                                      [&](const Choice& c) { return choice == c.key; });
    if (picked == std::end(choices)) {
      TRY(t.Print(Red() + "Unknown choice." + kReset + "\n"));
    } else {
      // An error from a dialogue leaves the profile screen as well; a normal return, cancelled or
      // not, draws the menu again.
      TRY(picked->run());
    }
  }
}

Error changeRealName(Visit& v, user::Store& users) {
  Terminal& t = v.terminal();
  user::User& u = v.account();
  for (;;) {
    std::string name = TrimSpace(TRY(Prompt(t, "New real name (Enter to cancel): ")));
    if (name.empty()) return PrintCancelled(t);
    // Tested before the store is called, so a reserved name changes nothing and the caller is
    // asked again until a name passes or Enter cancels.
    if (user::IsRestrictedRealName(name)) {
      TRY(t.Print(realNameErrorText()));
      continue;
    }
    TRY(users.SetRealName(u.ID, name));
    u.RealName = name;
    v.board().Info("%s changed their real name", u.Username);
    return PrintDone(t, "Real name saved.");
  }
}

// Accepts a number from the menu, a typed zone name or no zone, and brings all three to one string
// that takes the same path through the store. Bad input redraws the menu; only an empty line or Q
// at the menu cancels.
Error changeTimezone(Visit& v, user::Store& users) {
  Terminal& t = v.terminal();
  user::User& u = v.account();
  const int count = static_cast<int>(commonTimezones.size());
  for (;;) {
    TRY(t.Print(TimezoneMenu(u, Now())));
    TRY(t.Print("\nChoice: " + Yellow()));
    std::string choice = TrimSpace(TRY(t.ReadLine()));
    if (choice.empty() || EqualFold(choice, "Q")) return PrintCancelled(t);
    std::string zone;
    if (EqualFold(choice, "N")) {
      // Saved like any other choice; timezoneLabel reads an empty zone as not set and tells the
      // caller that times are shown in UTC.
      zone = "";
    } else if (EqualFold(choice, "O")) {
      zone = TrimSpace(TRY(Prompt(t, "IANA zone name, e.g. Asia/Tokyo (case matters): ")));
      // Enter at this prompt goes back to the menu. Without this test it would be saved as if the
      // caller had picked N.
      if (zone.empty()) continue;
    } else {
      auto n = ParseInt(choice);
      // Menu numbers start at 1, so 4 picks index 3, Europe/Zurich, and 21 picks index 20, the
      // last. The range test keeps 0 and larger numbers from indexing outside the list.
      if (!n || *n < 1 || *n > count) {
        TRY(t.Print(kReset + Red() + "Invalid selection." + "\n"));
        continue;
      }
      zone = commonTimezones[static_cast<size_t>(*n - 1)];
    }
    Error err = users.SetTimezone(u.ID, zone);
    // The store decides whether a zone name is valid. Only that error leads to another try; the
    // others reach TRY below and end the dialogue.
    if (Is(err, user::ErrInvalidTimezone)) {
      TRY(t.Print(kReset + Red() + "Unknown time zone: " + zone + "\n"));
      continue;
    }
    TRY(err);
    u.Timezone = zone;
    // The terminal holds its own location and must be given the new one. This comes after
    // u.Timezone is set, so that u.Location() is read from the updated account.
    t.SetLocation(u.Location());
    v.board().Info("%s set their time zone to %q", u.Username, zone);
    return PrintDone(t, "Time zone saved: " + timezoneLabel(u, Now()));
  }
}

Error changePlace(Visit& v, user::Store& users) {
  Terminal& t = v.terminal();
  user::User& u = v.account();
  for (;;) {
    std::string text = TrimSpace(TRY(Prompt(
        t,
        Sprintf("Location, e.g. \"Neunkirch, Switzerland\" (- to clear, Enter to cancel, max %d): ",
                user::MaxPlaceLen))));
    if (text.empty()) return PrintCancelled(t);
    std::string place;
    // For a lone "-" the place stays empty, which is how the location is cleared; Enter has
    // already been taken as cancel.
    if (text != "-") {
      auto [cleaned, ok] = user::CleanPlace(text);
      if (!ok) {
        TRY(t.Print(kReset + Red() + Sprintf("At most %d characters.", user::MaxPlaceLen) + "\n"));
        continue;
      }
      // The cleaned text is what gets stored and shown later, not the text as typed.
      place = cleaned;
    }
    TRY(users.SetPlace(u.ID, place));
    u.Place = place;
    v.board().Info("%s set their location", u.Username);
    return PrintDone(t, "Location saved.");
  }
}

// Every outcome ends the dialogue, so a mistake means choosing it again from the menu. The entries
// are not passed through TrimSpace as in the other dialogues, so blanks at either end are not
// removed here.
Error changePassword(Visit& v, user::Store& users) {
  Terminal& t = v.terminal();
  user::User& u = v.account();
  std::string current = TRY(Prompt(t, "Current password: ", Masked::kYes));
  if (current.empty()) return PrintCancelled(t);
  std::string next = TRY(
      Prompt(t, Sprintf("New password (min %d chars): ", user::MinPasswordLength), Masked::kYes));
  std::string confirm = TRY(Prompt(t, "Confirm new password: ", Masked::kYes));
  // Compared before the store is called, so when the two entries differ the current password is
  // not checked at all.
  if (next != confirm) {
    return t.Print(kReset + Red() + "Passwords did not match -- nothing changed." + "\n");
  }
  // The store tests both the current password and the new one's length. Those two refusals get
  // their own text below, and any other error is passed up.
  Error err = users.ChangePassword(u.ID, current, next);
  if (Is(err, user::ErrInvalidCredentials)) {
    v.board().Warn("%s: failed password change (wrong current password)", u.Username);
    return t.Print(kReset + Red() + "Current password is incorrect -- nothing changed." + "\n");
  }
  if (Is(err, user::ErrPasswordTooShort)) {
    return t.Print(
        kReset + Red() +
        Sprintf("Password too short (min %d chars) -- nothing changed.", user::MinPasswordLength) +
        "\n");
  }
  TRY(err);
  v.board().Info("%s changed their password", u.Username);
  return PrintDone(t, "Password changed.");
}

Error toggleQWKRouting(Visit& v, user::Store& users) {
  Terminal& t = v.terminal();
  user::User& u = v.account();
  // Worked out once, so that the store, the account, the log and the message all use the same new
  // value.
  bool on = !u.QWKRouting;
  TRY(users.SetQWKRouting(u.ID, on));
  u.QWKRouting = on;
  v.board().Info("%s turned QWK SEEN-BY/PATH lines %s", u.Username, on ? "on" : "off");
  return t.Print(kReset + Green() +
                 (on ? "QWK packets now carry SEEN-BY/PATH -- for a reader that hides them, like "
                       "Quorvalis Reader."
                     : "QWK packets now leave SEEN-BY/PATH out.") +
                 "\n");
}

Error ChangeCharset(Visit& v, user::Store& users) {
  Terminal& t = v.terminal();
  user::User& u = v.account();
  for (;;) {
    TRY(t.Print(kReset + "\n" + Cyan() + "Characters" + kReset + " -- currently " +
                CharsetChoiceLabel(u, t) + "\n" +
                " A) Auto: found out at every call\n"
                " C) CP437: for BBS terminals such as SyncTERM\n"
                " U) UTF-8: for ordinary terminals (GNOME Terminal, macOS Terminal, PuTTY...)\n"
                " Q) Cancel\n"
                "\nChoice: " +
                Yellow()));
    std::string choice = ToUpper(TrimSpace(TRY(t.ReadLine())));
    if (choice.empty() || choice == "Q") return PrintCancelled(t);
    // Left without a value on purpose: each branch below either sets it or starts the loop again,
    // so it is set before it is used. A new branch must do the same.
    user::Charset picked;
    if (choice == "A") {
      picked = user::Charset::kAuto;
    } else if (choice == "C") {
      picked = user::Charset::kCP437;
    } else if (choice == "U") {
      picked = user::Charset::kUTF8;
    } else {
      TRY(t.Print(kReset + Red() + "Invalid selection." + "\n"));
      continue;
    }
    TRY(users.SetCharset(u.ID, picked));
    u.TerminalCharset = picked;
    // Applied after the choice is stored and before the confirmation, so the confirmation already
    // goes out under the new setting and its label describes it.
    ApplyCharsetChoice(t, picked);
    v.board().Info("%s set their characters to %s", u.Username, user::CharsetName(picked));
    return PrintDone(t, "Characters saved: " + CharsetChoiceLabel(u, t));
  }
}

}  // namespace quorvalis::bbs
