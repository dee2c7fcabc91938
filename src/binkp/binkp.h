// BinkP sessions (binkp/1.1 with CRAM-MD5): Dial calls a peer, Answer serves a
// peer that called us. A session runs the handshake (introduction, addresses,
// password) and then batches of files in both directions at once. The package
// knows nothing of packets or storage: the caller's Peer supplies the files
// to send and takes each received file as a stream. The session's parts:
// binkp/handshake.h, binkp/outbox.h (what we send), binkp/inbox.h (what we
// receive, and the threads that confirm it).
//
// Thread-safety: one session per connection. The Peer is called from the
// session's own threads (see Peer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "mail/io.h"

namespace quorvalis::binkp {

using TimePoint = std::chrono::system_clock::time_point;

// The byte stream a session runs on: a TCP connection or, in tests, one end
// of a socket pair. Close must wake a thread blocked in Read or Write.
class Stream : public mail::ByteReader, public mail::ByteWriter {
 public:
  virtual Error Close() = 0;
  // Bounds later reads (std::nullopt clears), as ReadDeadliner (base/conn.h)
  // does; a stream without deadlines ignores it.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) = 0;
};

// A Stream over a TcpConn (which it does not own).
class TcpStream final : public Stream {
 public:
  explicit TcpStream(TcpConn& conn) : conn_(conn) {}
  quorvalis::Result<size_t> Read(std::span<char> buf) override { return conn_.Read(buf); }
  Error Write(std::string_view data) override {
    auto n = conn_.Write(data);
    return n ? Error() : n.error();
  }
  Error Close() override { return conn_.Close(); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    conn_.SetReadDeadline(t);
  }

 private:
  TcpConn& conn_;
};

struct OutboundFile {
  std::string Name;       // the name the peer gets
  std::int64_t Size = 0;  // exactly the bytes Data yields
  TimePoint ModTime;
  std::shared_ptr<mail::ByteReader> Data;  // a mail::Seeker too, to allow M_GET resumes
};

// A file sent straight from disk, never read whole into memory: size is the
// byte count announced (and sent), counted when the file was prepared.
OutboundFile FileFromDisk(std::string name, std::string path, std::int64_t size,
                          TimePoint mod_time);

struct InboundFile {
  std::string Name;  // decoded, as the peer announced it
  std::int64_t Size = 0;
  TimePoint ModTime;      // zero when none was given
  std::uint64_t Seq = 0;  // numbers the files received in a session from 1
};

class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  // direction is "send" or "recv".
  virtual void RecordFrame(std::string_view direction, std::string_view line) = 0;
};

// What a session asks of the system it runs for. Every member has a default
// that suits a session with nothing to look up (Config's password and files
// for anyone, received files read and dropped).
//
// Thread-safety: PasswordFor, OutboundFilesFor and RescanOutboundFiles are
// called on the session's own thread (the one that called Dial or Answer),
// before any file arrives or between batches. ReceiveFile runs on the
// session's handler threads, for up to Config::FilesInFlight files at once and
// alongside FileReceived, which runs on its confirming thread, one file at a
// time in the order the files arrived (see binkp/inbox.h).
class Peer {
 public:
  virtual ~Peer() = default;
  // Answering with Config::PasswordsByAddress, once the caller has named its
  // addresses: the password it must give (empty: none), or std::nullopt for
  // a caller no link has, which is refused.
  virtual std::optional<std::string> PasswordFor(const std::vector<std::string>& addresses);
  // Answering, once the caller has given the right password: the files to
  // send it; std::nullopt sends Config::OutboundFiles.
  virtual std::optional<std::vector<OutboundFile>> OutboundFilesFor(
      const std::vector<std::string>& addresses);
  // After a batch that moved something: the files to offer in the next one.
  virtual std::vector<OutboundFile> RescanOutboundFiles();
  // Takes a received file as it arrives; its M_GOT goes out only once this
  // has returned without error.
  virtual Error ReceiveFile(const InboundFile& file, mail::ByteReader& data);
  // Called after the M_GOT of each file ReceiveFile took: the place for work
  // that need not hold up the confirmation. An error ends the session.
  virtual Error FileReceived(const InboundFile& file);
};

struct Config {
  std::vector<std::string> OurAddresses;
  // Answering: the password every caller must give (empty: none), unless
  // PasswordsByAddress.
  std::string Password;
  // Answering: callers are told apart by their addresses, and
  // Peer::PasswordFor says who is let in with which password.
  bool PasswordsByAddress = false;
  bool NoCRAM = false;
  std::string SysName;
  std::string Sysop;
  std::string Location;
  // The files to offer in the first batch (answering: unless
  // Peer::OutboundFilesFor names others).
  std::vector<OutboundFile> OutboundFiles;
  // How many received files may be in hand at once (from M_FILE until
  // Peer::FileReceived returns). Above 1 the session reads the next file
  // while earlier ones are still in Peer::ReceiveFile, so slow handlers (a
  // disk sync) overlap: ReceiveFile then runs for several files at once, and
  // alongside FileReceived, and must be safe for that. M_GOTs and FileReceived calls
  // still follow the order in which the files arrived.
  int FilesInFlight = 1;
  SessionRecorder* Recorder = nullptr;
  // Time the session has, from its start, to finish the handshake (the
  // peer's addresses and password); zero: no limit. Keeps a caller that
  // never authenticates from holding a slot.
  std::chrono::nanoseconds HandshakeTimeout{0};
  // The session ends once no byte has been read or written for this long;
  // zero: no limit. A session that keeps moving data is never cut short.
  std::chrono::nanoseconds IdleTimeout{0};
  // The clock both limits are measured on; none: the system clock.
  const Clock* TimerClock = nullptr;
};

// A session ended by HandshakeTimeout or IdleTimeout.
inline constexpr ErrorKind ErrTimedOut{"binkp: session timed out"};

struct SessionSummary {
  std::vector<std::string> RemoteAddresses;
  std::vector<std::string> FilesSent;      // confirmed by M_GOT, in order
  std::vector<std::string> FilesReceived;  // received whole and accepted
};

inline constexpr std::chrono::seconds closeGracePeriod{3};

// Calls the peer at "host:port". *summary holds what was exchanged even when
// the session fails (files confirmed before the failure stay in FilesSent).
// The connection is closed before Dial returns.
Error Dial(const Context& ctx, std::string_view address, const Config& config, Peer& peer,
           SessionSummary* summary);

// The originator's side on a stream that is already connected (Dial runs it
// after connecting); the stream is not closed.
Error DialStream(const Context& ctx, Stream& conn, const Config& config, Peer& peer,
                 SessionSummary* summary);

// Serves a peer on an accepted connection, which the caller closes.
Error Answer(const Context& ctx, Stream& conn, const Config& config, Peer& peer,
             SessionSummary* summary);
Error Answer(const Context& ctx, TcpConn& conn, const Config& config, Peer& peer,
             SessionSummary* summary);

// The M_NUL "TIME" value for a time: RFC 1123 with a numeric zone.
std::string FormatTimeLine(TimePoint t);

}  // namespace quorvalis::binkp
