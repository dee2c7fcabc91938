// The scheduling pass's fairness: every due link gets its turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "tosser/node_fixture.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {
namespace {

using fixture::Link;
using namespace std::chrono_literals;

struct Passes {
  fixture::Node n;
  config::Config cfg;
  UplinkPollStore polls{*n.db};
  applog::Store log_store{*n.db};
  applog::Logger log{&log_store, "mailer"};
  std::vector<std::string> called;
  Scheduler scheduler{cfg, polls, n.netmail, n.messages, log,
                      [this](const Context&, const config::BinkpUplink& link) {
                        called.push_back(link.host);
                        return quorvalis::Result<Result>(Result{});
                      }};

  Passes() { cfg.bbs.ftn_addresses = {"2:5020/2"}; }
  // One pass at `at`; the link it called, or "" for none.
  std::string PassAt(TimePoint at) {
    called.clear();
    scheduler.checkUplinks(Context(), at);
    EXPECT_LE(called.size(), 1u);
    return called.empty() ? "" : called.front();
  }
};

TEST(ScheduleFairness, AListedFirstDownlinkWithMailWaitingDoesNotStarveTheUplink) {
  // The downlink is listed first, is not on hold and has forwarded echomail
  // waiting, but never answers (its call fails or finds nobody); the
  // uplink's interval has run out.
  Passes p;
  p.scheduler.SetEchoSubscriptions(&p.n.echo);
  auto down = Link("2:5020/3", "down:1");
  down.downlink = true;
  down.network = "fidonet";
  down.poll_disabled = true;
  auto up = Link("2:5020/1", "up:1");
  up.network = "fidonet";
  p.cfg.binkp.uplinks = {down, up};
  std::int64_t area = p.n.Area("FSX_GEN", "General");
  p.n.Remote(area, "Hello\rSEEN-BY: 5020/1\r");
  ASSERT_TRUE(p.n.echo.Request("down:1", "FSX_GEN", areafix::kInbound).ok());
  const TimePoint t = std::chrono::system_clock::now();
  ASSERT_TRUE(p.n.db->Run("INSERT INTO binkp_uplink_polls (host, last_polled_at) VALUES "
                          "('down:1', ?), ('up:1', ?)",
                          FormatTimestamp(t - 3600s), FormatTimestamp(t - 3000s))
                  .ok());
  // Each pass comes once the global guard has cleared, as the minute ticks
  // would. The downlink's mail stays waiting, since its calls move nothing.
  std::vector<std::string> order;
  for (int i = 0; i < 2; i++) order.push_back(p.PassAt(t + i * (GlobalPollGuard + 1s)));
  EXPECT_THAT(order, ::testing::ElementsAre("down:1", "up:1"));
}

TEST(ScheduleFairness, TiesKeepConfiguredOrderAndHeldLinksAreNeverCalled) {
  Passes p;
  auto a = Link("2:5020/1", "a:1");
  auto b = Link("2:5020/3", "b:1");
  auto held = Link("2:5020/4", "held:1");
  held.hold = true;
  p.cfg.binkp.uplinks = {held, a, b};
  TimePoint now = std::chrono::system_clock::now();
  EXPECT_EQ(p.PassAt(now), "a:1");  // all never tried: configured order
  EXPECT_EQ(p.PassAt(now + GlobalPollGuard + 1s), "b:1");  // a was just tried
  EXPECT_EQ(p.PassAt(now + 2 * (GlobalPollGuard + 1s)), "");  // a and b not due again yet
}

}  // namespace
}  // namespace quorvalis::tosser
