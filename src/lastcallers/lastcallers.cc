/*
 * Turns caller records into message text and back, and collects recent ones from a message area.
 * Encode writes one record as a block of seven lines enciphered with Rot47; Parse accepts such
 * blocks as well as a table with named columns, mixed in any order within one body. Recent fetches
 * posts by subject, runs each body through Parse and gathers records up to a limit. Malformed
 * blocks and rows are skipped without an error.
 */
#include "lastcallers/lastcallers.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::lastcallers {

namespace {

// A fixed ASCII set, independent of the locale, which also takes bytes above 0x7F without the
// trouble std::isspace has with negative values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of white space as one space, none at either end.
std::string Collapse(std::string_view s) {
  // A space is only noted here and written before the next visible character, so trailing white
  // space never gets out. Line breaks become spaces too, which keeps each field of Encode on one
  // line.
  std::string out;
  bool space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The returned views point into storage, which must outlive them unchanged. CR and CRLF both count
// as one line break, so "a\r\nb\rc" gives three lines; a final break adds an empty one.
std::vector<std::string_view> Lines(std::string_view body, std::string& storage) {
  storage.clear();
  storage.reserve(body.size());
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] == '\r') {
      storage.push_back('\n');
      if (i + 1 < body.size() && body[i + 1] == '\n') i++;
    } else {
      storage.push_back(body[i]);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view all(storage);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(all.substr(pos));
      break;
    }
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Empty cells are kept so that positions still match the header: "a||b" gives "a", "" and "b".
std::vector<std::string> SplitBar(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t bar = s.find('|', pos);
    out.push_back(TrimSpace(s.substr(pos, bar == std::string_view::npos ? bar : bar - pos)));
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return out;
}

// The tabular form: a header line naming the columns, then one row each.
void ParseTable(const std::vector<std::string_view>& lines, std::vector<Record>& out) {
  if (lines.empty()) return;
  std::map<std::string, size_t> column;
  // The separators are enciphered as well ('|' travels as 'M'), so a line must be decoded before
  // it is split.
  std::vector<std::string> header = SplitBar(TrimSpace(Rot47(TrimSpace(lines[0]))));
  // Lower case makes column names match in any case; emplace keeps the first of two equal names.
  for (size_t i = 0; i < header.size(); i++) column.emplace(ToLower(header[i]), i);
  for (size_t li = 1; li < lines.size(); li++) {
    std::vector<std::string> cells = SplitBar(Rot47(TrimSpace(lines[li])));
    auto cell = [&](const char* name) -> std::string {
      auto c = column.find(name);
      if (c == column.end() || c->second >= cells.size()) return "";
      return cells[c->second];
    };
    Record r;
    r.Alias = cell("alias");
    r.BBS = cell("bbs");
    if (r.Alias.empty() || r.BBS.empty()) continue;
    r.System = cell("system");
    r.Address = cell("url");
    std::vector<std::string> place;
    for (const char* part : {"city", "country"}) {
      std::string v = cell(part);
      if (!v.empty()) place.push_back(v);
    }
    r.Location = Join(place, ", ");
    std::string epoch = cell("epoch");
    std::int64_t secs = 0;
    auto [p, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), secs);
    // The whole cell must be a number in range, otherwise the record is kept without date and
    // time. For example, 86400 gives 01/02/70 and 12:00a.
    if (ec == std::errc() && p == epoch.data() + epoch.size() && secs > 0 &&
        secs < 253402300800) {  // before the year 10000
      // Whole seconds: a far-future epoch would overflow a nanosecond clock.
      cctz::civil_second cs =
          cctz::convert(std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>(
                            std::chrono::seconds(secs)),
                        cctz::utc_time_zone());
      r.Date = FormatDate(static_cast<int>(cs.year()), cs.month(), cs.day());
      r.Time = FormatTime(cs.hour(), cs.minute());
    }
    out.push_back(std::move(r));
  }
}

}  // namespace

