/*
 * Answers one HTTP request on each accepted connection and then drops it, except that a WebSocket
 * upgrade keeps it for as long as the handler runs. The core calls the private Serve, which reads
 * the request head, settles the caller's address and then branches by path to Upgrade, to Download
 * or to a built-in asset. That address must be known before the branch, because links are claimed
 * with it and sessions report it. Sessions and Download share links_: a session is given it, and a
 * later connection claims from it.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "guard/guard.h"
#include "web/assets.h"

namespace quorvalis::web {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char from 0x80 up can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A host (with port) as a browser writes it: letters, digits, dots, dashes,
// colons and IPv6 brackets. Anything else is not echoed into a link.
bool PlainHost(std::string_view host) {
  // An empty host fails too, which sends BaseURL to its localhost fallback.
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(".-:[]").find(c) != std::string_view::npos;
  });
}

// "http://host:port" -> "host:port"; "" when origin is not of that form.
std::string OriginHost(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    // substr stops at the end of the string, so an origin shorter than the scheme, such as "null",
    // merely compares unequal.
    if (Lower(origin.substr(0, scheme.size())) != scheme) continue;
    std::string_view host = origin.substr(scheme.size());
    if (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return PlainHost(host) ? Lower(host) : std::string();
  }
  return {};
}

// Where links shown to the caller of this request point.
std::string BaseURL(const Request& req) {
  // Origin is preferred to Host because it carries the scheme: a page loaded over https gets https
  // links even when a proxy speaks plain HTTP to this server.
  const std::string origin = req.Header("Origin");
  if (!OriginHost(origin).empty()) {
    std::string base = Lower(origin);
    // OriginHost found a host in it, so base is not empty and back() is valid.
    if (base.back() == '/') base.pop_back();
    return base;
  }
  const std::string host = req.Header("Host");
  return PlainHost(host) ? "http://" + Lower(host) : "http://localhost";
}

// The filename parameter of Content-Disposition: plain ASCII quoted, with
// the exact name percent-encoded beside it (RFC 6266).
std::string Disposition(const std::string& name) {
  std::string ascii, encoded;
  for (unsigned char c : name) {
    // A quote or backslash would end or escape the quoted string, and a control character such as
    // CR or LF would break the header line. The loop goes by bytes, so a two-byte UTF-8 letter
    // becomes two underscores here and two percent codes in encoded.
    ascii.push_back(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
    if (std::isalnum(c) || std::string_view("-._~").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// Closing with unread input makes the kernel reset the connection, which can
// drop the answer before the client reads it: stop sending, then take in
// (a bounded amount of) what the client is still sending.
void Linger(TcpConn& conn) {
  constexpr size_t kMaxDrained = 256 * 1024;
  constexpr auto kLinger = std::chrono::seconds(2);
  if (conn.CloseWrite().failed()) return;
  // Set once before the loop, so the two seconds bound the whole drain and a client that trickles
  // bytes cannot stretch it.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + kLinger);
  std::array<char, 4096> buf{};
  size_t drained = 0;
  // The total is checked before a read, so the last one may pass the limit by up to 4095 bytes.
  while (drained < kMaxDrained) {
    Result<size_t> n = conn.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) break;
    drained += *n;
  }
}

void Answer(TcpConn& conn, int status, std::string_view reason, std::string_view body) {
  // When the write failed there is no answer left to protect, so the wait is skipped.
  if (conn.Write(TextResponse(status, reason, body)).ok()) Linger(conn);
}

}  // namespace

bool OriginAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed) {
  const std::string from = OriginHost(origin);
  // Comes before both rules, so "null" or a malformed origin is refused even if the configured
  // list contains the same text.
  if (from.empty()) return false;
  // Host names no scheme, so http and https pages both match it. The port does count:
  // bbs.test:8081 is not bbs.test:8080.
  if (allowed.empty()) return PlainHost(host) && from == Lower(host);
  // Against the list the scheme counts as well: an https entry does not admit the http page of the
  // same host.
  std::string want = Lower(origin);
  if (!want.empty() && want.back() == '/') want.pop_back();
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    std::string entry = Lower(a);
    if (!entry.empty() && entry.back() == '/') entry.pop_back();
    return entry == want;
  });
}

std::string ClientIP(const std::string& peer_ip, std::string_view forwarded_for,
                     const std::vector<std::string>& trusted) {
  // Only the configured entry is put through guard::IP here, so ip must already have that form.
  // Serve does this for the peer and the loop below for each hop.
  const auto is_trusted = [&](const std::string& ip) {
    return std::any_of(trusted.begin(), trusted.end(),
                       [&](const std::string& t) { return guard::IP(t) == ip; });
  };
  std::string current = peer_ip;
  while (is_trusted(current) && !forwarded_for.empty()) {
    const size_t comma = forwarded_for.rfind(',');
    std::string_view hop =
        comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
    forwarded_for = comma == std::string_view::npos ? std::string_view()
                                                    : forwarded_for.substr(0, comma);
    while (!hop.empty() && hop.front() == ' ') hop.remove_prefix(1);
    while (!hop.empty() && hop.back() == ' ') hop.remove_suffix(1);
    const std::string ip = guard::IP(hop);
    // A hop that is no address ends the walk at the last one believed.
    std::array<unsigned char, 16> probe{};
    // Used as a syntax check only. probe has 16 bytes because an IPv6 address fills that many; its
    // content is not read.
    if (inet_pton(AF_INET, ip.c_str(), probe.data()) != 1 &&
        inet_pton(AF_INET6, ip.c_str(), probe.data()) != 1) {
      break;
    }
    current = ip;
  }
  return current;
}

// core_ is declared last, so the handler, options and links that its callback uses are built
// before it and destroyed after it.
Server::Server(std::string addr, std::function<void(Session&)> handler, WebOptions web,
               ConnServerOptions options)
    : Addr(std::move(addr)),
      handler_(std::move(handler)),
      web_(std::move(web)),
      core_(CallerOptions("web", std::move(options)),
            [this](const Context& ctx, std::unique_ptr<TcpConn> conn) {
              Serve(ctx, std::move(conn));
            }) {}

// Runs before any member is destroyed, since connections being served use handler_, web_ and
// links_.
Server::~Server() { Shutdown(); }

Error Server::ListenAndServe(const Context& ctx) { return core_.ListenAndServe(Addr, ctx); }
Error Server::Serve(std::unique_ptr<TcpListener> listener, const Context& ctx) {
  return core_.Serve(std::move(listener), ctx);
}
std::string Server::ListeningAddr() const { return core_.ListeningAddr(); }
void Server::Close() { core_.Close(); }
void Server::Shutdown() { core_.Shutdown(); }
int Server::ActiveSessions() const { return core_.Active(); }

void Server::Warn(const std::string& line) const {
  // Calling an empty std::function throws, so an unset warn has to be skipped.
  if (web_.warn) web_.warn(line);
}

void Server::Serve(const Context& ctx, std::unique_ptr<TcpConn> conn) {
  // On the paths that keep conn here, the registration is a local and goes before the parameter
  // conn does, so raw does not dangle in the callback.
  TcpConn* raw = conn.get();
  // Shutdown hangs up: a read blocked on the client fails at once.
  Context::Registration hangup = ctx.OnCancel([raw] { (void)raw->Close(); });
  std::string early;
  Result<Request> req =
      ReadRequest(*conn, std::chrono::steady_clock::now() + kRequestHeadTimeout, &early);
  if (!req.ok()) {
    // Any other read failure ends the connection without an answer.
    if (Is(req.error(), ErrHeadTooLarge)) {
      Answer(*conn, 431, "Request Header Fields Too Large", "Request head too large.");
    } else if (Is(req.error(), ErrBadRequest)) {
      Answer(*conn, 400, "Bad Request", "Bad request.");
    }
    return;
  }
  const std::string ip =
      ClientIP(guard::IP(conn->RemoteAddr()), req->Header("X-Forwarded-For"), web_.trusted_proxies);
  const std::string path = req->Path();
  if (path == "/ws") {
    // The connection moves into the session, which hangs up by its own
    // registration; this one must not outlive it.
    hangup.reset();
    Upgrade(ctx, std::move(conn), *req, ip, std::move(early));
    return;
  }
  if (path.starts_with("/dl/")) {
    Download(*conn, *req, ip);
    return;
  }
  // The path is just a key for the lookup and is not opened as a file here. The lookup precedes
  // the method check, so a POST to an unknown path gets 404 rather than 405.
  const Asset* asset = FindAsset(path);
  if (asset == nullptr) {
    Answer(*conn, 404, "Not Found", "Not found.");
    return;
  }
  if (req->method != "GET" && req->method != "HEAD") {
    (void)conn->Write(ResponseHead(405, "Method Not Allowed", {{"Allow", "GET, HEAD"}}, 0));
    return;
  }
  const Headers headers = {
      {"Content-Type", std::string(asset->content_type)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
      {"Content-Security-Policy",
       "default-src 'self'; connect-src 'self' ws: wss:; style-src 'self' 'unsafe-inline'"},
  };
  // HEAD gets the same head as GET, including the full body size, but no body.
  std::string out = ResponseHead(200, "OK", headers, asset->body.size());
  if (req->method == "GET") out.append(asset->body);
  (void)conn->Write(out);
}

void Server::Upgrade(const Context& ctx, std::unique_ptr<TcpConn> conn, const Request& req,
                     const std::string& ip, std::string early) {
  // Taken now because conn is moved into the session before the function ends.
  const std::string peer = conn->RemoteAddr();
  TcpConn* raw = conn.get();
  Context::Registration handshake_hangup = ctx.OnCancel([raw] { (void)raw->Close(); });
  // Both headers may list several values, as in "Connection: keep-alive, Upgrade", so a token is
  // looked for instead of comparing the whole text.
  if (req.method != "GET" || !HeaderHasToken(req.Header("Upgrade"), "websocket") ||
      !HeaderHasToken(req.Header("Connection"), "upgrade")) {
    (void)conn->Write(ResponseHead(426, "Upgrade Required",
                                   {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, 0));
    return;
  }
  if (req.Header("Sec-WebSocket-Version") != "13") {
    (void)conn->Write(
        ResponseHead(426, "Upgrade Required", {{"Sec-WebSocket-Version", "13"}}, 0));
    return;
  }
  const std::string key = req.Header("Sec-WebSocket-Key");
  if (!ValidClientKey(key)) {
    Warn(Sprintf("[web] refused %s: bad WebSocket key", ip));
    Answer(*conn, 400, "Bad Request", "Bad WebSocket key.");
    return;
  }
  // Browsers always name the page's origin; a page from elsewhere may not
  // drive a caller's session. Clients that are not browsers send none.
  if (req.HasHeader("Origin") &&
      !OriginAllowed(req.Header("Origin"), req.Header("Host"), web_.allowed_origins)) {
    Warn(Sprintf("[web] refused %s: origin %q not allowed", ip, req.Header("Origin")));
    Answer(*conn, 403, "Forbidden", "Origin not allowed.");
    return;
  }
  // nullopt stands in place of a body length: a 101 answer has no body, and what follows its head
  // is WebSocket frames.
  Result<size_t> sent = conn->Write(ResponseHead(101, "Switching Protocols",
                                                 {{"Upgrade", "websocket"},
                                                  {"Connection", "Upgrade"},
                                                  {"Sec-WebSocket-Accept", AcceptKey(key)}},
                                                 std::nullopt));
  if (!sent.ok()) return;
  std::string port = "0";
  if (auto hp = SplitHostPort(peer); hp && ip == guard::IP(peer)) port = hp->second;
  SessionInfo info{JoinHostPort(ip, port), ip, BaseURL(req), std::move(early)};
  // Must come before the move: from then on the session owns the connection and raw may not be
  // closed behind its back.
  handshake_hangup.reset();
  Session session(std::move(conn), std::move(info), &links_);
  // Declared after session and so destroyed before it; the callback cannot reach a session that is
  // gone.
  Context::Registration hangup = ctx.OnCancel([&session] { (void)session.Close(); });
  // An exception from the handler ends this visit only: it is reported, and the session is still
  // closed below.
  try {
    handler_(session);
  } catch (const std::exception& e) {
    Warn(Sprintf("[web] session %s: %s", session.RemoteAddr(), e.what()));
  } catch (...) {
    Warn(Sprintf("[web] session %s: unknown exception", session.RemoteAddr()));
  }
  (void)session.Close();
}

void Server::Download(TcpConn& conn, const Request& req, const std::string& ip) {
  if (req.method != "GET") {
    (void)conn.Write(ResponseHead(405, "Method Not Allowed", {{"Allow", "GET"}}, 0));
    return;
  }
  // 4 is the length of "/dl/", which Serve has already matched, so substr cannot throw. A bare
  // "/dl/" yields an empty token.
  const std::string token = req.Path().substr(4);
  // From here on, a return without Finish destroys the claim and so gives the link back.
  Result<Links::Claim> claim = links_.Take(token, ip);
  if (!claim.ok()) {
    if (Is(claim.error(), ErrLinkForeign)) {
      Warn(Sprintf("[web] refused %s: download link of another caller", ip));
      Answer(conn, 403, "Forbidden", "This download link belongs to another caller.");
    } else if (Is(claim.error(), ErrLinkBusy)) {
      Answer(conn, 409, "Conflict", "This download is already under way.");
    } else {
      Answer(conn, 404, "Not Found", "Unknown, used or expired download link.");
    }
    return;
  }
  const int fd = ::open(claim->Path().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // fstat asks about the open descriptor, not the path, so type and size belong to the very file
  // that is read even if the path is replaced meanwhile. The regular-file test matters because a
  // directory can also be opened read-only.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    Warn(Sprintf("[web] download link for %s: cannot open %s", ip, claim->Path()));
    Answer(conn, 404, "Not Found", "The file is gone.");
    return;
  }
  const Headers headers = {{"Content-Type", "application/octet-stream"},
                           {"Content-Disposition", Disposition(claim->Name())},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"}};
  bool whole = conn.Write(ResponseHead(200, "OK", headers, static_cast<std::uint64_t>(st.st_size)))
                   .ok();
  std::array<char, 64 * 1024> buf{};
  off_t left = st.st_size;
  // An empty file skips the loop and counts as whole once its head is written.
  while (whole && left > 0) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // Covers a read error and a file that became shorter than the size already announced; either
    // way the link is not used up.
    if (n <= 0) {
      whole = false;
      break;
    }
    whole = conn.Write(std::string_view(buf.data(), static_cast<size_t>(n))).ok();
    left -= n;
  }
  ::close(fd);
  if (whole) claim->Finish();
}

}  // namespace quorvalis::web
