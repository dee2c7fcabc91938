// The Areafix/Filefix robot's request reader on arbitrary bytes, and the
// splitting of its reply: any body gives a bounded list of well-formed
// commands, and a reply of any size splits into parts within the limit that
// together hold all of it. The first byte picks the part size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "areafix/robot.h"

using namespace quorvalis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t part_bytes = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto c = areafix::parseAreafixCommands(body);
  check(c.commands.size() <= areafix::kMaxRobotCommands);
  check(c.changes.size() <= c.commands.size());
  size_t changes = 0;
  for (const auto& cmd : c.commands) {
    if (cmd.Kind == areafix::CommandKind::kChange) {
      changes++;
      const std::string& tag = cmd.Change.Tag;
      check(!tag.empty() && tag.size() <= areafix::kMaxTagLength);
      check(tag.find_first_of(" \t\r\n") == std::string::npos);
    }
    if (cmd.Kind == areafix::CommandKind::kUnknown) {
      check(!cmd.Text.empty() && cmd.Text.front() == '%');
      for (char ch : cmd.Text) check(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
    }
  }
  check(changes == c.changes.size());
  for (const auto& cmd : c.commands) {
    if (cmd.Kind != areafix::CommandKind::kRescan) continue;
    const auto& r = cmd.Rescan;
    check(r.Count >= 0);
    check(r.Tag.size() <= areafix::kMaxTagLength);
    check(r.Tag.find_first_of(" \t\r\n") == std::string::npos);
    // A refusal is echoed in the reply: printable and bounded.
    check(r.Refusal.size() <= 8 * areafix::kMaxTagLength);
    for (char ch : r.Refusal) check(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
  }

  // The body as a reply: every part within the limit, nothing lost.
  std::string reply(body);
  auto parts = areafix::SplitReply(reply, part_bytes);
  check(!parts.empty());
  size_t total = 0;
  bool long_line = false;
  size_t line = 0;
  for (char ch : reply) {  // a line with its CR longer than a part is cut
    line++;
    long_line = long_line || line > part_bytes;
    if (ch == '\r') line = 0;
  }
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) {
    check(parts[i].size() <= part_bytes);
    total += parts[i].size();
    if (i) joined += '\r';
    joined += parts[i];
  }
  check(total <= reply.size());
  if (!long_line) check(joined == reply);
  return 0;
}
