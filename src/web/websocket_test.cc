/*
 * Checks the codec against fixed byte strings and against frames from its own client encoder. Most
 * reader tests go through ReadAll, which feeds a fresh MessageReader and gathers its events and,
 * on failure, its close code. Expected header bytes are written out by hand, so an error shared by
 * encoder and reader would still show in the encoder tests.
 */
#include "web/websocket.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvalis::web {
namespace {

// Four different nonzero bytes, 37 fa 21 3d, so unmasking with the wrong key byte changes the
// result.
constexpr std::uint32_t kMask = 0x37fa213d;

// Every event the bytes make, or the close code the reader failed with.
struct Outcome {
  std::vector<Event> events;
  // 0 means the reader did not fail. Events completed before a failure stay in events.
  std::uint16_t failed_with = 0;
};

Outcome ReadAll(std::string_view bytes, ReaderLimits limits = {}) {
  MessageReader r(limits);
  Outcome out;
  // One byte at a time: every frame must survive being cut anywhere.
  for (char c : bytes) {
    r.Feed(std::string_view(&c, 1));
    // Next is called until it gives nothing, so an event left over after the first would be
    // collected too.
    for (;;) {
      auto ev = r.Next();
      if (!ev.ok()) {
        EXPECT_TRUE(Is(ev.error(), ErrProtocol));
        out.failed_with = r.CloseCode();
        return out;
      }
      if (!*ev) break;
      out.events.push_back(std::move(**ev));
    }
  }
  return out;
}

TEST(AcceptKey, MatchesTheRfcExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ValidClientKey, WantsSixteenBytesOfBase64) {
  EXPECT_TRUE(ValidClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(ValidClientKey(""));
  EXPECT_FALSE(ValidClientKey("dGhlIHNhbXBsZSBub25j"));          // 15 bytes, unpadded
  EXPECT_FALSE(ValidClientKey("dGhlIHNhbXBsZSBub25jZQ"));        // padding missing
  EXPECT_FALSE(ValidClientKey("dGhlIHNhbXBsZSBub25j!!=="));      // not base64
  EXPECT_FALSE(ValidClientKey("dGhlIHNhbXBsZSBub25jZWFh"));      // 18 bytes
}

TEST(EncodeFrame, UsesEachLengthForm) {
  EXPECT_EQ(EncodeFrame(Opcode::kBinary, "hi"), std::string("\x82\x02hi", 4));
  const std::string mid(300, 'x');
  // 300 is 0x012c: 7e announces two length bytes, 01 2c.
  EXPECT_EQ(EncodeFrame(Opcode::kBinary, mid).substr(0, 4), std::string("\x82\x7e\x01\x2c", 4));
  const std::string big(70000, 'x');
  // 70000 is 0x11170, written as eight bytes after 7f. The first byte 81 is the final-frame bit
  // with opcode 1.
  EXPECT_EQ(EncodeFrame(Opcode::kText, big).substr(0, 10),
            std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  // Without the final-frame bit only the opcode is left, so the byte is 01 and not 81.
  EXPECT_EQ(EncodeFrame(Opcode::kText, "a", false)[0], '\x01');
}

TEST(MessageReader, ReadsMaskedFramesOfEveryLengthForm) {
  // The sizes sit on both sides of each change of form: 125 and 126, then 65535 and 65536.
  for (size_t n : {size_t{0}, size_t{5}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string payload(n, 'q');
    // Both limits lie above the largest size, so only the length coding is tested.
    Outcome out = ReadAll(EncodeClientFrame(Opcode::kBinary, payload, kMask),
                          {.max_frame = 70000, .max_message = 70000});
    ASSERT_EQ(out.failed_with, 0) << n;
    ASSERT_EQ(out.events.size(), 1u) << n;
    EXPECT_EQ(out.events[0].type, Opcode::kBinary);
    EXPECT_EQ(out.events[0].data, payload);
  }
}

TEST(MessageReader, JoinsFragmentsAroundControlFrames) {
  const std::string bytes = EncodeClientFrame(Opcode::kText, "hel", kMask, false) +
                            EncodeClientFrame(Opcode::kPing, "p1", kMask) +
                            EncodeClientFrame(Opcode::kContinuation, "lo ", kMask, false) +
                            EncodeClientFrame(Opcode::kContinuation, "w\xc3\xb6rld", kMask) +
                            EncodeClientFrame(Opcode::kClose, ClosePayload(1000, "bye"), kMask);
  Outcome out = ReadAll(bytes);
  ASSERT_EQ(out.failed_with, 0);
  ASSERT_EQ(out.events.size(), 3u);
  // The ping comes first although the text began before it: the message is complete only with its
  // last fragment.
  EXPECT_EQ(out.events[0].kind, Event::Kind::kPing);
  EXPECT_EQ(out.events[0].data, "p1");
  EXPECT_EQ(out.events[1].kind, Event::Kind::kMessage);
  EXPECT_EQ(out.events[1].type, Opcode::kText);
  EXPECT_EQ(out.events[1].data, "hello w\xc3\xb6rld");
  EXPECT_EQ(out.events[2].kind, Event::Kind::kClose);
  EXPECT_EQ(out.events[2].close_code, 1000);
  EXPECT_EQ(out.events[2].data, "bye");
}

TEST(MessageReader, CloseWithoutStatus) {
  Outcome out = ReadAll(EncodeClientFrame(Opcode::kClose, "", kMask));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].close_code, kCloseNoStatus);
}

TEST(MessageReader, RefusesWhatBreaksTheProtocol) {
  const std::string big(200, 'x');
  // The hand-made headers break one rule each. c2 is a final binary frame with bit 0x40 set, and
  // 83 has opcode 3. fe 00 05 is a masked frame that spends two length bytes on 5.
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  } cases[] = {
      {"unmasked frame", EncodeFrame(Opcode::kBinary, "abc"), kCloseProtocolError},
      {"reserved bit", "\xc2\x80" + std::string(4, '\0'), kCloseProtocolError},
      {"unknown opcode", "\x83\x80" + std::string(4, '\0'), kCloseProtocolError},
      {"fragmented ping", EncodeClientFrame(Opcode::kPing, "x", kMask, false),
       kCloseProtocolError},
      {"long ping", EncodeClientFrame(Opcode::kPing, big, kMask), kCloseProtocolError},
      {"continuation first", EncodeClientFrame(Opcode::kContinuation, "x", kMask),
       kCloseProtocolError},
      {"message inside a message",
       EncodeClientFrame(Opcode::kText, "a", kMask, false) +
           EncodeClientFrame(Opcode::kText, "b", kMask),
       kCloseProtocolError},
      {"long form for a short length", std::string("\x82\xfe\x00\x05", 4) + "abcdabcde",
       kCloseProtocolError},
      {"top length bit", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       kCloseProtocolError},
      {"text not UTF-8", EncodeClientFrame(Opcode::kText, "\xff\xfe", kMask), kCloseInvalidData},
      {"close of one byte", EncodeClientFrame(Opcode::kClose, "x", kMask), kCloseProtocolError},
      {"reserved close code", EncodeClientFrame(Opcode::kClose, ClosePayload(1005), kMask),
       kCloseProtocolError},
      // Refused from the header alone: the 4 GiB are never awaited.
      {"oversized frame", std::string("\x82\xff\x00\x00\x00\x01\x00\x00\x00\x00", 10),
       kCloseTooBig},
  };
  for (const Case& c : cases) {
    Outcome out = ReadAll(c.bytes);
    EXPECT_EQ(out.failed_with, c.code) << c.name;
    // Also holds for the message inside a message, whose first fragment alone makes no event.
    EXPECT_TRUE(out.events.empty()) << c.name;
  }
}

TEST(MessageReader, BoundsAMessageOfManyFrames) {
  // No frame is final, so the limit must act before the message ends. Four frames make 400 bytes,
  // and the fifth would make 500, over 450, while each frame just meets max_frame.
  std::string bytes = EncodeClientFrame(Opcode::kBinary, std::string(100, 'a'), kMask, false);
  for (int i = 0; i < 5; i++) {
    bytes += EncodeClientFrame(Opcode::kContinuation, std::string(100, 'a'), kMask, false);
  }
  Outcome out = ReadAll(bytes, {.max_frame = 100, .max_message = 450});
  EXPECT_EQ(out.failed_with, kCloseTooBig);
}

TEST(MessageReader, StaysFailed) {
  MessageReader r;
  r.Feed(EncodeFrame(Opcode::kBinary, "x"));
  EXPECT_FALSE(r.Next().ok());
  // A correct frame, to show that the earlier error stays and not that new input is bad.
  r.Feed(EncodeClientFrame(Opcode::kBinary, "x", kMask));
  EXPECT_FALSE(r.Next().ok());
}

}  // namespace
}  // namespace quorvalis::web
