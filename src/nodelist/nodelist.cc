#include "nodelist/nodelist.h"

#include <re2/re2.h>

#include <map>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "kit/ansi/cp437.h"
#include "kit/zip/zip.h"

namespace quorvalis::nodelist {

namespace {

std::string nameField(std::string_view field) {
  return ansi::DecodeCP437(ReplaceAll(field, "_", " "));
}

// Removes trailing CR, Ctrl-Z and spaces.
std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\x1a' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

// The first file entry of the archive no larger than kMaxUnzipped; an empty
// optional when there is none.
Result<std::optional<std::string>> firstZipEntry(const std::string& data) {
  auto z = zip::Reader::FromBytes(data);
  if (!z.ok()) return z.error();
  const auto& names = z->Names();
  for (size_t i = 0; i < names.size(); i++) {
    if (!names[i].empty() && names[i].back() == '/') continue;
    auto entry = z->Read(i, static_cast<size_t>(kMaxUnzipped));
    if (!entry.ok() && Is(entry.error(), zip::ErrTooLarge)) continue;
    if (!entry.ok()) return entry.error();
    return std::optional<std::string>(std::move(*entry));
  }
  return std::optional<std::string>();
}

}  // namespace

bool IsNodelistName(std::string_view name) {
  static const RE2 fileRE(R"((?i)^[a-z0-9_-]+\.(z\d\d|\d\d\d)$)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), fileRE);
}

Result<std::vector<Entry>> Parse(std::string_view network, std::string_view text) {
  std::vector<Entry> entries;
  std::int64_t zone = 0, net = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kMaxLine) return Errorf("nodelist: a line longer than %d bytes", kMaxLine);
    line = trimLineEnd(line);
    if (line.empty() || line.front() == ';') continue;
    std::vector<std::string> fields = Split(line, ",");
    if (fields.size() < 5) continue;
    auto number = ParseInt(TrimSpace(fields[1]));
    if (!number) continue;
    std::string keyword = ToLower(fields[0]);
    Entry e;
    if (keyword == "boss") continue;
    if (keyword == "zone") {
      zone = net = *number;
      e.Zone = zone;
      e.Net = net;
      e.Node = 0;
    } else if (keyword == "region" || keyword == "host") {
      net = *number;
      e.Zone = zone;
      e.Net = net;
      e.Node = 0;
    } else {
      if (zone == 0) continue;
      e.Zone = zone;
      e.Net = net;
      e.Node = *number;
    }
    e.Network = std::string(network);
    e.Keyword = fields[0];
    e.Name = nameField(fields[2]);
    e.Location = nameField(fields[3]);
    e.Sysop = nameField(fields[4]);
    if (fields.size() > 7) {
      e.Flags = Join(std::vector<std::string>(fields.begin() + 7, fields.end()), ",");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<Entry>> ReadFile(std::string_view network, std::string_view display_name,
                                    const std::string& path) {
  auto data = quorvalis::ReadFile(path);
  if (!data) return Errorf("nodelist: %w", data.error());
  if (data->rfind("PK\x03\x04", 0) != 0) return Parse(network, *data);
  auto inner = firstZipEntry(*data);
  if (!inner) return Errorf("nodelist: %s: %w", display_name, inner.error());
  if (!*inner) return Errorf("nodelist: %s: an empty archive", display_name);
  return Parse(network, **inner);
}

Error Replace(db::Database& db, std::string_view network, std::string_view filename,
              const std::vector<Entry>& entries, const Clock& clock) {
  const std::string net(network);
  Error err = db.Transaction([&](db::Tx& tx) -> Error {
    TRY(tx.Run("DELETE FROM nodelist_entries WHERE network = ?", net));
    for (const Entry& e : entries) {
      // A later line for the same address wins.
      TRY(tx.Run(
          "INSERT OR REPLACE INTO nodelist_entries (network, zone, net, node, keyword, name, "
          "location, sysop, flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          net, e.Zone, e.Net, e.Node, e.Keyword, e.Name, e.Location, e.Sysop, e.Flags));
    }
    TRY(tx.Run(
        "INSERT INTO nodelist_imports (network, filename, imported_at, entries) VALUES (?, ?, ?, "
        "?) ON CONFLICT(network) DO UPDATE SET filename = excluded.filename, "
        "imported_at = excluded.imported_at, entries = excluded.entries",
        net, std::string(filename), clock.NowUnixMillis(),
        static_cast<std::int64_t>(entries.size())));
    return {};
  });
  if (err.failed()) return Errorf("nodelist: %w", err);
  return {};
}

Result<std::vector<Import>> Imports(db::Database& db) {
  std::vector<Import> out;
  Error err = db.Query(
      "SELECT network, filename, imported_at, entries FROM nodelist_imports ORDER BY network",
      [&](const db::Row& r) {
        out.push_back({r.Text(0), r.Text(1), Clock::TimePoint(std::chrono::milliseconds(r.Int(2))),
                       r.Int(3)});
      });
  if (err.failed()) return Errorf("nodelist: %w", err);
  return out;
}

Result<std::vector<Candidate>> Candidates(db::Database& db) {
  std::vector<Candidate> out;
  std::map<std::string, bool> seen;
  Error err = db.Query(
      "SELECT a.network, f.filename, f.storage_path FROM files f "
      "JOIN file_areas a ON a.id = f.area_id WHERE a.network != '' "
      "ORDER BY f.uploaded_at DESC, f.id DESC",
      [&](const db::Row& r) {
        std::string network = r.Text(0);
        if (seen.count(network)) return;
        std::string name = r.Text(1);
        if (!IsNodelistName(name)) return;
        seen[network] = true;
        out.push_back({std::move(network), std::move(name), r.Text(2)});
      });
  if (err.failed()) return Errorf("nodelist: %w", err);
  return out;
}

std::pair<int, Error> Sync(db::Database& db, bool force, applog::Logger& log, const Clock& clock) {
  auto candidates = Candidates(db);
  if (!candidates) return {0, candidates.error()};
  std::map<std::string, std::string> last;
  if (auto imports = Imports(db)) {
    for (const Import& i : *imports) last[i.Network] = i.Filename;
  }
  int imported = 0;
  for (const Candidate& c : *candidates) {
    if (!force) {
      auto it = last.find(c.Network);
      if (it != last.end() && EqualFold(it->second, c.Filename)) continue;
    }
    auto entries = ReadFile(c.Network, c.Filename, c.Path);
    if (!entries) {
      log.Warn("nodelist %s: %v", c.Filename, entries.error());
      continue;
    }
    // An empty list is more likely a damaged file than a network gone quiet.
    if (entries->empty()) continue;
    if (Error err = Replace(db, c.Network, c.Filename, *entries, clock); err.failed()) {
      return {imported, err};
    }
    imported++;
    log.Info("nodelist: imported %s for %s (%d systems)", c.Filename, c.Network, entries->size());
  }
  return {imported, Error()};
}

void SyncLoop(const Context& ctx, db::Database& db, applog::Logger& log) {
  do {
    auto [imported, err] = Sync(db, false, log);
    (void)imported;
    if (err.failed()) log.Warn("nodelist: %v", err);
  } while (ctx.Wait(SyncEvery));
}

}  // namespace quorvalis::nodelist
