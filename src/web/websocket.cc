/*
 * Turns WebSocket frames into bytes and back, and computes the handshake's accept key. Both
 * encoders build their header in FrameHeader and differ in masking. On the receiving side, Next
 * parses one frame at a time from buffer_ at pos_, joins data fragments in message_ and returns
 * control frames as they come. Each violation goes through the reader's Fail, which stores the
 * close code and an error that later calls to Next return again.
 */
#include "web/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "base/utf8.h"

namespace quorvalis::web {
namespace {

constexpr std::string_view kHandshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, size_t n) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A 20-byte digest needs 4 * 7 + 1 = 29, and the resize below cuts it back to 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                      static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string FrameHeader(Opcode op, size_t length, bool fin, bool masked) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(op)));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The shortest form that fits is chosen, as Next demands of its peer: 125 fits the second byte,
  // 300 becomes 126 then 01 2C, and 65536 takes 127 and eight bytes.
  if (length < 126) {
    h.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else if (length <= 0xFFFF) {
    h.push_back(static_cast<char>(mask_bit | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length));
  } else {
    h.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      h.push_back(static_cast<char>(static_cast<std::uint64_t>(length) >> shift));
    }
  }
  return h;
}

bool IsControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Close codes a peer may send (RFC 6455 section 7.4).
bool ValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // 1005 is left out because here it marks a close without a code, so it must not arrive as a real
  // one.
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

std::string AcceptKey(std::string_view client_key) {
  std::string joined(client_key);
  joined += kHandshakeGUID;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  // The raw 20 digest bytes are encoded, not their hex form, giving 28 characters.
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return Base64(digest.data(), digest.size());
}

bool ValidClientKey(std::string_view key) {
  // 16 bytes are 24 base64 characters ending in "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  std::array<unsigned char, 24> decoded{};
  // Returns -1 for characters outside base64, so the test for 18 refuses those too. The output
  // takes 18 of the 24 bytes.
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<int>(key.size()));
  // EVP_DecodeBlock counts the padding as zero bytes: 18 for 16 real ones.
  return n == 18;
}

std::string EncodeFrame(Opcode op, std::string_view payload, bool fin) {
  std::string out = FrameHeader(op, payload.size(), fin, false);
  out.append(payload);
  return out;
}

std::string EncodeClientFrame(Opcode op, std::string_view payload, std::uint32_t mask, bool fin) {
  std::string out = FrameHeader(op, payload.size(), fin, true);
  const std::array<char, 4> key = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                                   static_cast<char>(mask >> 8), static_cast<char>(mask)};
  out.append(key.data(), key.size());
  // The key index starts at 0 in every frame, also in a continuation, and Next unmasks the same
  // way.
  for (size_t i = 0; i < payload.size(); i++) out.push_back(payload[i] ^ key[i % 4]);
  return out;
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code));
  out.append(reason);
  return out;
}

Error MessageReader::Fail(std::uint16_t code, std::string_view why) {
  close_code_ = code;
  failed_ = Error::New("websocket: " + std::string(why), ErrProtocol);
  // The rest of the input is dropped: after a broken frame there is no known place where the next
  // one starts.
  buffer_.clear();
  pos_ = 0;
  return failed_;
}

