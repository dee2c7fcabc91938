// The server starter under the race it exists for: another program takes the
// free port between the choice and the server's bind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "testing/testing.h"

namespace quorvalis {
namespace {

TEST(StartListening, ServerLosingItsPortToAnotherProgramStartsAgainElsewhere) {
  testing::TempDir tmp;
  std::string repo = testing::RepoRoot();
  std::unique_ptr<TcpListener> squatter;
  int lost_port = 0;
  int port = 0;
  std::string why;
  auto board = testing::StartListening(
      [&](int p) -> std::unique_ptr<testing::Process> {
        if (!squatter) {
          // Someone else binds the port first; it accepts connections too.
          auto l = Listen(Sprintf("127.0.0.1:%d", p));
          if (!l) return nullptr;
          squatter = std::move(*l);
          lost_port = p;
        }
        std::string yaml = Sprintf(
            "bbs:\n  menus_dir: %s/configs/menus\n  screens_dir: %s/configs/screens\n"
            "database:\n  path: %s\ntelnet:\n  addr: 127.0.0.1:%d\nssh:\n  enabled: false\n",
            repo, repo, tmp.Join("q.sqlite"), p);
        if (WriteFile(tmp.Join("bbs.yaml"), yaml).failed()) return nullptr;
        return std::make_unique<testing::Process>(
            std::vector<std::string>{testing::BinaryPath("bbs"), "-config", tmp.Join("bbs.yaml")},
            tmp.path(), tmp.Join("bbs.err"));
      },
      tmp.Join("bbs.err"), &port, &why);
  ASSERT_NE(board, nullptr) << why;
  ASSERT_NE(lost_port, 0);
  EXPECT_NE(port, lost_port);
  EXPECT_TRUE(board->Running());
  EXPECT_TRUE(testing::ListensOn(board->pid(), port));
  EXPECT_FALSE(testing::ListensOn(board->pid(), lost_port));
  EXPECT_TRUE(testing::ListensOn(::getpid(), lost_port));
}

}  // namespace
}  // namespace quorvalis
