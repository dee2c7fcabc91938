// The WebSocket frame reader on arbitrary client bytes in any chunking: it
// must never crash, never hand out more than was fed, keep its buffer near
// one frame, and stay failed once it has failed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/websocket.h"

using namespace quorvalis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size and small limits, so the size
  // checks are reached without huge inputs.
  const size_t chunk = 1 + data[0] % 64;
  const web::ReaderLimits limits{.max_frame = 1 + (data[0] % 7) * 37u,
                                 .max_message = 1 + (data[0] % 5) * 90u};
  web::MessageReader reader(limits);
  const char* in = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1, fed = 0, taken = 0;
  bool failed = false;
  while (left > 0 && !failed) {
    const size_t n = std::min(chunk, left);
    reader.Feed(std::string_view(in, n));
    in += n;
    left -= n;
    fed += n;
    for (;;) {
      auto ev = reader.Next();
      if (!ev.ok()) {
        if (reader.CloseCode() < 1000) std::abort();
        failed = true;
        break;
      }
      if (!*ev) break;
      taken += (*ev)->data.size();
      const size_t bound = (*ev)->kind == web::Event::Kind::kMessage ? limits.max_message : 125;
      if ((*ev)->data.size() > bound) std::abort();
    }
    // Only a frame in progress is kept (header, mask, payload, and what
    // arrived with the last chunk).
    if (!failed && reader.Buffered() > limits.max_frame + 14 + chunk) std::abort();
  }
  if (taken > fed) std::abort();
  if (failed && reader.Next().ok()) std::abort();
  return 0;
}
