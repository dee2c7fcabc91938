// web::Server: the listener for callers in a web browser, on the same server
// core (ConnServer) as Telnet and SSH, so the connection caps and write
// time-out apply alike. Each connection carries one HTTP request: "/" and
// the page's assets, "/ws" upgraded to a WebSocket whose Session goes to the
// handler (the same visit as every caller), and "/dl/<token>" for one-time
// download links. The caller's address is the connection's, or, from a
// trusted proxy, the one its X-Forwarded-For names.
//
// Thread-safety: as ConnServer; DownloadLinks() may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/conn_server.h"
#include "base/context.h"
#include "base/result.h"
#include "web/http.h"
#include "web/links.h"
#include "web/session.h"

namespace quorvalis::web {

struct WebOptions {
  // Origins allowed to open the WebSocket ("https://bbs.example.org"); empty:
  // a page from the host the request names.
  std::vector<std::string> allowed_origins;
  // Addresses whose X-Forwarded-For is believed.
  std::vector<std::string> trusted_proxies;
  // Told of refused requests (bad origin, bad handshake); optional.
  std::function<void(const std::string& line)> warn;
};

// Whether a page from origin may open the WebSocket of a request to host.
bool OriginAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowed);
// The caller's address: peer_ip, or, while that is a trusted proxy, the
// address before it in X-Forwarded-For (read from the right).
std::string ClientIP(const std::string& peer_ip, std::string_view forwarded_for,
                     const std::vector<std::string>& trusted);

class Server {
 public:
  // options.name is set to "web"; by default no cap on connections and a
  // write timeout of kDefaultWriteTimeout.
  Server(std::string addr, std::function<void(Session&)> handler, WebOptions web,
         ConnServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "web: listen %s: %w", then serves until Close ("web: accept: %w").
  Error ListenAndServe(const Context& ctx = Context());
  // Serves on a listener already bound (Listen of base/net.h).
  Error Serve(std::unique_ptr<TcpListener> listener, const Context& ctx = Context());
  std::string ListeningAddr() const;
  void Close();
  void Shutdown();
  int ActiveSessions() const;
  Links& DownloadLinks() { return links_; }

  const std::string Addr;

 private:
  void Serve(const Context& ctx, std::unique_ptr<TcpConn> conn);
  void Upgrade(const Context& ctx, std::unique_ptr<TcpConn> conn, const Request& req,
               const std::string& ip, std::string early);
  void Download(TcpConn& conn, const Request& req, const std::string& ip);
  void Warn(const std::string& line) const;

  const std::function<void(Session&)> handler_;
  const WebOptions web_;
  Links links_;
  ConnServer core_;
};

}  // namespace quorvalis::web
