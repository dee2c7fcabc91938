/*
 * Picks the stored files a link is still due and writes the TIC text that announces each one.
 * Selection walks the link's unpaused inbound subscriptions, resolves each tag to an area and
 * drops files that either the stored SeenBy or the TIC trail shows as already delivered. What
 * survives carries its trail and the subscribed links as a PendingFileForward, which the encoder
 * later turns into a TIC with our own Path and Seenby added. Selection marks nothing, so the same
 * files come back until something else records the delivery.
 */
#include "forwarding/file_forward.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/links.h"
#include "tic/tic.h"

namespace quorvalis::forwarding {

namespace {

// What the file's own TIC said, for a file that came by file echo.
struct EchoTrail {
  std::string origin;
  std::vector<std::string> path;
  std::vector<std::string> seenby;
};

// A file with no row yields nullopt rather than an error, and the caller then leaves Origin and
// Path empty. Path and seenby are stored one value per line, and blank lines are dropped.
quorvalis::Result<std::optional<EchoTrail>> LoadEchoTrail(file::Store& files,
                                                          std::int64_t file_id) {
  std::optional<EchoTrail> out;
  Error err = files.database().Query(
      "SELECT origin, path, seenby FROM file_echo_files WHERE file_id = ?",
      [&](const db::Row& r) {
        EchoTrail t;
        t.origin = r.Text(0);
        for (auto& p : Split(r.Text(1), "\n")) {
          if (!p.empty()) t.path.push_back(std::move(p));
        }
        for (auto& s : Split(r.Text(2), "\n")) {
          if (!s.empty()) t.seenby.push_back(std::move(s));
        }
        out = std::move(t);
      },
      file_id);
  if (err.failed()) return Errorf("tosser: loading the TIC trail of file %d: %w", file_id, err);
  return out;
}

// Whether a Seenby value names the address (any domain suffix ignored).
bool NamesAddress(const std::string& value, const mail::Address& a) {
  std::string text = TrimSpace(value);
  if (auto at = text.find('@'); at != std::string::npos) text.resize(at);
  auto parsed = mail::ParseAddress(text);
  return parsed && *parsed == a;
}

// Compares by parsed address when the new one parses, so 2:5020/7 is not added beside
// 2:5020/7@fidonet. An address that does not parse is compared as plain text.
void AddUnique(std::vector<std::string>& list, const std::string& address) {
  auto a = mail::ParseAddress(address);
  for (const auto& have : list) {
    if (a ? NamesAddress(have, *a) : have == address) return;
  }
  list.push_back(address);
}

}  // namespace

quorvalis::Result<std::vector<PendingFileForward>> RoutedOutboundFileForward(
    file::Store& files, areafix::FileStore& subscriptions, const config::BinkpUplink& link,
    const std::vector<config::BinkpUplink>& all_links) {
  auto address = mail::ParseAddress(link.address);
  if (!address) return Errorf("tosser: downlink address %q: %w", link.address, address.error());
  std::vector<PendingFileForward> out;
  // The address is parsed before this check because isPoint answers false for one that does not
  // parse; a malformed address must end in an error, not an empty list.
  if (isPoint(link)) return out;
  const std::string net_node = address->NetNode();
  auto subs = ForwardedSubscriptions(subscriptions, link.host);
  if (!subs) {
    return Errorf("tosser: loading inbound file-echo subscriptions for %s: %w", link.host,
                  subs.error());
  }
  for (const auto& sub : *subs) {
    auto area = files.AreaByTag(sub.AreaTag);
    if (!area) {
      // A subscription may outlive its area or name one never created, so only other lookup errors
      // end the selection.
      if (Is(area.error(), file::ErrAreaNotFound)) continue;
      return Errorf("tosser: resolving subscribed file area %q: %w", sub.AreaTag, area.error());
    }
    auto list = files.ListFiles(area->ID);
    if (!list) return Errorf("tosser: loading files for area %q: %w", sub.AreaTag, list.error());
    // The configured links the area's files go to, for Seenby.
    std::vector<std::string> recipients;
    for (const auto& l : all_links) {
      if (isPoint(l)) continue;
      // Subscriptions are keyed by host, so entries sharing a host are all listed here.
      if (TRY(subscriptions.IsSubscribed(l.host, sub.AreaTag, areafix::kInbound))) {
        recipients.push_back(l.address);
      }
    }
    for (auto& f : *list) {
      if (file::Store::SeenByNetNodes(f.SeenBy).count(net_node) > 0) continue;
      // The file is moved out of the list, so from here on only p.File may be read.
      PendingFileForward p{std::move(f), sub.AreaTag, "", {}, {}};
      if (auto trail = TRY(LoadEchoTrail(files, p.File.ID))) {
        // A system its TIC names in Seenby has the file already.
        if (std::any_of(trail->seenby.begin(), trail->seenby.end(),
                        [&](const std::string& s) { return NamesAddress(s, *address); })) {
          continue;
        }
        p.Origin = std::move(trail->origin);
        p.Path = std::move(trail->path);
        p.Seenby = std::move(trail->seenby);
      }
      for (const auto& r : recipients) AddUnique(p.Seenby, r);
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::string EncodeForwardedTIC(const PendingFileForward& f, const mail::Address& ours,
                               const config::BinkpUplink& link, std::int64_t size,
                               std::uint32_t crc, std::chrono::system_clock::time_point now) {
  const std::string our_address = ours.String();
  tic::Forwarded t;
  t.AreaTag = f.AreaTag;
  t.Filename = f.File.Filename;
  t.Description = f.File.Description;
  t.Replaces = f.File.Replaces;
  t.Origin = f.Origin;
  t.Path = f.Path;
  t.Path.push_back(tic::PathLine(our_address, now));
  // Our address goes in first so that it leads the Seenby lines; the link's comes last and is
  // skipped if the recipients already named it.
  AddUnique(t.Seenby, our_address);
  for (const auto& s : f.Seenby) AddUnique(t.Seenby, s);
  AddUnique(t.Seenby, link.address);
  return tic::encodeTIC(our_address, link.tic_password, size, crc, t);
}

}  // namespace quorvalis::forwarding
