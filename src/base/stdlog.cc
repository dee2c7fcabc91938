#include "base/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "base/local_time.h"
#include "base/strings.h"

namespace quorvalis {

namespace {
std::atomic<StdLogSink> g_sink{nullptr};
std::mutex g_mu;
}  // namespace

void SetStdLogSink(StdLogSink sink) { g_sink.store(sink); }

void StdLog(std::string_view message) {
  std::string stamp =
      FormatTime("%Y/%m/%d %H:%M:%S ", std::chrono::system_clock::now(), Zone::Local());
  // Messages carry outside text (names, file names, peers' errors): its
  // control bytes are escaped so that it can neither act on the terminal
  // showing the log nor start a line of its own. The one line break is ours.
  std::string_view text = message;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = stamp;
  line += EscapeControlBytes(text, EscapeBackslash::kNo);
  line += '\n';
  if (auto sink = g_sink.load()) {
    sink(line);
    return;
  }
  std::lock_guard lock(g_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quorvalis
