/*
 * Exercises the packet codec by building packets in memory, checking their raw bytes and reading
 * them back. WritePacket drives a Writer through header, messages and terminator, while RawPacket
 * puts a hand-made message behind a written header, so that the reader can be given dates and
 * texts the writer would not produce. Header and At supply fixed inputs, and ReadOne joins the two
 * reading steps into one result. FailingWriter and BrokenReader imitate streams that fail, both
 * for the codec and for the stream helpers tested last. The offsets used on raw bytes come from
 * one layout: 58 bytes of header, 14 bytes of message words, a 20-byte date, then NUL-ended
 * strings.
 */
#include "mail/mail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "mail/text.h"

namespace quorvalis::mail {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;

// Builds the time from a UTC calendar date plus a time of day. No local time zone enters, so
// expected values are the same on any machine.
TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + seconds(s);
}

TEST(Address, ParseAndString) {
  struct Case {
    std::string in;
    Address want;
    std::string err;
  };
  // An empty err marks a case that must parse. Surrounding blanks and explicit signs are accepted,
  // while a dot with nothing after it is an error and not point 0. The last case shows that the
  // domain is cut off first: the message quotes "2:1/z" without "@dom".
  const Case cases[] = {
      {"2:5020/1042", {2, 5020, 1042, 0}, ""},
      {"  2:5020/1042.7@fidonet ", {2, 5020, 1042, 7}, ""},
      {"-1:+2/3", {-1, 2, 3, 0}, ""},
      {"5020/1042", {}, "mail: address \"5020/1042\": missing zone (expected zone:net/node)"},
      {"2:5020", {}, "mail: address \"2:5020\": missing net/node separator"},
      {"2:5020/1042.",
       {},
       "mail: address \"2:5020/1042.\": invalid point: parsing \"\": invalid syntax"},
      {"x:1/2", {}, "mail: address \"x:1/2\": invalid zone: parsing \"x\": invalid syntax"},
      {"2:y/2", {}, "mail: address \"2:y/2\": invalid net: parsing \"y\": invalid syntax"},
      {"2:1/z@dom", {}, "mail: address \"2:1/z\": invalid node: parsing \"z\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  EXPECT_EQ((Address{2, 5020, 1042, 0}).String(), "2:5020/1042");
  EXPECT_EQ((Address{2, 5020, 1042, 7}).String(), "2:5020/1042.7");
  EXPECT_EQ((Address{2, 5020, 1042, 7}).NetNode(), "5020/1042");
  EXPECT_TRUE(Address{}.IsZero());
  EXPECT_FALSE((Address{0, 0, 0, 1}).IsZero());
}

// Returns the finished packet as a string. It checks with EXPECT because gtest's ASSERT macros
// need a function returning void.
std::string WritePacket(const PacketHeader& h, const std::vector<Message>& msgs) {
  StringWriter out;
  auto w = NewWriter(out, h);
  EXPECT_TRUE(w.ok());
  for (const auto& m : msgs) EXPECT_TRUE(w->WriteMessage(m).ok());
  EXPECT_TRUE(w->Close().ok());
  return out.str();
}

// The creation time and password are fixed, and tests that care about either overwrite it before
// writing.
PacketHeader Header(Address orig, Address dest) {
  PacketHeader h;
  h.OrigAddr = orig;
  h.DestAddr = dest;
  h.Created = At(2024, 3, 5, 13, 7, 9);
  h.Password = "SECRET";
  return h;
}

TEST(Packet, HeaderLayoutAndRoundTrip) {
  PacketHeader h = Header({2, 5020, 1042, 7}, {2, 5020, 1, 0});
  h.Password = "0123456789";  // cut to 8 bytes
  std::string pkt = WritePacket(h, {});
  // With no messages the packet is just the 58-byte header and the two-byte terminator.
  ASSERT_EQ(pkt.size(), 58u + 2);
  // Reads a little-endian 16-bit field: 1042 is stored as 12 04 and comes back as 0x12 | 0x04 <<
  // 8. The casts through unsigned char keep bytes from 0x80 up from being sign-extended. Because
  // pkt is captured by reference, the lambda also reads the packet assigned to pkt further down.
  auto u16 = [&](size_t off) {
    return static_cast<unsigned>(static_cast<unsigned char>(pkt[off]) |
                                 (static_cast<unsigned char>(pkt[off + 1]) << 8));
  };
  EXPECT_EQ(u16(0), 1042u);
  EXPECT_EQ(u16(4), 2024u);
  EXPECT_EQ(u16(6), 2u);  // March, 0-based
  EXPECT_EQ(u16(8), 5u);
  EXPECT_EQ(u16(18), 2u);
  EXPECT_EQ(pkt.substr(26, 8), "01234567");
  // The capability word is 0x0001 at offset 44 and is repeated byte-swapped, as 0x0100, at offset
  // 40. The reader compares the two before it believes the zone and point fields, as the next test
  // shows.
  EXPECT_EQ(u16(40), 0x0100u);
  EXPECT_EQ(u16(44), 0x0001u);
  EXPECT_EQ(u16(50), 7u);
  EXPECT_EQ(pkt.substr(58), std::string("\0\0", 2));

  StringReader in(pkt);
  auto r = NewReader(in);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Header.OrigAddr, (Address{2, 5020, 1042, 7}));
  EXPECT_EQ(r->Header.DestAddr, (Address{2, 5020, 1, 0}));
  EXPECT_EQ(r->Header.Created, At(2024, 3, 5, 13, 7, 9));
  EXPECT_EQ(r->Header.Password, "01234567");
  auto m = r->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrEndOfPacket));

  // Short password: padded on the wire, trimmed on reading. The header's
  // calendar fields follow the given zone offset.
  h.Password = "pw";
  h.CreatedUTCOffset = std::chrono::hours(2);
  pkt = WritePacket(h, {});
  // The explicit length is needed: without it the expected string would end at the first NUL and
  // hold just "pw".
  EXPECT_EQ(pkt.substr(26, 8), std::string("pw\0\0\0\0\0\0", 8));
  // Created is 13:07:09 UTC, so with an offset of two hours the hour field at offset 10 holds 15.
  EXPECT_EQ(u16(10), 15u);
  StringReader in2(pkt);
  EXPECT_EQ(NewReader(in2)->Header.Password, "pw");
}

