// File echoes forwarded: which stored files a downlink subscribed to and has
// not had yet, each offered as its TIC followed by the file, streamed from
// disk; a file counts as forwarded once the downlink acknowledged both its
// TIC and the file itself.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "tosser/internal.h"

namespace quorvalis::tosser {

namespace {

std::string netNode(const mail::Address& a) { return Sprintf("%d/%d", a.Net, a.Node); }

std::string ticName(std::int64_t file_id) { return Sprintf("%08x.tic", file_id); }

// Takes the bytes Copy hands over into the running CRC.
class CRCSink final : public mail::ByteWriter {
 public:
  Error Write(std::string_view data) override {
    crc = tic::UpdateCRC32(crc, data);
    return {};
  }
  std::uint32_t crc = 0;
};

}  // namespace

quorvalis::Result<std::vector<PendingFileForward>> RoutedOutboundFileForward(
    file::Store& files, areafix::FileStore& subscriptions, const config::BinkpUplink& link) {
  auto address = mail::ParseAddress(link.address);
  if (!address) return Errorf("tosser: downlink address %q: %w", link.address, address.error());
  std::vector<PendingFileForward> out;
  if (isPoint(link)) return out;
  const std::string net_node = netNode(*address);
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

quorvalis::Result<FileMeasure> MeasureFile(const std::string& path) {
  auto in = TRY(mail::FileReader::Open(path));
  CRCSink sink;
  FileMeasure m;
  m.size = TRY(mail::Copy(sink, *in));
  m.crc = sink.crc;
  return m;
}

Error addForwardedFiles(outboundBundle& b, const mail::Address& ours,
                        const config::BinkpUplink& link) {
  const std::string our_address = ours.String();
  // A session tells files apart by name: a second file of the same name (from
  // another area) waits for the next session instead of confusing this one.
  std::set<std::string> names;
  for (const auto& f : b.outFiles) names.insert(f.Name);
  std::vector<PendingFileForward> offered;
  for (auto& f : b.forwardedFiles) {
    if (!names.insert(f.File.Filename).second || !names.insert(ticName(f.File.ID)).second) {
      continue;
    }
    auto check = MeasureFile(f.File.StoragePath);
    if (!check) {
      return Errorf("tosser: reading %q for forwarding: %w", f.File.Filename, check.error());
    }
    std::string descriptor = tic::encodeTIC(
        our_address, link.tic_password, check->size, check->crc,
        tic::Forwarded{f.AreaTag, f.File.Filename, f.File.Description, f.File.Replaces});
    binkp::OutboundFile t;
    t.Name = ticName(f.File.ID);
    t.Size = static_cast<std::int64_t>(descriptor.size());
    t.ModTime = std::chrono::system_clock::now();
    t.Data = std::make_shared<mail::StringReader>(std::move(descriptor));
    b.outFiles.push_back(std::move(t));
    b.outFiles.push_back(
        binkp::FileFromDisk(f.File.Filename, f.File.StoragePath, check->size, f.File.UploadedAt));
    offered.push_back(std::move(f));
  }
  b.forwardedFiles = std::move(offered);
  return {};
}

Error outboundBundle::markForwardedFiles(Result& result,
                                         const std::vector<std::string>& acknowledged,
                                         const mail::Address& link_address) const {
  if (forwardedFiles.empty() || files == nullptr) return {};
  const std::string net_node = netNode(link_address);
  auto confirmed = [&](const std::string& name) {
    return std::find(acknowledged.begin(), acknowledged.end(), name) != acknowledged.end();
  };
  for (const auto& f : forwardedFiles) {
    // A TIC without its file (a session cut mid-payload) is no delivery:
    // both go again next time, and the downlink pairs them then.
    if (!confirmed(ticName(f.File.ID)) || !confirmed(f.File.Filename)) continue;
    if (Error err = files->MarkSeenBy(f.File.ID, net_node); err.failed()) {
      return Errorf("tosser: marking file %d seen-by %s: %w", f.File.ID, net_node, err);
    }
    result.ForwardedFiles++;
  }
  return {};
}

}  // namespace quorvalis::tosser
