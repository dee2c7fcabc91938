// crashwrite as a test peer: one packet made by another FTN program, found on
// PATH (the install script puts it there). binkd as a peer:
// tests/interop/binkd_peer.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "testing/testing.h"

namespace quorvalis::testing {

// One message written by crashwrite into a fresh packet; returns its bytes.
inline std::string Crashwrite(const TempDir& tmp, const std::string& tag,
                              const std::vector<std::string>& args) {
  std::string dir = tmp.Join("cw-" + tag);
  EXPECT_TRUE(MkdirAll(dir, 0755).ok());
  std::vector<std::string> argv{LookPath("crashwrite"), "DIR", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, tmp.path(), tmp.Join("cw-" + tag + ".txt"));
  EXPECT_EQ(p.Wait(), 0) << ReadAll(tmp.Join("cw-" + tag + ".txt"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path());
  EXPECT_EQ(names.size(), 1u) << dir;
  return names.empty() ? "" : ReadAll(names[0]);
}

}  // namespace quorvalis::testing
