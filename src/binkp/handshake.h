// Handshake: the start of a session, either role. Both sides introduce
// themselves (M_NUL lines, M_ADR); the originator gives its password (plain
// or CRAM-MD5 when the answerer offered a challenge) and waits for M_OK; the
// answerer checks it, for every caller alike or per link (Peer::PasswordFor).
// It leaves the peer's addresses, the files to offer in the first batch and
// whether the peer speaks binkp/1.1 (several batches).
//
// Thread-safety: runs on the session's reading thread before any other
// thread of the session exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "binkp/binkp.h"
#include "binkp/wire.h"

namespace quorvalis::binkp {

enum class Role { kOriginator, kAnswerer };

class Handshake {
 public:
  Handshake(Wire& wire, const Config& config, Peer& peer)
      : wire_(wire), cfg_(config), peer_(peer) {}

  Error Run(Role role) { return role == Role::kOriginator ? RunOriginator() : RunAnswerer(); }

  const std::vector<std::string>& remote_addresses() const { return remote_addresses_; }
  std::vector<OutboundFile> TakeFiles() { return std::move(files_); }
  bool peer_binkp11() const { return peer_binkp11_; }

 private:
  Error RunOriginator();
  Error RunAnswerer();
  Error SendInfoAndAddress();
  // Reads the peer's introduction up to its M_ADR; returns the address list.
  ::quorvalis::Result<std::vector<std::string>> ReadIntroduction();
  void NoteVersionLine(std::string_view arg);

  Wire& wire_;
  const Config& cfg_;
  Peer& peer_;
  std::vector<std::string> remote_addresses_;
  std::vector<OutboundFile> files_;
  std::optional<std::string> challenge_;  // offered by the peer
  bool peer_binkp11_ = false;
};

}  // namespace quorvalis::binkp
