// Render, Layout, WrapText and the preformatted tests on arbitrary text:
// no crash, bounded output, wrapped lines never wider than asked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/ansi/layout.h"
#include "kit/ansi/screen.h"

using namespace quorvalis::ansi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = static_cast<int8_t>(data[0]);  // -128..127, negatives included
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  static const Vars vars = {{"NAME", "Sysop"}, {"A", "{A}"}, {"FILL", "x"}, {"X", ""}};
  const std::string rendered = Render(text, vars);
  // Each placeholder is at least 3 bytes and becomes at most kMaxFieldWidth or 5 bytes.
  if (rendered.size() > text.size() * (kMaxFieldWidth / 3 + 2) + 16) std::abort();

  const std::string laid = Layout(rendered, width);
  if (laid.size() > rendered.size() * (kMaxFieldWidth + 128) + 16) std::abort();

  for (const std::string& line : WrapText(text, width)) {
    if (line.size() > static_cast<size_t>(width < 1 ? 1 : width)) std::abort();
  }
  if (VisibleWidth(text) < 0 || static_cast<size_t>(VisibleWidth(text)) > text.size()) std::abort();
  (void)IsPreformatted(text);
  (void)StripLeadingScreenClear(text);
  (void)ToCRLF(text);
  return 0;
}