// Consumes nothing until a whole frame is buffered. On a partial one it returns with pos_
// unchanged, and the next call parses the header again.
Result<std::optional<Event>> MessageReader::Next() {
  if (failed_.failed()) return failed_;
  for (;;) {
    // Bytes already taken are dropped now and then, so the buffer holds
    // little more than one frame.
    if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const std::string_view in = std::string_view(buffer_).substr(pos_);
    if (in.size() < 2) return std::optional<Event>();
    const auto byte = [&](size_t i) { return static_cast<std::uint8_t>(in[i]); };
    const bool fin = (byte(0) & 0x80) != 0;
    if ((byte(0) & 0x70) != 0) return Fail(kCloseProtocolError, "reserved bits set");
    const auto op = static_cast<Opcode>(byte(0) & 0x0F);
    switch (op) {
      case Opcode::kContinuation:
      case Opcode::kText:
      case Opcode::kBinary:
      case Opcode::kClose:
      case Opcode::kPing:
      case Opcode::kPong:
        break;
      default:
        return Fail(kCloseProtocolError, "unknown opcode");
    }
    if ((byte(1) & 0x80) == 0) return Fail(kCloseProtocolError, "unmasked client frame");
    std::uint64_t length = byte(1) & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (in.size() < 4) return std::optional<Event>();
      length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
      header = 4;
      if (length < 126) return Fail(kCloseProtocolError, "length not in its shortest form");
    } else if (length == 127) {
      if (in.size() < 10) return std::optional<Event>();
      length = 0;
      for (size_t i = 2; i < 10; i++) length = length << 8 | byte(i);
      header = 10;
      if (length >> 63 != 0) return Fail(kCloseProtocolError, "length's top bit set");
      if (length <= 0xFFFF) return Fail(kCloseProtocolError, "length not in its shortest form");
    }
    if (IsControl(op)) {
      if (!fin) return Fail(kCloseProtocolError, "fragmented control frame");
      if (length > 125) return Fail(kCloseProtocolError, "control frame too long");
    }
    // Checked before waiting for the payload, so an oversized frame is refused from its header and
    // is not buffered in full.
    if (length > limits_.max_frame) return Fail(kCloseTooBig, "frame too large");
    if (in.size() < header + 4 + length) return std::optional<Event>();
    const std::string_view key = in.substr(header, 4);
    // Copied because unmasking changes the bytes, and the buffer may be erased on the next pass.
    std::string payload(in.substr(header + 4, static_cast<size_t>(length)));
    for (size_t i = 0; i < payload.size(); i++) payload[i] ^= key[i % 4];
    pos_ += header + 4 + static_cast<size_t>(length);

    Event ev;
    switch (op) {
      case Opcode::kPing:
        ev.kind = Event::Kind::kPing;
        ev.data = std::move(payload);
        // Returns without touching message_, so a ping between two fragments leaves the message in
        // progress intact.
        return std::optional<Event>(std::move(ev));
      case Opcode::kPong:
        ev.kind = Event::Kind::kPong;
        ev.data = std::move(payload);
        return std::optional<Event>(std::move(ev));
      case Opcode::kClose:
        ev.kind = Event::Kind::kClose;
        if (payload.size() == 1) return Fail(kCloseProtocolError, "close payload of one byte");
        if (payload.size() >= 2) {
          ev.close_code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                     static_cast<std::uint8_t>(payload[1]));
          if (!ValidCloseCode(ev.close_code)) return Fail(kCloseProtocolError, "bad close code");
          ev.data = payload.substr(2);
          if (!IsValidUTF8(ev.data)) return Fail(kCloseInvalidData, "close reason not UTF-8");
        }
        return std::optional<Event>(std::move(ev));
      case Opcode::kContinuation:
        if (!message_type_) return Fail(kCloseProtocolError, "continuation without a message");
        break;
      default:  // text or binary: a new message
        if (message_type_) return Fail(kCloseProtocolError, "new message inside a fragmented one");
        message_type_ = op;
        message_.clear();
        break;
    }
    // Tested before appending and over all fragments so far, so many small frames cannot pass the
    // limit together.
    if (message_.size() + payload.size() > limits_.max_message) {
      return Fail(kCloseTooBig, "message too large");
    }
    message_ += payload;
    if (!fin) continue;
    ev.kind = Event::Kind::kMessage;
    ev.type = *message_type_;
    ev.data = std::move(message_);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    message_.clear();
    message_type_.reset();
    // Checked on the joined message, since a character of several bytes may be split between two
    // fragments.
    if (ev.type == Opcode::kText && !IsValidUTF8(ev.data)) {
      return Fail(kCloseInvalidData, "text message not UTF-8");
    }
    return std::optional<Event>(std::move(ev));
  }
}

}  // namespace quorvalis::web
