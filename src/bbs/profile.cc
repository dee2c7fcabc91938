// The profile screen and its dialogues. Every change goes to the account
// store and to the caller's in-memory account, so the rest of the visit sees
// it at once.
#include "base/format.h"
#include "base/strings.h"
#include "bbs/extras.h"

namespace quorvalis::bbs {

namespace {

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

Result<std::string> Prompt(Terminal& t, const std::string& text, Masked masked = Masked::kNo) {
  if (Error err = t.Print(Reset + text + Yellow()); err.failed()) return err;
  return t.ReadLine(masked);
}

}  // namespace

std::string profileOption(const std::string& key, const std::string& label) {
  return Sprintf("  [%s%s%s] %s", Yellow(), key, Reset, label);
}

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

std::string timezoneCell(int number, const std::string& zone,
                         std::chrono::system_clock::time_point at) {
  cctz::time_zone tz;
  std::string offset = cctz::load_time_zone(zone, &tz) ? utcOffsetLabel(tz, at) : "";
  return Sprintf("%2d) %-19s %-9s", number, zone, offset);
}

std::string charsetLabel(const user::User& u, const Terminal& t) {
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

std::string realNameErrorText() { return Reset + Red() + "That name is reserved." + "\n"; }

Error showProfile(Server& s, Terminal& t, user::User& u) {
  for (;;) {
    std::string out = Reset + "\n" + Cyan() + "Your profile" + Reset + "\n";
    out += "Handle:         " + u.Username + "\n";
    out += "Real name:      " + u.RealName + "\n";
    out += Sprintf("Security level: %d", u.SecurityLevel) + "\n";
    out += Sprintf("Total calls:    %d", u.TotalCalls) + "\n";
    out += "Member since:   " + t.Time(u.CreatedAt).Format("%Y-%m-%d") + "\n";
    out += "Time zone:      " + timezoneLabel(u, Now()) + "\n";
    out += "Location:       " + (u.Place.empty() ? std::string("not set") : u.Place) + "\n";
    out += std::string("QWK SEEN-BY:    ") + (u.QWKRouting ? "on" : "off") + "\n";
    out += "Characters:     " + charsetLabel(u, t) + "\n";
    out += "\n";
    out += profileOption("R", "Change real name") + "\n";
    out += profileOption("T", "Change time zone") + "\n";
    out += profileOption("L", "Change location (shown on the InterBBS last callers list)") + "\n";
    out += profileOption("P", "Change password") + "\n";
    out += profileOption("K", "QWK area selection") + "\n";
    out += profileOption("S", "Switch SEEN-BY/PATH lines in QWK packets on or off") + "\n";
    out += profileOption("C", "Characters: auto, CP437 (BBS terminals) or UTF-8") + "\n";
    out += profileOption("Q", "Back") + "\n";
    TRY(t.Print(out));
    TRY(t.Print("\nChoice: " + Yellow()));
    std::string choice = ToUpper(TrimSpace(TRY(t.ReadLine())));
    TRY(t.Print(Reset));
    if (choice.empty() || choice == "Q") return {};
    if (choice == "R") {
      TRY(changeRealName(s, t, u));
    } else if (choice == "T") {
      TRY(changeTimezone(s, t, u));
    } else if (choice == "L") {
      TRY(changePlace(s, t, u));
    } else if (choice == "P") {
      TRY(changePassword(s, t, u));
    } else if (choice == "K") {
      TRY(configureQWKAreas(s, t, u));
    } else if (choice == "S") {
      TRY(toggleQWKRouting(s, t, u));
    } else if (choice == "C") {
      TRY(changeCharset(s, t, u));
    } else {
      TRY(t.Print(Red() + "Unknown choice." + Reset + "\n"));
    }
  }
}

Error changeRealName(Server& s, Terminal& t, user::User& u) {
  for (;;) {
    std::string name = TrimSpace(TRY(Prompt(t, "New real name (Enter to cancel): ")));
    if (name.empty()) return t.Print(Reset + "Cancelled." + "\n");
    if (user::IsRestrictedRealName(name)) {
      TRY(t.Print(realNameErrorText()));
      continue;
    }
    TRY(s.options().Users->SetRealName(u.ID, name));
    u.RealName = name;
    s.Info("%s changed their real name", u.Username);
    return t.Print(Reset + Green() + "Real name saved." + "\n");
  }
}

Error changeTimezone(Server& s, Terminal& t, user::User& u) {
  const int count = static_cast<int>(commonTimezones.size());
  const int half = (count + 1) / 2;
  for (;;) {
    auto now = Now();
    std::string out = Reset + "\n" + Cyan() + "Time zone" + Reset + " -- currently " +
                      timezoneLabel(u, now) + "\n";
    for (int r = 0; r < half; r++) {
      out += timezoneCell(r + 1, commonTimezones[r], now);
      if (r + half < count)
        out += "  " + timezoneCell(r + half + 1, commonTimezones[r + half], now);
      out += "\n";
    }
    out += " O) Other (any IANA name)   N) Not set   Q) Cancel\n";
    TRY(t.Print(out));
    TRY(t.Print("\nChoice: " + Yellow()));
    std::string choice = TrimSpace(TRY(t.ReadLine()));
    if (choice.empty() || EqualFold(choice, "Q")) return t.Print(Reset + "Cancelled." + "\n");
    std::string zone;
    if (EqualFold(choice, "N")) {
      zone = "";
    } else if (EqualFold(choice, "O")) {
      zone = TrimSpace(TRY(Prompt(t, "IANA zone name, e.g. Asia/Tokyo (case matters): ")));
      if (zone.empty()) continue;
    } else {
      auto n = ParseInt(choice);
      if (!n || *n < 1 || *n > count) {
        TRY(t.Print(Reset + Red() + "Invalid selection." + "\n"));
        continue;
      }
      zone = commonTimezones[static_cast<size_t>(*n - 1)];
    }
    Error err = s.options().Users->SetTimezone(u.ID, zone);
    if (Is(err, user::ErrInvalidTimezone)) {
      TRY(t.Print(Reset + Red() + "Unknown time zone: " + zone + "\n"));
      continue;
    }
    TRY(err);
    u.Timezone = zone;
    t.SetLocation(u.Location());
    s.Info("%s set their time zone to %q", u.Username, zone);
    return t.Print(Reset + Green() + "Time zone saved: " + timezoneLabel(u, Now()) + "\n");
  }
}

Error changePlace(Server& s, Terminal& t, user::User& u) {
  for (;;) {
    std::string text = TrimSpace(TRY(Prompt(
        t,
        Sprintf("Location, e.g. \"Neunkirch, Switzerland\" (- to clear, Enter to cancel, max %d): ",
                user::MaxPlaceLen))));
    if (text.empty()) return t.Print(Reset + "Cancelled." + "\n");
    std::string place;
    if (text != "-") {
      auto [cleaned, ok] = user::CleanPlace(text);
      if (!ok) {
        TRY(t.Print(Reset + Red() + Sprintf("At most %d characters.", user::MaxPlaceLen) + "\n"));
        continue;
      }
      place = cleaned;
    }
    TRY(s.options().Users->SetPlace(u.ID, place));
    u.Place = place;
    s.Info("%s set their location", u.Username);
    return t.Print(Reset + Green() + "Location saved." + "\n");
  }
}

Error changePassword(Server& s, Terminal& t, user::User& u) {
  std::string current = TRY(Prompt(t, "Current password: ", Masked::kYes));
  if (current.empty()) return t.Print(Reset + "Cancelled." + "\n");
  std::string next = TRY(
      Prompt(t, Sprintf("New password (min %d chars): ", user::MinPasswordLength), Masked::kYes));
  std::string confirm = TRY(Prompt(t, "Confirm new password: ", Masked::kYes));
  if (next != confirm) {
    return t.Print(Reset + Red() + "Passwords did not match -- nothing changed." + "\n");
  }
  Error err = s.options().Users->ChangePassword(u.ID, current, next);
  if (Is(err, user::ErrInvalidCredentials)) {
    s.Warn("%s: failed password change (wrong current password)", u.Username);
    return t.Print(Reset + Red() + "Current password is incorrect -- nothing changed." + "\n");
  }
  if (Is(err, user::ErrPasswordTooShort)) {
    return t.Print(
        Reset + Red() +
        Sprintf("Password too short (min %d chars) -- nothing changed.", user::MinPasswordLength) +
        "\n");
  }
  TRY(err);
  s.Info("%s changed their password", u.Username);
  return t.Print(Reset + Green() + "Password changed." + "\n");
}

Error toggleQWKRouting(Server& s, Terminal& t, user::User& u) {
  bool on = !u.QWKRouting;
  TRY(s.options().Users->SetQWKRouting(u.ID, on));
  u.QWKRouting = on;
  s.Info("%s turned QWK SEEN-BY/PATH lines %s", u.Username, on ? "on" : "off");
  return t.Print(Reset + Green() +
                 (on ? "QWK packets now carry SEEN-BY/PATH -- for a reader that hides them, like "
                       "Quorvalis Reader."
                     : "QWK packets now leave SEEN-BY/PATH out.") +
                 "\n");
}

}  // namespace quorvalis::bbs

namespace quorvalis::bbs {

Error changeCharset(Server& s, Terminal& t, user::User& u) {
  for (;;) {
    TRY(t.Print(Reset + "\n" + Cyan() + "Characters" + Reset + " -- currently " +
                charsetLabel(u, t) + "\n" +
                " A) Auto: found out at every call\n"
                " C) CP437: for BBS terminals such as SyncTERM\n"
                " U) UTF-8: for ordinary terminals (GNOME Terminal, macOS Terminal, PuTTY...)\n"
                " Q) Cancel\n"
                "\nChoice: " +
                Yellow()));
    std::string choice = ToUpper(TrimSpace(TRY(t.ReadLine())));
    if (choice.empty() || choice == "Q") return t.Print(Reset + "Cancelled." + "\n");
    user::Charset picked;
    if (choice == "A") {
      picked = user::Charset::kAuto;
    } else if (choice == "C") {
      picked = user::Charset::kCP437;
    } else if (choice == "U") {
      picked = user::Charset::kUTF8;
    } else {
      TRY(t.Print(Reset + Red() + "Invalid selection." + "\n"));
      continue;
    }
    TRY(s.options().Users->SetCharset(u.ID, picked));
    u.TerminalCharset = picked;
    applyCharsetChoice(t, picked);
    s.Info("%s set their characters to %s", u.Username, user::CharsetName(picked));
    return t.Print(Reset + Green() + "Characters saved: " + charsetLabel(u, t) + "\n");
  }
}

}  // namespace quorvalis::bbs
