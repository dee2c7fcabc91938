#include "forwarding/file_forward.h"

#include "base/format.h"
#include "forwarding/links.h"

namespace quorvalis::forwarding {

namespace {


}  // namespace

quorvalis::Result<std::vector<PendingFileForward>> RoutedOutboundFileForward(
    file::Store& files, areafix::FileStore& subscriptions, const config::BinkpUplink& link) {
  auto address = mail::ParseAddress(link.address);
  if (!address) return Errorf("tosser: downlink address %q: %w", link.address, address.error());
  std::vector<PendingFileForward> out;
  if (isPoint(link)) return out;
  const std::string net_node = address->NetNode();
  auto subs = subscriptions.ListForUplink(link.host, areafix::kInbound);
  if (!subs) {
    return Errorf("tosser: loading inbound file-echo subscriptions for %s: %w", link.host,
                  subs.error());
  }
  for (const auto& sub : *subs) {
    auto area = files.AreaByTag(sub.AreaTag);
    if (!area) {
      if (Is(area.error(), file::ErrAreaNotFound)) continue;
      return Errorf("tosser: resolving subscribed file area %q: %w", sub.AreaTag, area.error());
    }
    auto list = files.ListFiles(area->ID);
    if (!list) return Errorf("tosser: loading files for area %q: %w", sub.AreaTag, list.error());
    for (auto& f : *list) {
      if (file::Store::SeenByNetNodes(f.SeenBy).count(net_node) > 0) continue;
      out.push_back(PendingFileForward{std::move(f), sub.AreaTag});
    }
  }
  return out;
}

}  // namespace quorvalis::forwarding
