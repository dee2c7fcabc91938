// The callers' connections while their visits run, so that a stop can give
// every caller one last line before the listeners hang up. Each transport's
// handler holds an Entry for the length of its visit.
//
// Thread-safety: Enter, the Entry's end and Tell may run on any threads at
// once. Tell holds the lock while it writes, so a connection stays alive
// under it; a write held up by a caller who stopped reading ends when the
// listeners hang that connection up.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/conn.h"

namespace quorvalis::bbs_main {

class Online {
 public:
  class Entry {
   public:
    Entry(Online& online, Conn& conn) : online_(online), conn_(conn) {
      std::lock_guard lock(online_.mu_);
      online_.conns_.insert(&conn_);
    }
    ~Entry() {
      std::lock_guard lock(online_.mu_);
      online_.conns_.erase(&conn_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Online& online_;
    Conn& conn_;
  };

  // Writes the line, on a line of its own, to every caller online.
  void Tell(std::string_view line) {
    const std::string text = "\r\n" + std::string(line) + "\r\n";
    std::lock_guard lock(mu_);
    for (Conn* c : conns_) (void)c->Write(text);
  }

 private:
  std::mutex mu_;
  std::set<Conn*> conns_;
};

}  // namespace quorvalis::bbs_main
