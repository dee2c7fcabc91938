// QWK offline mail packets: the archive a caller takes away (CONTROL.DAT,
// MESSAGES.DAT, the conference indexes, PERSONAL.NDX, TOREADER.EXT) and the
// reply archive a caller sends back, with the QWKE header lines that carry
// To, From and Subject longer than the 25 bytes of a header.
//
// This is a codec: it knows nothing of areas or accounts. Reading replies is
// reading outside input: every length comes from the data and is checked
// against what is there, and archive entries are read with a size bound.
//
// Thread-safety: free functions over their arguments only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvalis::qwk {

inline constexpr size_t kBlockSize = 128;
inline constexpr std::string_view kProducer = "Produced by Quorvalis BBS";
// The largest reply message file read from an archive.
inline constexpr size_t kMaxReplyBytes = 32 << 20;

struct MessageHeader {
  std::uint8_t Status = 0;
  std::int64_t Number = 0;
  // Written and read as UTC.
  std::chrono::system_clock::time_point Written{};
  std::string To;
  std::string From;
  std::string Subject;
  std::int64_t RefNumber = 0;
  std::int64_t Blocks = 0;
  std::int64_t Conference = 0;
  std::int64_t LogicalNumber = 0;
  bool HasTagline = false;
};

struct PackedMessage {
  MessageHeader Header;
  std::string Text;  // lines separated by LF
};

struct ConferenceInfo {
  std::int64_t Number = 0;
  std::string Name;
};

struct AreaEntry {
  std::int64_t Number = 0;
  std::string Flags;
};

struct NDXRecord {
  std::int64_t MessageRecordNumber = 0;
  std::int64_t Conference = 0;
};

struct ControlInfo {
  std::string BBSName;
  std::string City;
  std::string Phone;
  std::string SysopName;
  std::string BBSID;
  std::chrono::system_clock::time_point PacketTime{};
  std::string CallerName;
  std::vector<std::string> PersonalNames;
  std::vector<ConferenceInfo> Conferences;
  std::string WelcomeFile;
  std::string NewsFile;
  std::string GoodbyeFile;
  std::string Username;
  std::vector<AreaEntry> Areas;
};

struct Kludges {
  std::string To;
  std::string From;
  std::string Subject;
};

Error BuildQWKPacket(const std::string& path, const ControlInfo& control,
                     std::vector<PackedMessage> messages);

// The files of a packet, appended to out.
Error WriteControlDAT(std::string& out, const ControlInfo& control);
// Record 0 is the producer text; each message's Blocks is set from its text.
Error WriteMessagesDAT(std::string& out, const std::vector<PackedMessage>& messages);
Error WriteNDX(std::string& out, const std::vector<NDXRecord>& records);
Error WriteToReaderEXT(std::string& out, const std::string& username,
                       const std::vector<AreaEntry>& areas);

// A MESSAGES.DAT or a reply .MSG file; record 0 is skipped.
Result<std::vector<PackedMessage>> ReadMessagesDAT(std::string_view data);
// The messages of a reply archive, found by the BBS id.
Result<std::vector<PackedMessage>> ParseReplyPacket(const std::string& path,
                                                    const std::string& bbs_id);

std::string AddKludges(std::string_view to, std::string_view from, std::string_view subject,
                       std::string_view text);
std::pair<Kludges, std::string> ParseQWKEKludges(std::string_view text);

// Record number n as a Microsoft Binary Format single, in file order.
std::array<std::uint8_t, 4> MBFSingle(std::uint32_t n);
// The header record of a message (Blocks as given).
std::string encodeHeader(const MessageHeader& h);
MessageHeader decodeHeader(std::string_view record);

}  // namespace quorvalis::qwk
