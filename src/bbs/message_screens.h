// The caller's screens of the message base: the area lightbar, the message
// list and reader of one area, posting and replying, and the sysop's
// dialogue for a new message area.
//
// Every screen is composed as one text and sent with one Print, sized to the
// caller's terminal; there is no cursor addressing, each redraw scrolls the
// previous one away. Store calls are single short statements; nothing is
// held while a key is awaited.
//
// Thread-safety: used by the caller-session thread only; the store is
// thread-safe and shared by every visit.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bbs/list.h"
#include "bbs/visit.h"
#include "message/message.h"

namespace quorvalis::bbs {

// What the message screens touch besides the visit.
struct MessageScreens {
  message::Store& store;
  int max_editor_lines = 0;
};

// --- Area lightbar ---
std::pair<std::vector<areaDisplayRow>, int> buildAreaDisplayRows(
    const std::vector<message::AreaWithStats>& areas, int selected,
    const std::string& divider_template, int width);
Result<int> drawAreaLightbar(Visit& v, const std::vector<message::AreaWithStats>& areas,
                             int selected, int offset);
Error showAreas(Visit& v, const MessageScreens& m);

// --- Message list and reader ---
Error browseArea(Visit& v, const MessageScreens& m, const message::Area& area);
std::string renderMessageListHeader(Visit& v, const message::Area& area);
Result<int> drawMessageList(Visit& v, const message::Area& area,
                            const std::vector<message::Message>& messages, int selected, int offset,
                            bool can_write, const std::unordered_set<std::int64_t>& read);
Error drawEmptyMessageList(Visit& v, const message::Area& area, bool can_write);
Result<int> drawMessageReader(Visit& v, const message::Area& area,
                              const std::vector<message::Message>& messages, int index, int offset);
Error readMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                  const std::vector<message::Message>& messages, int index);
std::string renderMessageReaderHeader(Visit& v, const message::Area& area, int index, int total);
Result<int> drawReader(Visit& v, const message::Area& area,
                       const std::vector<message::Message>& messages, int index, int offset,
                       const std::string& hint);

// --- Posting ---
Error printPostMessageHeader(Visit& v, const message::Area& area);
Error attemptPostMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                         bool can_write);
Error postMessage(Visit& v, const MessageScreens& m, const message::Area& area);
Error replyToMessage(Visit& v, const MessageScreens& m, const message::Area& area,
                     const message::Message& original);
Error sysopCreateArea(Visit& v, const MessageScreens& m);

}  // namespace quorvalis::bbs
