#include "qwkdoor/qwkdoor.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::qwkdoor {

void to_json(nlohmann::json& j, const Rejected& r) {
  j = nlohmann::json{
      {"index", r.Index}, {"to", r.To}, {"subject", r.Subject}, {"reason", r.Reason}};
}

std::string BBSID(std::string_view bbs_name) {
  std::string out;
  for (char c : ToUpper(bbs_name)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    if (out.size() == 8) break;
  }
  return out.empty() ? "BBS" : out;
}

namespace {

// A netmail or echomail message for the packet in conference, shown as from
// from, with the kludge lines that carry names and subject longer than the
// header's fields.
template <class M>
qwk::PackedMessage Pack(const M& m, std::int64_t conference, std::string from,
                        std::string_view body) {
  qwk::PackedMessage p;
  p.Header.Number = m.ID;
  p.Header.Conference = conference;
  p.Header.To = m.ToName;
  p.Header.From = std::move(from);
  p.Header.Subject = m.Subject;
  p.Header.Written = m.PostedAt;
  p.Text = qwk::AddKludges(p.Header.To, p.Header.From, p.Header.Subject, body);
  return p;
}

}  // namespace

Result<BuildResult> BuildPacketForUser(message::Store& messages, netmail::Store& netmail,
                                       const user::User& u, const std::string& bbs_name,
                                       const std::string& sysop_name, const std::string& dir,
                                       std::chrono::system_clock::time_point now) {
  BuildResult result;
  std::string id = BBSID(bbs_name);
  std::string caller = u.RealName.empty() ? u.Username : u.RealName;
  std::vector<qwk::ConferenceInfo> conferences = {{0, "Personal"}};
  std::vector<qwk::PackedMessage> packed;

  auto inbox = netmail.Inbox(u.ID);
  if (!inbox) return Errorf("qwk: loading netmail: %w", inbox.error());
  for (const auto& m : *inbox) {
    if (m.IsRead()) continue;
    std::string from = m.FromName;
    if (!m.FromUserID && !m.FromAddress.empty()) from += "@" + m.FromAddress;
    packed.push_back(Pack(m, 0, from, message::StripSeenByAndPathForDisplay(m.Body)));
    result.UnreadNetmailIDs.push_back(m.ID);
  }

  auto areas = messages.ListAreaStats(u.SecurityLevel, u.ID);
  if (!areas) return Errorf("qwk: listing areas: %w", areas.error());
  auto selection = messages.QWKSelectedAreaIDs(u.ID);
  if (!selection) return Errorf("qwk: loading area selection: %w", selection.error());
  for (const auto& area : *areas) {
    if (area.New < 1) continue;
    if (!selection->empty() && !selection->count(area.ID)) continue;
    conferences.push_back({area.ID, area.Name});
    auto list = messages.ListMessages(area.ID);
    if (!list) return Errorf("qwk: listing messages for area %d: %w", area.ID, list.error());
    auto read = messages.ReadMessageIDs(u.ID, area.ID);
    if (!read) return Errorf("qwk: loading read state for area %d: %w", area.ID, read.error());
    for (const auto& m : *list) {
      if (read->count(m.ID)) continue;
      std::string body = u.QWKRouting ? m.Body : message::StripSeenByAndPathForDisplay(m.Body);
      packed.push_back(Pack(m, area.ID, m.FromName, body));
      result.MarkRead[area.ID].push_back(m.ID);
    }
  }
  for (size_t i = 0; i < packed.size(); i++) {
    packed[i].Header.LogicalNumber = static_cast<std::int64_t>(i) + 1;
  }
  if (packed.empty()) return BuildResult{};

  qwk::ControlInfo control;
  control.BBSName = bbs_name;
  control.SysopName = sysop_name;
  control.BBSID = id;
  control.PacketTime = now;
  control.CallerName = caller;
  control.PersonalNames = {u.Username};
  control.Conferences = std::move(conferences);
  control.Username = u.Username;
  control.Areas = {{0, "N"}};
  std::string path = PathJoin(dir, id + ".QWK");
  result.MessageCount = static_cast<int>(packed.size());
  if (Error err = qwk::BuildQWKPacket(path, control, std::move(packed)); err.failed()) {
    return Errorf("qwk: building packet: %w", err);
  }
  result.PacketPath = path;
  return result;
}

