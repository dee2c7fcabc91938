// binkd as a test peer: one instance with its own configuration in a
// temporary directory, one node of ours (2:5020/2 by default) with an outbox
// directory whose files binkd offers us and removes once we confirmed them.
// It can answer calls (Serve) or make one call to us (PollOnce).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace quorvalis::testing {

class BinkdPeer {
 public:
  struct Options {
    std::string address = "2:5020/1";  // binkd's own
    std::string our_address = "2:5020/2";
    std::string our_host = "-";  // where binkd calls us; "-" never
    std::string password = "Secret1";
    std::string node_flags = "-md";
    std::vector<std::string> extra_lines = {};  // more configuration lines
  };

  explicit BinkdPeer(Options opt);
  static std::string Path();

  // Answers calls on a free port (port()) until the object goes away; false
  // (with the reason in *why) when binkd did not start listening.
  bool Serve(std::string* why);
  int port() const { return port_; }
  // Makes one call to our node and waits for binkd to exit; its exit status
  // (0 whatever the session did: the log tells how it went).
  int PollOnce();

  void Offer(const std::string& name, const std::string& data);
  void Offer(const std::map<std::string, std::string>& files);
  bool Offered(const std::string& name) const;
  // What binkd received, by name.
  std::string Inbound(const std::string& name) const;
  bool HasInbound(const std::string& name) const;
  std::vector<std::string> InboundNames() const;
  // Every received file's bytes, by name.
  std::map<std::string, std::string> Received() const;
  std::string ReadLog() const;
  // A path inside binkd's directory ("inb", "inbu/x.pkt", "binkd.cfg", ...).
  std::string File(const std::string& relative) const { return dir_.Join(relative); }
  std::string ConfigPath() const { return File("binkd.cfg"); }
  // Waits until binkd has logged the end of a session.
  bool WaitSessionDone() const;

 private:
  void WriteConfig(int listen_port);

  TempDir dir_;
  Options opt_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace quorvalis::testing
