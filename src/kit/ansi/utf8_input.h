// What a UTF-8 terminal types, turned into the CP437 bytes everything inside
// the board works with, as it arrives: a character split across reads waits
// for the rest of its bytes; invalid, overlong and surrogate sequences become
// "?"; characters the code page lacks become their usual ASCII stand-in, or
// "?". And the cursor-position report a terminal sends back when asked, found
// among whatever else the caller typed.
//
// Thread-safety: a decoder belongs to one caller's input; the free functions
// keep no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvalis::ansi {

class UTF8InputDecoder {
 public:
  // Appends the CP437 form of every complete character of (what waited +
  // bytes) to out; an incomplete last character waits for the next call.
  void Feed(std::string_view bytes, std::string& out);
  // How many bytes of an incomplete character are waiting (0 to 3).
  size_t Pending() const { return carry_.size(); }
  // What waits, as typed, for a caller who turns out not to be using UTF-8.
  std::string TakePending();

 private:
  std::string carry_;
};

// A cursor-position report (ESC [ row ; col R) inside data.
struct CursorReport {
  size_t Begin = 0;  // offset of its ESC
  size_t End = 0;    // one past its R
  int Row = 0;
  int Column = 0;
};
std::optional<CursorReport> FindCursorReport(std::string_view data);

}  // namespace quorvalis::ansi
