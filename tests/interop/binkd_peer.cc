/*
 * Runs a real binkd process out of a scratch directory. The constructor makes the subdirectories
 * and writes a configuration, and Serve or PollOnce then starts the binary on it. Files pass
 * between test and process on disk: Offer writes to obox, which the node line gives as the outbox,
 * and Inbound and Received read inb back. How a session went is known from the log file, whose
 * text WaitSessionDone polls.
 */
#include "binkd_peer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"

namespace quorvalis::testing {

BinkdPeer::BinkdPeer(Options opt) : opt_(std::move(opt)) {
  for (const char* d : {"outb", "inb", "inbu", "tmp", "obox"}) {
    EXPECT_TRUE(MkdirAll(dir_.Join(d), 0755).ok()) << d;
  }
  WriteConfig(0);
}

std::string BinkdPeer::Path() { return LookPath("binkd"); }

void BinkdPeer::WriteConfig(int listen_port) {
  std::string cfg = Sprintf(
      "domain fidonet %s 2\n"
      "address %s@fidonet\n"
      "sysname \"Test Peer\"\nsysop \"Test Sysop\"\nlocation \"Test Lab\"\n"
      "nodeinfo 115200,TCP,BINKP\n"
      "inbound %s\ninbound-nonsecure %s\ntemp-inbound %s\n"
      "log %s\nloglevel 6\n",
      dir_.Join("outb"), opt_.address, dir_.Join("inb"), dir_.Join("inbu"), dir_.Join("tmp"),
      dir_.Join("binkd.log"));
  // The constructor passes 0, so PollOnce without Serve runs on a configuration that has no listen
  // line.
  if (listen_port != 0) cfg += Sprintf("listen 127.0.0.1:%d\n", listen_port);
  for (const std::string& line : opt_.extra_lines) cfg += line + "\n";
  cfg += Sprintf("node %s@fidonet %s %s %s - %s\n", opt_.our_address, opt_.node_flags,
                 opt_.our_host, opt_.password, dir_.Join("obox"));
  EXPECT_TRUE(WriteFile(dir_.Join("binkd.cfg"), cfg).ok());
}

bool BinkdPeer::Serve(std::string* why) {
  // The callback learns the port as its argument, so it rewrites the configuration before creating
  // the process that reads it.
  proc_ = StartListening(
      [&](int port) {
        WriteConfig(port);
        return std::make_unique<Process>(
            std::vector<std::string>{Path(), "-s", "-r", dir_.Join("binkd.cfg")}, dir_.path(),
            dir_.Join("stderr.txt"));
      },
      dir_.Join("stderr.txt"), &port_, why);
  return proc_ != nullptr;
}

int BinkdPeer::PollOnce() {
  Process p({Path(), "-p", "-r", "-P", opt_.our_address + "@fidonet", dir_.Join("binkd.cfg")},
            dir_.path(), dir_.Join("stderr.txt"));
  return p.Wait(std::chrono::seconds(60));
}

void BinkdPeer::Offer(const std::string& name, const std::string& data) {
  EXPECT_TRUE(WriteFile(dir_.Join("obox/" + name), data).ok()) << name;
}

void BinkdPeer::Offer(const std::map<std::string, std::string>& files) {
  for (const auto& [name, data] : files) Offer(name, data);
}

bool BinkdPeer::HasInbound(const std::string& name) const {
  return FileExists(dir_.Join("inb/" + name));
}

bool BinkdPeer::Offered(const std::string& name) const {
  return FileExists(dir_.Join("obox/" + name));
}

std::string BinkdPeer::Inbound(const std::string& name) const {
  return ReadAll(dir_.Join("inb/" + name));
}

std::vector<std::string> BinkdPeer::InboundNames() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir_.Join("inb").c_str());
  // If the directory can't be opened, the loop and closedir are skipped and the list is empty.
  // Sorting afterwards matters because readdir promises no order.
  while (d != nullptr) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> BinkdPeer::Received() const {
  std::map<std::string, std::string> out;
  for (const std::string& name : InboundNames()) out[name] = Inbound(name);
  return out;
}

std::string BinkdPeer::ReadLog() const { return ReadAll(dir_.Join("binkd.log")); }

bool BinkdPeer::WaitSessionDone() const {
  // The search covers the whole log, so once one session has ended, later calls on the same
  // instance succeed at once.
  return WaitFor([&] { return ReadLog().find(" done (") != std::string::npos; },
                 std::chrono::seconds(30));
}

}  // namespace quorvalis::testing
