// The echomail packet the tossing and forwarding benchmarks feed the node:
// from 2:5020/1 to 2:5020/2 (packet password PKTPW), n messages whose bodies
// body(i, text) makes around text, eight ordinary lines (about 600 bytes).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "mail/io.h"
#include "mail/mail.h"

namespace quorvalis::bench {

inline std::string EchoPacket(int n,
                              const std::function<std::string(int, const std::string&)>& body) {
  mail::StringWriter out;
  mail::PacketHeader h;
  h.OrigAddr = *mail::ParseAddress("2:5020/1");
  h.DestAddr = *mail::ParseAddress("2:5020/2");
  h.Created = std::chrono::system_clock::now();
  h.Password = "PKTPW";
  auto w = *mail::NewWriter(out, h);
  std::string text;
  for (int line = 0; line < 8; line++) {
    text += "A line of an ordinary echomail message, long enough to look real.\n";
  }
  for (int i = 0; i < n; i++) {
    mail::Message m;
    m.ToName = "All";
    m.FromName = Sprintf("Sender %d", i % 97);
    m.Subject = Sprintf("Subject number %d", i);
    m.Written = std::chrono::system_clock::now();
    m.Body = body(i, text);
    (void)w.WriteMessage(m);
  }
  (void)w.Close();
  return out.str();
}

// The benchmarks' main: with QUORVALIS_BENCH_PACKET_OUT set, the packet is
// written there first, for the other side of a side-by-side run.
inline int RunWithPacketOut(int argc, char** argv, const std::function<const std::string&()>& packet) {
  if (const char* out = std::getenv("QUORVALIS_BENCH_PACKET_OUT")) {
    if (Error err = WriteFile(out, packet()); err.failed()) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvalis::bench
