// The message-area lightbar.
#include "bbs/message_screens.h"

namespace quorvalis::bbs {

namespace {

// Shared by the single draw and the interactive run, so that both use the same screen names and
// empty-list text.
const LightbarScreens kMessageAreaScreens = {"msgareas.ans", "Message Areas", "msgareas",
                                             "No message areas available."};

}  // namespace

std::pair<std::vector<areaDisplayRow>, int> buildAreaDisplayRows(
    const std::vector<message::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width) {
  return BuildLightbarRows(areas, selected, divider_template, width);
}

Result<int> drawAreaLightbar(Visit& v, const std::vector<message::AreaWithStats>& areas,
                             int selected, int offset) {
  return Lightbar(v.board(), kMessageAreaScreens).Draw(v, areas, selected, offset);
}

// The lightbar gets its rows through a callback that asks the store for this user's level and ID,
// and hands the chosen area to browseArea. Both lambdas capture by reference, so they must not
// outlive this call.
Error showAreas(Visit& v, const MessageScreens& m) {
  const user::User& u = v.account();
  return Lightbar(v.board(), kMessageAreaScreens)
      .Run<message::AreaWithStats>(
          v, [&] { return m.store.ListAreaStats(u.SecurityLevel, u.ID); },
          [&](const message::AreaWithStats& area) { return browseArea(v, m, area); });
}

}  // namespace quorvalis::bbs
