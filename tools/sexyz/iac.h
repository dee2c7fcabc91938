// Telnet byte escaping for a ZMODEM stream carried over a Telnet connection
// in binary mode: 0xFF is doubled on the way out; on the way in a doubled
// 0xFF becomes one and every Telnet command (options, subnegotiations) is
// removed. The decoder keeps its state between chunks, so a command split
// across two reads is still removed whole.
#pragma once

#include <string>
#include <string_view>

#include "telnet/scanner.h"

namespace sexyz {

std::string EscapeIAC(std::string_view data);

class IACDecoder {
 public:
  // Appends the data bytes of chunk to out.
  void Decode(std::string_view chunk, std::string& out);

 private:
  quorvalis::telnet::StreamScanner scanner_;
};

}  // namespace sexyz
