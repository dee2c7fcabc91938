/*
 * Carries a caller's session over Telnet and serves such sessions from a listening server. Input
 * goes from the stream into buf_ and byte by byte through scanner_, coming out as data for the
 * caller or as a finished command for HandleCommand, which may answer on the same connection. Read
 * and AwaitTermType share that buffer and scanner, so a command begun in one can be finished in
 * the other. Data and protocol replies alike go out through WriteStream under write_mu_.
 * ServeSession runs NegotiateInitial before the handler, so the option tables are set by the time
 * input is read.
 */
#include "telnet/telnet.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "base/format.h"
#include "base/stdlog.h"

namespace quorvalis::telnet {
namespace {

class TcpStreamImpl final : public Stream {
 public:
  explicit TcpStreamImpl(std::unique_ptr<TcpConn> conn) : conn_(std::move(conn)) {}
  Result<size_t> Read(std::span<char> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::string_view data) override { return conn_->Write(data); }
  Error Close() override { return conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    conn_->SetReadDeadline(t);
  }

 private:
  std::unique_ptr<TcpConn> conn_;
};

// Options the client may turn on for its own side. The two lists differ: BINARY is in ours alone,
// so DO BINARY is accepted while WILL BINARY is refused.
bool AcceptedForClient(unsigned char opt) {
  return opt == kOptNAWS || opt == kOptTType || opt == kOptEcho || opt == kOptSGA;
}
bool AcceptedForUs(unsigned char opt) {
  return opt == kOptBinary || opt == kOptEcho || opt == kOptSGA;
}

}  // namespace

std::unique_ptr<Stream> TcpStream(std::unique_ptr<TcpConn> conn) {
  return std::make_unique<TcpStreamImpl>(std::move(conn));
}

// Base classes are initialised before members, so RemoteAddr is read while the parameter still
// owns the stream, which must not be null. AwaitTermType takes "unknown" to mean that no type has
// arrived.
Session::Session(std::unique_ptr<Stream> stream)
    : TerminalConn("telnet", stream->RemoteAddr(), "unknown", {80, 24}),
      stream_(std::move(stream)) {}

Session::~Session() { (void)Close(); }

Error Session::Close() {
  // The exchange lets one call through to the stream, whichever thread is first; later calls
  // return success. No lock is taken, so WriteStream can call this with write_mu_ held.
  if (closed_.exchange(true)) return {};
  return stream_->Close();
}

void Session::SetRaw(bool raw) { raw_.store(raw); }

void Session::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  stream_->SetReadDeadline(t);
}

Error Session::WriteProtocol(std::string_view bytes) {
  std::lock_guard lock(write_mu_);
  Result<size_t> n = WriteStream(bytes);
  return n.ok() ? Error() : n.error();
}

Result<size_t> Session::WriteStream(std::string_view bytes) {
  Result<size_t> n = stream_->Write(bytes);
  // A client that stopped taking output is hung up, so that a reader
  // waiting on it (a door's input copier, an idle prompt) ends too.
  if (!n.ok() && Is(n.error(), ErrTimeout)) (void)Close();
  return n;
}

Error Session::SendCommand(unsigned char command, unsigned char option) {
  const char bytes[3] = {static_cast<char>(kIAC), static_cast<char>(command),
                         static_cast<char>(option)};
  return WriteProtocol(std::string_view(bytes, 3));
}

Error Session::NegotiateInitial() {
  // Marked as on before the client has agreed, so its DO and WILL answers match the tables and get
  // no second reply. A WONT or DONT clears the entry again.
  us_[kOptBinary] = us_[kOptEcho] = us_[kOptSGA] = true;
  him_[kOptNAWS] = him_[kOptTType] = true;
  static constexpr unsigned char kOffer[15] = {
      kIAC, kWill, kOptSGA,  kIAC, kWill, kOptEcho, kIAC,  kDo,
      kOptNAWS, kIAC, kDo, kOptTType, kIAC, kWill, kOptBinary};
  return WriteProtocol(std::string_view(reinterpret_cast<const char*>(kOffer), sizeof kOffer));
}

Result<unsigned char> Session::ReadByte() {
  if (Buffered() == 0) {
    Result<size_t> n = stream_->Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error(ErrEOF);
    buf_pos_ = 0;
    buf_len_ = *n;
  }
  return static_cast<unsigned char>(buf_[buf_pos_++]);
}

