// FidoNet-technology mail codec: FTN addresses and their text form, and
// FTS-0001 type 2+ packets (58-byte header, packed messages, terminator),
// including the kludge lines this layer adds on writing (TZUTC, INTL, FMPT,
// TOPT) and interprets on reading, FTN line endings and the conversion of
// inbound UTF-8 text to CP437.
//
// Thread-safety: Address and the records are values; a Writer or Reader is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mail/io.h"

namespace quorvalis::mail {

namespace internal {
class BinReader;
}

// ReadMessage's result at the end of a packet: the terminator, or a stream
// that ends exactly where the next message would begin. No failure carries it.
inline constexpr ErrorKind ErrEndOfPacket{"EOF"};

// A field to be written holds a NUL byte: in a packet it would end the field
// early and the rest would be read as whatever follows (another message).
// The writer refuses it; the error names the field.
inline constexpr ErrorKind ErrNULInField{"mail: field holds a NUL byte"};

// A field of an inbound message is longer than the reader takes: a name or
// subject beyond kMaxReadHeaderField, a text beyond kMaxReadText. A link's
// packet must not make the tosser hold what it sends without end.
inline constexpr ErrorKind ErrFieldTooLong{"mail: field longer than allowed"};
// Far beyond what the format writes (36 and 72 bytes), so that lenient
// writers still get through.
inline constexpr size_t kMaxReadHeaderField = 4 * 1024;
inline constexpr size_t kMaxReadText = 16 * 1024 * 1024;

using TimePoint = std::chrono::system_clock::time_point;

struct Address {
  int Zone = 0;
  int Net = 0;
  int Node = 0;
  int Point = 0;  // 0: no point

  // "zone:net/node" or "zone:net/node.point"; never a domain.
  std::string String() const;
  // "net/node", as SEEN-BY lines name a node.
  std::string NetNode() const;
  bool IsZero() const { return Zone == 0 && Net == 0 && Node == 0 && Point == 0; }
  friend bool operator==(const Address&, const Address&) = default;
};

// Parses "zone:net/node[.point][@domain]" (the domain is ignored).
Result<Address> ParseAddress(std::string_view text);

struct PacketHeader {
  Address OrigAddr;
  Address DestAddr;
  TimePoint Created;
  // The offset from UTC of the zone whose calendar fields the header carries
  // (writing). Reading gives 0: the fields are taken as UTC.
  std::chrono::seconds CreatedUTCOffset{0};
  std::string Password;  // at most 8 bytes on the wire
};

using MessageAttr = std::uint16_t;
inline constexpr MessageAttr AttrPrivate = 0x0001;
inline constexpr MessageAttr AttrCrash = 0x0002;

struct Message {
  Address OrigAddr;
  Address DestAddr;
  MessageAttr Attr = 0;
  TimePoint Written;  // UTC
  std::string ToName;
  std::string FromName;
  std::string Subject;
  std::string Body;              // LF line ends inside the system
  bool SkipTZUTCKludge = false;  // writing only
  // Writing only: the date field shows Written in this offset from UTC (a
  // forwarded message keeps the TZUTC it came with, and its date with it).
  std::chrono::seconds WrittenUTCOffset{0};
};

class Writer {
 public:
  // Writes the 58-byte header at once; a password holding a NUL byte is
  // refused (ErrNULInField).
  static Result<Writer> New(ByteWriter& out, const PacketHeader& header);
  // Appends one packed message. A name, the subject or the body holding a
  // NUL byte is refused (ErrNULInField) and nothing is written.
  Error WriteMessage(const Message& msg);
  // Appends the two-byte terminator; does not close the stream.
  Error Close();

 private:
  Writer(ByteWriter& out, PacketHeader header) : out_(&out), header_(std::move(header)) {}
  ByteWriter* out_;
  PacketHeader header_;
};

inline Result<Writer> NewWriter(ByteWriter& out, const PacketHeader& header) {
  return Writer::New(out, header);
}

class Reader {
 public:
  // Reads and checks the 58-byte header.
  static Result<Reader> New(ByteReader& in);
  // The next packed message; ErrEndOfPacket at the end of the packet.
  Result<Message> ReadMessage();

  PacketHeader Header;

 private:
  explicit Reader(ByteReader& in);
  // Buffered field reader over the stream, kept across messages.
  std::shared_ptr<internal::BinReader> in_;
};

inline Result<Reader> NewReader(ByteReader& in) { return Reader::New(in); }

// Exposed for the tosser and tests.
std::string FormatFTSCDate(TimePoint t, std::chrono::seconds utc_offset = std::chrono::seconds{0});
Result<TimePoint> ParseFTSCDate(std::string_view raw);
// Offset of a TZUTC value ("+0200", "-0130", "0000"); false when it does not parse.
bool ParseTZUTCOffset(std::string_view value, std::chrono::seconds* offset);
// The offset the reader takes from a text's first TZUTC kludge at its top
// (an AREA line stepped over); zero when there is none or it does not parse.
std::chrono::seconds TZUTCOffsetOf(std::string_view text);

}  // namespace quorvalis::mail