Error CommitRead(message::Store& messages, netmail::Store& netmail, std::int64_t user_id,
                 const std::vector<std::int64_t>& netmail_ids,
                 const std::map<std::int64_t, std::vector<std::int64_t>>& mark_read) {
  for (std::int64_t id : netmail_ids) TRY(netmail.MarkRead(id));
  for (const auto& [area, ids] : mark_read) {
    for (std::int64_t id : ids) TRY(messages.MarkMessageRead(user_id, id));
  }
  return {};
}

Result<Recipient> netmailRecipient(user::Store& users, std::string_view recipient) {
  std::string text = TrimSpace(recipient);
  if (text.empty()) return Recipient{};
  auto local = users.ByUsername(text);
  if (local) return Recipient{local->ID, local->Username, "", true};
  if (!Is(local.error(), user::ErrNotFound)) return local.error();
  size_t at = text.rfind('@');
  if (at != std::string::npos && at > 0) {
    std::string name = TrimSpace(std::string_view(text).substr(0, at));
    std::string address = TrimSpace(std::string_view(text).substr(at + 1));
    if (!name.empty() && netmail::IsFTNAddress(address)) return Recipient{0, name, address, true};
  }
  if (netmail::IsFTNAddress(text)) return Recipient{0, text, text, true};
  return Recipient{};
}

std::pair<RouteResult, Error> RouteReplies(message::Store& messages, netmail::Store& netmail,
                                           user::Store& users, const std::string& ftn_address,
                                           const user::User& u,
                                           const std::vector<qwk::PackedMessage>& replies,
                                           int max_delivered) {
  RouteResult result;
  for (size_t i = 0; i < replies.size(); i++) {
    const auto& reply = replies[i];
    auto [kludges, body] = qwk::ParseQWKEKludges(reply.Text);
    std::string to = TrimSpace(TrimSpace(kludges.To).empty() ? reply.Header.To : kludges.To);
    std::string subject =
        TrimSpace(TrimSpace(kludges.Subject).empty() ? reply.Header.Subject : kludges.Subject);
    std::int64_t conference = reply.Header.Number;
    auto reject = [&](std::string reason) {
      result.RejectedReplies.push_back({static_cast<int>(i), to, subject, std::move(reason)});
    };
    if (result.Posted + result.Sent >= max_delivered) {
      reject(Sprintf("only %d replies are taken from one packet", max_delivered));
      continue;
    }
    if (conference != 0) {
      auto area = messages.AreaByID(conference);
      if (!area) {
        if (!Is(area.error(), message::ErrAreaNotFound)) {
          return {result, Errorf("qwk: posting reply to area %d: %w", conference, area.error())};
        }
        reject(Sprintf("conference %d does not exist here", conference));
        continue;
      }
      switch (area->CheckPost(u.SecurityLevel, u.Validated)) {
        case message::PostCheck::kAllowed:
          break;
        case message::PostCheck::kAccountPending:
          reject("your account is still awaiting the sysop's approval");
          continue;
        case message::PostCheck::kAreaPending:
          reject(Sprintf("%s is still awaiting the sysop's approval", area->Name));
          continue;
        case message::PostCheck::kNotVisible:
          // Hidden areas and areas the caller may not read are as good as absent.
          reject(Sprintf("conference %d does not exist here", conference));
          continue;
        case message::PostCheck::kReadOnly:
          reject(Sprintf("you may not post in %s", area->Name));
          continue;
      }
      auto posted = messages.PostMessage(area->ID, u.ID, to, subject, body);
      if (!posted) {
        return {result, Errorf("qwk: posting reply to area %d: %w", area->ID, posted.error())};
      }
      result.Posted++;
      continue;
    }
    auto rcpt = netmailRecipient(users, to);
    if (!rcpt) return {result, Errorf("qwk: sending netmail reply: %w", rcpt.error())};
    if (!rcpt->Found) {
      reject(
          Sprintf("unknown recipient %q -- use a username on this BBS or Name@zone:net/node", to));
      continue;
    }
    auto sent = netmail.Send(u.ID, ftn_address, rcpt->UserID, rcpt->Name, rcpt->Address, subject,
                             body, false);
    if (!sent) return {result, Errorf("qwk: sending netmail reply: %w", sent.error())};
    result.Sent++;
  }
  return {result, Error()};
}

}  // namespace quorvalis::qwkdoor
