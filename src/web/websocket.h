// The WebSocket protocol (RFC 6455) as the board's web listener speaks it:
// the opening handshake's key, frame encoding, and a MessageReader that takes
// the client's bytes as they arrive and gives back whole messages, pings,
// pongs and the close, enforcing what a server must (masked client frames,
// no reserved bits, control frames short and unfragmented, fragments in
// order, text valid UTF-8) and what the board bounds (frame and message size).
// It is a codec: bytes in, values out, no sockets.
//
// Thread-safety: a MessageReader is used by one thread; the free functions
// have no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvalis::web {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes (RFC 6455 section 7.4.1).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // never sent: "the close said none"
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kClosePolicy = 1008;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// The client broke the protocol; CloseCode says which close to answer with.
inline constexpr ErrorKind ErrProtocol{"websocket: protocol error"};

// What a caller's browser may send at once. A terminal sends keystrokes and
// pasted text: far below these.
inline constexpr size_t kMaxFramePayload = 64 * 1024;
inline constexpr size_t kMaxMessage = 256 * 1024;

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view client_key);
// Whether a Sec-WebSocket-Key is what RFC 6455 asks: base64 of 16 bytes.
bool ValidClientKey(std::string_view client_key);

// One frame as the server sends it (never masked).
std::string EncodeFrame(Opcode op, std::string_view payload, bool fin = true);
// One frame as a client sends it, masked with mask (tests, the benchmark).
std::string EncodeClientFrame(Opcode op, std::string_view payload, std::uint32_t mask,
                              bool fin = true);
// A close frame's payload: the code, big-endian, then the reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason = {});

struct Event {
  enum class Kind { kMessage, kPing, kPong, kClose };
  Kind kind = Kind::kMessage;
  Opcode type = Opcode::kBinary;  // kMessage: kText or kBinary
  std::string data;               // message or ping/pong payload; close reason
  std::uint16_t close_code = kCloseNoStatus;  // kClose
};

struct ReaderLimits {
  size_t max_frame = kMaxFramePayload;
  size_t max_message = kMaxMessage;
};

// A client's frames to events. Feed the bytes read, then take Next until it
// gives nothing; after an error the reader stays failed.
class MessageReader {
 public:
  explicit MessageReader(ReaderLimits limits = {}) : limits_(limits) {}

  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole event, std::nullopt while more bytes are needed, or
  // ErrProtocol (the close code in CloseCode()).
  Result<std::optional<Event>> Next();
  // The close code to answer a failure with.
  std::uint16_t CloseCode() const { return close_code_; }
  // Bytes fed and not yet taken.
  size_t Buffered() const { return buffer_.size() - pos_; }

 private:
  Error Fail(std::uint16_t code, std::string_view why);
  const ReaderLimits limits_;
  std::string buffer_;
  size_t pos_ = 0;
  // A fragmented message in progress.
  std::optional<Opcode> message_type_;
  std::string message_;
  std::uint16_t close_code_ = 0;
  Error failed_;
};

}  // namespace quorvalis::web
