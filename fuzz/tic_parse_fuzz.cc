// The TIC reader on arbitrary bytes: a damaged or hostile TIC gives a value
// or an error, never a crash; what it reads has the shape the tosser relies
// on, and a TIC written from it reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tic/tic.h"

using namespace quorvalis;

namespace {

bool trimmed(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tic::Parse(text);
  if (!t) {
    check(Is(t.error(), tic::ErrMissingArea) || Is(t.error(), tic::ErrMissingFile));
    return 0;
  }
  check(!t->Area.empty() && !t->Name.empty());
  check(trimmed(t->Area) && trimmed(t->Name) && trimmed(t->Password));
  check(t->Area.find('\n') == std::string::npos && t->Name.find('\n') == std::string::npos);
  for (const auto& r : t->Replaces) check(!r.empty() && r.find('\n') == std::string::npos);
  check(t->HasCRC32 || t->CRC32 == 0);

  // Written back (as a forwarded file would be) and read again.
  bool plain = t->Area.find('\r') == std::string::npos && t->Name.find('\r') == std::string::npos;
  for (const auto& r : t->Replaces) plain = plain && r.find('\r') == std::string::npos;
  for (const auto& p : t->Path) plain = plain && p.find('\r') == std::string::npos;
  for (const auto& s : t->Seenby) plain = plain && s.find('\r') == std::string::npos;
  plain = plain && t->Origin.find('\r') == std::string::npos && trimmed(t->Origin);
  if (!plain) return 0;
  std::string again = tic::encodeTIC(
      "2:5020/2", t->Password, t->SizeBytes, t->CRC32,
      tic::Forwarded{t->Area, t->Name, t->Description, t->Replaces, t->Origin, t->Path, t->Seenby});
  auto back = tic::Parse(again);
  check(back.ok());
  check(back->Area == t->Area && back->Name == t->Name && back->Replaces == t->Replaces);
  check(back->Path == t->Path && back->Seenby == t->Seenby);
  check(back->Origin == (t->Origin.empty() ? "2:5020/2" : t->Origin));
  check(back->SizeBytes == t->SizeBytes && back->HasCRC32 && back->CRC32 == t->CRC32);
  return 0;
}
