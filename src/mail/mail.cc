/*
 * Reads and writes FTN type 2 packets: a 58-byte header, then messages, then a zero word.
 * Writer::New sends the header at once, WriteMessage builds each message in a BinWriter and sends
 * it in one write, and Close adds the terminator. Reader::New takes the header off the stream,
 * after which ReadMessage is called until it returns ErrEndOfPacket, all through one shared
 * buffered BinReader. Addresses and times in the fixed fields are incomplete, so kludge lines in
 * the text carry zones, points and the UTC offset, added when writing and applied when reading.
 */
#include "mail/mail.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "base/format.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "mail/text.h"

namespace quorvalis::mail {

namespace {

// The sum of the fields that Writer::New writes and Reader::New reads; a change to either must
// keep all three in step.
constexpr size_t kHeaderSize = 58;
constexpr size_t kDateFieldSize = 20;
constexpr std::uint16_t kPacketType = 2;
constexpr std::uint16_t kMessageType = 2;
constexpr std::uint16_t kCapWord = 0x0001;
// kCapWord with its two bytes swapped. A reader compares the pair to tell whether the zone and
// point fields hold anything.
constexpr std::uint16_t kCapValid = 0x0100;

// Decimal integer with an optional sign, as the address and date texts use.
Result<std::int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Errorf("parsing %q: invalid syntax", s);
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("parsing %q: invalid syntax", s);
    // Tested before the multiplication, so v stays within 2147483647. At v = 214748364 a next
    // digit of 7 passes and 8 fails. The callers can therefore cast the result to int without
    // loss.
    if (v > (std::numeric_limits<std::int32_t>::max() - (c - '0')) / 10) {
      return Errorf("parsing %q: value out of range", s);
    }
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A UTC time from calendar fields; out-of-range fields carry over as in
// ordinary calendar arithmetic (day 32 of January is 1 February).
// Fields from a hostile packet can name times no clock can hold: the result
// is clamped to what a TimePoint represents (about 1678 to 2262).
TimePoint TimeFromFields(std::int64_t year, std::int64_t month0, std::int64_t day,
                         std::int64_t hour, std::int64_t minute, std::int64_t second) {
  static constexpr std::int64_t kFieldLimit = std::int64_t{1} << 40;
  auto clamp_field = [](std::int64_t v) { return std::clamp(v, -kFieldLimit, kFieldLimit); };
  // The year needs a tighter limit than the other fields: 2^40 years in seconds would not fit an
  // int64.
  year = std::clamp<std::int64_t>(year, -1000000, 1000000);
  month0 = clamp_field(month0);
  day = clamp_field(day);
  hour = clamp_field(hour);
  minute = clamp_field(minute);
  second = clamp_field(second);
  // Within these limits the seconds since the epoch fit an int64 with room to spare.
  std::int64_t secs = cctz::civil_second(year, month0 + 1, day, hour, minute, second) -
                      cctz::civil_second(1970, 1, 1, 0, 0, 0);
  // One second inside the range at either end, so that the conversion to the finer unit of
  // TimePoint cannot overflow.
  const std::int64_t max_secs =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  const std::int64_t min_secs =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::min()).count() + 1;
  secs = std::clamp(secs, min_secs, max_secs);
  return TimePoint(std::chrono::seconds(secs));
}

// Low byte first, whatever the byte order of the machine. Bits above the lower 16 are dropped.
void PutU16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Field writer: appends little-endian fields to a buffer that goes to the
// stream in one write.
class BinWriter {
 public:
  void U8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U16(std::uint32_t v) { PutU16(buf_, v); }
  void I32(std::int32_t v) {
    // Shifting an unsigned value keeps the bit pattern of a negative number without depending on
    // how signed shifts behave.
    auto u = static_cast<std::uint32_t>(v);
    PutU16(buf_, u & 0xFFFF);
    PutU16(buf_, u >> 16);
  }
  void Bytes(std::string_view b) { buf_.append(b); }
  // The text cut to max bytes (when max > 0), then one 0x00.
  void CString(std::string_view s, size_t max) {
    // The limit does not include the closing NUL: with max 35 the field takes up to 36 bytes. A
    // max of 0 means no cut.
    if (max > 0 && s.size() > max) s = s.substr(0, max);
    buf_.append(s);
    buf_.push_back('\0');
  }
  void Date(TimePoint t, std::chrono::seconds utc_offset) {
    std::string text = FormatFTSCDate(t, utc_offset);
    // A date such as "01 Mar 24  14:05:00" has 19 characters; the padding supplies the closing NUL
    // that makes 20.
    text.resize(kDateFieldSize, '\0');
    buf_.append(text);
  }
  Error Flush(ByteWriter& out) { return out.Write(buf_); }

