/*
 * Walks the arguments left to right, each -config overwriting the path so that the last one wins.
 * Help or a bad flag returns at once with a status and text for the caller to act on, since
 * nothing here prints or exits.
 */
#include "base/flags.h"

#include <string_view>

#include "base/files.h"
#include "base/format.h"

namespace quorvalis {

ConfigFlag ParseConfigFlag(int argc, const char* const* argv) {
  ConfigFlag out;
  std::string program = argc > 0 ? PathBase(argv[0]) : "program";
  std::string usage = Sprintf(
      "Usage of %s:\n  -config string\n    \tpath to BBS config file (default \"configs/bbs.yaml\")\n",
      program);
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.exit_status = 0;
      out.output = usage;
      return out;
    }
    if (name != "config") {
      out.exit_status = 2;
      out.output = Sprintf("flag provided but not defined: -%s\n%s", name, usage);
      return out;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        out.exit_status = 2;
        out.output = Sprintf("flag needs an argument: -config\n%s", usage);
        return out;
      }
      // The next argument is taken whatever it looks like, so "-config -h" sets the path to "-h";
      // the increment keeps the loop from reading it again as a flag.
      value = argv[++i];
    }
    out.path = std::string(value);
  }
  return out;
}

}  // namespace quorvalis
