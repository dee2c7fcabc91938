// FunctionPeer: a Peer made of plain functions, for callers with nothing to
// keep between the calls (tests, benchmarks, the fuzz target). A function
// left empty keeps Peer's default. The mailer's own Peer is
// tosser::LinkExchange.
//
// Thread-safety: as Peer; the functions must be safe for the threads that
// call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binkp/binkp.h"

namespace quorvalis::binkp {

struct FunctionPeer : Peer {
  // The password of a caller with these addresses, and whether it is known
  // at all (used with Config::PasswordsByAddress).
  std::function<std::pair<std::string, bool>(const std::vector<std::string>&)> PasswordForAddresses;
  std::function<std::vector<OutboundFile>(const std::vector<std::string>&)>
      OutboundFilesForAddresses;
  std::function<std::vector<OutboundFile>()> RescanOutboundFilesFn;
  std::function<Error(const InboundFile&, mail::ByteReader&)> ReceiveFileFn;
  std::function<Error(const InboundFile&)> FileReceivedFn;

  std::optional<std::string> PasswordFor(const std::vector<std::string>& addresses) override {
    if (!PasswordForAddresses) return Peer::PasswordFor(addresses);
    auto [password, known] = PasswordForAddresses(addresses);
    if (!known) return std::nullopt;
    return password;
  }
  std::optional<std::vector<OutboundFile>> OutboundFilesFor(
      const std::vector<std::string>& addresses) override {
    if (!OutboundFilesForAddresses) return Peer::OutboundFilesFor(addresses);
    return OutboundFilesForAddresses(addresses);
  }
  std::vector<OutboundFile> RescanOutboundFiles() override {
    return RescanOutboundFilesFn ? RescanOutboundFilesFn() : Peer::RescanOutboundFiles();
  }
  Error ReceiveFile(const InboundFile& file, mail::ByteReader& data) override {
    return ReceiveFileFn ? ReceiveFileFn(file, data) : Peer::ReceiveFile(file, data);
  }
  Error FileReceived(const InboundFile& file) override {
    return FileReceivedFn ? FileReceivedFn(file) : Peer::FileReceived(file);
  }
};

}  // namespace quorvalis::binkp
