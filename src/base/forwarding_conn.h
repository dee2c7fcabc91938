// ForwardingConn: a connection that passes every call on to another one, so
// that a wrapper (a charset conversion, a watch on an upload) overrides only
// the calls it changes.
//
// Thread-safety: as the wrapped connection's; the wrapper adds no state.
#pragma once

#include "base/conn.h"

namespace quorvalis {

class ForwardingConn : public Conn, public RawModer {
 public:
  explicit ForwardingConn(Conn& target) : target_(target) {}

  Result<size_t> Read(std::span<char> buf) override { return target_.Read(buf); }
  Result<size_t> Write(std::string_view data) override { return target_.Write(data); }
  Error Close() override { return target_.Close(); }
  std::string RemoteAddr() const override { return target_.RemoteAddr(); }
  std::string TermType() const override { return target_.TermType(); }
  std::pair<int, int> WindowSize() const override { return target_.WindowSize(); }
  std::string Protocol() const override { return target_.Protocol(); }
  // Passed on when the wrapped connection has a raw mode.
  void SetRawMode(bool raw) override {
    if (auto* r = dynamic_cast<RawModer*>(&target_)) r->SetRawMode(raw);
  }

 protected:
  Conn& target() const { return target_; }

 private:
  Conn& target_;
};

}  // namespace quorvalis