TEST(Packet, HeaderZonesByCapabilityWord) {
  std::string pkt = WritePacket(Header({2, 5020, 1042, 7}, {3, 5020, 1, 4}), {});
  // Takes the packet by value and returns the changed copy, so calls can be nested and the shared
  // pkt stays intact for the next case.
  auto put16 = [](std::string p, size_t off, unsigned v) {
    p[off] = static_cast<char>(v & 0xFF);
    p[off + 1] = static_cast<char>(v >> 8);
    return p;
  };
  struct Case {
    std::string name, pkt;
    Address orig, dest;
  };
  // Without a matching pair of capability words, zones and points read as 0 while net and node
  // survive. With a matching pair, the zones at offsets 34 and 36 take precedence if they are not
  // zero: 9 at offset 34 changes the origin zone, and the untouched destination stays in zone 3.
  // Zeros there fall back to the other zone fields, which still give 2 and 3.
  const Case cases[] = {
      {"cap word 0", put16(pkt, 44, 0), {0, 5020, 1042, 0}, {0, 5020, 1, 0}},
      {"validation mismatch", put16(pkt, 40, 0x0001), {0, 5020, 1042, 0}, {0, 5020, 1, 0}},
      {"QMail zones 0", put16(put16(pkt, 34, 0), 36, 0), {2, 5020, 1042, 7}, {3, 5020, 1, 4}},
      {"QMail zones win", put16(pkt, 34, 9), {9, 5020, 1042, 7}, {3, 5020, 1, 4}},
  };
  for (const auto& c : cases) {
    StringReader in(c.pkt);
    auto r = NewReader(in);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Header.OrigAddr, c.orig) << c.name;
    EXPECT_EQ(r->Header.DestAddr, c.dest) << c.name;
  }
  // Header date fields far out of range (from a hostile packet) are clamped
  // to a representable time instead of overflowing.
  std::string wild = pkt;
  // Sets the calendar fields, from the year at offset 4 through the last one at offset 14, to
  // 65535. The reader must still succeed, with the latest time the clock can hold, cut to whole
  // seconds, less one second.
  for (size_t off : {4, 6, 8, 10, 12, 14}) wild = put16(wild, off, 0xFFFF);
  StringReader wild_in(wild);
  auto wild_reader = NewReader(wild_in);
  ASSERT_TRUE(wild_reader.ok());
  EXPECT_EQ(wild_reader->Header.Created,
            TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()) -
                std::chrono::seconds(1))));
  StringReader bad(put16(pkt, 18, 3));
  EXPECT_EQ(NewReader(bad).error().Text(), "mail: unsupported packet version 3 (want 2)");
  // 30 bytes end inside the header, which is reported as an unexpected end and not as an empty
  // packet.
  StringReader shortpkt(pkt.substr(0, 30));
  EXPECT_EQ(NewReader(shortpkt).error().Text(), "mail: read packet header: unexpected EOF");
}

