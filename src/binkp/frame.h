// BinkP wire layer: frames (a 2-byte header, bit 15 set for commands, then up
// to 32767 payload bytes), command numbers, file-name quoting, the CRAM-MD5
// helpers and the one-line rendering of a frame for session transcripts.
//
// Thread-safety: pure functions; frame writes to one stream must be serialised
// by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mail/io.h"

namespace quorvalis::binkp {

enum class Command : std::uint8_t {
  M_NUL = 0,
  M_ADR = 1,
  M_PWD = 2,
  M_FILE = 3,
  M_OK = 4,
  M_EOB = 5,
  M_GOT = 6,
  M_ERR = 7,
  M_BSY = 8,
  M_GET = 9,
  M_SKIP = 10,
};

// "M_NUL" ... "M_SKIP", "M_UNKNOWN" for any other value.
std::string CommandName(std::uint8_t command);
inline std::string CommandName(Command c) { return CommandName(static_cast<std::uint8_t>(c)); }

inline constexpr size_t kMaxFramePayload = 32767;

struct Frame {
  bool is_data = false;
  std::string payload;

  bool IsCommand(Command c) const {
    return !is_data && !payload.empty() &&
           static_cast<std::uint8_t>(payload[0]) == static_cast<std::uint8_t>(c);
  }
  std::uint8_t command() const {
    return payload.empty() ? 0 : static_cast<std::uint8_t>(payload[0]);
  }
  std::string_view argument() const {
    return payload.empty() ? std::string_view() : std::string_view(payload).substr(1);
  }
};

// The encoded frames, ready to be written (errors for oversized payloads).
::quorvalis::Result<std::string> EncodeCommandFrame(Command command, std::string_view argument);
::quorvalis::Result<std::string> EncodeDataFrame(std::string_view data);

Error WriteCommandFrame(mail::ByteWriter& w, Command command, std::string_view argument);
Error WriteDataFrame(mail::ByteWriter& w, std::string_view data);
// Header and payload in one write.
Error WriteFrame(mail::ByteWriter& w, bool is_data, std::string_view payload);
// A header read failure (end of input included) is returned unchanged.
::quorvalis::Result<Frame> ReadFrame(mail::ByteReader& r);
// The same into *f, reusing its payload's storage (a stream of data frames of
// one size then costs no allocation and no clearing).
Error ReadFrame(mail::ByteReader& r, Frame* f);
// The two halves of ReadFrame: the header (data or command, and the
// payload's length), then the payload into *f.
struct FrameHeader {
  bool is_data = false;
  size_t length = 0;
};
::quorvalis::Result<FrameHeader> ReadFrameHeader(mail::ByteReader& r);
Error ReadFramePayload(mail::ByteReader& r, FrameHeader h, Frame* f);
// What a payload read cut short by the end of input or a failure returns.
Error FramePayloadError(Error cause);

std::string QuoteFileName(std::string_view name);
std::string DequoteFileName(std::string_view wire);

// 16 random bytes as 32 lower-case hex digits.
::quorvalis::Result<std::string> GenerateChallenge();
// HMAC-MD5(password, challenge bytes) as lower-case hex; a challenge that is
// not hex is used as text.
std::string CramDigest(std::string_view password, std::string_view challenge);
// The challenge offered by an "OPT ... CRAM-MD5-<challenge>" M_NUL argument.
std::optional<std::string> ParseCRAMChallenge(std::string_view argument);

// One transcript line; M_PWD arguments are never shown.
std::string FrameLine(bool is_data, std::string_view payload);
// The line of a data frame of this many bytes.
std::string DataFrameLine(size_t size);

}  // namespace quorvalis::binkp
