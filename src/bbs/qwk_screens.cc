// The caller's QWK screens: taking new mail away as a packet, sending
// replies back, and choosing the areas packets (and the new scan) cover.
// Transfers run through ZMODEM; bytes the caller typed past a transfer go
// back into the terminal's input so that no keystroke is lost.
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/extras.h"
#include "bbs/screens.h"
#include "kit/ansi/sanitize.h"
#include "kit/zmodem/zmodem.h"
#include "qwkdoor/qwkdoor.h"

namespace quorvalis::bbs {

namespace {

// Rejected replies listed one by one after an upload.
constexpr size_t kRejectionsShown = 50;

bool HasExtensionFold(const std::string& name, std::string_view ext) {
  return name.size() >= ext.size() &&
         EqualFold(std::string_view(name).substr(name.size() - ext.size()), ext);
}

}  // namespace

Error downloadQWK(Server& s, Terminal& t, user::User& u) {
  const Options& o = s.options();
  auto scratch = ScratchDir::Make("quorvalis-qwk-");
  if (!scratch) return Errorf("qwk download: creating scratch dir: %w", scratch.error());
  auto built = qwkdoor::BuildPacketForUser(*o.Messages, *o.Netmail, u, o.BBSName, o.SysopName,
                                           scratch->path(), std::chrono::system_clock::now());
  if (!built) return Errorf("qwk download: %w", built.error());
  if (built->MessageCount == 0 || built->PacketPath.empty()) {
    return t.Print(Reset + Yellow() + "No new mail to download." + Reset + "\n");
  }
  struct stat st {};
  if (::stat(built->PacketPath.c_str(), &st) != 0) {
    return Errorf("qwk download: stat packet: %w",
                  Error::FromErrno(errno, "stat " + built->PacketPath));
  }
  TRY(t.Print(Reset + Yellow() +
              Sprintf("Starting Zmodem download of your QWK packet (%s, %s) -- your terminal "
                      "should start receiving automatically.",
                      PathBase(built->PacketPath),
                      ByteSizeText(static_cast<std::uint64_t>(st.st_size))) +
              Reset + "\n"));
  zmodem::Transfer sent = zmodem::Send(t.Raw(), built->PacketPath);
  t.PushBack(sent.Leftover);
  if (sent.Err.failed()) {
    s.Warn("zmodem QWK download by %s: %v", u.Username, sent.Err);
    return t.Print(Reset + Red() + "Download failed or was cancelled." + Reset + "\n");
  }
  TRY(qwkdoor::CommitRead(*o.Messages, *o.Netmail, u.ID, built->UnreadNetmailIDs, built->MarkRead));
  s.Info("%s downloaded a QWK packet: %d message(s)", u.Username, built->MessageCount);
  return t.Print(Reset + Green() +
                 Sprintf("Download complete: %d new message(s).", built->MessageCount) + Reset +
                 "\n");
}

Error uploadQWKReply(Server& s, Terminal& t, user::User& u) {
  const Options& o = s.options();
  if (!s.mayPost(t, u)) return {};
  auto scratch = ScratchDir::Make("quorvalis-qwkrep-");
  if (!scratch) return Errorf("qwk upload: creating scratch dir: %w", scratch.error());
  if (!TRY(roomForUpload(s, t, u, {scratch->path()}))) return {};
  TRY(t.Print(Reset + Yellow() +
              "Ready to receive your QWK reply packet via Zmodem -- start the upload in your "
              "terminal now." +
              Reset + "\n"));
  zmodem::Transfer got = zmodem::Receive(t.Raw(), scratch->path(), uploadLimits(s));
  t.PushBack(got.Leftover);
  if (Is(got.Err, zmodem::ErrTooLarge) || Is(got.Err, zmodem::ErrDiskFull)) {
    s.Warn("zmodem QWK reply upload by %s stopped: %v", u.Username, got.Err);
    return t.Print(uploadStoppedText(s, got.Err));
  }
  // A transfer that failed after the reply arrived still has the reply.
  auto rep = std::find_if(got.Names.begin(), got.Names.end(),
                          [](const std::string& n) { return HasExtensionFold(n, ".rep"); });
  if (rep == got.Names.end()) {
    if (got.Err.failed()) {
      s.Warn("zmodem QWK reply upload by %s: %v", u.Username, got.Err);
      return t.Print(Reset + Red() + "Upload failed or was cancelled." + Reset + "\n");
    }
    return t.Print(Reset + Red() + "No .REP file was received." + Reset + "\n");
  }
  auto replies = qwk::ParseReplyPacket(PathJoin(scratch->path(), *rep), qwkdoor::BBSID(o.BBSName));
  if (!replies) {
    s.Warn("parsing QWK reply packet from %s: %v", u.Username, replies.error());
    return t.Print(Reset + Red() + "Could not read that reply packet." + Reset + "\n");
  }
  auto [result, err] = qwkdoor::RouteReplies(*o.Messages, *o.Netmail, *o.Users, o.FTNAddress, u,
                                             *replies, o.MaxQWKReplies);
  if (err.failed()) return Errorf("qwk upload: %w", err);
  s.Info("%s uploaded a QWK reply packet: %d posted, %d netmail sent, %d skipped", u.Username,
         result.Posted, result.Sent, result.RejectedReplies.size());
  std::string out =
      Reset + Green() +
      Sprintf("Replies processed: %d posted, %d netmail sent", result.Posted, result.Sent);
  if (!result.RejectedReplies.empty()) {
    out += Sprintf(", %d skipped", result.RejectedReplies.size());
  }
  out += Reset + "\n";
  // A packet may be refused a quarter of a million replies: the first ones
  // stand for the rest.
  const size_t shown = std::min(result.RejectedReplies.size(), kRejectionsShown);
  for (size_t i = 0; i < shown; i++) {
    const auto& r = result.RejectedReplies[i];
    out += Red() +
           Sprintf("  Not delivered: %q to %s -- %s", r.Subject, ansi::SanitizeLine(r.To),
                   ansi::SanitizeLine(r.Reason)) +
           Reset + "\n";
  }
  if (result.RejectedReplies.size() > shown) {
    out += Red() +
           Sprintf("  ... and %d more not delivered.", result.RejectedReplies.size() - shown) +
           Reset + "\n";
  }
  return t.Print(out);
}

Error configureQWKAreas(Server& s, Terminal& t, user::User& u) {
  const Options& o = s.options();
  auto areas = o.Messages->ListAreaStats(u.SecurityLevel, u.ID);
  if (!areas) return areas.error();
  if (areas->empty()) {
    return t.Print(Reset + Yellow() + "No message areas available." + Reset + "\n");
  }
  std::stable_sort(areas->begin(), areas->end(),
                   [](const auto& a, const auto& b) { return a.SortOrder < b.SortOrder; });
  auto stored = o.Messages->QWKSelectedAreaIDs(u.ID);
  if (!stored) return stored.error();
  std::vector<bool> ticked(areas->size());
  for (size_t i = 0; i < areas->size(); i++) {
    ticked[i] = stored->empty() || stored->count((*areas)[i].ID) > 0;
  }
  for (;;) {
    std::string out = Reset + "\n" + Cyan() +
                      "Area selection -- which areas the new scan (R) and your QWK packets "
                      "include:" +
                      Reset + "\n";
    for (size_t i = 0; i < areas->size(); i++) {
      std::string box = ticked[i] ? Green() + "[x]" + Reset : std::string("[ ]");
      out += Sprintf("%3d. %s %s", i + 1, box, ansi::SanitizeLine((*areas)[i].Name)) + "\n";
    }
    out +=
        "Enter numbers to toggle (space/comma separated), A=all, N=none/default, S=save, "
        "Q=quit: ";
    TRY(t.Print(out));
    std::string line = ToUpper(TrimSpace(TRY(t.ReadLine())));
    if (line.empty() || line == "Q") {
      return t.Print(Reset + "Cancelled -- no changes saved." + "\n");
    }
    if (line == "A" || line == "N") {
      std::fill(ticked.begin(), ticked.end(), line == "A");
      continue;
    }
    if (line == "S") {
      std::vector<std::int64_t> ids;
      for (size_t i = 0; i < areas->size(); i++) {
        if (ticked[i]) ids.push_back((*areas)[i].ID);
      }
      // Every area ticked is the default, which also covers areas added later.
      if (ids.size() == areas->size()) ids.clear();
      TRY(o.Messages->SetQWKSelectedAreas(u.ID, ids));
      s.Info("%s updated their QWK area selection: %d area(s)", u.Username, ids.size());
      return t.Print(Reset + Green() + "Saved." + Reset + "\n");
    }
    for (const std::string& part : Fields(ReplaceAll(line, ",", " "))) {
      auto n = ParseInt(part);
      if (n && *n >= 1 && *n <= static_cast<std::int64_t>(areas->size())) {
        ticked[static_cast<size_t>(*n - 1)] = !ticked[static_cast<size_t>(*n - 1)];
      }
    }
  }
}

}  // namespace quorvalis::bbs