// The text field of the only message in a packet, as on the wire.
std::string WireText(const std::string& pkt) {
  // The header, message words and date have fixed widths, so the strings begin at 92. The date
  // must be skipped by width, since NUL padding inside it would upset the search. Three searches
  // then pass to-name, from-name and subject; an empty name is a lone NUL, so with three empty
  // ones the text starts at 95.
  size_t pos = 58 + 14 + 20;
  for (int i = 0; i < 3; i++) pos = pkt.find('\0', pos) + 1;
  return pkt.substr(pos, pkt.find('\0', pos) - pos);
}

TEST(Packet, KludgesOnWriting) {
  struct Case {
    std::string name;
    Address orig, dest;
    std::string body;
    bool skip_tzutc;
    std::string want;
  };
  // An AREA line has to stay first, so the kludges go after it; otherwise they go in front of the
  // text. INTL appears when the zones differ or either side has a point, and names the destination
  // before the origin, both without points. FMPT and TOPT then carry the points. The escapes are
  // octal because they stop after three digits, whereas in "\x01FMPT" the F would be read as
  // another hex digit.
  const Case cases[] = {
      {"echomail same zone",
       {2, 5020, 1042, 0},
       {2, 5020, 1, 0},
       "AREA:TEST\nHello",
       false,
       "AREA:TEST\r\001TZUTC: +0000\rHello"},
      {"echomail other zone",
       {2, 5020, 1042, 0},
       {1, 2, 3, 0},
       "AREA:TEST\r\nHello\n",
       false,
       "AREA:TEST\r\001TZUTC: +0000\r\001INTL 1:2/3 2:5020/1042\rHello\r"},
      {"netmail in front",
       {2, 5020, 1042, 0},
       {2, 5020, 1, 0},
       "Hi\n\nBye\n",
       false,
       "\001TZUTC: +0000\rHi\r\rBye\r"},
      {"point origin",
       {2, 5020, 1042, 7},
       {2, 5020, 1, 0},
       "Hi",
       false,
       "\001TZUTC: +0000\r\001INTL 2:5020/1 2:5020/1042\r\001FMPT 7\rHi"},
      {"point destination, no TZUTC",
       {2, 5020, 1, 0},
       {2, 5020, 1042, 3},
       "Hi",
       true,
       "\001INTL 2:5020/1042 2:5020/1\r\001TOPT 3\rHi"},
      {"blank first line kept",
       {2, 5020, 1042, 0},
       {2, 5020, 1, 0},
       "\nHi",
       false,
       "\001TZUTC: +0000\r\rHi"},
      {"AREA line alone",
       {2, 5020, 1042, 0},
       {2, 5020, 1, 0},
       "AREA:X",
       false,
       "AREA:X\r\001TZUTC: +0000\r"},
      {"lower-case area is no AREA line",
       {2, 5020, 1042, 0},
       {2, 5020, 1, 0},
       "area:x\n",
       true,
       "area:x\r"},
  };
  for (const auto& c : cases) {
    Message m;
    m.OrigAddr = c.orig;
    m.DestAddr = c.dest;
    m.Body = c.body;
    m.SkipTZUTCKludge = c.skip_tzutc;
    m.Written = At(2024, 3, 5, 13, 7, 9);
    // The packet header's addresses are the same for each case, so differences in the kludges come
    // from the message's own addresses.
    std::string pkt = WritePacket(Header({2, 5020, 1042, 0}, {2, 5020, 1, 0}), {m});
    EXPECT_EQ(WireText(pkt), c.want) << c.name;
  }
}

