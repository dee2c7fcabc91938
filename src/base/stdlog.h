// The process's plain logger: "YYYY/MM/DD HH:MM:SS message" lines (local time)
// on standard error, for what is written before the activity log exists and
// for the activity log's own copy of each entry. Control bytes in a message
// are written as "\xNN" escapes, so each call is exactly one line. Thread-safe:
// one line is written with one call and never interleaved with another.
#pragma once

#include <string_view>

#include "base/format.h"

namespace quorvalis {

void StdLog(std::string_view message);

template <class... Args>
void StdLogf(std::string_view fmt, const Args&... args) {
  StdLog(Sprintf(fmt, args...));
}

// Replaces where StdLog writes (tests); nullptr restores standard error.
using StdLogSink = void (*)(std::string_view line);
void SetStdLogSink(StdLogSink sink);

}  // namespace quorvalis
