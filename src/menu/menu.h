// Menus the sysop writes as YAML files, one menu per file, in the menus
// directory. Loaded once at start; read-only afterwards and shared by every
// caller's thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvalis::menu {

struct Item {
  std::string Key;
  std::string Label;
  std::string Action;
  int MinSL = 0;
};

struct Menu {
  std::string Name;
  std::string Title;
  std::vector<Item> Items;
  std::string Screen;

  // The first item the level allows whose key equals the typed text, ignoring
  // letter case and surrounding white space.
  std::optional<Item> Find(const std::string& typed, int security_level) const;
};

using Set = std::map<std::string, Menu>;

// Loads every "*.yaml" file of dir in file-name order; the first failure stops.
Result<Set> LoadDir(const std::string& dir);

// Checks a decoded menu; the error text is the reason only.
Error validate(const Menu& m);

}  // namespace quorvalis::menu
