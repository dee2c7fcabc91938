// The little HTTP/1.1 the board's web listener needs: reading and parsing a
// request's head (request line and headers, bounded in size), and writing a
// response. One request per connection: every response closes it.
//
// Thread-safety: no state; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/result.h"

namespace quorvalis::web {

// The longest request head taken (request line and headers).
inline constexpr size_t kMaxRequestHead = 16 * 1024;
// How long a client may take to send its request head.
inline constexpr std::chrono::seconds kRequestHeadTimeout{30};

// The request could not be read or parsed; Status() of the error's request
// is what to answer with.
inline constexpr ErrorKind ErrBadRequest{"http: bad request"};
inline constexpr ErrorKind ErrHeadTooLarge{"http: request head too large"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: "/ws", "/dl/abc?x"
  std::string version;
  Headers headers;

  // The value of a header named name (any case); several joined by ", ";
  // empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// Parses a head that ends with CR LF CR LF (or LF LF).
Result<Request> ParseRequest(std::string_view head);

// Reads a request head from conn by deadline. Bytes past the head (a client
// that does not wait for the answer) are left in *rest.
Result<Request> ReadRequest(TcpConn& conn, std::chrono::steady_clock::time_point deadline,
                            std::string* rest);

// Whether a comma-separated header value holds token (any case).
bool HeaderHasToken(std::string_view value, std::string_view token);

// A whole response head: status line, the headers given, Content-Length when
// body_length is set, "Connection: close" unless upgrading, and a blank line.
std::string ResponseHead(int status, std::string_view reason, const Headers& headers,
                         std::optional<std::uint64_t> body_length);
// A short plain-text response, head and body.
std::string TextResponse(int status, std::string_view reason, std::string_view body);

}  // namespace quorvalis::web
