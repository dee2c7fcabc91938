// Arbitrary subjects, names and bodies through the message list and reader
// screens: whatever the text holds, the caller's terminal receives no escape
// sequence but the colour and cursor sequences the screens send themselves,
// and no control byte but line ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bbs/message_screens.h"
#include "testing/fake_conn.h"

using namespace quorvalis;

namespace {

bool SafeForTerminal(std::string_view out) {
  for (size_t i = 0; i < out.size(); i++) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == '\r' || b == '\n') continue;
    if (b == 0x1b) {
      size_t j = i + 1;
      if (j >= out.size() || out[j] != '[') return false;
      j++;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) j++;
      if (j >= out.size() || std::string_view("mABCDHfJ").find(out[j]) == std::string_view::npos) {
        return false;
      }
      i = j;
      continue;
    }
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by 0xFF 0x00: subject, from, to, area name, body.
  std::vector<std::string> fields(1);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\xff' && i + 1 < in.size() && in[i + 1] == '\0' && fields.size() < 5) {
      fields.emplace_back();
      i++;
    } else {
      fields.back().push_back(in[i]);
    }
  }
  fields.resize(5);
  static const bbs::Board board;  // no screen files: the fallbacks are drawn
  message::Area area;
  area.Name = fields[3];
  message::Message m;
  m.Subject = fields[0];
  m.FromName = fields[1];
  m.ToName = fields[2];
  m.Body = fields[4];
  const std::vector<message::Message> list = {m};
  testing::FakeConn conn;
  conn.size = {static_cast<int>(size % 200), static_cast<int>(size % 60)};
  bbs::Terminal t(conn, 1);
  user::User caller;
  bbs::Visit v(t, caller, board);
  (void)bbs::drawMessageList(v, area, list, 0, 0, true, {});
  (void)bbs::drawReader(v, area, list, 0, static_cast<int>(size % 7), "hint");
  if (!SafeForTerminal(conn.Written())) std::abort();
  return 0;
}