Result<size_t> Session::Read(std::span<char> out) {
  // Reported once and cleared, so the Read after that goes back to the stream.
  if (deferred_.failed()) {
    Error err = deferred_;
    deferred_ = Error();
    return err;
  }
  if (out.empty()) return size_t{0};
  // These bytes have been through the scanner and are older than anything in buf_, so they go out
  // first, in raw mode too.
  if (!held_.empty()) {
    const size_t n = std::min(out.size(), held_.size());
    std::memcpy(out.data(), held_.data(), n);
    held_.erase(0, n);
    return n;
  }
  if (raw_.load()) {
    if (Buffered() > 0) {
      const size_t n = std::min(out.size(), Buffered());
      std::memcpy(out.data(), buf_.data() + buf_pos_, n);
      buf_pos_ += n;
      return n;
    }
    return stream_->Read(out);
  }
  size_t stored = 0;
  // Bytes already stored are never dropped: a failure after them is kept for
  // the next call.
  const auto fail = [&](Error err) -> Result<size_t> {
    if (stored == 0) return err;
    deferred_ = std::move(err);
    return stored;
  };
  while (stored < out.size()) {
    Result<unsigned char> b = ReadByte();
    if (!b.ok()) return fail(b.error());
    switch (scanner_.Next(*b)) {
      case StreamByte::kData:
      case StreamByte::kEscapedIAC:
        out[stored++] = static_cast<char>(*b);
        // Returning here avoids blocking for more input with data in hand. With an IAC still
        // buffered behind the data, the loop reads on through that command first.
        if (Buffered() == 0) return stored;
        break;
      case StreamByte::kHeld:
      case StreamByte::kCommand:
        break;  // a command is read to its end before anything returns
      case StreamByte::kCommandEnd:
        if (Error err = HandleCommand(scanner_.LastCommand()); err.failed()) return fail(err);
        if (stored > 0) return stored;
        break;
    }
  }
  return stored;
}

// Sets data aside in held_ where Read would return it, and ends between commands unless an error
// occurs. Each stream read here sets its own deadline and then clears it, so one set earlier
// through SetReadDeadline is gone afterwards.
Error Session::AwaitTermType(std::chrono::steady_clock::time_point deadline) {
  // Clients send a command in one piece: once one has begun, the rest is
  // read without the deadline's hurry, so a command is never cut in two.
  const auto command_deadline = [&] {
    // With the deadline 1 s ahead, a command gets 6 s from now; with the deadline already past, 5
    // s.
    return std::max(deadline, std::chrono::steady_clock::now()) + kCommandGrace;
  };
  std::optional<std::chrono::steady_clock::time_point> finish_by;
  for (;;) {
    const bool in_command = scanner_.InCommand();
    if (!in_command) {
      if (TermType() != "unknown") return {};
      if (!him_[kOptTType] || raw_.load() || held_.size() >= kMaxHeld) return {};
    }
    if (Buffered() == 0) {
      // Covers a command that an earlier Read left half done, for which this call saw no kHeld.
      if (in_command && !finish_by) finish_by = command_deadline();
      stream_->SetReadDeadline(in_command ? *finish_by : deadline);
      Result<size_t> n = stream_->Read(std::span<char>(buf_.data(), buf_.size()));
      stream_->SetReadDeadline(std::nullopt);
      // Silence up to the deadline is a normal outcome and returns success; a timeout inside a
      // command is an error. Either way held_ stays for Read.
      if (!n.ok()) return Is(n.error(), ErrTimeout) && !in_command ? Error() : n.error();
      if (*n == 0) return Error(ErrEOF);
      buf_pos_ = 0;
      buf_len_ = *n;
    }
    const char b = buf_[buf_pos_++];
    switch (scanner_.Next(static_cast<unsigned char>(b))) {
      case StreamByte::kData:
      case StreamByte::kEscapedIAC:
        held_.push_back(b);
        break;
      case StreamByte::kHeld:
        finish_by = command_deadline();
        break;
      case StreamByte::kCommand:
        break;
      case StreamByte::kCommandEnd:
        finish_by.reset();
        if (Error err = HandleCommand(scanner_.LastCommand()); err.failed()) return err;
        break;
    }
  }
}

Error Session::HandleCommand(const Command& command) {
  switch (command.verb) {
    case kSB:
      Subnegotiation(command.option, command.payload);
      return {};
    case kWill:
    case kWont:
    case kDo:
    case kDont:
      return Negotiate(command.verb, command.option);
    default:
      return {};  // NOP, GA and stray bytes
  }
}

