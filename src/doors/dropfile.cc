// The four classic drop file formats, written from one Session.
#include "base/files.h"
#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "doors/doors.h"

namespace quorvalis::doors {

namespace {

// Caller-supplied text must stay on its own line of the file.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters, wiping out accented letters. The unsigned value avoids that.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return out;
}

// Ends every line, the last included, so a file of n lines holds exactly n line ends.
std::string Lines(const std::vector<std::string>& lines, std::string_view end) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

std::string OrDefault(const std::string& s, const char* fallback) {
  return s.empty() ? fallback : s;
}

// Doors read this file by line number, so the 52 entries must keep their number and order. Caller
// and sysop text goes through OneLine for the same reason: one stray break would shift all later
// fields.
std::string DoorSys(const Session& s) {
  std::string node = std::to_string(s.Node);
  // With no earlier call recorded, LastCall is the default time point and dosDate returns today's
  // date.
  std::string last = dosDate(s.LastCall);
  auto now = std::chrono::system_clock::now();
  // Record numbers start at 1, so a user id of 0 is written as 1.
  std::int64_t record = s.UserID > 0 ? s.UserID : 1;
  std::vector<std::string> l = {"COM1:",
                                "38400",
                                "8",
                                node,
                                "38400",
                                "Y",
                                "N",
                                "N",
                                "N",
                                OneLine(s.RealName),
                                "",
                                "",
                                "",
                                "",
                                std::to_string(s.AccessLevel),
                                std::to_string(s.TotalCalls),
                                last,
                                std::to_string(s.TimeLeftMinutes * 60),
                                std::to_string(s.TimeLeftMinutes),
                                "GR",
                                "24",
                                "N",
                                "1",
                                "1",
                                "12/31/99",
                                std::to_string(record),
                                "Z",
                                "0",
                                "0",
                                "0",
                                "999999",
                                "01/01/80",
                                "C:\\",
                                "C:\\",
                                OneLine(OrDefault(s.SysopName, "Sysop")),
                                OneLine(s.Handle),
                                "00:00",
                                "Y",
                                "Y",
                                "Y",
                                "7",
                                "0",
                                last,
                                FormatTime("%H:%M", now, Zone::Local()),
                                "00:00",
                                "999",
                                "0",
                                "0",
                                "0",
                                "",
                                "0",
                                "0"};
  return Lines(l, "\r\n");
}

// Names are cleaned before they are split, so a line break inside one becomes the space that
// separates its parts: "mallory\r\n99\n" gives "mallory" and "99". The sysop fallback comes after
// the split, which turns an empty name into "Sysop" with an empty last name.
std::string DorInfo(const Session& s) {
  auto [sysop_first, sysop_last] = splitName(OneLine(s.SysopName));
  auto [first, last] = splitName(OneLine(s.RealName));
  std::vector<std::string> l = {OneLine(OrDefault(s.BBSName, "Quorvalis BBS")),
                                OrDefault(sysop_first, "Sysop"),
                                sysop_last,
                                "COM1",
                                "38400 BAUD,N,8,1",
                                "0",
                                first,
                                last,
                                "",
                                "1",
                                std::to_string(s.AccessLevel),
                                std::to_string(s.TimeLeftMinutes),
                                "-1"};
  return Lines(l, "\r\n");
}

// Eleven lines ended by a bare LF, unlike the other three formats, which use CRLF. An empty board
// name gets a default, while the caller's names are written even when empty.
std::string Door32(const Session& s) {
  std::vector<std::string> l = {"2",
                                "3",
                                "57600",
                                OneLine(OrDefault(s.BBSName, "Quorvalis BBS")),
                                "1",
                                OneLine(s.RealName),
                                OneLine(s.Handle),
                                std::to_string(s.AccessLevel),
                                std::to_string(s.TimeLeftMinutes),
                                "1",
                                std::to_string(s.Node)};
  return Lines(l, "\n");
}

// The real name fills both the first and the last of the eight lines; the handle is not used.
std::string DoorFileSR(const Session& s) {
  std::string name = OneLine(s.RealName);
  std::vector<std::string> l = {
      name, "1", "1", "24", "38400", "1", std::to_string(s.TimeLeftMinutes), name};
  return Lines(l, "\r\n");
}

// Replaces any file of that name (a symlink planted in a door directory is
// replaced, not followed).
Error WriteReplacing(const std::string& path, std::string_view data) {
  (void)RemoveFile(path);
  // The old file is often not there to remove, so the removal's result is ignored and only this
  // one is reported.
  return WriteFile(path, data, 0644);
}

}  // namespace

