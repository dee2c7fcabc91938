// The SEEN-BY/PATH reader and writer on arbitrary bytes: whatever a link
// sends, what is kept stays within the cap, what is written stays in short
// 2-D lines, and writing what was read and reading it again gives the same
// systems. The kludge block kept for forwarding likewise stays within its
// caps and is made of whole kludge lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/kludges.h"
#include "mail/seen_by.h"

using namespace quorvalis;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkLines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    check(eol != std::string::npos);
    check(eol - start < 80);
    start = eol + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  mail::ControlLines c = mail::SplitControlLines(body);
  check(c.seen_by.size() <= mail::kMaxControlEntries);
  check(c.path.size() <= mail::kMaxControlEntries);
  check(c.text.size() <= body.size() && body.substr(0, c.text.size()) == c.text);
  for (const auto& n : c.seen_by) check(n.Net >= 0 && n.Net <= 65535 && n.Node >= 0);

  std::string seen = mail::FormatSeenBy(c.seen_by);
  std::string path = mail::FormatPath(c.path);
  checkLines(seen);
  checkLines(path);
  mail::ControlLines back = mail::SplitControlLines("x\n" + seen + path);
  check(back.seen_by == c.seen_by);
  check(back.path == c.path);
  check(back.text == "x\n");

  mail::ExportedText out = mail::ExportEchoText(body, mail::Address{2, 5020, 1, 0},
                                                {mail::Address{2, 5020, 3, 0}});
  check(out.truncated == c.truncated);
  mail::ControlLines again = mail::SplitControlLines(out.body);
  check(again.seen_by.size() <= c.seen_by.size() + 2);
  check(!again.path.empty() && again.path.back() == (mail::NetNode{5020, 1}));

  mail::KludgeBlock k = mail::LeadingKludges(body);
  check(k.lines.size() <= mail::kMaxKludgeBytes);
  size_t lines = 0;
  for (size_t pos = 0; pos < k.lines.size(); lines++) {
    size_t eol = k.lines.find('\n', pos);
    check(eol != std::string::npos && k.lines[pos] == '\x01');
    pos = eol + 1;
  }
  check(lines <= mail::kMaxKludgeLines);
  std::string forwarded = mail::ForwardedKludges(k.lines);
  check(forwarded.size() <= k.lines.size());
  check(mail::LeadingKludges(forwarded).lines == forwarded);
  (void)mail::KludgeValue(k.lines, "MSGID");
  return 0;
}
