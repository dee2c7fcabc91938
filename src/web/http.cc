/*
 * Reads one request head from a connection, splits it into method, target, version and headers,
 * and builds responses as strings. ReadRequest gathers bytes until a blank line or the size limit,
 * passes the head to ParseRequest and hands back what came after it. Parsing ends at the first
 * broken rule with an ErrBadRequest error, so a caller gets a whole request or none. Header names
 * and list tokens are compared through one helper that ignores case.
 */
#include "web/http.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::web {
namespace {

// The sizes are compared first because std::equal with three iterators would otherwise read past a
// shorter b. The casts matter too: tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters: what a method and a header name consist of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Tab is let through, as header values may hold it. Without the cast, bytes from 0x80 up could be
// negative and count as below 0x20.
bool HasControlBytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

Error Bad(std::string_view why) { return Error::New("http: " + std::string(why), ErrBadRequest); }

}  // namespace

// Values are joined in the order received: "a" and "b" give "a, b". An empty first value leaves no
// separator before the next.
std::string Request::Header(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

// Without a '?' find gives npos, and substr then takes the whole target.
std::string Request::Path() const { return target.substr(0, target.find('?')); }

Result<Request> ParseRequest(std::string_view head) {
  Request r;
  bool first = true;
  while (!head.empty()) {
    const size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    // A last line without a newline uses up the rest, which ends the loop.
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends the head, and whatever follows it is ignored; before the request line it
    // is an error.
    if (line.empty()) {
      if (first) return Bad("empty request line");
      break;
    }
    if (HasControlBytes(line)) return Bad("control bytes in the head");
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      // Exactly two spaces are allowed. In "GET /ws HTTP/1.1" they are at 3 and 7, so the target
      // starts at 4 and is 7 - 3 - 1 = 3 bytes long.
      const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return Bad("malformed request line");
      }
      r.method = line.substr(0, sp1);
      r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      r.version = line.substr(sp2 + 1);
      if (!IsToken(r.method)) return Bad("malformed method");
      if (r.target.empty() || r.target[0] != '/') return Bad("target not an absolute path");
      if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return Bad("unsupported version");
      continue;
    }
    // Folded continuation lines are obsolete and refused (RFC 9112 5.2).
    if (line.front() == ' ' || line.front() == '\t') return Bad("folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Bad("header line without a colon");
    const std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so a space before the colon is refused as a non-token character.
    if (!IsToken(name)) return Bad("malformed header name");
    r.headers.emplace_back(std::string(name), std::string(TrimSpace(line.substr(colon + 1))));
  }
  if (first) return Bad("empty request");
  return r;
}

Result<Request> ReadRequest(TcpConn& conn, std::chrono::steady_clock::time_point deadline,
                            std::string* rest) {
  std::string head;
  std::array<char, 4096> buf{};
  // Set once as a fixed point in time, so a client sending byte by byte gains no extra time. Each
  // return below clears it first.
  conn.SetReadDeadline(deadline);
  for (;;) {
    const size_t end = head.find("\r\n\r\n");
    const size_t lf_end = head.find("\n\n");
    // npos is the largest size_t, so min picks whichever end was found, or the earlier of two.
    // "GET / HTTP/1.1" with CR LF CR LF has its end at 14 and is cut at 18. Searching the whole
    // buffer again finds an end split between two reads.
    const size_t cut = std::min(end == std::string::npos ? end : end + 4,
                                lf_end == std::string::npos ? lf_end : lf_end + 2);
    if (cut != std::string::npos && cut <= kMaxRequestHead) {
      conn.SetReadDeadline(std::nullopt);
      if (rest) *rest = head.substr(cut);
      return ParseRequest(std::string_view(head).substr(0, cut));
    }
    // Also catches a head whose end lies past the limit, since the buffer is then at least that
    // long.
    if (head.size() > kMaxRequestHead) {  // with or without its end
      conn.SetReadDeadline(std::nullopt);
      return Error::New("http: request head over " + std::to_string(kMaxRequestHead) + " bytes",
                        ErrHeadTooLarge);
    }
    Result<size_t> n = conn.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      conn.SetReadDeadline(std::nullopt);
      return n.error();
    }
    head.append(buf.data(), *n);
  }
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Whole list items are compared: "keep-alive, Upgrade" holds "upgrade", but "upgraded" would
    // not match it.
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string ResponseHead(int status, std::string_view reason, const Headers& headers,
                         std::optional<std::uint64_t> body_length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Tests whether a length was given, not its value, so a length of 0 is still written.
  if (body_length) out += "Content-Length: " + std::to_string(*body_length) + "\r\n";
  if (status != 101) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string TextResponse(int status, std::string_view reason, std::string_view body) {
  std::string text(body);
  // Added before the size is taken: the body "no" is sent with a Content-Length of 3.
  text += "\n";
  return ResponseHead(status, reason,
                      {{"Content-Type", "text/plain; charset=utf-8"},
                       {"X-Content-Type-Options", "nosniff"},
                       {"Cache-Control", "no-store"}},
                      text.size()) +
         text;
}

}  // namespace quorvalis::web
