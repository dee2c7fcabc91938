// The page callers open in their browser and what it loads (the terminal,
// its style sheet and licence), built into the program so that the board
// serves them wherever it runs from.
//
// Thread-safety: read-only data.
#pragma once

#include <string_view>

namespace quorvalis::web {

struct Asset {
  std::string_view path;          // "/", "/xterm.js"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view body;
};

// The asset served at path, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace quorvalis::web
