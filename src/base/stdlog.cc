#include "base/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace quorvalis {

namespace {
std::atomic<StdLogSink> g_sink{nullptr};
std::mutex g_mu;
}  // namespace

void SetStdLogSink(StdLogSink sink) { g_sink.store(sink); }

void StdLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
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
