/*
 * Moves QWK packets between the board and the caller, and edits the list of areas that packets
 * cover. A download builds the packet in a scratch directory, hands it over by link or Zmodem, and
 * only then commits the read marks. An upload receives into a scratch directory, picks out the
 * reply file, parses it and routes each reply, then reports what was posted, sent or rejected.
 * Problems the caller can act on are printed and return normally, while failures of the stores or
 * the scratch directory are returned as errors.
 */
#include "bbs/qwk_screens.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/file_screens.h"
#include "kit/ansi/sanitize.h"
#include "kit/zmodem/zmodem.h"
#include "qwkdoor/qwkdoor.h"

namespace quorvalis::bbs {

namespace {

// Rejected replies listed one by one after an upload.
constexpr size_t kRejectionsShown = 50;

// The length is tested first because the subtraction is unsigned and would wrap for a name shorter
// than the extension. For "REPLY.REP" the last four characters, ".REP", are compared without
// regard to case.
bool HasExtensionFold(const std::string& name, std::string_view ext) {
  return name.size() >= ext.size() &&
         EqualFold(std::string_view(name).substr(name.size() - ext.size()), ext);
}

// What became of the replies of a packet, for the caller.
std::string ReplySummary(const qwkdoor::RouteResult& result) {
  std::string out =
      kReset + Green() +
      Sprintf("Replies processed: %d posted, %d netmail sent", result.Posted, result.Sent);
  if (!result.RejectedReplies.empty()) {
    out += Sprintf(", %d skipped", result.RejectedReplies.size());
  }
  out += kReset + "\n";
  // A packet may be refused a quarter of a million replies: the first ones
  // stand for the rest.
  const size_t shown = std::min(result.RejectedReplies.size(), kRejectionsShown);
  for (size_t i = 0; i < shown; i++) {
    const auto& r = result.RejectedReplies[i];
    out += Red() +
           Sprintf("  Not delivered: %q to %s -- %s", r.Subject, ansi::SanitizeLine(r.To),
                   ansi::SanitizeLine(r.Reason)) +
           kReset + "\n";
  }
  // With 120 rejected replies, 50 are listed and this line reports 70 more; with exactly 50 it is
  // left out.
  if (result.RejectedReplies.size() > shown) {
    out += Red() +
           Sprintf("  ... and %d more not delivered.", result.RejectedReplies.size() - shown) +
           kReset + "\n";
  }
  return out;
}

// The selection screen: every area with its box, and the keys.
std::string AreaSelectionText(const std::vector<message::AreaWithStats>& areas,
                              const std::vector<bool>& ticked) {
  std::string out = kReset + "\n" + Cyan() +
                    "Area selection -- which areas the new scan (R) and your QWK packets "
                    "include:" +
                    kReset + "\n";
  for (size_t i = 0; i < areas.size(); i++) {
    std::string box = ticked[i] ? Green() + "[x]" + kReset : std::string("[ ]");
    // The printed number is the index plus one, which ToggleAreas undoes. The ticks have no names
    // of their own, so both vectors must have the same length and order.
    out += Sprintf("%3d. %s %s", i + 1, box, ansi::SanitizeLine(areas[i].Name)) + "\n";
  }
  if (std::find(ticked.begin(), ticked.end(), true) == ticked.end()) {
    // Nothing ticked is stored as no choice at all: every area, as for a new caller.
    out += Yellow() +
           "No area ticked -- saved like this, your packets include every area. Type area "
           "numbers to pick some, or A for all." +
           kReset + "\n";
  }
  out +=
      "Enter numbers to toggle (space/comma separated), A=all, N=none/default, S=save, "
      "Q=quit: ";
  return out;
}

// Toggles the boxes of the area numbers in line (space or comma separated);
// other words and numbers out of range are ignored.
void ToggleAreas(const std::string& line, std::vector<bool>& ticked) {
  // Each mention flips its box, so "1,3 3" toggles area 1 once and area 3 twice, which leaves area
  // 3 as it was.
  for (const std::string& part : Fields(ReplaceAll(line, ",", " "))) {
    auto n = ParseInt(part);
    if (n && *n >= 1 && *n <= static_cast<std::int64_t>(ticked.size())) {
      ticked[static_cast<size_t>(*n - 1)] = !ticked[static_cast<size_t>(*n - 1)];
    }
  }
}

}  // namespace

// The order matters: build, deliver, then commit. Every way out before the commit leaves the mail
// unread, so the caller can fetch it again.
Error downloadQWK(Visit& v, const QWKScreens& q) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  const Board& board = v.board();
  auto scratch = ScratchDir::Make("quorvalis-qwk-");
  if (!scratch) return Errorf("qwk download: creating scratch dir: %w", scratch.error());
  auto built = qwkdoor::BuildPacketForUser(q.messages, q.netmail, u, board.bbs_name,
                                           board.sysop_name, scratch->path(),
                                           std::chrono::system_clock::now());
  if (!built) return Errorf("qwk download: %w", built.error());
  if (built->MessageCount == 0 || built->PacketPath.empty()) {
    return t.Print(kReset + Yellow() + "No new mail to download." + kReset + "\n");
  }
  // The size is needed by both ways of delivery, for the link offer and for the text before a
  // Zmodem transfer.
  struct stat st {};
  if (::stat(built->PacketPath.c_str(), &st) != 0) {
    return Errorf("qwk download: stat packet: %w",
                  Error::FromErrno(errno, "stat " + built->PacketPath));
  }
  if (DownloadLinker* linker = downloadLinker(v)) {
    // The packet lives in the scratch directory until this returns: the
    // link is offered and waited for here.
    if (!TRY(offerDownloadLink(v, *linker, built->PacketPath, PathBase(built->PacketPath),
                               static_cast<std::uint64_t>(st.st_size)))) {
      // No delivery through the link ends the download without an error and without reaching
      // CommitRead.
      return {};
    }
  } else {
    TRY(t.Print(kReset + Yellow() +
                Sprintf("Starting Zmodem download of your QWK packet (%s, %s) -- your terminal "
                        "should start receiving automatically.",
                        PathBase(built->PacketPath),
                        ByteSizeText(static_cast<std::uint64_t>(st.st_size))) +
                kReset + "\n"));
    zmodem::Transfer sent = SendByZmodem(t, built->PacketPath);
    // A failed or cancelled transfer is logged and told to the caller but not returned as an
    // error, so the visit goes on; returning here also skips the commit.
    if (sent.Err.failed()) {
      board.Warn("zmodem QWK download by %s: %v", u.Username, sent.Err);
      return t.Print(kReset + Red() + "Download failed or was cancelled." + kReset + "\n");
    }
  }
  // Works from the netmail IDs and read marks recorded when the packet was built, so it doesn't
  // look again for what is new. If it fails, the error is returned and no completion text is
  // shown, although the packet was delivered.
  TRY(qwkdoor::CommitRead(q.messages, q.netmail, u.ID, built->UnreadNetmailIDs, built->MarkRead));
  board.Info("%s downloaded a QWK packet: %d message(s)", u.Username, built->MessageCount);
  return t.Print(kReset + Green() +
                 Sprintf("Download complete: %d new message(s).", built->MessageCount) + kReset +
                 "\n");
}