std::string Rot47(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    // Shifting by 47 within 94 characters makes the function its own inverse: 'A' (65) becomes 79
    // + 33 = 112, 'p', and 'p' becomes 126 % 94 + 33 = 65 again. Spaces and bytes outside the
    // range pass unchanged.
    if (b >= 0x21 && b <= 0x7E) c = static_cast<char>(((b + 14) % 94) + 33);
  }
  return out;
}

std::string Encode(const Record& r) {
  std::string out = ">>> BEGIN\n";
  // Parse finds fields by position, so this order must match its indexes; an empty field still
  // takes up a line.
  for (const std::string* f :
       {&r.Alias, &r.BBS, &r.Date, &r.Time, &r.Location, &r.System, &r.Address}) {
    out += Rot47(Collapse(*f)) + "\n";
  }
  out += ">>> END\n";
  return out;
}

std::vector<Record> Parse(std::string_view body) {
  std::string storage;
  std::vector<std::string_view> lines = Lines(body, storage);
  std::vector<Record> out;
  size_t i = 0;
  while (i < lines.size()) {
    std::string t = TrimSpace(lines[i]);
    if (t == ">>> BEGIN") {
      std::vector<std::string> fields;
      size_t j = i + 1;
      // Without an end marker the block runs to the end of the body and still counts if it has
      // seven lines. Lines past the seventh are ignored.
      for (; j < lines.size() && TrimSpace(lines[j]) != ">>> END"; j++) {
        if (fields.size() < 7) fields.push_back(TrimSpace(Rot47(lines[j])));
      }
      if (fields.size() >= 7) {
        // Date and time come third and fourth in the text but last in Record, hence the indexes
        // out of order.
        out.push_back(
            Record{fields[0], fields[1], fields[4], fields[5], fields[6], fields[2], fields[3]});
      }
      i = j + 1;
      continue;
    }
    if (t == "BEGIN") {
      std::vector<std::string_view> table;
      size_t j = i + 1;
      for (; j < lines.size() && TrimSpace(lines[j]) != "END"; j++) table.push_back(lines[j]);
      ParseTable(table, out);
      i = j + 1;
      continue;
    }
    i++;
  }
  return out;
}

Result<std::vector<Record>> Recent(message::Store& messages, const std::string& area_tag,
                                   int limit) {
  std::vector<Record> out;
  if (limit <= 0) return out;
  auto area = messages.AreaByTag(area_tag);
  if (!area) {
    if (Is(area.error(), message::ErrAreaNotFound)) return out;
    return area.error();
  }
  // Asks for more posts than records, since some may hold none: a limit of 10 fetches up to 20.
  auto posts = messages.SubjectBodies(area->ID, {std::string(kSubject), "IBBSLastCall-Data"},
                                      limit + limit / 2 + 5);
  if (!posts) return posts.error();
  for (const auto& post : *posts) {
    std::vector<Record> records = Parse(post.Body);
    // Within a post the last record comes first, and the limit may cut a post midway.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (static_cast<int>(out.size()) >= limit) return out;
      out.push_back(std::move(*it));
    }
  }
  return out;
}

std::string FormatTime(int hour, int minute) {
  // Hours 0 and 12 both show as 12: 0:05 is 12:05a, 12:05 is 12:05p and 13:05 is 01:05p.
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return Sprintf("%02d:%02d%s", h12, minute, hour < 12 ? "a" : "p");
}

std::string FormatDate(int year, int month, int day) {
  // The second remainder keeps the two digits from going negative: year -1 gives 99.
  return Sprintf("%02d/%02d/%02d", month, day, ((year % 100) + 100) % 100);
}

std::string PlaceFromTimezone(std::string_view zone) {
  // The last part counts, so "America/Argentina/Buenos_Aires" gives "Buenos Aires", while a zone
  // without a slash, such as "UTC", names no place.
  size_t slash = zone.rfind('/');
  if (zone.empty() || slash == std::string_view::npos) return "";
  std::string out(zone.substr(slash + 1));
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace quorvalis::lastcallers