TEST(Packet, MessageFieldsRoundTrip) {
  Message m;
  m.Attr = AttrPrivate | AttrCrash;
  m.Written = At(2024, 3, 5, 13, 7, 9);
  // 40 and 80 bytes exceed the 36- and 72-byte fields, which include the closing NUL, so 35 and 71
  // bytes must remain.
  m.ToName = std::string(40, 'T');
  m.FromName = "Sysop";
  m.Subject = std::string(80, 'S');
  m.Body = "Line one\nLine two\n";
  // Zero message addresses fall back to the header's.
  PacketHeader h = Header({2, 5020, 1042, 7}, {1, 2, 3, 0});
  // Writing the message twice checks the framing as well: the second copy reads correctly only if
  // the first was consumed exactly up to its text's NUL.
  std::string pkt = WritePacket(h, {m, m});
  EXPECT_NE(pkt.find("05 Mar 24  13:07:09"), std::string::npos);
  EXPECT_NE(pkt.find(std::string(35, 'T') + '\0' + "Sysop"), std::string::npos);
  // The search above would also match the tail of a longer run, so this rules out a name that was
  // not cut.
  EXPECT_EQ(pkt.find(std::string(36, 'T')), std::string::npos);
  EXPECT_NE(pkt.find(std::string(71, 'S') + '\0'), std::string::npos);
  EXPECT_EQ(pkt.find(std::string(72, 'S')), std::string::npos);

  StringReader in(pkt);
  auto r = NewReader(in);
  ASSERT_TRUE(r.ok());
  for (int i = 0; i < 2; i++) {
    auto got = r->ReadMessage();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->OrigAddr, (Address{2, 5020, 1042, 7}));
    EXPECT_EQ(got->DestAddr, (Address{1, 2, 3, 0}));
    EXPECT_EQ(got->Attr, 3);
    EXPECT_EQ(got->Written, At(2024, 3, 5, 13, 7, 9));
    EXPECT_EQ(got->ToName, std::string(35, 'T'));
    EXPECT_EQ(got->Subject, std::string(71, 'S'));
    // Kludge lines stay in the body after reading, with CR turned into LF. A body read from one
    // packet therefore already carries TZUTC, INTL and FMPT lines.
    EXPECT_EQ(got->Body,
              "\001TZUTC: +0000\n\001INTL 1:2/3 2:5020/1042\n\001FMPT 7\nLine one\nLine two\n");
  }
  EXPECT_TRUE(Is(r->ReadMessage().error(), ErrEndOfPacket));
}

// A NUL would end a field early and let the rest pass for the next message:
// the writer refuses it, naming the field, and writes nothing of the message.
TEST(Packet, WriterRefusesNULInAnyField) {
  const std::string nul(1, '\0');
  // The bytes after the NUL are 02 00, the type word that opens a packed message. Written
  // unchecked, they could pass for the start of another message. The pieces are built with
  // explicit lengths because a plain literal would stop at its first NUL.
  const std::string smuggled = "a" + nul + std::string("\x02\x00", 2) + "forged";
  Message good;
  good.ToName = "All";
  good.FromName = "Sysop";
  good.Subject = "Hi";
  good.Body = "AREA:TEST\nHello\n";
  struct Case {
    std::string field;
    Message m;
  } cases[] = {{"to-name", good}, {"from-name", good}, {"subject", good}, {"text", good}};
  // Each case spoils one field of a message that is otherwise fine, so the field named in the
  // error can be no other.
  cases[0].m.ToName = smuggled;
  cases[1].m.FromName = smuggled;
  cases[2].m.Subject = smuggled;
  // Here the NUL comes after the AREA line, so the check must cover the whole body and not just
  // its first line.
  cases[3].m.Body = "AREA:TEST\n" + smuggled;
  for (const Case& c : cases) {
    StringWriter out;
    auto w = NewWriter(out, Header({2, 5020, 1042, 0}, {2, 5020, 1, 0}));
    ASSERT_TRUE(w.ok());
    const size_t header_size = out.str().size();
    Error err = w->WriteMessage(c.m);
    EXPECT_TRUE(Is(err, ErrNULInField)) << c.field;
    EXPECT_EQ(err.Text(), "mail: write message: " + c.field + " holds a NUL byte");
    // An unchanged size shows that the fields are checked before the first byte goes out. A
    // refusal halfway through would leave a broken message in the packet.
    EXPECT_EQ(out.str().size(), header_size) << c.field;
    // The writer stays usable for the messages that are fine.
    EXPECT_TRUE(w->WriteMessage(good).ok()) << c.field;
  }

  PacketHeader h = Header({2, 5020, 1042, 0}, {2, 5020, 1, 0});
  h.Password = "SEC" + nul + "RET";
  StringWriter out;
  auto w = NewWriter(out, h);
  // A refused password yields no Writer, and the output stays empty, without even part of a
  // header.
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrNULInField));
  EXPECT_EQ(w.error().Text(), "mail: write packet header: password holds a NUL byte");
  EXPECT_EQ(out.str(), "");
}

