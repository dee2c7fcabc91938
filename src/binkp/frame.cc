/*
 * Turns commands and data into length-prefixed frames and back, and supplies the text helpers that
 * travel inside them. The write functions check the payload size first, then build header and
 * payload in one string and hand it to the writer. Reading runs header first, then exactly the
 * announced number of bytes, so the two halves must be called in that order on one stream. The hex
 * helpers are shared by name dequoting, challenge generation and the digest. No state is kept
 * between calls.
 */
#include "binkp/frame.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::binkp {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Two digits per byte, high nibble first: 0x5C gives "5c".
std::string HexEncode(const unsigned char* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0F]);
  }
  return out;
}

// Takes either letter case; -1 marks a character that is not a hex digit, which callers test
// before combining nibbles.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All or nothing: an odd length or one bad digit yields nullopt, never a partial result. An empty
// string decodes to an empty string.
std::optional<std::string> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Big-endian, with the top bit set for commands. A one-byte command payload gives 80 01, a full
// data frame 7F FF. The mask drops higher length bits silently, so callers check the limit first.
std::string Header(bool is_data, size_t length) {
  std::uint16_t h = static_cast<std::uint16_t>(length & 0x7FFF);
  if (!is_data) h |= 0x8000;
  return std::string{static_cast<char>(h >> 8), static_cast<char>(h & 0xFF)};
}

}  // namespace

std::string CommandName(std::uint8_t command) {
  // Indexed by the command's number, so the order must match the Command enum.
  static constexpr const char* kNames[] = {"M_NUL", "M_ADR", "M_PWD", "M_FILE", "M_OK",  "M_EOB",
                                           "M_GOT", "M_ERR", "M_BSY", "M_GET",  "M_SKIP"};
  if (command < std::size(kNames)) return kNames[command];
  return "M_UNKNOWN";
}

::quorvalis::Result<std::string> EncodeCommandFrame(Command command, std::string_view argument) {
  // The command byte counts towards the payload, so the longest argument is 32766 bytes.
  if (argument.size() + 1 > kMaxFramePayload) {
    return Errorf("binkp: command %s argument too long (%d bytes)", CommandName(command),
                  argument.size());
  }
  std::string out = Header(false, argument.size() + 1);
  out.push_back(static_cast<char>(command));
  out.append(argument);
  return out;
}

::quorvalis::Result<std::string> EncodeDataFrame(std::string_view data) {
  if (data.size() > kMaxFramePayload) {
    return Errorf("binkp: data frame too large (%d bytes)", data.size());
  }
  std::string out = Header(true, data.size());
  out.append(data);
  return out;
}

// For a command, the payload already starts with its command byte. An empty command payload is
// accepted and goes out as a bare header.
Error WriteFrame(mail::ByteWriter& w, bool is_data, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) {
    if (is_data) return Errorf("binkp: data frame too large (%d bytes)", payload.size());
    // An oversized payload has a first byte to name the command by; the count leaves that byte
    // out, so a 32768-byte payload is reported as 32767.
    return Errorf("binkp: command %s argument too long (%d bytes)",
                  CommandName(static_cast<std::uint8_t>(payload[0])), payload.size() - 1);
  }
  std::string out = Header(is_data, payload.size());
  out.append(payload);
  if (Error err = w.Write(out); err.failed()) return Errorf("binkp: write frame: %w", err);
  return {};
}

Error WriteCommandFrame(mail::ByteWriter& w, Command command, std::string_view argument) {
  // An encoding error returns here, before the writer has received anything.
  std::string frame = TRY(EncodeCommandFrame(command, argument));
  if (Error err = w.Write(frame); err.failed()) return Errorf("binkp: write frame: %w", err);
  return {};
}

Error WriteDataFrame(mail::ByteWriter& w, std::string_view data) {
  std::string frame = TRY(EncodeDataFrame(data));
  if (Error err = w.Write(frame); err.failed()) return Errorf("binkp: write frame: %w", err);
  return {};
}

::quorvalis::Result<FrameHeader> ReadFrameHeader(mail::ByteReader& r) {
  char header[2];
  TRY(mail::ReadFull(r, header));
  // Going through unsigned char prevents sign extension of bytes from 0x80 up. Bytes 80 05 give
  // 0x8005: a command with five payload bytes.
  auto h = static_cast<std::uint16_t>(static_cast<unsigned char>(header[0]) << 8 |
                                      static_cast<unsigned char>(header[1]));
  return FrameHeader{(h & 0x8000) == 0, static_cast<size_t>(h & 0x7FFF)};
}

Error FramePayloadError(Error cause) {
  // Input ending inside a payload must not look like a normal end between frames, so callers
  // testing for ErrEOF do not match it.
  if (Is(cause, ErrEOF)) cause = Error(ErrUnexpectedEOF);
  return Errorf("binkp: read frame payload: %w", cause);
}

