/*
 * Turns a directory of YAML files into a map of menus keyed by menu name, and finds the item that
 * a typed key selects. Loading passes each file through reading, decoding and validation before it
 * enters the map, and an error at one of these steps ends the load without a set. Lookup works on
 * a loaded menu and changes nothing in it.
 */
#include "menu/menu.h"

#include <dirent.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::menu {

namespace {

// A missing or null key gives empty text, the same as an explicit ''. Required fields are
// therefore left for validate to reject.
Result<std::string> Scalar(const YAML::Node& node, const char* key) {
  const YAML::Node v = node[key];
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return Errorf("field %s: expected a text", key);
  return v.Scalar();
}

Result<Menu> Decode(const std::string& data) {
  YAML::Node root;
  try {
    root = YAML::Load(data);
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
  Menu m;
  // An empty file parses as null and yields an empty Menu, which LoadDir then refuses with
  // "missing name".
  if (root.IsNull()) return m;
  if (!root.IsMap()) return Error::New("a menu file must be a mapping");
  m.Name = TRY(Scalar(root, "name"));
  m.Title = TRY(Scalar(root, "title"));
  m.Screen = TRY(Scalar(root, "screen"));
  const YAML::Node items = root["items"];
  if (items && !items.IsNull()) {
    if (!items.IsSequence()) return Error::New("field items: expected a list");
    for (const auto& node : items) {
      if (!node.IsMap()) return Error::New("field items: each item must be a mapping");
      Item it;
      it.Key = TRY(Scalar(node, "key"));
      it.Label = TRY(Scalar(node, "label"));
      it.Action = TRY(Scalar(node, "action"));
      std::string sl = TRY(Scalar(node, "min_sl"));
      if (!sl.empty()) {
        auto n = ParseInt(sl);
        // The range is checked before the cast to int, so 2147483648 is an error and not a wrapped
        // negative level.
        if (!n || *n < INT32_MIN || *n > INT32_MAX) {
          return Errorf("field min_sl: %q is not an integer", sl);
        }
        it.MinSL = static_cast<int>(*n);
      }
      m.Items.push_back(std::move(it));
    }
  }
  return m;
}

}  // namespace

std::optional<Item> Menu::Find(const std::string& typed, int security_level) const {
  std::string want = ToUpper(TrimSpace(typed));
  for (const auto& it : Items) {
    // Skipping, not stopping, lets a later item with the same key serve lower levels.
    if (it.MinSL > security_level) continue;
    if (ToUpper(it.Key) == want) return it;
  }
  return std::nullopt;
}

Error validate(const Menu& m) {
  if (m.Name.empty()) return Error::New("missing name");
  for (const auto& it : m.Items) {
    // Find would match an empty key whenever the caller typed nothing.
    if (it.Key.empty() || it.Action.empty()) return Error::New("item with empty key or action");
  }
  return {};
}

Result<Set> LoadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Errorf("menu: read dir %s: %w", dir, Error::FromErrno(errno, "open " + dir));
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the result repeatable: when a.yaml and b.yaml share a
  // menu name, b.yaml is the one reported.
  std::sort(names.begin(), names.end());

  Set set;
  for (const auto& name : names) {
    std::string path = PathJoin(dir, name);
    if (IsDirectory(path)) continue;
    size_t dot = name.rfind('.');
    // The suffix comparison is exact, so other.YAML and old.yml are passed over without an error.
    if (dot == std::string::npos || name.substr(dot) != ".yaml") continue;
    auto data = ReadFile(path);
    if (!data) return Errorf("menu: read %s: %w", path, data.error());
    auto m = Decode(*data);
    if (!m) return Errorf("menu: parse %s: %w", path, m.error());
    if (Error err = validate(*m); err.failed()) return Errorf("menu: %s: %w", path, err);
    // Names are compared with letter case, so "main" and "Main" are two menus.
    if (set.count(m->Name)) return Errorf("menu: %s: duplicate menu name %q", path, m->Name);
    set.emplace(m->Name, std::move(*m));
  }
  return set;
}

}  // namespace quorvalis::menu
