/*
 * Runs a terminal session over WebSocket frames. Read feeds socket bytes to reader_ and takes
 * events from it until a binary message yields terminal bytes, which wait in pending_ until the
 * caller has taken them. Pings, resizes and closes are handled inside that same loop, so they take
 * effect only while a thread is reading. Frames from Write, pongs and closes all leave through
 * SendFrame, where write_mu_ and close_sent_ keep them in order.
 */
#include "web/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quorvalis::web {

namespace {
// Bounds on what a page may claim its terminal measures.
constexpr int kMaxColumns = 1000;
constexpr int kMaxRows = 1000;
}  // namespace

Session::Session(std::unique_ptr<TcpConn> conn, SessionInfo info, Links* links)
    : TerminalConn("web", info.remote_addr, std::string(kTermType),
                   {kDefaultColumns, kDefaultRows}),
      conn_(std::move(conn)),
      info_(std::move(info)),
      links_(links) {
  // Frames read along with the handshake are no longer in the socket, so they must be queued
  // before the first Read.
  reader_.Feed(info_.early_bytes);
}

Session::~Session() { (void)Close(); }

Error Session::SendFrame(Opcode op, std::string_view payload) {
  // The lock covers the close_sent_ test and the write together, so no frame can follow a close
  // frame.
  std::lock_guard lock(write_mu_);
  if (close_sent_.load()) return Error(ErrClosed);
  if (op == Opcode::kClose) close_sent_ = true;
  Result<size_t> n = conn_->Write(EncodeFrame(op, payload));
  if (n.ok()) return {};
  // A browser that stopped taking output is hung up, so that a reader
  // waiting on it ends too.
  if (Is(n.error(), ErrTimeout)) (void)conn_->Close();
  return n.error();
}

Error Session::Close() {
  if (closed_.exchange(true)) return {};
  (void)SendFrame(Opcode::kClose, ClosePayload(kCloseNormal));
  // Runs even if the close frame was refused, as after Read has already answered the peer's close.
  return conn_->Close();
}

void Session::Fail(std::uint16_t code) {
  (void)SendFrame(Opcode::kClose, ClosePayload(code));
  closed_ = true;
  (void)conn_->Close();
}

void Session::Control(const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.value("type", "") != "resize") return;  // unknown: ignored
  const auto cols = j.find("cols");
  const auto rows = j.find("rows");
  if (cols == j.end() || rows == j.end() || !cols->is_number_integer() ||
      !rows->is_number_integer()) {
    return;
  }
  // Read as 64 bits so that 4294967297 fails the range test instead of being cut to 1.
  const auto c = cols->get<std::int64_t>();
  const auto r = rows->get<std::int64_t>();
  if (c < 1 || r < 1 || c > kMaxColumns || r > kMaxRows) return;
  SetWindowSize({static_cast<int>(c), static_cast<int>(r)});
}

Result<size_t> Session::Read(std::span<char> out) {
  if (out.empty()) return size_t{0};
  std::array<char, 4096> buf{};
  for (;;) {
    if (!pending_.empty()) {
      // A 10-byte message read 4 bytes at a time comes out as 4, 4 and 2.
      const size_t n = std::min(out.size(), pending_.size());
      std::memcpy(out.data(), pending_.data(), n);
      pending_.erase(0, n);
      return n;
    }
    // Tested after pending_, so bytes received before a close are still delivered.
    if (peer_closed_ || closed_.load()) return Error(ErrEOF);
    // Whole events first: bytes that came with the handshake, or the rest
    // of the last read.
    Result<std::optional<Event>> ev = reader_.Next();
    if (!ev.ok()) {
      Fail(reader_.CloseCode());
      return ev.error();
    }
    if (!*ev) {
      Result<size_t> n = conn_->Read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) return n.error();
      reader_.Feed(std::string_view(buf.data(), *n));
      continue;
    }
    Event& e = **ev;
    switch (e.kind) {
      case Event::Kind::kMessage:
        if (e.type == Opcode::kBinary) {
          // An empty message adds nothing and the loop goes on, so Read does not return 0 for it.
          pending_ += e.data;
        } else {
          Control(e.data);
        }
        break;
      case Event::Kind::kPing:
        if (Error err = SendFrame(Opcode::kPong, e.data); err.failed()) return err;
        break;
      case Event::Kind::kPong:
        break;
      case Event::Kind::kClose:
        // The answer echoes the code (RFC 6455 5.5.1); then the caller is gone.
        peer_closed_ = true;
        (void)SendFrame(Opcode::kClose, e.close_code == kCloseNoStatus
                                            ? std::string()
                                            : ClosePayload(e.close_code));
        break;
    }
  }
}

Result<size_t> Session::Write(std::string_view data) {
  if (data.empty()) return size_t{0};
  if (Error err = SendFrame(Opcode::kBinary, data); err.failed()) return err;
  return data.size();
}

Result<std::unique_ptr<DownloadLink>> Session::OfferDownload(const std::string& path,
                                                             const std::string& name) {
  if (links_ == nullptr) return Error::New("web: no download links on this listener");
  return links_->Issue(path, name, info_.ip, info_.base_url);
}

}  // namespace quorvalis::web