// Gives the local date with a two-digit year, so 9 March 2024 becomes "03/09/24". The default time
// point, which is the epoch, stands for "not set" and is replaced by the current time.
std::string dosDate(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::now();
  return FormatTime("%m/%d/%y", t, Zone::Local());
}

// Splits at the first space after trimming, so "Sam Q Sysop" gives "Sam" and "Q Sysop". A single
// word has an empty second part, and an empty name gives two empty parts.
std::pair<std::string, std::string> splitName(std::string_view name) {
  std::string trimmed = TrimSpace(name);
  size_t sp = trimmed.find(' ');
  if (sp == std::string::npos) return {trimmed, ""};
  return {trimmed.substr(0, sp), TrimSpace(std::string_view(trimmed).substr(sp + 1))};
}

// The node has to fit in one character of an 8.3 file name: 1 to 9 as digits, then 10 to 35 as A
// to Z. Node 12 is 'A' + 2, giving DORINFOC.DEF. Other numbers share the first file.
std::string dorInfoName(int node) {
  if (node >= 1 && node <= 9) return "DORINFO" + std::to_string(node) + ".DEF";
  if (node >= 10 && node <= 35) return std::string("DORINFO") + char('A' + node - 10) + ".DEF";
  return "DORINFO1.DEF";
}

// Lets a wrong setting be reported before a door starts. An empty format is accepted as "none
// chosen". The list it searches must agree with the branches of writeDropFile, so a new format has
// to be added in both places.
Error validateDropFile(const Door& door) {
  if (door.DropFile.empty()) return {};
  for (const auto& f : DropFileFormats) {
    if (door.DropFile == f) return {};
  }
  return Errorf("doors: %s: unknown drop file format %q", door.Name, door.DropFile);
}

// Writes the file into dir and returns its name without the directory, for the caller to join to a
// path. Formats are compared in lower case exactly as listed, and an empty one is an error here,
// although validateDropFile accepts it.
Result<std::string> writeDropFile(const std::string& dir, const std::string& format,
                                  const Session& s) {
  if (format == "door.sys") {
    if (Error err = WriteReplacing(PathJoin(dir, "DOOR.SYS"), DoorSys(s)); err.failed()) {
      return Errorf("doors: writing %s: %w", "DOOR.SYS", err);
    }
    return std::string("DOOR.SYS");
  }
  if (format == "dorinfo") {
    std::string text = DorInfo(s);
    std::vector<std::string> names = {"DORINFO1.DEF"};
    // Node 4 gets DORINFO1.DEF and DORINFO4.DEF with the same text. Node 40 maps back to
    // DORINFO1.DEF, and the comparison keeps that from being written twice.
    if (s.Node > 1 && dorInfoName(s.Node) != names[0]) names.push_back(dorInfoName(s.Node));
    for (const auto& name : names) {
      if (Error err = WriteReplacing(PathJoin(dir, name), text); err.failed()) {
        // If the second name fails, the first file has already been written and stays there.
        return Errorf("doors: writing %s: %w", "DORINFO", err);
      }
    }
    return std::string("DORINFO1.DEF");
  }
  if (format == "door32.sys") {
    if (Error err = WriteReplacing(PathJoin(dir, "DOOR32.SYS"), Door32(s)); err.failed()) {
      return Errorf("doors: writing DOOR32.SYS: %w", err);
    }
    return std::string("DOOR32.SYS");
  }
  if (format == "doorfile.sr") {
    if (Error err = WriteReplacing(PathJoin(dir, "DOORFILE.SR"), DoorFileSR(s)); err.failed()) {
      return Errorf("doors: writing %s: %w", "DOORFILE.SR", err);
    }
    return std::string("DOORFILE.SR");
  }
  return Errorf("doors: unknown drop file format %q", format);
}

}  // namespace quorvalis::doors