// Acknowledges a request only when it changes the option's state, and refuses an unsupported
// option once, since repeated replies could bounce between the two ends endlessly. The tables have
// 256 entries, so any option byte is a valid index.
Error Session::Negotiate(unsigned char verb, unsigned char opt) {
  switch (verb) {
    case kWill:
      if (!AcceptedForClient(opt)) {
        if (refused_him_[opt]) return {};
        refused_him_[opt] = true;
        return SendCommand(kDont, opt);
      }
      if (!him_[opt]) {
        him_[opt] = true;
        if (Error err = SendCommand(kDo, opt); err.failed()) return err;
      }
      // Kept outside the him_ check: after NegotiateInitial that entry is already true, so the
      // client's first WILL TTYPE gets no DO but must still lead to the question.
      if (opt == kOptTType && !ttype_asked_) {
        ttype_asked_ = true;
        static constexpr unsigned char kSend[6] = {kIAC, kSB, kOptTType, kTTypeSend, kIAC, kSE};
        return WriteProtocol(std::string_view(reinterpret_cast<const char*>(kSend), 6));
      }
      return {};
    case kWont:
      him_[opt] = false;
      return {};
    case kDo:
      if (!AcceptedForUs(opt)) {
        if (refused_us_[opt]) return {};
        refused_us_[opt] = true;
        return SendCommand(kWont, opt);
      }
      if (us_[opt]) return {};
      us_[opt] = true;
      return SendCommand(kWill, opt);
    case kDont:
      if (!us_[opt]) return {};
      us_[opt] = false;
      return SendCommand(kWont, opt);
    default:
      return {};
  }
}

void Session::Subnegotiation(unsigned char option, std::string_view payload) {
  if (option == kOptTType) {
    if (!payload.empty() && static_cast<unsigned char>(payload[0]) == kTTypeIs) {
      SetTermType(std::string(payload.substr(1)));
    }
  } else if (option == kOptNAWS) {
    // Width, then height, each two bytes with the high one first: 0 132 0 50 gives 132x50. A
    // shorter payload leaves the old size in place, and bytes past the fourth are ignored.
    if (payload.size() >= 4) {
      const auto u = [&](size_t i) { return static_cast<unsigned char>(payload[i]); };
      SetWindowSize({u(0) << 8 | u(1), u(2) << 8 | u(3)});
    }
  }
}

Result<size_t> Session::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (raw_.load() || data.find(static_cast<char>(kIAC)) == std::string_view::npos) {
    Result<size_t> n = WriteStream(data);
    if (!n.ok()) return n.error();
    return data.size();
  }
  std::string escaped;
  escaped.reserve(data.size() + 16);
  for (char c : data) {
    escaped.push_back(c);
    if (static_cast<unsigned char>(c) == kIAC) escaped.push_back(c);
  }
  // The result counts the caller's bytes, not the doubled ones: for a, 0xFF, b four bytes go out
  // and 3 is returned.
  Result<size_t> n = WriteStream(escaped);
  if (!n.ok()) return n.error();
  return data.size();
}

void ServeSession(Session& session, const std::function<void(Session&)>& handler) {
  // The handler runs only if the opening offers could be written. Its exceptions stop here, so the
  // Close below is still reached.
  if (session.NegotiateInitial().ok()) {
    try {
      handler(session);
    } catch (const std::exception& e) {
      StdLogf("[error] telnet: session %s: %s", session.RemoteAddr(), e.what());
    } catch (...) {
      StdLogf("[error] telnet: session %s: unknown exception", session.RemoteAddr());
    }
  }
  (void)session.Close();
}

Server::Server(std::string addr, std::function<void(Session&)> handler, ConnServerOptions options)
    : Addr(std::move(addr)),
      Handler(std::move(handler)),
      core_(CallerOptions("telnet", std::move(options)),
            [this](const Context& ctx, std::unique_ptr<TcpConn> conn) {
              // Declared before hangup and therefore destroyed after it: the callback refers to
              // session, which has to outlive the registration.
              Session session(TcpStream(std::move(conn)));
              // Shutdown hangs up: a read blocked on the caller fails at once.
              Context::Registration hangup = ctx.OnCancel([&session] { (void)session.Close(); });
              ServeSession(session, Handler);
            }) {}

Server::~Server() { Shutdown(); }

Error Server::ListenAndServe(const Context& ctx) { return core_.ListenAndServe(Addr, ctx); }

std::string Server::ListeningAddr() const { return core_.ListeningAddr(); }

void Server::Close() { core_.Close(); }

void Server::Shutdown() { core_.Shutdown(); }

int Server::ActiveSessions() const { return core_.Active(); }

}  // namespace quorvalis::telnet
