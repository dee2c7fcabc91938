// Arbitrary caller bytes through the full-screen editor at an arbitrary
// window size (the first two bytes), replying with an arbitrary quote: the
// editor never crashes, its cursor stays on the text, no line grows past
// the width, the line limit holds for what typing adds, and the caller's
// terminal gets no escape sequence but the editor's own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "bbs/screen_editor.h"
#include "testing/fake_conn.h"

using namespace quorvalis;

namespace {

bool OnlyEditorSequences(std::string_view out) {
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] != 0x1b) continue;
    size_t j = i + 1;
    if (j >= out.size() || out[j] != '[') return false;
    j++;
    while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) j++;
    if (j >= out.size() || std::string_view("mHJK").find(out[j]) == std::string_view::npos) {
      return false;
    }
    i = j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int cols = data[0] % 100;  // 0 reads as 80, as terminals that report nothing
  const int rows = data[1] % 60;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = rest.find('\xff');
  const std::string quote_text(rest.substr(0, split == std::string_view::npos ? 0 : split));
  const std::string keys(split == std::string_view::npos ? rest : rest.substr(split + 1));

  // The text alone, key by key.
  {
    testing::FakeConn conn({keys});
    bbs::Terminal t(conn, 1);
    bbs::TextBuffer text(std::max(cols, 1), 20);
    for (Result<bbs::Key> k = t.ReadEditorKey(); k.ok(); k = t.ReadEditorKey()) {
      const size_t before = text.lines().size();
      (void)text.Apply(*k);
      const auto& lines = text.lines();
      if (lines.empty() || text.row() < 0 || text.row() >= static_cast<int>(lines.size())) abort();
      if (text.col() < 0 || text.col() > static_cast<int>(lines[text.row()].size())) abort();
      for (const auto& l : lines) {
        if (static_cast<int>(l.size()) > text.width()) abort();
      }
      if (lines.size() > std::max<size_t>(before, 20)) abort();
    }
  }
  // The whole editor on a terminal.
  testing::FakeConn conn({keys});
  conn.size = {cols, rows};
  bbs::Terminal t(conn, 1);
  std::vector<std::string> quote;
  for (size_t at = 0; at <= quote_text.size();) {
    const size_t end = std::min(quote_text.find('\n', at), quote_text.size());
    quote.push_back(quote_text.substr(at, end - at));
    at = end + 1;
  }
  (void)bbs::RunScreenEditor(t, {"Reply to \x1b]0;x\x07: " + quote_text, quote, 30});
  if (!OnlyEditorSequences(conn.Written())) abort();
  return 0;
}