// A packet of one message with the given raw date field and text.
std::string RawPacket(const std::string& date, const std::string& text, bool terminate = true) {
  std::string pkt = WritePacket(Header({2, 5020, 1042, 0}, {2, 5020, 1, 0}), {});
  // Cuts off the terminator that WritePacket added, so that the message can follow the header
  // directly.
  pkt.resize(58);
  // Seven little-endian words: type 2, origin node 1, destination node 2, origin net 3,
  // destination net 4, then two zero words, the first of them the attributes. Unless a kludge
  // overrides them, the reader gives 2:3/1 and 2:4/2, with the zone taken from the packet header.
  std::string msg("\x02\x00\x01\x00\x02\x00\x03\x00\x04\x00\x00\x00\x00\x00", 14);
  std::string d = date;
  // The date field is always 20 bytes. A date such as "05 Mar 24  12:00:00" has 19, which leaves
  // one for the NUL; a date of 20 or more would lose its terminator here.
  d.resize(20, '\0');
  msg += d + "To" + '\0' + "From" + '\0' + "Subj" + '\0' + text + '\0';
  pkt += msg;
  if (terminate) pkt += std::string("\0\0", 2);
  return pkt;
}

// A header failure and a message failure come back through the same result, so callers can check
// either by its text. Only the first message is read.
Result<Message> ReadOne(const std::string& pkt) {
  StringReader in(pkt);
  auto r = NewReader(in);
  if (!r) return r.error();
  return r->ReadMessage();
}

