// JSON form of grid cells ({"char":n,"fg":n,"bg":n}), for tools that store or
// show interpreted screens. Kept apart from grid.h so the interpreter's users
// do not pull in the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include "kit/ansi/grid.h"

namespace quorvalis::ansi {

inline void to_json(nlohmann::json& j, const Cell& c) {
  j = nlohmann::json{{"char", c.Char}, {"fg", c.FG}, {"bg", c.BG}};
}

inline void from_json(const nlohmann::json& j, Cell& c) {
  c.Char = j.at("char").get<std::uint8_t>();
  c.FG = j.at("fg").get<std::uint8_t>();
  c.BG = j.at("bg").get<std::uint8_t>();
}

}  // namespace quorvalis::ansi
