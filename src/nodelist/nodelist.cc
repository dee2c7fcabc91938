/*
 * Turns FTN nodelist text into Entry values and keeps each network's rows in step with its newest
 * file. LineParser cuts incoming pieces into lines and hands entries to a sink as it goes; Parse
 * and ReadFile feed it from memory, a reader, a plain file or a zip archive. ReplaceFrom runs such
 * a read inside a transaction with a sink that inserts rows, so a list that breaks off half-way
 * leaves the old rows. Sync joins the two for the files that Candidates finds, passing over names
 * already imported unless forced.
 */
#include "nodelist/nodelist.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <span>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "kit/ansi/cp437.h"
#include "kit/zip/zip.h"

namespace quorvalis::nodelist {

namespace {

std::string NameField(std::string_view field) {
  return ansi::DecodeCP437(ReplaceAll(field, "_", " "));
}

// Removes trailing CR, Ctrl-Z and spaces.
std::string_view TrimLineEnd(std::string_view line) {
  // Any mix of the three is stripped, so the closing Ctrl-Z on a line of its own becomes an empty
  // line that Line skips.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\x1a' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

// Nodelist text written to it in pieces of any size is parsed line by line;
// at most one line (and no more than kMaxLine bytes of it) is held.
class LineParser final : public mail::ByteWriter {
 public:
  LineParser(std::string_view network, EntrySink sink)
      : network_(network), sink_(std::move(sink)) {}

  // The first failure sticks: later pieces are refused with the same error and are not parsed.
  Error Write(std::string_view piece) override {
    if (err_.ok()) err_ = Take(piece);
    return err_;
  }
  // The last line, when the text does not end in a line break.
  Error Finish() {
    if (err_.failed() || partial_.empty()) return err_;
    Error err = Line(partial_);
    partial_.clear();
    return err;
  }
  // The parser's own failure (a line too long, the sink's error), if any.
  const Error& err() const { return err_; }

 private:
  Error Take(std::string_view piece) {
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      // Checked before anything is appended, so partial_ stays within kMaxLine. The line break
      // isn't counted: 65536 bytes pass and 65537 fail, in comment lines too.
      if (partial_.size() + part.size() > kMaxLine) {
        return Errorf("nodelist: a line longer than %d bytes", kMaxLine);
      }
      // No line break yet, so the text waits in partial_. With the pieces "Zone,2,Sp" and
      // "lit,H,Z\n", the first is kept and the second completes the line.
      if (nl == std::string_view::npos) {
        partial_.append(part);
        return {};
      }
      piece.remove_prefix(nl + 1);
      if (partial_.empty()) {
        TRY(Line(part));
      } else {
        partial_.append(part);
        TRY(Line(partial_));
        partial_.clear();
      }
    }
    return {};
  }

  Error Line(std::string_view line) {
    line = TrimLineEnd(line);
    if (line.empty() || line.front() == ';') return {};
    std::vector<std::string> fields = Split(line, ",");
    // Keyword, number, name, location and sysop are required. A shorter line, or one whose number
    // does not parse, such as 1x2, is skipped without an error, so a damaged line does not end the
    // list.
    if (fields.size() < 5) return {};
    auto number = ParseInt(TrimSpace(fields[1]));
    if (!number) return {};
    std::string keyword = ToLower(fields[0]);
    Entry e;
    // Without this, a Boss line with a plain number would fall to the last branch and be listed as
    // a node.
    if (keyword == "boss") return {};
    if (keyword == "zone") {
      // A zone is its own first net, so Zone,3 gives 3:3/0 and a node 9 right after it gives
      // 3:3/9.
      zone_ = net_ = *number;
      e.Zone = zone_;
      e.Net = net_;
      e.Node = 0;
    } else if (keyword == "region" || keyword == "host") {
      net_ = *number;
      e.Zone = zone_;
      e.Net = net_;
      e.Node = 0;
    } else {
      // Region and host lines are accepted before any zone and get zone 0; nodes are not.
      if (zone_ == 0) return {};
      e.Zone = zone_;
      e.Net = net_;
      e.Node = *number;
    }
    e.Network = std::string(network_);
    e.Keyword = fields[0];
    e.Name = NameField(fields[2]);
    e.Location = NameField(fields[3]);
    e.Sysop = NameField(fields[4]);
    // Fields 5 and 6, counted from zero, are passed over. Flags were split at their commas too and
    // are joined again: "CM" and "IBN" give "CM,IBN". A line of seven fields has empty flags.
    if (fields.size() > 7) {
      e.Flags = Join(std::vector<std::string>(fields.begin() + 7, fields.end()), ",");
    }
    return sink_(std::move(e));
  }

  // A view, so the caller's text has to outlive the parser.
  std::string_view network_;
  EntrySink sink_;
  std::string partial_;
  // Carried from line to line: a node line holds just its own number and takes zone and net from
  // the lines above it, so lines have to arrive in file order.
  std::int64_t zone_ = 0, net_ = 0;
  Error err_;
};

// Parses the first file entry of the archive that claims no more than
// kMaxUnzipped; Is(err, zip::ErrTooLarge) when it inflates beyond that.
Error ParseFirstZipEntry(std::string_view network, std::string_view display_name,
                         const std::string& path, const EntrySink& sink) {
  auto z = zip::Reader::FromFile(path);
  if (!z.ok()) return Errorf("nodelist: %s: %w", display_name, z.error());
  const auto& names = z->Names();
  for (size_t i = 0; i < names.size(); i++) {
    if (!names[i].empty() && names[i].back() == '/') continue;
    auto size = z->DeclaredSize(i);
    if (!size.ok()) return Errorf("nodelist: %s: %w", display_name, size.error());
    // An entry that declares too much is passed over and the next one tried. The declared size
    // need not be true, so Stream gets the same limit again for the bytes it really inflates.
    if (*size > static_cast<std::uint64_t>(kMaxUnzipped)) continue;
    LineParser lines(network, sink);
    auto n = z->Stream(i, static_cast<std::uint64_t>(kMaxUnzipped),
                       [&](std::string_view piece) { return lines.Write(piece); });
    // Looked at before n, so that a failure of the parser or the sink comes back without the
    // archive's prefix.
    if (lines.err().failed()) return lines.err();
    if (!n.ok()) return Errorf("nodelist: %s: %w", display_name, n.error());
    return lines.Finish();
  }
  // Reached when the archive holds nothing but directories and entries over the limit, not just
  // when it is empty.
  return Errorf("nodelist: %s: an empty archive", display_name);
}

// Rolls back an import without it being a failure.
inline constexpr ErrorKind kNothingImported{"nodelist: nothing imported"};

// Replaces the network's rows with what fill hands over and records the
// import, in one transaction. With keep_if_empty, a fill that hands over
// nothing leaves everything as it was (returns 0). A failure of fill itself
// (not of the database) comes back in fill_err, with everything as it was.
Result<std::int64_t> ReplaceFrom(db::Database& db, std::string_view network,
                                 std::string_view filename,
                                 const std::function<Error(const EntrySink&)>& fill,
                                 bool keep_if_empty, const Clock& clock, Error* fill_err) {
  const std::string net(network);
  std::int64_t count = 0;
  Error err = db.Transaction([&](db::Tx& tx) -> Error {
    TRY(tx.Run("DELETE FROM nodelist_entries WHERE network = ?", net));
    // Keeps database failures apart from failures of fill, since fill passes on the sink's error
    // as its own and Sync treats the two differently.
    Error db_err;
    Error filled = fill([&](Entry e) -> Error {
      // A later line for the same address wins.
      auto r = tx.Run(
          "INSERT OR REPLACE INTO nodelist_entries (network, zone, net, node, keyword, name, "
          "location, sysop, flags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          net, e.Zone, e.Net, e.Node, e.Keyword, e.Name, e.Location, e.Sysop, e.Flags);
      if (!r) db_err = r.error();
      // Counts entries handed over, not rows: two lines for one address count as 2 and leave one
      // row.
      count++;
      return db_err;
    });
    if (db_err.failed()) return db_err;
    if (filled.failed()) {
      if (fill_err) *fill_err = filled;
      // Returning an error is what makes the transaction roll back; it is turned into a count of 0
      // below, and fill_err carries the reason.
      return Error(kNothingImported);
    }
    if (count == 0 && keep_if_empty) return Error(kNothingImported);
    TRY(tx.Run(
        "INSERT INTO nodelist_imports (network, filename, imported_at, entries) VALUES (?, ?, ?, "
        "?) ON CONFLICT(network) DO UPDATE SET filename = excluded.filename, "
        "imported_at = excluded.imported_at, entries = excluded.entries",
        net, std::string(filename), clock.NowUnixMillis(), count));
    return {};
  });
  if (Is(err, kNothingImported)) return std::int64_t{0};
  if (err.failed()) return Errorf("nodelist: %w", err);
  return count;
}

}  // namespace

bool IsNodelistName(std::string_view name) {
  static const RE2 fileRE(R"((?i)^[a-z0-9_-]+\.(z\d\d|\d\d\d)$)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), fileRE);
}

Error Parse(std::string_view network, mail::ByteReader& in, const EntrySink& sink) {
  LineParser lines(network, sink);
  // The parser's own failures come back as they are, reading failures
  // wrapped.
  if (auto n = mail::Copy(lines, in); !n) {
    return lines.err().failed() ? lines.err() : Errorf("nodelist: %w", n.error());
  }
  return lines.Finish();
}

Result<std::vector<Entry>> Parse(std::string_view network, std::string_view text) {
  std::vector<Entry> entries;
  LineParser lines(network, [&](Entry e) {
    entries.push_back(std::move(e));
    return Error();
  });
  TRY(lines.Write(text));
  TRY(lines.Finish());
  return entries;
}

Error ReadFile(std::string_view network, std::string_view display_name, const std::string& path,
               const EntrySink& sink) {
  auto f = mail::FileReader::Open(path);
  if (!f) return Errorf("nodelist: %w", f.error());
  auto head = mail::ReadAtMost(**f, 4);
  if (!head) return Errorf("nodelist: %w", head.error());
  if (*head == std::string_view("PK\x03\x04", 4)) {
    f->reset();
    return ParseFirstZipEntry(network, display_name, path, sink);
  }
  // Goes back over the four bytes just read; without it the first line would lose its start, such
  // as Zone.
  if (Error err = (*f)->Seek(0); err.failed()) return Errorf("nodelist: %w", err);
  return Parse(network, **f, sink);
}

Result<std::vector<Entry>> ReadFile(std::string_view network, std::string_view display_name,
                                    const std::string& path) {
  std::vector<Entry> entries;
  TRY(ReadFile(network, display_name, path, [&](Entry e) {
    entries.push_back(std::move(e));
    return Error();
  }));
  return entries;
}

Error Replace(db::Database& db, std::string_view network, std::string_view filename,
              const std::vector<Entry>& entries, const Clock& clock) {
  // A null fill_err loses nothing here, because this fill fails only with the sink's own error,
  // which ReplaceFrom reports as a database failure. With keep_if_empty false, an empty vector
  // clears the network and records 0 entries.
  auto r = ReplaceFrom(
      db, network, filename,
      [&](const EntrySink& sink) -> Error {
        for (const Entry& e : entries) TRY(sink(e));
        return {};
      },
      false, clock, nullptr);
  return r.ok() ? Error() : r.error();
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
        // Rows come newest first, so the first nodelist name met for a network wins. A network is
        // marked after the name check, so a newer README.TXT does not hide the list behind it;
        // marking also has to precede the move of network below.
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
      // Just the name is compared, ignoring case: a new file under the last imported name is read
      // only with force.
      if (it != last.end() && EqualFold(it->second, c.Filename)) continue;
    }
    // Straight from the file into the rows. An empty list is more likely a
    // damaged file than a network gone quiet: it changes nothing.
    Error read_err;
    auto count = ReplaceFrom(
        db, c.Network, c.Filename,
        [&](const EntrySink& sink) { return ReadFile(c.Network, c.Filename, c.Path, sink); }, true,
        clock, &read_err);
    if (!count) return {imported, count.error()};
    // A list that cannot be read is logged and the next network gets its turn, whereas a database
    // failure above ends the whole run.
    if (read_err.failed()) {
      log.Warn("nodelist %s: %v", c.Filename, read_err);
      continue;
    }
    if (*count == 0) continue;
    imported++;
    log.Info("nodelist: imported %s for %s (%d systems)", c.Filename, c.Network, *count);
  }
  return {imported, Error()};
}

void SyncLoop(const Context& ctx, db::Database& db, applog::Logger& log) {
  do {
    auto [imported, err] = Sync(db, false, log);
    (void)imported;
    if (err.failed()) log.Warn("nodelist: %v", err);
  } while (ctx.Wait(kSyncEvery));
}

}  // namespace quorvalis::nodelist
