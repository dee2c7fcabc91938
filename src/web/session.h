// web::Session: a caller's WebSocket connection as a Conn. Binary messages
// carry the terminal's bytes both ways; a text message from the page is a
// control message ({"type":"resize","cols":80,"rows":25}). Pings are
// answered, a close is answered and read as the caller hanging up, and a
// client that breaks the protocol gets the matching close code. It offers
// no raw mode: transfer and door code never take it for Telnet. Downloads go
// by one-time link (DownloadLinker).
//
// Thread-safety: one thread reads; any thread may Write (one frame per
// Write, never interleaved), Close, or ask for WindowSize.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/conn.h"
#include "base/net.h"
#include "web/links.h"
#include "web/websocket.h"

namespace quorvalis::web {

// What the browser's terminal calls itself (who is online shows it).
inline constexpr std::string_view kTermType = "xterm.js";
// The page's terminal until it says otherwise.
inline constexpr int kDefaultColumns = 80;
inline constexpr int kDefaultRows = 25;

struct SessionInfo {
  std::string remote_addr;  // the caller's, "ip:port" (through trusted proxies)
  std::string ip;           // the same without the port (the links' owner)
  std::string base_url;     // where links point: "http://host:8080"
  std::string early_bytes;  // frames that came with the handshake
};

class Session final : public TerminalConn, public ReadDeadliner, public DownloadLinker {
 public:
  Session(std::unique_ptr<TcpConn> conn, SessionInfo info, Links* links);
  ~Session() override;

  Result<size_t> Read(std::span<char> buf) override;
  // One binary frame; a write that times out hangs the caller up.
  Result<size_t> Write(std::string_view data) override;
  // Sends a normal close (when still open) and closes the connection.
  Error Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    conn_->SetReadDeadline(t);
  }
  Result<std::unique_ptr<DownloadLink>> OfferDownload(const std::string& path,
                                                      const std::string& name) override;

 private:
  Error SendFrame(Opcode op, std::string_view payload);
  // Ends the connection with a close frame of code.
  void Fail(std::uint16_t code);
  void Control(const std::string& text);

  std::unique_ptr<TcpConn> conn_;
  const SessionInfo info_;
  Links* links_;
  MessageReader reader_;
  std::string pending_;  // terminal bytes received and not yet read
  bool peer_closed_ = false;

  std::mutex write_mu_;
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace quorvalis::web
