// A stand-in for the transfer program: a shell script named "sexyz" put first
// on PATH for the life of the object, with the scratch directories of the
// screens ($TMPDIR) under a directory of the test. The script gets sexyz's
// arguments ("-telnet" on Telnet connections, "-8", "sz" or "rz", the path).
//
// Thread-safety: changes the process's environment; one at a time, in tests
// that start no other threads meanwhile.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/testing.h"

namespace quorvalis::testing {

class FakeSexyz {
 public:
  explicit FakeSexyz(const std::string& script)
      : old_path_(getenv("PATH")), old_tmp_(getenv("TMPDIR") ? getenv("TMPDIR") : "") {
    const std::string path = bin_.Join("sexyz");
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    ::setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  ~FakeSexyz() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  FakeSexyz(const FakeSexyz&) = delete;
  FakeSexyz& operator=(const FakeSexyz&) = delete;

  // The directory holding the script, for files a script leaves for the test.
  const std::string& BinDir() const { return bin_.path(); }
  // The first line of BinDir()/name.
  std::string FirstLine(const std::string& name) const {
    std::ifstream in(bin_.Join(name));
    std::string s;
    std::getline(in, s);
    return s;
  }
  // Whether every scratch directory made meanwhile is gone.
  bool ScratchEmpty() const { return std::filesystem::is_empty(scratch_.path()); }

 private:
  TempDir bin_, scratch_;
  std::string old_path_, old_tmp_;
};

}  // namespace quorvalis::testing
