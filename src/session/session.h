// The node table (`sessions`): one row per caller online, with the lowest free
// node number. `bbs` empties it at start; the web admin reads it.
//
// Thread-safety: safe from every caller thread; Join takes the store's own
// lock so two callers joining at once never share a number.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/db.h"

namespace quorvalis::session {

struct Node {
  int Node = 0;
  std::string RemoteIP;  // peer address with port, as the transport reports it
  std::string TermType;
  std::string Username;  // "(logging in)" until login
  std::chrono::system_clock::time_point ConnectedAt;
};

class Store {
 public:
  explicit Store(db::Database& db) : db_(db) {}
  Error ClearAll();
  Result<int> Join(const std::string& remote_ip, const std::string& term_type);
  Error SetUsername(int node, const std::string& name);
  Error Leave(int node);
  Result<std::vector<Node>> List();

 private:
  db::Database& db_;
  std::mutex join_mu_;
};

}  // namespace quorvalis::session