 private:
  std::string buf_;
};

// The FTN INTL word: zone:net/node, the point left out.
std::string ZoneNetNode(const Address& a) { return Sprintf("%d:%d/%d", a.Zone, a.Net, a.Node); }

// Lines end in LF here; toFTNLineEndings turns them into CR with the body.
std::string AddressingKludges(const Address& orig, const Address& dest) {
  std::string out;
  // INTL is needed when the zones differ or a point is involved, and needs both zones known. From
  // 2:5020/1.3 to 2:5020/2 it reads "INTL 2:5020/2 2:5020/1", destination first, followed by "FMPT
  // 3".
  if (orig.Zone != 0 && dest.Zone != 0 &&
      (orig.Zone != dest.Zone || orig.Point != 0 || dest.Point != 0)) {
    out += Sprintf("\001INTL %s %s\n", ZoneNetNode(dest), ZoneNetNode(orig));
  }
  if (orig.Point != 0) out += Sprintf("\001FMPT %d\n", orig.Point);
  if (dest.Point != 0) out += Sprintf("\001TOPT %d\n", dest.Point);
  return out;
}

std::string InsertKludgesAfterAreaLine(std::string_view body, std::string_view block) {
  if (block.empty()) return std::string(body);
  // Without an AREA line the block goes to the very top. An AREA line must stay first, since
  // readers look for it there.
  if (body.substr(0, 5) != "AREA:") return std::string(block) + std::string(body);
  size_t brk = body.find_first_of("\r\n");
  if (brk == std::string_view::npos) {
    // A body that is only the AREA line: end that line before the block so
    // the tag stays intact.
    return std::string(body) + "\n" + std::string(block);
  }
  size_t after = brk + 1;
  // CR LF is one line end; putting the block between the two would leave a stray LF behind it.
  if (body[brk] == '\r' && after < body.size() && body[after] == '\n') after++;
  std::string out(body.substr(0, after));
  out += block;
  out += body.substr(after);
  return out;
}

std::string ToFTNLineEndings(std::string_view text) {
  // CR LF pairs are folded first, or each would turn into two CRs and add an empty line.
  std::string out = ReplaceAll(text, "\r\n", "\n");
  for (char& c : out) {
    if (c == '\n') c = '\r';
  }
  return out;
}

std::string FromFTNLineEndings(std::string_view text) {
  // The pairs go first here too, so that CR LF gives one LF rather than two.
  std::string out = ReplaceAll(text, "\r\n", "\n");
  for (char& c : out) {
    if (c == '\r') c = '\n';
  }
  return out;
}

// The kludge lines at the top of a text (LF line ends): every line from the
// top while it begins with SOH. A leading AREA line is stepped over, because
// echomail carries its kludges right behind it.
std::vector<std::string_view> LeadingKludgeLines(std::string_view text) {
  // The views point into text, which must outlive the list.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (first && line.substr(0, 5) == "AREA:") {
      first = false;
    } else {
      first = false;
      // The first line without SOH ends the block, so a control line further down in the body has
      // no effect.
      if (line.empty() || line[0] != '\001') break;
      lines.push_back(line);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

void ScanAddressingKludges(std::string_view text, Address* orig, Address* dest) {
  for (std::string_view line : LeadingKludgeLines(text)) {
    if (line.substr(0, 6) == "\001INTL ") {
      auto words = Fields(line);
      // The marker itself is the first word, then destination and origin. A line with more or
      // fewer words is ignored and the addresses keep their earlier values.
      if (words.size() != 3) continue;
      // Each address is applied on its own, so one that does not parse does not spoil the other. A
      // point is not taken from here, since FMPT and TOPT carry it.
      if (auto d = ParseAddress(words[1])) {
        dest->Zone = d->Zone;
        dest->Net = d->Net;
        dest->Node = d->Node;
      }
      if (auto o = ParseAddress(words[2])) {
        orig->Zone = o->Zone;
        orig->Net = o->Net;
        orig->Node = o->Node;
      }
    } else if (line.substr(0, 6) == "\001FMPT ") {
      if (auto p = ParseDecimal(TrimSpace(line.substr(6)))) orig->Point = static_cast<int>(*p);
    } else if (line.substr(0, 6) == "\001TOPT ") {
      if (auto p = ParseDecimal(TrimSpace(line.substr(6)))) dest->Point = static_cast<int>(*p);
    }
  }
}

TimePoint ApplyTZUTC(std::string_view text, TimePoint written) {
  // The text gives local time, so the offset is taken away: 14:05 written at +0200 is 12:05 UTC.
  return written - TZUTCOffsetOf(text);
}

}  // namespace

std::chrono::seconds TZUTCOffsetOf(std::string_view text) {
  for (std::string_view line : LeadingKludgeLines(text)) {
    if (line.substr(0, 7) != "\001TZUTC:") continue;
    std::chrono::seconds offset{0};
    if (ParseTZUTCOffset(TrimSpace(line.substr(7)), &offset)) return offset;
    // The first TZUTC line decides even when its value is unreadable; a later one is not tried.
    return std::chrono::seconds{0};
  }
  return std::chrono::seconds{0};
}

namespace internal {

// Field reader over a stream, buffered, keeping the first error: after a
// failure every field yields a zero value and the caller checks Err() once.
// An end of stream inside a field is ErrUnexpectedEOF.
class BinReader {
 public:
  explicit BinReader(ByteReader& in) : in_(in) {}