Error ReadFramePayload(mail::ByteReader& r, FrameHeader h, Frame* f) {
  f->is_data = h.is_data;
  // Resizing keeps the string's capacity, which lets a reused Frame avoid allocating again.
  f->payload.resize(h.length);
  if (!f->payload.empty()) {
    Error err = mail::ReadFull(r, f->payload);
    if (err.failed()) {
      // A failed read leaves no partial payload behind, though is_data already holds the new
      // header's value.
      f->payload.clear();
      return FramePayloadError(err);
    }
  }
  return {};
}

Error ReadFrame(mail::ByteReader& r, Frame* f) {
  // A header error leaves before *f is touched.
  return ReadFramePayload(r, TRY(ReadFrameHeader(r)), f);
}

::quorvalis::Result<Frame> ReadFrame(mail::ByteReader& r) {
  Frame f;
  TRY(ReadFrame(r, &f));
  return f;
}

std::string QuoteFileName(std::string_view name) {
  // Spaces are escaped because they separate the fields of a command argument, and backslashes so
  // that dequoting can restore them. Bytes from 0x80 up pass unchanged.
  return EscapeBytesIf(name, [](unsigned char c) { return c <= 0x20 || c == '\\' || c == 0x7F; });
}

// Accepts both "\x20" and the shorter "\20" for a space. A backslash that starts neither form is
// kept as an ordinary character, so malformed names never fail.
std::string DequoteFileName(std::string_view wire) {
  std::string out;
  size_t i = 0;
  while (i < wire.size()) {
    if (wire[i] == '\\') {
      // The two forms cannot be confused, since 'x' is not a hex digit. The bound requires all
      // four characters to be present.
      if (i + 3 < wire.size() && wire[i + 1] == 'x' && HexValue(wire[i + 2]) >= 0 &&
          HexValue(wire[i + 3]) >= 0) {
        out.push_back(static_cast<char>(HexValue(wire[i + 2]) << 4 | HexValue(wire[i + 3])));
        i += 4;
        continue;
      }
      if (i + 2 < wire.size() && HexValue(wire[i + 1]) >= 0 && HexValue(wire[i + 2]) >= 0) {
        out.push_back(static_cast<char>(HexValue(wire[i + 1]) << 4 | HexValue(wire[i + 2])));
        i += 3;
        continue;
      }
    }
    out.push_back(wire[i]);
    i++;
  }
  return out;
}

::quorvalis::Result<std::string> GenerateChallenge() {
  std::array<unsigned char, 16> raw{};
  // RAND_bytes reports success only with 1; any other result must not yield a challenge.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Errorf("binkp: generate CRAM-MD5 challenge: %w",
                  Error::New("random source unavailable"));
  }
  return HexEncode(raw.data(), raw.size());
}

std::string CramDigest(std::string_view password, std::string_view challenge) {
  // "abc" has an odd length, so its three characters are hashed as text, while "6162" is hashed as
  // the two bytes "ab".
  std::string message = HexDecode(challenge).value_or(std::string(challenge));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  // MD5 gives 16 bytes, hence 32 digits.
  return HexEncode(out, len);
}

std::optional<std::string> ParseCRAMChallenge(std::string_view argument) {
  // "OPT" must be the first word, in capitals. The first word with a non-empty challenge wins, and
  // other options before it are skipped.
  auto words = Fields(argument);
  if (words.size() < 2 || words[0] != "OPT") return std::nullopt;
  for (size_t i = 1; i < words.size(); i++) {
    std::string_view w = words[i];
    if (w.size() > 9 && w.substr(0, 9) == "CRAM-MD5-") return std::string(w.substr(9));
  }
  return std::nullopt;
}

std::string DataFrameLine(size_t size) { return Sprintf("DATA %d bytes", size); }

std::string FrameLine(bool is_data, std::string_view payload) {
  if (is_data) return DataFrameLine(payload.size());
  if (payload.empty()) return "(empty command frame)";
  auto command = static_cast<std::uint8_t>(payload[0]);
  std::string_view arg = payload.substr(1);
  std::string name = CommandName(command);
  if (command == static_cast<std::uint8_t>(Command::M_PWD)) {
    // The mask still tells a digest login from a plain password. An empty password also shows
    // "***", so the line does not reveal that it was empty.
    bool cram = arg.size() > 8 && arg.substr(0, 9) == "CRAM-MD5-";
    return name + (cram ? " CRAM-MD5-***" : " ***");
  }
  if (arg.empty()) return name;
  return name + " " + std::string(arg);
}

}  // namespace quorvalis::binkp