// The refusals come first, so that a caller who may not post, or cannot use Zmodem, is turned away
// before a directory is made or a transfer starts.
Error uploadQWKReply(Visit& v, const QWKScreens& q) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  const Board& board = v.board();
  if (!v.mayPost()) return {};
  if (TRY(refuseUploadWithoutZmodem(v))) return {};
  auto scratch = ScratchDir::Make("quorvalis-qwkrep-");
  if (!scratch) return Errorf("qwk upload: creating scratch dir: %w", scratch.error());
  // The scratch directory has to exist by now, because its path is what the room check is given.
  if (!TRY(q.uploads.RoomForUpload(v, {scratch->path()}))) return {};
  TRY(t.Print(kReset + Yellow() +
              "Ready to receive your QWK reply packet via Zmodem -- start the upload in your "
              "terminal now." +
              kReset + "\n"));
  zmodem::Transfer got = ReceiveByZmodem(t, scratch->path(), q.uploads.ReceiveLimits());
  // Running into a size or disk limit ends the upload even if a reply file had already arrived.
  // Other transfer errors are held back until the received names have been searched.
  if (Is(got.Err, zmodem::ErrTooLarge) || Is(got.Err, zmodem::ErrDiskFull)) {
    board.Warn("zmodem QWK reply upload by %s stopped: %v", u.Username, got.Err);
    return t.Print(q.uploads.StoppedText(got.Err));
  }
  // A transfer that failed after the reply arrived still has the reply.
  auto rep = std::find_if(got.Names.begin(), got.Names.end(),
                          [](const std::string& n) { return HasExtensionFold(n, ".rep"); });
  // A transfer error counts only when no reply file came with it. If several arrived, the first
  // one found is used and the rest are ignored.
  if (rep == got.Names.end()) {
    if (got.Err.failed()) {
      board.Warn("zmodem QWK reply upload by %s: %v", u.Username, got.Err);
      return t.Print(kReset + Red() + "Upload failed or was cancelled." + kReset + "\n");
    }
    return t.Print(kReset + Red() + "No .REP file was received." + kReset + "\n");
  }
  auto replies =
      qwk::ParseReplyPacket(PathJoin(scratch->path(), *rep), qwkdoor::BBSID(board.bbs_name));
  // An unreadable packet is the caller's to correct, so it gets a message; a routing failure
  // further down is returned as an error instead.
  if (!replies) {
    board.Warn("parsing QWK reply packet from %s: %v", u.Username, replies.error());
    return t.Print(kReset + Red() + "Could not read that reply packet." + kReset + "\n");
  }
  // A reply that is refused doesn't fail the call: it is collected in RejectedReplies with its
  // reason and listed by ReplySummary.
  auto [result, err] = qwkdoor::RouteReplies(q.messages, q.netmail, q.users, q.ftn_address, u,
                                             *replies, q.max_replies);
  if (err.failed()) return Errorf("qwk upload: %w", err);
  board.Info("%s uploaded a QWK reply packet: %d posted, %d netmail sent, %d skipped", u.Username,
         result.Posted, result.Sent, result.RejectedReplies.size());
  return t.Print(ReplySummary(result));
}