  std::uint8_t U8() {
    char c = 0;
    if (!Take(&c, 1)) return 0;
    return static_cast<std::uint8_t>(c);
  }
  std::uint16_t U16() {
    // Unsigned bytes, so that a value such as 0xFF is not sign-extended when the two are joined.
    unsigned char b[2] = {0, 0};
    if (!Take(reinterpret_cast<char*>(b), 2)) return 0;
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::int32_t I32() {
    unsigned char b[4] = {0, 0, 0, 0};
    // On failure the result is zero, not the bytes that did arrive.
    if (!Take(reinterpret_cast<char*>(b), 4)) return 0;
    return static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                     (static_cast<std::uint32_t>(b[3]) << 24));
  }
  std::string Bytes(size_t n) {
    // The full length is allocated before reading, so n must come from the format and not from the
    // input.
    std::string out(n, '\0');
    if (!Take(out.data(), n)) return {};
    return out;
  }
  // Bytes up to the first 0x00 (which is consumed); more than max bytes
  // before it fail (ErrFieldTooLong) without reading further.
  std::string CString(std::string_view what, size_t max) {
    std::string out;
    for (;;) {
      // Covers an error left by an earlier field as well, so a chain of reads stops consuming
      // input after the first failure.
      if (err_.failed()) return {};
      if (pos_ == buf_.size() && !Fill()) return {};
      const char* start = buf_.data() + pos_;
      const void* nul = std::memchr(start, 0, buf_.size() - pos_);
      size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - start)
                                : buf_.size() - pos_;
      // Checked before appending, so no more than max bytes are gathered however long the input
      // runs. Exactly max bytes are accepted, as the NUL is not counted.
      if (out.size() + n > max) {
        err_ = Errorf("%s longer than %d bytes: %w", what, max, ErrFieldTooLong);
        return {};
      }
      out.append(start, n);
      // With no NUL in the buffer the whole rest has been used, and the next turn refills it.
      pos_ += n;
      if (nul != nullptr) {
        pos_++;
        return out;
      }
    }
  }
  std::string Date() { return Bytes(kDateFieldSize); }

  // Reads a 16-bit value where the stream may legitimately end: no bytes at
  // all give ErrEOF, one byte ErrUnexpectedEOF.
  Result<std::uint16_t> FirstU16() {
    if (err_.failed()) return err_;
    unsigned char b[2];
    for (int i = 0; i < 2; i++) {
      if (pos_ == buf_.size()) {
        // FillRaw is used instead of Fill because an end of stream here may be normal: it is
        // returned to the caller and not kept in err_.
        auto n = FillRaw();
        if (!n) {
          // One byte has already been taken, so the stream broke off inside the value.
          if (Is(n.error(), ErrEOF) && i == 1) return Error(ErrUnexpectedEOF);
          return n.error();
        }
      }
      b[i] = static_cast<unsigned char>(buf_[pos_++]);
    }
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }

  const Error& Err() const { return err_; }

 private:
  Result<bool> FillRaw() {
    // Grown to a full chunk as the target of the read, then cut to what arrived. On failure it is
    // emptied, so pos_ == buf_.size() still means that nothing is left.
    buf_.resize(kChunk);
    pos_ = 0;
    auto n = in_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) {
      buf_.clear();
      return n.error();
    }
    buf_.resize(*n);
    return true;
  }
  bool Fill() {
    auto r = FillRaw();
    if (!r) {
      // Fill is called when a field still needs bytes, so an end of stream here is a truncated
      // field.
      err_ = Is(r.error(), ErrEOF) ? Error(ErrUnexpectedEOF) : r.error();
      return false;
    }
    return true;
  }
  bool Take(char* dst, size_t n) {
    while (n > 0) {
      if (err_.failed()) return false;
      if (pos_ == buf_.size() && !Fill()) return false;
      // A field may straddle two buffers and is then copied in pieces: with 1 byte left, a 4-byte
      // field takes 1 now and 3 after the refill.
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }

  static constexpr size_t kChunk = 8192;
  // Just a reference, so the stream must outlive this reader and the Reader that shares it.
  ByteReader& in_;
  std::string buf_;
  size_t pos_ = 0;
  Error err_;
};

}  // namespace internal

std::string Address::String() const {
  // Point 0 is the node itself and is not printed: 2:5020/1, but 2:5020/1.3 for a point.
  if (Point == 0) return Sprintf("%d:%d/%d", Zone, Net, Node);
  return Sprintf("%d:%d/%d.%d", Zone, Net, Node, Point);
}

std::string Address::NetNode() const { return Sprintf("%d/%d", Net, Node); }

Result<Address> ParseAddress(std::string_view input) {
  std::string text = TrimSpace(input);
  // A domain after '@' is dropped: "21:1/100.5@fsxnet" gives zone 21, net 1, node 100, point 5.
  if (size_t at = text.find('@'); at != std::string::npos) text.resize(at);
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return Errorf("mail: address %q: missing zone (expected zone:net/node)", text);
  }
  Address a;
  auto zone = ParseDecimal(std::string_view(text).substr(0, colon));
  if (!zone) return Errorf("mail: address %q: invalid zone: %w", text, zone.error());
  a.Zone = static_cast<int>(*zone);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return Errorf("mail: address %q: missing net/node separator", text);
  }
  auto net = ParseDecimal(rest.substr(0, slash));
  if (!net) return Errorf("mail: address %q: invalid net: %w", text, net.error());
  a.Net = static_cast<int>(*net);
  rest = rest.substr(slash + 1);
  std::string_view node_text = rest;
  // The point is split off first, since the node text would otherwise contain the dot and fail as
  // a number. Without a dot Point keeps its default.
  if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
    node_text = rest.substr(0, dot);
    auto point = ParseDecimal(rest.substr(dot + 1));
    if (!point) return Errorf("mail: address %q: invalid point: %w", text, point.error());
    a.Point = static_cast<int>(*point);
  }
  auto node = ParseDecimal(node_text);
  if (!node) return Errorf("mail: address %q: invalid node: %w", text, node.error());
  a.Node = static_cast<int>(*node);
  return a;
}

std::string FormatFTSCDate(TimePoint t, std::chrono::seconds utc_offset) {
  return FormatTime("%d %b %y  %H:%M:%S", t, Zone::Fixed(utc_offset));
}

