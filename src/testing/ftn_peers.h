// Real FTN peers for tests: a binkd instance in its own directory, and
// crashwrite making one packet. Both are found on PATH (the install script
// puts them there).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "testing/testing.h"

namespace quorvalis::testing {

// binkd as one FTN system, with us as its one node. What we send lands in
// Inbound(); what is Offer()ed is sent to us at the next session.
class BinkdPeer {
 public:
  struct Options {
    std::string address = "2:5020/1";      // binkd's own
    std::string our_address = "2:5020/2";  // the node it calls
    std::string our_host = "-";            // where it calls us
    std::string password = "Secret1";
  };

  explicit BinkdPeer(Options opt) : opt_(std::move(opt)) {
    for (const char* d : {"outb", "inb", "inbu", "tmp", "obox"}) {
      EXPECT_TRUE(MkdirAll(dir_.Join(d), 0755).ok());
    }
    std::string cfg = Sprintf(
        "domain fidonet %s 2\naddress %s@fidonet\n"
        "sysname \"Test Peer\"\nsysop \"Test Sysop\"\nlocation \"Test Lab\"\n"
        "nodeinfo 115200,TCP,BINKP\n"
        "inbound %s\ninbound-nonsecure %s\ntemp-inbound %s\nlog %s\nloglevel 6\n"
        "node %s@fidonet -md %s %s - %s\n",
        dir_.Join("outb"), opt_.address, dir_.Join("inb"), dir_.Join("inbu"), dir_.Join("tmp"),
        Log(), opt_.our_address, opt_.our_host, opt_.password, dir_.Join("obox"));
    EXPECT_TRUE(WriteFile(dir_.Join("binkd.cfg"), cfg).ok());
  }

  void Offer(const std::string& name, const std::string& data) {
    ASSERT_TRUE(WriteFile(dir_.Join("obox/" + name), data).ok());
  }
  // One call to us; binkd exits 0 whatever happened, so its log tells.
  void PollOnce() {
    Process p({LookPath("binkd"), "-p", "-r", "-P", opt_.our_address + "@fidonet",
               dir_.Join("binkd.cfg")},
              dir_.path(), dir_.Join("stderr.txt"));
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << ReadLog();
  }
  std::string Log() const { return dir_.Join("binkd.log"); }
  std::string ReadLog() const { return ReadAll(Log()); }
  std::string Inbound() const { return dir_.Join("inb"); }
  // The files received so far, by name.
  std::map<std::string, std::string> Received() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Inbound())) {
      out[e.path().filename().string()] = ReadAll(e.path().string());
    }
    return out;
  }

 private:
  Options opt_;
  TempDir dir_;
};

// One message written by crashwrite into a fresh packet; returns its bytes.
inline std::string Crashwrite(const TempDir& tmp, const std::string& tag,
                              const std::vector<std::string>& args) {
  std::string dir = tmp.Join("cw-" + tag);
  EXPECT_TRUE(MkdirAll(dir, 0755).ok());
  std::vector<std::string> argv{LookPath("crashwrite"), "DIR", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, tmp.path(), tmp.Join("cw-" + tag + ".txt"));
  EXPECT_EQ(p.Wait(), 0) << ReadAll(tmp.Join("cw-" + tag + ".txt"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
  EXPECT_EQ(names.size(), 1u) << dir;
  return names.empty() ? "" : ReadAll(names[0]);
}

}  // namespace quorvalis::testing