TEST(Packet, DatesAndTZUTC) {
  struct Case {
    std::string date, text;
    TimePoint want;
  };
  // The offset is subtracted from the written date: 12:00 at 0200 is 10:00 UTC, and at -0130 it is
  // 13:30. Values of another shape, such as "+530" or "+05:30", count as zero and do not fail the
  // message. A TZUTC below the first text line is ignored, but one right after AREA is used.
  // Two-digit years 70 and 99 fall in the 1900s and 24 in the 2000s, and 32 January runs on into 1
  // February.
  const Case cases[] = {
      {"05 Mar 24  12:00:00", "\001TZUTC: 0200\rHi", At(2024, 3, 5, 10, 0, 0)},
      {"05 Mar 24  12:00:00", "\001TZUTC: -0130\rHi", At(2024, 3, 5, 13, 30, 0)},
      {"05 Mar 24  12:00:00", "\001TZUTC: +530\rHi", At(2024, 3, 5, 12, 0, 0)},
      {"05 Mar 24  12:00:00", "\001TZUTC: +05:30\rHi", At(2024, 3, 5, 12, 0, 0)},
      {"05 Mar 24  12:00:00", "Hi\r\001TZUTC: 0200\r", At(2024, 3, 5, 12, 0, 0)},
      {"05 Mar 24  12:00:00", "AREA:X\r\001TZUTC: 0100\rHi", At(2024, 3, 5, 11, 0, 0)},
      {"5 mar 2024 12:00:00", "", At(2024, 3, 5, 12, 0, 0)},
      {"01 Jan 99 00:00:00", "", At(1999, 1, 1, 0, 0, 0)},
      {"32 Jan 70 00:00:00", "", At(1970, 2, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto m = ReadOne(RawPacket(c.date, c.text));
    ASSERT_TRUE(m.ok()) << c.date << ": " << m.error().Text();
    EXPECT_EQ(m->Written, c.want) << c.date << " " << Quote(c.text);
  }
  // Unlike a bad TZUTC, a date that does not parse fails the whole message. The seconds are
  // required, and a leading weekday is not accepted.
  const std::pair<std::string, std::string> bad[] = {
      {"Tue 05 Mar 24 12:00", "mail: read message: mail: malformed date \"Tue 05 Mar 24 12:00\""},
      {"05 Foo 24  12:00:00",
       "mail: read message: mail: malformed date \"05 Foo 24  12:00:00\": unknown month \"Foo\""},
      {"05 Mar 24  12:00",
       "mail: read message: mail: malformed date \"05 Mar 24  12:00\": time \"12:00\""},
      {"05 Mar 24  12:0x:00",
       "mail: read message: mail: malformed date \"05 Mar 24  12:0x:00\": invalid time"},
  };
  for (const auto& [date, want] : bad) {
    auto m = ReadOne(RawPacket(date, "Hi"));
    ASSERT_FALSE(m.ok()) << date;
    EXPECT_EQ(m.error().Text(), want);
  }
}

TEST(Packet, AddressKludgesOnReading) {
  auto m =
      ReadOne(RawPacket("05 Mar 24  12:00:00",
                        "\001INTL 3:30/40.9 4:50/60\r\001FMPT 5\r\001TOPT x\rText\r\001TOPT 8\r"));
  ASSERT_TRUE(m.ok());
  // INTL gives the destination first, then the origin. FMPT supplies the origin's point 5. The
  // destination keeps point 0 because the ".9" inside INTL is dropped, "TOPT x" is no number and
  // "TOPT 8" comes after ordinary text.
  EXPECT_EQ(m->OrigAddr, (Address{4, 50, 60, 5}));
  EXPECT_EQ(m->DestAddr, (Address{3, 30, 40, 0}));
  EXPECT_EQ(m->Body, "\001INTL 3:30/40.9 4:50/60\n\001FMPT 5\n\001TOPT x\nText\n\001TOPT 8\n");
  // A malformed INTL changes nothing; packed nets and nodes stay.
  m = ReadOne(RawPacket("05 Mar 24  12:00:00", "\001INTL 3:30/40\rText"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->OrigAddr, (Address{2, 3, 1, 0}));
  EXPECT_EQ(m->DestAddr, (Address{2, 4, 2, 0}));
}

TEST(Packet, CodePageOfInboundText) {
  std::string pkt = RawPacket("05 Mar 24  12:00:00", "caf\xC3\xA9\r\n");
  size_t to = pkt.find("To");
  // The name grows from two bytes to five, which the packet allows because names end at a NUL and
  // have no fixed width when read.
  pkt.replace(to, 2, "Ren\xC3\xA9");
  auto m = ReadOne(pkt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ToName, "Ren\x82");
  EXPECT_EQ(m->Body, "caf\x82\n");
  // Not valid UTF-8: taken as CP437 already.
  pkt = RawPacket("05 Mar 24  12:00:00", "x\x82y");
  m = ReadOne(pkt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Body, "x\x82y");
  // The refused inputs are an overlong form of NUL, an encoded surrogate and a three-byte sequence
  // cut after two. The accepted one is a complete four-byte sequence.
  EXPECT_FALSE(IsValidUTF8("\xC0\x80"));
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUTF8("\xE2\x82"));
  EXPECT_TRUE(IsValidUTF8("\xF0\x9F\x98\x80"));
}

TEST(Packet, EndOfStream) {
  std::string pkt = RawPacket("05 Mar 24  12:00:00", "Hi", /*terminate=*/false);
  StringReader in(pkt);
  auto r = NewReader(in);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ReadMessage().ok());
  EXPECT_TRUE(Is(r->ReadMessage().error(), ErrEndOfPacket));

  // Cut inside the type, inside a string: failures, never the end condition.
  std::string one = pkt + std::string("\x02", 1);
  StringReader in1(one);
  auto r1 = NewReader(in1);
  ASSERT_TRUE(r1->ReadMessage().ok());
  auto e1 = r1->ReadMessage();
  EXPECT_FALSE(Is(e1.error(), ErrEndOfPacket));
  EXPECT_EQ(e1.error().Text(), "unexpected EOF");
  // The cuts fall right after the type word (60), one byte into the to-name (93), and inside the
  // text, which leaves "H" without its NUL.
  for (size_t cut : {size_t{60}, size_t{58 + 14 + 20 + 1}, pkt.size() - 2}) {
    auto m = ReadOne(pkt.substr(0, cut));
    ASSERT_FALSE(m.ok()) << cut;
    EXPECT_FALSE(Is(m.error(), ErrEndOfPacket)) << cut;
    EXPECT_EQ(m.error().Text(), "mail: read message: unexpected EOF") << cut;
  }
  std::string type3 = RawPacket("05 Mar 24  12:00:00", "Hi");
  // Offset 58 is the low byte of the first message's type word.
  type3[58] = 3;
  EXPECT_EQ(ReadOne(type3).error().Text(), "mail: unsupported message type 3 (want 2)");
}

// A link's packet cannot make the reader hold a field without end: past its
// bound the read stops with an error instead of taking the rest. Texts at the
// bound still read.
TEST(Packet, OverlongFieldsStopAtTheirBound) {
  // The packet up to the field, `fill` bytes of it, then a NUL and the end;
  // counts what the reader took.
  class Filler final : public ByteReader {
   public:
    Filler(std::string head, size_t fill) : head_(std::move(head)), fill_(fill) {}
    // Produces the bytes on demand from the position at_, so a 64 MiB field costs no memory in the
    // test. The three NULs after the filling end the text field and form the packet terminator.
    Result<size_t> Read(std::span<char> buf) override {
      size_t n = 0;
      while (n < buf.size()) {
        if (at_ < head_.size()) {
          buf[n++] = head_[at_];
        } else if (at_ < head_.size() + fill_) {
          buf[n++] = 'x';
        } else if (at_ < head_.size() + fill_ + 3) {
          buf[n++] = '\0';
        } else {
          break;
        }
        at_++;
      }
      // An end of stream is reported as ErrEOF, and only when nothing was delivered; a partly
      // filled last buffer is still returned as data.
      if (n == 0) return Error(ErrEOF);
      return n;
    }
    size_t taken() const { return at_; }

   private:
    std::string head_;
    size_t fill_;
    size_t at_ = 0;
  };
  std::string pkt = RawPacket("05 Mar 24  12:00:00", "");
  const size_t text_at = pkt.size() - 3;  // the text's NUL, then the terminator
  const size_t subject_at = text_at - 5;  // "Subj" and its NUL
  struct Case {
    std::string head;
    size_t fill;
    // A text of exactly kMaxReadText bytes must read and one byte more must fail, which pins the
    // bound from both sides. The 64 MiB subject checks that reading stops early.
    std::string want;  // error text, or "" when the message reads
  } cases[] = {
      {pkt.substr(0, text_at), kMaxReadText, ""},
      {pkt.substr(0, text_at), kMaxReadText + 1,
       "mail: read message: text longer than 16777216 bytes: mail: field longer than allowed"},
      {pkt.substr(0, subject_at), kMaxReadHeaderField + 1,
       "mail: read message: subject longer than 4096 bytes: mail: field longer than allowed"},
      {pkt.substr(0, subject_at), size_t{64} << 20,
       "mail: read message: subject longer than 4096 bytes: mail: field longer than allowed"},
  };
  for (const Case& c : cases) {
    Filler in(c.head, c.fill);
    auto r = NewReader(in);
    ASSERT_TRUE(r.ok());
    auto m = r->ReadMessage();
    if (c.want.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().Text();
      EXPECT_EQ(m->Body.size(), c.fill);
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.fill;
    EXPECT_TRUE(Is(m.error(), ErrFieldTooLong));
    EXPECT_EQ(m.error().Text(), c.want);
    // Stopped at the bound (give or take one buffer), not at the field's end.
    EXPECT_LT(in.taken(), c.head.size() + kMaxReadText + (1 << 20)) << c.fill;
  }
}

// Accepts `budget` writes, then fails.
class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(int budget) : budget_(budget) {}
  Error Write(std::string_view) override {
    // The budget counts calls, not bytes, and accepted data is thrown away. Once it is used up,
    // later writes keep failing.
    if (budget_-- > 0) return {};
    return Error::New("disk full");
  }

 private:
  int budget_;
};

// Yields `data`, then fails instead of ending.
class BrokenReader final : public ByteReader {
 public:
  explicit BrokenReader(std::string data) : data_(std::move(data)) {}
  // Hands out what is left in pieces as large as the buffer allows. Once the data is gone it
  // returns an error where a normal stream would report its end.
  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return Error::New("connection reset");
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

TEST(Packet, StreamFailures) {
  PacketHeader h = Header({2, 5020, 1042, 0}, {2, 5020, 1, 0});
  FailingWriter none(0);
  EXPECT_EQ(NewWriter(none, h).error().Text(), "mail: write packet header: disk full");
  // One write is enough for the header because the Writer sends it in a single call, so the
  // failure first shows in WriteMessage. Close does not remember that failure; it tries its own
  // write and reports under its own prefix.
  FailingWriter one(1);
  auto w = NewWriter(one, h);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->WriteMessage(Message{}).Text(), "mail: write message: disk full");
  EXPECT_EQ(w->Close().Text(), "mail: write packet terminator: disk full");

  // A failing stream at the message type is returned as it is; inside a
  // message it is wrapped.
  std::string pkt = RawPacket("05 Mar 24  12:00:00", "Hi", /*terminate=*/false);
  BrokenReader at_type(pkt);
  auto r = NewReader(at_type);
  ASSERT_TRUE(r.ok());
  // The complete message must be delivered although the stream breaks right behind it; the failure
  // belongs to the next call.
  ASSERT_TRUE(r->ReadMessage().ok());
  EXPECT_EQ(r->ReadMessage().error().Text(), "connection reset");
  // 70 bytes are the header plus 12 of the 14 bytes of message words, so the break comes inside
  // the message.
  BrokenReader mid(pkt.substr(0, 70));
  auto r2 = NewReader(mid);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->ReadMessage().error().Text(), "mail: read message: connection reset");
}