Result<TimePoint> ParseFTSCDate(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  // Splitting on runs of spaces makes the double space between date and time irrelevant, leaving
  // day, month, year and time.
  auto fields = Fields(raw);
  if (fields.size() != 4) return Errorf("mail: malformed date %q", raw);
  auto day = ParseDecimal(fields[0]);
  if (!day) return Errorf("mail: malformed date %q: day: %w", raw, day.error());
  int month = MonthFromAbbreviation(fields[1]).value_or(0);
  if (month == 0) return Errorf("mail: malformed date %q: unknown month %q", raw, fields[1]);
  auto year = ParseDecimal(fields[2]);
  if (!year) return Errorf("mail: malformed date %q: year: %w", raw, year.error());
  std::int64_t y = *year;
  // Two-digit years turn at 70: 69 becomes 2069, 70 becomes 1970 and 99 becomes 1999. A year of
  // 100 or more is used as it stands.
  if (y < 70) {
    y += 2000;
  } else if (y < 100) {
    y += 1900;
  }
  auto parts = Split(fields[3], ":");
  if (parts.size() != 3) return Errorf("mail: malformed date %q: time %q", raw, fields[3]);
  std::int64_t hms[3];
  for (int i = 0; i < 3; i++) {
    auto v = ParseDecimal(parts[i]);
    if (!v) return Errorf("mail: malformed date %q: invalid time", raw);
    hms[i] = *v;
  }
  // Field ranges are not checked here; TimeFromFields carries them over. The result takes the text
  // as UTC, and the offset comes from the TZUTC line afterwards.
  return TimeFromFields(y, month - 1, *day, hms[0], hms[1], hms[2]);
}

bool ParseTZUTCOffset(std::string_view value, std::chrono::seconds* offset) {
  int sign = 1;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    if (value[0] == '-') sign = -1;
    value.remove_prefix(1);
  }
  // Exactly four digits are accepted after the optional sign, so "-0130" passes and "25:00" does
  // not. The offset is written on success alone.
  if (value.size() != 4 || !AllDigits(value)) return false;
  int hours = (value[0] - '0') * 10 + (value[1] - '0');
  int minutes = (value[2] - '0') * 10 + (value[3] - '0');
  if (minutes >= 60) return false;
  *offset = std::chrono::seconds(sign * (hours * 3600 + minutes * 60));
  return true;
}

// ---- Writer ----

namespace {

// ErrNULInField naming the field, or success.
Error RefuseNUL(std::string_view field, std::string_view value) {
  // Strings in a packet end at the first NUL. One inside a value would end the field early and the
  // remainder would be read as the next field.
  if (value.find('\0') == std::string_view::npos) return {};
  return Error::New(Sprintf("%s holds a NUL byte", field), ErrNULInField);
}

}  // namespace

Result<Writer> Writer::New(ByteWriter& out, const PacketHeader& h) {
  // Checked before anything is sent, so a refused password leaves the stream empty.
  if (Error err = RefuseNUL("password", h.Password); err.failed()) {
    return Errorf("mail: write packet header: %w", err);
  }
  // The header holds calendar fields and no zone, so the moment is first turned into the clock
  // time at the creator's offset.
  cctz::civil_second c = ToCivil(h.Created, Zone::Fixed(h.CreatedUTCOffset)).civil;
  BinWriter w;
  w.U16(h.OrigAddr.Node);
  w.U16(h.DestAddr.Node);
  w.U16(static_cast<std::uint32_t>(c.year()));
  // Months count from 0 in the header: March is written as 2.
  w.U16(static_cast<std::uint32_t>(c.month() - 1));
  w.U16(static_cast<std::uint32_t>(c.day()));
  w.U16(static_cast<std::uint32_t>(c.hour()));
  w.U16(static_cast<std::uint32_t>(c.minute()));
  w.U16(static_cast<std::uint32_t>(c.second()));
  w.U16(0);  // baud
  w.U16(kPacketType);
  w.U16(h.OrigAddr.Net);
  w.U16(h.DestAddr.Net);
  w.U8(0);  // product code, low byte
  w.U8(0);  // product revision, major
  std::string password = h.Password.substr(0, 8);
  // The field is exactly 8 bytes wide: a longer password is cut, a shorter one is filled with NULs
  // that Reader::New strips again.
  password.resize(8, '\0');
  w.Bytes(password);
  w.U16(h.OrigAddr.Zone);  // QMail position
  w.U16(h.DestAddr.Zone);
  w.U16(0);  // auxNet
  // The swapped copy goes first and the plain word follows below; Reader::New trusts zones and
  // points when the two match.
  w.U16(kCapValid);
  w.U8(0);  // product code, high byte
  w.U8(0);  // product revision, minor
  w.U16(kCapWord);
  // The zones are written a second time, in the place where other readers of this header look for
  // them.
  w.U16(h.OrigAddr.Zone);
  w.U16(h.DestAddr.Zone);
  w.U16(h.OrigAddr.Point);
  w.U16(h.DestAddr.Point);
  w.I32(0);  // product-specific data
  if (Error err = w.Flush(out); err.failed()) return Errorf("mail: write packet header: %w", err);
  return Writer(out, h);
}

