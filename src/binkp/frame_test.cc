/*
 * Checks the frame layer against literal wire bytes and exact error texts, then reads the same
 * frames back through in-memory streams. Name quoting, the digest and the transcript lines are
 * tested as plain functions. The last test drives Wire over a stream that returns small pieces, to
 * show that splitting the input does not change what the reader receives.
 */
#include "binkp/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "binkp/wire.h"
#include "mail/io.h"

namespace quorvalis::binkp {
namespace {

TEST(Frame, EncodingAndLimits) {
  mail::StringWriter w;
  ASSERT_TRUE(WriteCommandFrame(w, Command::M_EOB, "").ok());
  // The explicit length makes the string exactly these three bytes: command bit, payload length 1,
  // and command number 5.
  EXPECT_EQ(w.str(), std::string("\x80\x01\x05", 3));

  mail::StringWriter big;
  ASSERT_TRUE(WriteDataFrame(big, std::string(32767, 'x')).ok());
  EXPECT_EQ(big.str().substr(0, 2), "\x7f\xff");
  // Two header bytes plus the largest payload, 32767.
  EXPECT_EQ(big.str().size(), 32769u);
  mail::StringWriter none;
  EXPECT_EQ(WriteDataFrame(none, std::string(32768, 'x')).Text(),
            "binkp: data frame too large (32768 bytes)");
  // The argument alone would fit; the command byte brings the payload to 32768, one over the
  // limit.
  EXPECT_EQ(WriteCommandFrame(none, Command::M_NUL, std::string(32767, 'x')).Text(),
            "binkp: command M_NUL argument too long (32767 bytes)");
  // Rejected frames must leave no bytes in the stream, not even a header.
  EXPECT_TRUE(none.str().empty());

  // Read back: command, data, empty command frame, then the end of input.
  mail::StringWriter all;
  ASSERT_TRUE(WriteCommandFrame(all, Command::M_FILE, "a.pkt 3 0 0").ok());
  ASSERT_TRUE(WriteDataFrame(all, "abc").ok());
  // WriteCommandFrame adds a command byte every time, so an empty command frame needs WriteFrame.
  ASSERT_TRUE(WriteFrame(all, false, "").ok());
  mail::StringReader r(all.str());
  auto f1 = ReadFrame(r);
  ASSERT_TRUE(f1.ok());
  EXPECT_TRUE(f1->IsCommand(Command::M_FILE));
  EXPECT_EQ(f1->argument(), "a.pkt 3 0 0");
  auto f2 = ReadFrame(r);
  ASSERT_TRUE(f2.ok());
  EXPECT_TRUE(f2->is_data);
  EXPECT_EQ(f2->payload, "abc");
  auto f3 = ReadFrame(r);
  ASSERT_TRUE(f3.ok());
  EXPECT_FALSE(f3->is_data);
  EXPECT_TRUE(f3->payload.empty());
  auto end = ReadFrame(r);
  EXPECT_TRUE(Is(end.error(), ErrEOF));

  // The header announces five payload bytes but only three follow. The literal is split because
  // "ab" would otherwise be read as part of the \x03 escape.
  mail::StringReader cut(
      std::string("\x80\x05\x03"
                  "ab",
                  5));
  EXPECT_EQ(ReadFrame(cut).error().Text(), "binkp: read frame payload: unexpected EOF");
}

TEST(Frame, CommandNames) {
  EXPECT_EQ(CommandName(Command::M_NUL), "M_NUL");
  EXPECT_EQ(CommandName(Command::M_SKIP), "M_SKIP");
  // 11 is the first number past M_SKIP.
  EXPECT_EQ(CommandName(std::uint8_t{11}), "M_UNKNOWN");
}

TEST(Frame, FileNameQuoting) {
  EXPECT_EQ(QuoteFileName("my file\\.pkt"), "my\\x20file\\x5c.pkt");
  // Control bytes are escaped, but 0xE9 stays as it is.
  EXPECT_EQ(QuoteFileName("a\x7f\x01\xE9"), "a\\x7f\\x01\xE9");
  struct Case {
    std::string wire, want;
  };
  // Covers the long and short escapes, capital hex digits, and sequences that must survive as
  // written: a capital X, a trailing backslash and a bad digit.
  const Case cases[] = {
      {"my\\x20file\\x5c.pkt", "my file\\.pkt"},
      {"my\\20file", "my file"},
      {"A\\X41", "A\\X41"},
      {"a\\x4A", "aJ"},
      {"end\\", "end\\"},
      {"a\\xg1", "a\\xg1"},
      {"\xE9.pkt", "\xE9.pkt"},
  };
  for (const auto& c : cases) EXPECT_EQ(DequoteFileName(c.wire), c.want) << c.wire;
  // Every byte value must survive quoting followed by dequoting, including NUL and the backslash
  // itself.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(DequoteFileName(QuoteFileName(all)), all);
}

TEST(Frame, CramMD5) {
  // RFC 2104 test vector 2: key "Jefe", data "what do ya want for nothing?".
  EXPECT_EQ(CramDigest("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  // A hex challenge is decoded first.
  EXPECT_EQ(CramDigest("Jefe", "7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
            "750c783e6ab0b503eaa86e310a5db738");
  auto c1 = GenerateChallenge();
  auto c2 = GenerateChallenge();
  ASSERT_TRUE(c1.ok());
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c1->size(), 32u);
  EXPECT_EQ(c1->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two equal 16-byte random values are too unlikely to make this check flaky.
  EXPECT_NE(*c1, *c2);

  EXPECT_EQ(ParseCRAMChallenge("OPT ND CRAM-MD5-abc").value_or("-"), "abc");
  // A prefix with nothing after it counts as no offer.
  EXPECT_FALSE(ParseCRAMChallenge("OPT CRAM-MD5-").has_value());
  EXPECT_FALSE(ParseCRAMChallenge("opt CRAM-MD5-abc").has_value());
  EXPECT_FALSE(ParseCRAMChallenge("OPT").has_value());
  EXPECT_FALSE(ParseCRAMChallenge("VER CRAM-MD5-abc").has_value());
}

TEST(Frame, TranscriptLines) {
  // Builds a command payload: the command byte, then its argument.
  auto cmd = [](Command c, std::string arg) { return std::string(1, static_cast<char>(c)) + arg; };
  EXPECT_EQ(FrameLine(true, std::string(1699, 'x')), "DATA 1699 bytes");
  EXPECT_EQ(FrameLine(false, ""), "(empty command frame)");
  EXPECT_EQ(FrameLine(false, cmd(Command::M_EOB, "")), "M_EOB");
  EXPECT_EQ(FrameLine(false, cmd(Command::M_NUL, "SYS Test")), "M_NUL SYS Test");
  EXPECT_EQ(FrameLine(false, cmd(Command::M_PWD, "Secret1")), "M_PWD ***");
  EXPECT_EQ(FrameLine(false, cmd(Command::M_PWD, "")), "M_PWD ***");
  EXPECT_EQ(FrameLine(false, cmd(Command::M_PWD, "CRAM-MD5-0123abcd")), "M_PWD CRAM-MD5-***");
  // 0x20 is command number 32, which has no name, yet its argument is still shown.
  EXPECT_EQ(FrameLine(false, std::string(1, '\x20') + "x"), "M_UNKNOWN x");
}

// Bytes handed out a few at a time, as a slow connection does.
class TrickleStream final : public Stream {
 public:
  explicit TrickleStream(std::string data) : data_(std::move(data)) {}
  quorvalis::Result<size_t> Read(std::span<char> buf) override {
    if (at_ == data_.size()) return Error(ErrEOF);
    // Gives between one and seven bytes depending on the position, and never more than the buffer
    // or the remaining data. With large buffers the pieces run 1, 2, 4 and repeat.
    size_t n = std::min({buf.size(), data_.size() - at_, size_t{1} + at_ % 7});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  // The test only reads, so the rest of the interface does nothing and reports success.
  Error Write(std::string_view) override { return {}; }
  Error Close() override { return {}; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}

 private:
  std::string data_;
  size_t at_ = 0;
};

// Data frames read in place reach the reader whole, whatever pieces the
// connection gives; commands arrive as frames; a cut payload and a reader's
// refusal end the read.
TEST(Wire, DataFramesInPlaceAcrossReads) {
  std::string payload(30000, '\0');
  // 31 is odd, so the bytes run through all 256 values before repeating; a lost, doubled or
  // swapped piece would show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  mail::StringWriter out;
  ASSERT_TRUE(WriteDataFrame(out, payload).ok());
  ASSERT_TRUE(WriteCommandFrame(out, Command::M_EOB, "").ok());
  ASSERT_TRUE(WriteDataFrame(out, "cut short").ok());
  std::string wire = out.str();
  // The last frame announces nine bytes, but only six remain.
  wire.resize(wire.size() - 3);

  TrickleStream conn(wire);
  Wire w(conn, SystemClock(), nullptr);
  std::string got;
  // Collects the data pieces; returning an empty Error lets the read go on.
  auto take = [&](std::string_view piece) {
    got.append(piece);
    return Error();
  };
  Frame f;
  ASSERT_TRUE(w.ReadFromConn(&f, take).ok());
  EXPECT_TRUE(f.is_data);
  EXPECT_TRUE(got == payload);
  ASSERT_TRUE(w.ReadFromConn(&f, take).ok());
  EXPECT_TRUE(f.IsCommand(Command::M_EOB));
  // This read also passes through take, so got is compared with the payload before this point.
  EXPECT_EQ(w.ReadFromConn(&f, take).Text(), "binkp: read frame payload: unexpected EOF");

  // Uses the uncut stream, so the callback's refusal is the only cause of failure. Its error must
  // come back without an added prefix.
  TrickleStream again(out.str());
  Wire w2(again, SystemClock(), nullptr);
  EXPECT_EQ(w2.ReadFromConn(&f, [](std::string_view) { return Error::New("disk full"); }).Text(),
            "disk full");
}

}  // namespace
}  // namespace quorvalis::binkp