TEST(Streams, CopyReadAtMostAndFiles) {
  std::string big(600000, ' ');
  // A repeating alphabet makes lost, doubled or swapped pieces visible, which a constant fill
  // would hide.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  StringReader in(big);
  StringWriter out;
  EXPECT_EQ(Copy(out, in).value(), static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(out.str(), big);
  // Either side's failure ends the copy with it.
  BrokenReader broken("abc");
  StringWriter sink;
  EXPECT_EQ(Copy(sink, broken).error().Text(), "connection reset");
  // With one write allowed, the expected error also shows that Copy moves the 600000 bytes in more
  // than one piece.
  FailingWriter full(1);
  StringReader again(big);
  EXPECT_EQ(Copy(full, again).error().Text(), "disk full");

  StringReader two("PK");
  // A stream shorter than the limit is no error: what there is comes back.
  EXPECT_EQ(ReadAtMost(two, 4).value(), "PK");
  StringReader more(big);
  EXPECT_EQ(ReadAtMost(more, 4).value(), "abcd");

  auto dir = ScratchDir::Make("quorvalis-mail-test-");
  ASSERT_TRUE(dir.ok());
  const std::string path = PathJoin(dir->path(), "f");
  auto w = FileWriter::Create(path);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_TRUE((*w)->Write(big).ok());
  EXPECT_EQ((*w)->written(), static_cast<std::int64_t>(big.size()));
  ASSERT_TRUE((*w)->Close().ok());
  // A write after Close must report an error and not drop the data silently.
  EXPECT_FALSE((*w)->Write("late").ok());
  auto r = FileReader::Open(path);
  ASSERT_TRUE(r.ok());
  StringWriter back;
  ASSERT_TRUE(Copy(back, **r).ok());
  EXPECT_EQ(back.str(), big);
  ASSERT_TRUE((*r)->Seek(27).ok());
  // The position is counted from the start of the file: 27 % 26 is 1, so the bytes there begin
  // with 'b'.
  EXPECT_EQ(ReadAtMost(**r, 3).value(), "bcd");
  // The parent directories do not exist, and Create does not make them.
  EXPECT_FALSE(FileWriter::Create(PathJoin(dir->path(), "no/such/dir")).ok());
}

TEST(Streams, BoundedReadAllAndForEachChunk) {
  std::string big(600000, ' ');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // A bounded read-to-end takes exactly its limit and refuses one byte more.
  for (size_t limit : {big.size(), big.size() - 1, size_t{0}}) {
    StringReader whole(big);
    auto all = ReadAll(whole, limit);
    if (limit >= big.size()) {
      EXPECT_EQ(all.value(), big);
    } else {
      EXPECT_TRUE(Is(all.error(), ErrTooLong)) << limit;
    }
  }
  StringReader empty("");
  // A limit of zero is met by an empty stream, so this succeeds.
  EXPECT_EQ(ReadAll(empty, 0).value(), "");
  BrokenReader cut("abc");
  EXPECT_EQ(ReadAll(cut, 10).error().Text(), "connection reset");
  // Pieces come in order, no larger than asked; fn's failure ends the walk.
  StringReader chunks(big);
  std::string joined;
  size_t largest = 0;
  EXPECT_EQ(ForEachChunk(
                chunks,
                [&](std::string_view piece) {
                  largest = std::max(largest, piece.size());
                  joined.append(piece);
                  // A default-constructed Error means success and lets the walk go on.
                  return Error();
                },
                4096)
                .value(),
            static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(joined, big);
  EXPECT_LE(largest, 4096u);
  StringReader stopped(big);
  int calls = 0;
  auto stop = ForEachChunk(stopped, [&](std::string_view) {
    calls++;
    return Error::New("enough");
  });
  EXPECT_EQ(stop.error().Text(), "enough");
  // The input is far larger than one piece, so a single call shows that the walk stopped at the
  // first failure.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvalis::mail