Error Writer::WriteMessage(const Message& msg) {
  // All strings are checked before any byte is written, so a refused message leaves the packet
  // intact and the writer can go on with the next one.
  for (const auto& [field, value] :
       {std::pair<std::string_view, std::string_view>{"to-name", msg.ToName},
        {"from-name", msg.FromName},
        {"subject", msg.Subject},
        {"text", msg.Body}}) {
    if (Error err = RefuseNUL(field, value); err.failed()) {
      return Errorf("mail: write message: %w", err);
    }
  }
  // A message without an address of its own travels under that of the packet.
  const Address& orig = msg.OrigAddr.IsZero() ? header_.OrigAddr : msg.OrigAddr;
  const Address& dest = msg.DestAddr.IsZero() ? header_.DestAddr : msg.DestAddr;
  std::string block = AddressingKludges(orig, dest);
  if (!msg.SkipTZUTCKludge) block = "\001TZUTC: +0000\n" + block;
  // The block goes in while its lines still end in LF; the conversion then turns body and kludges
  // into CR together.
  std::string text = ToFTNLineEndings(InsertKludgesAfterAreaLine(msg.Body, block));

  BinWriter w;
  w.U16(kMessageType);
  // Both nodes come before both nets, the order in which ReadMessage takes them.
  w.U16(orig.Node);
  w.U16(dest.Node);
  w.U16(orig.Net);
  w.U16(dest.Net);
  w.U16(msg.Attr);
  w.U16(0);  // cost
  w.Date(msg.Written, msg.WrittenUTCOffset);
  w.CString(msg.ToName, 35);
  w.CString(msg.FromName, 35);
  w.CString(msg.Subject, 71);
  // The text has no length limit here. It comes last in the message, and its NUL ends the message.
  w.CString(text, 0);
  if (Error err = w.Flush(*out_); err.failed()) return Errorf("mail: write message: %w", err);
  return {};
}

Error Writer::Close() {
  // The length is given because a view made from the literal alone would stop at the first NUL and
  // be empty. ReadMessage takes this zero word, found where a message type belongs, as the end of
  // the packet.
  if (Error err = out_->Write(std::string_view("\0\0", 2)); err.failed()) {
    return Errorf("mail: write packet terminator: %w", err);
  }
  return {};
}

// ---- Reader ----

Reader::Reader(ByteReader& in) : in_(std::make_shared<internal::BinReader>(in)) {}

