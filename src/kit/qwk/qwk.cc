/*
 * Builds QWK mail packets for offline readers and reads the replies that come back. BuildQWKPacket
 * first works out where each message will sit in MESSAGES.DAT, then writes control data, messages
 * and indexes as entries of one zip file. ParseReplyPacket finds the message file in a reply
 * archive and passes it to ReadMessagesDAT. Both directions share fixed header offsets and texts
 * padded to whole blocks. The block count must come out the same in the index and in the headers.
 * AddKludges and ParseQWKEKludges carry names too long for the header inside the text.
 */
#include "kit/qwk/qwk.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "kit/zip/zip.h"

namespace quorvalis::qwk {

namespace {

// Stands for LF inside a stored text. It is one byte for one byte, so swapping the two does not
// change a text's length.
constexpr char kLineEnd = static_cast<char>(0xE3);

// text cut to n bytes and padded with spaces to n.
std::string Field(std::string_view text, size_t n) {
  std::string out(text.substr(0, n));
  out.resize(n, ' ');
  return out;
}

// Field returns exactly n bytes, so the record keeps its length and the offsets after this field
// still hold.
void PutField(std::string& record, size_t offset, std::string_view text, size_t n) {
  std::string f = Field(text, n);
  record.replace(offset, n, f);
}

// Low byte first, and only the low 16 bits are kept: 300 goes out as 2C 01.
void PutLE16(std::string& record, size_t offset, std::int64_t v) {
  auto u = static_cast<std::uint16_t>(v & 0xFFFF);
  record[offset] = static_cast<char>(u & 0xFF);
  record[offset + 1] = static_cast<char>(u >> 8);
}

std::int64_t LE16(std::string_view record, size_t offset) {
  // The casts to uint8_t stop bytes from 0x80 up being sign-extended where char is signed.
  return static_cast<std::uint8_t>(record[offset]) |
         (static_cast<std::uint8_t>(record[offset + 1]) << 8);
}

// A blank field, or one with anything besides a number, counts as 0. A minus sign is accepted, so
// callers must expect negative values.
std::int64_t DecimalField(std::string_view field) {
  std::string t = TrimSpace(field);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

std::string EncodeText(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', kLineEnd);
  // Spaces fill the last block. A text one byte over a block takes two, a text that fits exactly
  // gets no padding, and an empty one takes no block at all.
  if (out.size() % kBlockSize != 0) out.resize((out.size() / kBlockSize + 1) * kBlockSize, ' ');
  return out;
}

// Texts of a reply without NUL bytes and trailing spaces. Readers pad with
// NUL; one inside a text ends it early wherever it is written as a C string
// (a packed FTN message), so none is kept.
std::string WithoutNULTrimmedRight(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // NULs go first, so spaces that stood before NUL padding end up last and are trimmed too.
  for (char c : raw) {
    if (c != '\0') out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string DecodeText(std::string_view raw) {
  std::string out = WithoutNULTrimmedRight(raw);
  std::replace(out.begin(), out.end(), kLineEnd, '\n');
  return out;
}

// Three digits at least: conference 7 gives 007.NDX and 1234 gives 1234.NDX.
std::string NDXName(std::int64_t conference) { return Sprintf("%03d.NDX", conference); }

// Two digits (or more) of a civil field.
std::string Two(int v) { return Sprintf("%02d", v); }

// The personal names of a packet, trimmed, empty ones left out.
std::vector<std::string> PersonalNames(const ControlInfo& c) {
  std::vector<std::string> out;
  std::string first = TrimSpace(c.CallerName);
  if (!first.empty()) out.push_back(first);
  for (const auto& n : c.PersonalNames) {
    std::string t = TrimSpace(n);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

bool IsKludgeName(const std::string& name) {
  return name == "to" || name == "from" || name == "subj" || name == "subject";
}

// A line's name and value when it is a QWKE header line.
bool SplitKludge(std::string_view line, std::string& name, std::string& value) {
  // Only the first colon splits the line, so Subject: Re: lunch keeps Re: lunch as its value.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = ToLower(TrimSpace(line.substr(0, colon)));
  if (!IsKludgeName(name)) return false;
  value = TrimSpace(line.substr(colon + 1));
  return true;
}

// Two-digit years as Go reads them: 69-99 are the 1900s, 00-68 the 2000s.
bool ParseHeaderTime(std::string_view date, std::string_view time,
                     std::chrono::system_clock::time_point& out) {
  std::string d = TrimSpace(date), t = TrimSpace(time);
  // The exact shape is checked first because the fixed offsets below depend on it.
  if (d.size() != 8 || t.size() != 5 || d[2] != '-' || d[5] != '-' || t[2] != ':') return false;
  auto num = [](std::string_view s, int& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  int mon, day, yy, hh, mm;
  if (!num(std::string_view(d).substr(0, 2), mon) || !num(std::string_view(d).substr(3, 2), day) ||
      !num(std::string_view(d).substr(6, 2), yy) || !num(std::string_view(t).substr(0, 2), hh) ||
      !num(std::string_view(t).substr(3, 2), mm)) {
    return false;
  }
  if (mon < 1 || mon > 12 || hh > 23 || mm > 59 || day < 1) return false;
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  cctz::civil_second cs(year, mon, day, hh, mm, 0);
  // civil_second rolls an impossible date forward, so 02-30 becomes a day in March and no longer
  // matches what was read.
  if (cs.day() != day || cs.month() != mon) return false;  // 02-30 and the like
  out = cctz::convert(cs, cctz::utc_time_zone());
  return true;
}

}  // namespace

// Repacks an IEEE float into four bytes: mantissa from the low byte up, then the sign bit with the
// top mantissa bits, then the exponent. For 5 the float has exponent 129 and mantissa 0x200000,
// which gives 00 00 20 83. Numbers above 2^24 may be rounded by the float.
std::array<std::uint8_t, 4> MBFSingle(std::uint32_t n) {
  // Zero needs its own case: the exponent shift below would turn it into a tiny non-zero number.
  if (n == 0) return {0, 0, 0, 0};
  float f = static_cast<float>(n);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  std::uint32_t exponent = (bits >> 23) & 0xFF;
  std::uint32_t mantissa = bits & 0x7FFFFF;
  std::uint32_t sign = bits >> 31;
  return {static_cast<std::uint8_t>(mantissa & 0xFF),
          static_cast<std::uint8_t>((mantissa >> 8) & 0xFF),
          static_cast<std::uint8_t>((sign << 7) | ((mantissa >> 16) & 0x7F)),
          static_cast<std::uint8_t>(exponent + 2)};
}

// Starts from a record of spaces, so a field left unset reads as blank. Longer text is cut to its
// field, which is why AddKludges repeats long names in the message text.
std::string encodeHeader(const MessageHeader& h) {
  std::string r(kBlockSize, ' ');
  r[0] = h.Status == 0 ? ' ' : static_cast<char>(h.Status);
  PutField(r, 1, std::to_string(h.Number), 7);
  cctz::civil_second cs = cctz::convert(h.Written, cctz::utc_time_zone());
  // The second modulo keeps the result in 0 to 99 for negative years as well; 2005 gives 05.
  int yy = static_cast<int>(((cs.year() % 100) + 100) % 100);
  PutField(r, 8, Two(cs.month()) + "-" + Two(cs.day()) + "-" + Two(yy), 8);
  PutField(r, 16, Two(cs.hour()) + ":" + Two(cs.minute()), 5);
  PutField(r, 21, h.To, 25);
  PutField(r, 46, h.From, 25);
  PutField(r, 71, h.Subject, 25);
  // Without a reference the field stays blank, which decodeHeader reads as 0.
  if (h.RefNumber >= 1) PutField(r, 108, std::to_string(h.RefNumber), 8);
  PutField(r, 116, std::to_string(h.Blocks), 6);
  r[122] = static_cast<char>(0xE1);
  PutLE16(r, 123, h.Conference);
  PutLE16(r, 125, h.LogicalNumber);
  r[127] = h.HasTagline ? '*' : ' ';
  return r;
}

// The record must be a whole block, since the byte reads here are not bounds-checked;
// ReadMessagesDAT makes sure of that. An unreadable date leaves Written at its default, and a
// status written as 0 comes back as a space, 32.
MessageHeader decodeHeader(std::string_view r) {
  MessageHeader h;
  h.Status = static_cast<std::uint8_t>(r[0]);
  h.Number = DecimalField(r.substr(1, 7));
  h.RefNumber = DecimalField(r.substr(108, 8));
  h.Blocks = DecimalField(r.substr(116, 6));
  std::chrono::system_clock::time_point written;
  if (ParseHeaderTime(r.substr(8, 8), r.substr(16, 5), written)) h.Written = written;
  h.To = WithoutNULTrimmedRight(r.substr(21, 25));
  h.From = WithoutNULTrimmedRight(r.substr(46, 25));
  h.Subject = WithoutNULTrimmedRight(r.substr(71, 25));
  h.Conference = LE16(r, 123);
  h.LogicalNumber = LE16(r, 125);
  h.HasTagline = r[127] == '*';
  return h;
}

// Readers find these values by line position, so the order is fixed and the blank and zero lines
// must stay.
Error WriteControlDAT(std::string& out, const ControlInfo& c) {
  auto line = [&out](std::string_view s) {
    out.append(s);
    out.append("\r\n");
  };
  line(c.BBSName);
  line(c.City);
  line(c.Phone);
  line(c.SysopName + ",Sysop");
  line("00000," + ToUpper(c.BBSID));
  cctz::civil_second t = cctz::convert(c.PacketTime, cctz::utc_time_zone());
  line(Sprintf("%02d-%02d-%04d,%02d:%02d:%02d", t.month(), t.day(), t.year(), t.hour(), t.minute(),
               t.second()));
  line(ToUpper(c.CallerName));
  line("");
  line("0");
  line("0");
  // The number of conferences less one: three conferences give 2. The cast to a signed type makes
  // an empty list give -1 instead of wrapping round.
  line(std::to_string(static_cast<std::int64_t>(c.Conferences.size()) - 1));
  for (const auto& conf : c.Conferences) {
    line(std::to_string(conf.Number));
    line(std::string_view(conf.Name).substr(0, 255));
  }
  line(c.WelcomeFile.empty() ? "WELCOME" : c.WelcomeFile);
  line(c.NewsFile.empty() ? "NEWS" : c.NewsFile);
  line(c.GoodbyeFile.empty() ? "GOODBYE" : c.GoodbyeFile);
  return {};
}

Error WriteMessagesDAT(std::string& out, const std::vector<PackedMessage>& messages) {
  // The producer text fills the whole first block, which is record 1 for the indexes.
  out.append(Field(kProducer, kBlockSize));
  for (const auto& m : messages) {
    std::string text = EncodeText(m.Text);
    MessageHeader h = m.Header;
    // Counts the header as well, so an empty text gives 1. It replaces whatever count the caller
    // had set.
    h.Blocks = static_cast<std::int64_t>(text.size() / kBlockSize) + 1;
    out.append(encodeHeader(h));
    out.append(text);
  }
  return {};
}

// Five bytes per entry: the record number as a float, then the low byte of the conference number.
Error WriteNDX(std::string& out, const std::vector<NDXRecord>& records) {
  for (const auto& r : records) {
    auto mbf = MBFSingle(static_cast<std::uint32_t>(r.MessageRecordNumber));
    out.append(reinterpret_cast<const char*>(mbf.data()), mbf.size());
    out.push_back(static_cast<char>(r.Conference & 0xFF));
  }
  return {};
}

Error WriteToReaderEXT(std::string& out, const std::string& username,
                       const std::vector<AreaEntry>& areas) {
  if (!username.empty()) out += "ALIAS " + username + "\r\n";
  for (const auto& a : areas) out += Sprintf("AREA %d %s", a.Number, a.Flags) + "\r\n";
  return {};
}

Error BuildQWKPacket(const std::string& path, const ControlInfo& control,
                     std::vector<PackedMessage> messages) {
  auto zw = zip::Writer::Create(path);
  if (!zw) return Errorf("qwk: creating %s: %w", path, zw.error());

  // Index: header record numbers count from 1 with the producer record as
  // record 1, so the first header is record 2.
  std::map<std::int64_t, std::vector<NDXRecord>> by_conference;
  std::vector<NDXRecord> personal;
  std::vector<std::string> names = PersonalNames(control);
  // Record numbers rise in the order of messages, so WriteMessagesDAT must be given the same list
  // unchanged.
  std::int64_t record = 2;
  for (const auto& m : messages) {
    NDXRecord r{record, m.Header.Conference};
    by_conference[m.Header.Conference].push_back(r);
    std::string to = TrimSpace(m.Header.To);
    for (const auto& n : names) {
      if (EqualFold(to, n)) {
        personal.push_back(r);
        // One match is enough; a message that fits two of the names must not be listed twice.
        break;
      }
    }
    // Must grow exactly as WriteMessagesDAT does, or later index entries point into the wrong
    // message. With two text blocks in the first message, the second starts at 2 + 3 = 5.
    record += static_cast<std::int64_t>(EncodeText(m.Text).size() / kBlockSize) + 1;
  }

  std::string control_dat;
  if (Error err = WriteControlDAT(control_dat, control); err.failed()) return err;
  if (Error err = zw->Add("CONTROL.DAT", std::move(control_dat)); err.failed()) {
    return Errorf("qwk: creating CONTROL.DAT entry: %w", err);
  }
  std::string messages_dat;
  if (Error err = WriteMessagesDAT(messages_dat, messages); err.failed()) return err;
  if (Error err = zw->Add("MESSAGES.DAT", std::move(messages_dat)); err.failed()) {
    return Errorf("qwk: creating MESSAGES.DAT entry: %w", err);
  }
  // Left out when there is neither an alias nor an area to report.
  if (!control.Username.empty() || !control.Areas.empty()) {
    std::string ext;
    if (Error err = WriteToReaderEXT(ext, control.Username, control.Areas); err.failed()) {
      return err;
    }
    if (Error err = zw->Add("TOREADER.EXT", std::move(ext)); err.failed()) {
      return Errorf("qwk: creating TOREADER.EXT entry: %w", err);
    }
  }
  // Each listed conference gets an index, empty if it has no messages. Messages of a conference
  // not listed here are in MESSAGES.DAT but in no conference index.
  for (const auto& conf : control.Conferences) {
    std::string ndx;
    auto found = by_conference.find(conf.Number);
    if (found != by_conference.end()) {
      if (Error err = WriteNDX(ndx, found->second); err.failed()) return err;
    }
    if (Error err = zw->Add(NDXName(conf.Number), std::move(ndx)); err.failed()) {
      return Errorf("qwk: creating %03d.NDX entry: %w", conf.Number, err);
    }
  }
  std::string personal_ndx;
  if (Error err = WriteNDX(personal_ndx, personal); err.failed()) return err;
  if (Error err = zw->Add("PERSONAL.NDX", std::move(personal_ndx)); err.failed()) {
    return Errorf("qwk: creating PERSONAL.NDX entry: %w", err);
  }
  // Comes after the last Add, since this call completes the archive.
  if (Error err = zw->Finish(); err.failed()) return Errorf("qwk: finishing %s: %w", path, err);
  return {};
}

// Empty data is an empty list, not an error. Otherwise the first block is skipped without looking
// at it, and headers and texts follow in turn. A part that is cut short fails the whole read, so
// no partial list is returned.
Result<std::vector<PackedMessage>> ReadMessagesDAT(std::string_view data) {
  std::vector<PackedMessage> out;
  if (data.empty()) return out;
  if (data.size() < kBlockSize) {
    return Errorf("qwk: reading record 0: %w", Error(ErrUnexpectedEOF));
  }
  size_t pos = kBlockSize;
  for (;;) {
    // Only an end exactly on a message boundary is normal; a few bytes left over count as a cut
    // header.
    if (pos == data.size()) break;
    int index = static_cast<int>(out.size());
    if (data.size() - pos < kBlockSize) {
      return Errorf("qwk: reading message %d header: %w", index, Error(ErrUnexpectedEOF));
    }
    PackedMessage m;
    m.Header = decodeHeader(data.substr(pos, kBlockSize));
    pos += kBlockSize;
    // Blocks comes from the data: check it against what is there before
    // taking anything, so a huge count costs nothing.
    std::int64_t text_blocks = std::max<std::int64_t>(m.Header.Blocks - 1, 0);
    // Only whole blocks count. If a header says 4 blocks and two are left after it, its three text
    // blocks do not fit, and the error names block 3, the first one absent.
    std::int64_t available = static_cast<std::int64_t>((data.size() - pos) / kBlockSize);
    if (text_blocks > available) {
      return Errorf("qwk: reading message %d text block %d: %w", index, available + 1,
                    Error(ErrUnexpectedEOF));
    }
    size_t text_len = static_cast<size_t>(text_blocks) * kBlockSize;
    m.Text = DecodeText(data.substr(pos, text_len));
    pos += text_len;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<PackedMessage>> ParseReplyPacket(const std::string& path,
                                                    const std::string& bbs_id) {
  std::string head;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("qwk: opening %s: %w", path, Error::FromErrno(errno, "open " + path));
    char buf[4];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Saved before close, which may change errno.
    int saved = errno;
    ::close(fd);
    if (n < 0) return Errorf("qwk: reading %s: %w", path, Error::FromErrno(saved, "read " + path));
    head.assign(buf, static_cast<size_t>(n));
  }
  if (!zip::HasZipMagic(head)) return Errorf("qwk: %s is not a zip file", path);
  auto archive = zip::Reader::FromFile(path);
  if (!archive) return Errorf("qwk: opening %s as zip: %w", path, archive.error());
  const auto& names = archive->Names();
  std::string wanted = ToUpper(bbs_id) + ".MSG";
  std::optional<size_t> chosen;
  std::vector<size_t> msg_entries;
  for (size_t i = 0; i < names.size(); i++) {
    if (EqualFold(names[i], wanted)) chosen = i;  // the last one wins
    // The length check keeps size() - 4 from wrapping round on short names.
    if (names[i].size() >= 4 &&
        EqualFold(std::string_view(names[i]).substr(names[i].size() - 4), ".MSG")) {
      msg_entries.push_back(i);
    }
  }
  // A reply under another name is accepted only when it is the sole .MSG entry. With several there
  // is no telling which is meant, so the error lists what the archive holds.
  if (!chosen && msg_entries.size() == 1) chosen = msg_entries[0];
  if (!chosen) {
    return Errorf("qwk: %s not found in %s (it holds: %s)", wanted, path, Join(names, ", "));
  }
  auto bytes = archive->Read(*chosen, kMaxReplyBytes);
  if (!bytes) return Errorf("qwk: opening %s in %s: %w", names[*chosen], path, bytes.error());
  return ReadMessagesDAT(*bytes);
}

std::string AddKludges(std::string_view to, std::string_view from, std::string_view subject,
                       std::string_view text) {
  std::vector<std::string> lines;
  // 25 is the width of the header field: a name of exactly 25 bytes fits and needs no line here.
  if (to.size() > 25) lines.push_back("To: " + std::string(to));
  if (from.size() > 25) lines.push_back("From: " + std::string(from));
  if (subject.size() > 25) lines.push_back("Subject: " + std::string(subject));
  if (lines.empty()) return std::string(text);
  // The blank line marks where the body starts, and ParseQWKEKludges takes it off again.
  return Join(lines, "\n") + "\n\n" + std::string(text);
}

// Reads header lines from the top until the first line that is not one. If a name is repeated, the
// last value wins.
std::pair<Kludges, std::string> ParseQWKEKludges(std::string_view text) {
  Kludges k;
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string name, value;
    if (!SplitKludge(line, name, value)) break;
    if (name == "to") k.To = value;
    if (name == "from") k.From = value;
    if (name == "subj" || name == "subject") k.Subject = value;
    if (!value.empty()) found = true;
    if (nl == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = nl + 1;
  }
  // Header lines with no value at all do not count, and the text comes back whole.
  if (!found) return {Kludges{}, std::string(text)};
  std::string_view rest = text.substr(pos);
  size_t nl = rest.find('\n');
  // Removes one blank line at most, so further blank lines the writer put at the top of the body
  // stay.
  if (nl != std::string_view::npos && TrimSpace(rest.substr(0, nl)).empty()) {
    rest = rest.substr(nl + 1);
  }
  return {k, std::string(rest)};
}

}  // namespace quorvalis::qwk
