// The daemons' command line: one option, -config (also --config, -config=x),
// parsed the way Go's flag package does it (usage on -h, status 2 on an
// unknown flag; arguments after the flags are ignored).
#pragma once

#include <string>

namespace quorvalis {

struct ConfigFlag {
  std::string path = "configs/bbs.yaml";
  int exit_status = -1;  // >= 0: the program should exit with it (help or bad flag)
  std::string output;    // what to print to standard error before exiting
};

ConfigFlag ParseConfigFlag(int argc, const char* const* argv);

}  // namespace quorvalis