Result<Reader> Reader::New(ByteReader& in) {
  std::array<char, kHeaderSize> raw{};
  // Taken straight from the stream and exactly 58 bytes long. A buffered reader on the stream
  // would read ahead and swallow the start of the first message.
  if (Error err = ReadFull(in, raw); err.failed()) {
    return Errorf("mail: read packet header: %w", err);
  }
  StringReader sr(std::string(raw.data(), raw.size()));
  internal::BinReader r(sr);
  std::uint16_t orig_node = r.U16();
  std::uint16_t dest_node = r.U16();
  std::uint16_t year = r.U16();
  std::uint16_t month = r.U16();
  std::uint16_t day = r.U16();
  std::uint16_t hour = r.U16();
  std::uint16_t minute = r.U16();
  std::uint16_t second = r.U16();
  r.U16();  // baud
  std::uint16_t type = r.U16();
  std::uint16_t orig_net = r.U16();
  std::uint16_t dest_net = r.U16();
  r.U8();
  r.U8();
  std::string password = r.Bytes(8);
  std::uint16_t q_orig_zone = r.U16();
  std::uint16_t q_dest_zone = r.U16();
  r.U16();  // auxNet
  std::uint16_t cap_valid = r.U16();
  r.U8();
  r.U8();
  std::uint16_t cap_word = r.U16();
  std::uint16_t orig_zone2 = r.U16();
  std::uint16_t dest_zone2 = r.U16();
  std::uint16_t orig_point = r.U16();
  std::uint16_t dest_point = r.U16();
  r.I32();
  if (r.Err().failed()) return Errorf("mail: read packet header: %w", r.Err());
  // Checked before any other field is used, as their layout holds for this type alone.
  if (type != kPacketType) return Errorf("mail: unsupported packet version %d (want 2)", type);

  Reader reader(in);
  PacketHeader& h = reader.Header;
  // Zone and point stay 0, meaning unknown, unless the capability words below vouch for them.
  h.OrigAddr = Address{0, orig_net, orig_node, 0};
  h.DestAddr = Address{0, dest_net, dest_node, 0};
  std::uint16_t swapped = static_cast<std::uint16_t>((cap_valid >> 8) | (cap_valid << 8));
  // With cap_valid 0x0100 the swapped value is 0x0001, equal to the capability word. The test for
  // nonzero matters because an old header with zeros in both places would match as well.
  if (cap_word != 0 && cap_word == swapped) {
    // The zones appear twice in the header; the second pair fills in when the first is 0.
    h.OrigAddr.Zone = q_orig_zone != 0 ? q_orig_zone : orig_zone2;
    h.DestAddr.Zone = q_dest_zone != 0 ? q_dest_zone : dest_zone2;
    h.OrigAddr.Point = orig_point;
    h.DestAddr.Point = dest_point;
  }
  // The header month already counts from 0, as TimeFromFields wants, so nothing is subtracted. The
  // fields are taken as UTC because the header names no offset.
  h.Created = TimeFromFields(year, month, day, hour, minute, second);
  while (!password.empty() && password.back() == '\0') password.pop_back();
  h.Password = password;
  return reader;
}

Result<Message> Reader::ReadMessage() {
  internal::BinReader& r = *in_;
  auto type = r.FirstU16();
  if (!type) {
    // A stream that ends between messages counts as the end of the packet even without the zero
    // word. A single stray byte gives ErrUnexpectedEOF instead.
    if (Is(type.error(), ErrEOF)) return Error(ErrEndOfPacket);
    return type.error();
  }
  if (*type == 0) return Error(ErrEndOfPacket);
  if (*type != kMessageType) return Errorf("mail: unsupported message type %d (want 2)", *type);

  Message m;
  // The fields are read without checks in between, because the reader keeps its first error and
  // returns zero values after it; the one check below covers them all.
  std::uint16_t orig_node = r.U16();
  std::uint16_t dest_node = r.U16();
  std::uint16_t orig_net = r.U16();
  std::uint16_t dest_net = r.U16();
  m.Attr = r.U16();
  r.U16();  // cost
  std::string date = r.Date();
  m.ToName = r.CString("to-name", kMaxReadHeaderField);
  m.FromName = r.CString("from-name", kMaxReadHeaderField);
  m.Subject = r.CString("subject", kMaxReadHeaderField);
  std::string text = r.CString("text", kMaxReadText);
  if (r.Err().failed()) return Errorf("mail: read message: %w", r.Err());
  // Parsed after the whole message has been consumed, so after a bad date the stream stands at the
  // next message.
  auto written = ParseFTSCDate(date);
  if (!written) return Errorf("mail: read message: %w", written.error());

  // Line ends come first: the kludge scans below split the body on LF.
  m.Body = InboundToCP437(FromFTNLineEndings(text));
  m.ToName = InboundToCP437(m.ToName);
  m.FromName = InboundToCP437(m.FromName);
  m.Subject = InboundToCP437(m.Subject);

  // The zone of the packet header is the starting value and the kludges then override it, so the
  // scan has to come after these two lines.
  m.OrigAddr = Address{Header.OrigAddr.Zone, orig_net, orig_node, 0};
  m.DestAddr = Address{Header.DestAddr.Zone, dest_net, dest_node, 0};
  ScanAddressingKludges(m.Body, &m.OrigAddr, &m.DestAddr);
  // Turns the local time of the date field into UTC; without a TZUTC line the offset is zero and
  // the time stays as read.
  m.Written = ApplyTZUTC(m.Body, *written);
  return m;
}

}  // namespace quorvalis::mail