// Edits a local list of ticks and writes it only on S, so leaving by Q or Enter has nothing to
// undo.
Error configureQWKAreas(Visit& v, message::Store& messages) {
  Terminal& t = v.terminal();
  const user::User& u = v.account();
  auto areas = messages.ListAreaStats(u.SecurityLevel, u.ID);
  if (!areas) return areas.error();
  if (areas->empty()) {
    return t.Print(kReset + Yellow() + "No message areas available." + kReset + "\n");
  }
  // Sorted before the ticks are built, since both vectors share their indexes from here on. The
  // stable sort keeps areas with equal SortOrder in the order the store returned them.
  std::stable_sort(areas->begin(), areas->end(),
                   [](const auto& a, const auto& b) { return a.SortOrder < b.SortOrder; });
  auto stored = messages.QWKSelectedAreaIDs(u.ID);
  if (!stored) return stored.error();
  std::vector<bool> ticked(areas->size());
  for (size_t i = 0; i < areas->size(); i++) {
    // An empty stored selection means every area, so all boxes start ticked for a caller who has
    // not chosen any.
    ticked[i] = stored->empty() || stored->count((*areas)[i].ID) > 0;
  }
  for (;;) {
    TRY(t.Print(AreaSelectionText(*areas, ticked)));
    std::string line = ToUpper(TrimSpace(TRY(t.ReadLine())));
    if (line.empty() || line == "Q") {
      return t.Print(kReset + "Cancelled -- no changes saved." + "\n");
    }
    if (line == "A" || line == "N") {
      // Sets all boxes to true for A and to false for N, without saving. Only a line holding just
      // that letter does this; "A 3" goes on to ToggleAreas, which skips the letter and flips area
      // 3.
      std::fill(ticked.begin(), ticked.end(), line == "A");
      continue;
    }
    if (line == "S") {
      // With five areas, three ticks store three IDs, while five ticks or none both store an empty
      // list. A caller who saves with nothing ticked therefore finds every box ticked next time,
      // and the log shows 0 areas in both cases.
      std::vector<std::int64_t> ids;
      for (size_t i = 0; i < areas->size(); i++) {
        if (ticked[i]) ids.push_back((*areas)[i].ID);
      }
      // Every area ticked is the default, which also covers areas added later.
      if (ids.size() == areas->size()) ids.clear();
      TRY(messages.SetQWKSelectedAreas(u.ID, ids));
      v.board().Info("%s updated their QWK area selection: %d area(s)", u.Username, ids.size());
      return t.Print(kReset + Green() + "Saved." + kReset + "\n");
    }
    // Whatever is left is read as area numbers; a line without a valid one changes nothing and the
    // list is simply shown again.
    ToggleAreas(line, ticked);
  }
}

}  // namespace quorvalis::bbs
