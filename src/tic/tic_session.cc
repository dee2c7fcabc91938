#include "tic/tic_session.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "kit/zip/zip.h"
#include "mail/io.h"
#include "mail/mail.h"

namespace quorvalis::tic {

namespace {

// A TIC is a few hundred bytes; anything much larger is not one, and is
// never read whole into memory.
constexpr size_t kMaxTICBytes = 64 * 1024;
constexpr size_t kMaxDIZBytes = 8192;

const char* const kFileIDDizNames[] = {"file_id.diz", "desc.sdi"};

// The file's bytes, or none when it has more than max_bytes.
quorvalis::Result<std::optional<std::string>> ReadBounded(const std::string& path,
                                                          size_t max_bytes) {
  auto f = TRY(mail::FileReader::Open(path));
  auto data = mail::ReadAll(*f, max_bytes);
  if (!data) {
    if (Is(data.error(), mail::ErrTooLong)) return std::optional<std::string>();
    return data.error();
  }
  return std::optional<std::string>(std::move(*data));
}

// Takes the bytes Copy hands over into the running CRC.
class CRCSink final : public mail::ByteWriter {
 public:
  Error Write(std::string_view data) override {
    crc = UpdateCRC32(crc, data);
    return {};
  }
  std::uint32_t crc = 0;
};

std::string BaseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::string descriptionFromZipDIZ(const std::string& path) {
  auto z = zip::Reader::FromFile(path);
  if (!z) return "";
  const auto& names = z->Names();
  for (size_t i = 0; i < names.size(); i++) {
    std::string base = ToLower(BaseName(names[i]));
    bool wanted = false;
    for (const char* n : kFileIDDizNames) wanted = wanted || base == n;
    if (!wanted) continue;
    // A longer description file gives its first 8 KiB.
    auto text = z->ReadPrefix(i, kMaxDIZBytes);
    if (!text || text->empty()) continue;
    std::string out = std::move(*text);
    while (!out.empty() && (out.back() == '\0' || out.back() == '\r' || out.back() == '\n' ||
                            out.back() == ' ' || out.back() == '\t')) {
      out.pop_back();
    }
    return out;
  }
  return "";
}

ticSession::ticSession(Stores stores, std::vector<std::string> accepted_passwords,
                       std::string link_address, std::string link_host, std::string link_network)
    : stores_(stores),
      accepted_passwords_(std::move(accepted_passwords)),
      link_address_(std::move(link_address)),
      link_host_(std::move(link_host)),
      link_network_(std::move(link_network)) {}

void ticSession::Warn(const std::string& text) {
  if (stores_.log != nullptr)
    stores_.log->Warn("%s", EscapeControlBytes(text, EscapeBackslash::kNo));
}

ticSession::~ticSession() = default;

void ticSession::Settle(Held& h, std::string_view outcome, std::string_view detail) {
  if (h.settled) return;
  h.settled = true;
  // A half from an earlier session: its archive entry was finished when it
  // began to wait; what is left is its waiting copy.
  if (h.waiting_id != 0) {
    DropWaiting(h.waiting_id, h.path);
    return;
  }
  // The archive's outcome is best effort, as for every received file.
  if (h.spool.ID != 0 && stores_.archive) {
    (void)stores_.archive->Resume(h.spool)->Finish(outcome, detail);
  }
  h.scratch.reset();
}

Error ticSession::receive(KeptFile kept, FileTally& tally) {
  LoadWaiting(tally);
  Held h;
  h.name = kept.name;
  if (kept.capture) {
    h.path = kept.capture->path();
    h.spool =
        archive::Spooled{kept.capture->spool_id(), kept.name, link_address_, link_host_, h.path};
    // The copy is durable and listed as unfinished: its descriptor can go
    // while the file waits, and its entry is finished from the spool row.
    kept.capture.reset();
  } else if (kept.scratch) {
    h.scratch = std::move(kept.scratch);
    h.path = PathJoin(h.scratch->path(), "file");
  } else {
    return Errorf("tosser: keeping %s: the file is not on disk", h.name);
  }

  if (tic::isTICFile(h.name)) {
    auto data = ReadBounded(h.path, kMaxTICBytes);
    if (!data) {
      Error err = Errorf("tosser: reading inbound file %s: %w", h.name, data.error());
      Settle(h, "error", err.Text());
      return err;
    }
    // Too large to be a TIC, or not one: skipped like any file we cannot use.
    std::optional<tic::File> parsed;
    if (*data) {
      if (auto t = tic::Parse(**data)) parsed = std::move(*t);
    }
    if (!parsed) {
      tally.SkippedFiles.push_back(h.name);
      Settle(h, "skipped", "");
      return {};
    }
    std::string key = ToUpper(parsed->Name);
    if (auto it = pending_files_.find(key); it != pending_files_.end()) {
      Held payload = std::move(it->second);
      pending_files_.erase(it);
      if (Claim(payload)) return toss(payload, h, *parsed, tally);
    }
    if (auto it = pending_tics_.find(key); it != pending_tics_.end()) {
      // A later TIC for the same file replaces the earlier one.
      Settle(it->second.file, "skipped", "");
      pending_tics_.erase(it);
    }
    pending_tics_.emplace(key, PendingTIC{std::move(*parsed), std::move(h)});
    return {};
  }

  std::string key = ToUpper(h.name);
  if (auto it = pending_tics_.find(key); it != pending_tics_.end()) {
    PendingTIC waiting = std::move(it->second);
    pending_tics_.erase(it);
    if (Claim(waiting.file)) return toss(h, waiting.file, waiting.descriptor, tally);
  }
  if (auto it = pending_files_.find(key); it != pending_files_.end()) {
    Settle(it->second, "skipped", "");
    pending_files_.erase(it);
  }
  pending_files_.emplace(key, std::move(h));
  return {};
}

Error ticSession::toss(Held& payload, Held& descriptor, const tic::File& t, FileTally& tally) {
  auto outcome = [&](std::string_view o, std::string_view detail) {
    Settle(payload, o, detail);
    Settle(descriptor, o, detail);
  };
  auto skip = [&]() -> Error {
    tally.SkippedFiles.push_back(t.Name);
    outcome("skipped", "");
    return {};
  };
  auto fail = [&](Error err) -> Error {
    outcome("error", err.Text());
    return err;
  };

  // A TIC can add and replace files: only a link with a TIC password may
  // send one, and only with that password.
  if (accepted_passwords_.empty()) {
    if (!refused_without_password_ && stores_.log != nullptr) {
      stores_.log->Warn("%s", EscapeControlBytes(Sprintf("refusing TIC files from %s (%s): no "
                                                         "tic_password is configured for this link",
                                                         link_address_, link_host_),
                                                 EscapeBackslash::kNo));
    }
    refused_without_password_ = true;
    tally.SkippedFiles.push_back(t.Name);
    outcome("skipped", "no TIC password configured for this link");
    return {};
  }
  bool password_ok = false;
  for (const auto& pw : accepted_passwords_) password_ok = password_ok || EqualFold(pw, t.Password);
  if (!password_ok) return skip();
  auto measured = MeasureFile(payload.path);
  if (!measured) {
    return fail(Errorf("tosser: reading inbound file %s: %w", payload.name, measured.error()));
  }
  if (t.SizeBytes > 0 && t.SizeBytes != measured->size) return skip();
  if (t.HasCRC32 && t.CRC32 != measured->crc) return skip();
  // Names from a peer: the area is one directory below files_dir and the
  // file (reduced to its last element, as the store does) one file in it;
  // anything else is refused before a pending area is made for it.
  if (!file::SafePathElement(t.Area) || !file::SafePathElement(file::LastElement(t.Name))) {
    return skip();
  }

  // A link feeds the file echoes of its own network only: never a local
  // area (callers' uploads live there) and never another network's. A new
  // area is made pending in the link's network.
  if (link_network_.empty()) {
    Warn(Sprintf("refusing TIC %s from %s (%s) for file area %s: the link has no network", t.Name,
                 link_address_, link_host_, t.Area));
    tally.SkippedFiles.push_back(t.Name);
    outcome("skipped", "the link has no network");
    return {};
  }
  auto area = stores_.files->EnsureArea(t.Area, t.Area, link_network_);
  if (!area) return fail(Errorf("tosser: ensuring file area %q: %w", t.Area, area.error()));
  const file::Area& a = area->first;
  if (!EqualFold(a.Network, link_network_)) {
    std::string why = a.Network.empty()
                          ? std::string("it is a local area")
                          : Sprintf("it belongs to network %s, not %s", a.Network, link_network_);
    Warn(Sprintf("refusing TIC %s from %s (%s) for file area %s: %s", t.Name, link_address_,
                 link_host_, a.Tag, why));
    tally.SkippedFiles.push_back(t.Name);
    outcome("skipped", why);
    return {};
  }

  std::string description = t.Description;
  if (description.empty()) description = descriptionFromZipDIZ(payload.path);
  std::ifstream in(payload.path, std::ios::binary);
  if (!in) {
    return fail(Errorf("tosser: storing tossed file %q in area %q: %w", t.Name, t.Area,
                       Error::FromErrno(errno, "open " + payload.path)));
  }
  auto stored = stores_.files->Receive(a.ID, t.Origin.empty() ? "unknown" : t.Origin, t.Name,
                                       description, in);
  if (!stored) {
    if (Is(stored.error(), file::ErrUnsafeName)) return skip();
    return fail(
        Errorf("tosser: storing tossed file %q in area %q: %w", t.Name, t.Area, stored.error()));
  }
  auto& [f, created] = *stored;
  if (!created) {
    outcome("ok", "");
    return {};
  }
  tally.ReceivedFiles++;
  // The sender has the file: it is never forwarded back to it.
  if (auto sender = mail::ParseAddress(link_address_)) {
    if (Error err = stores_.files->MarkSeenBy(f.ID, Sprintf("%d/%d", sender->Net, sender->Node));
        err.failed()) {
      return fail(err);
    }
  }
  if (Error err = RecordFileEcho(f.ID, t); err.failed()) return fail(err);
  if (!t.Replaces.empty()) {
    std::vector<std::string> patterns;
    for (const auto& pattern : t.Replaces) {
      if (MatchesEveryFile(pattern)) {
        Warn(
            Sprintf("TIC %s from %s (%s) for file area %s: not replacing %s, which would match "
                    "every file",
                    t.Name, link_address_, link_host_, a.Tag, pattern));
        continue;
      }
      patterns.push_back(pattern);
    }
    if (Error err = stores_.files->SetReplaces(f.ID, patterns); err.failed()) return fail(err);
    for (const auto& pattern : patterns) {
      auto [deleted, err] = ReplaceEchoFiles(a.ID, pattern, f.ID);
      tally.ReplacedFiles += deleted;
      if (err.failed()) {
        return fail(Errorf("tosser: replacing %q in area %q: %w", pattern, t.Area, err));
      }
    }
  }
  outcome("ok", "");
  return {};
}

Error ticSession::RecordFileEcho(std::int64_t file_id, const tic::File& t) {
  auto n = stores_.files->database().Run(
      "INSERT OR REPLACE INTO file_echo_files (file_id, link_host, origin, path, seenby) "
      "VALUES (?, ?, ?, ?, ?)",
      file_id, link_host_, t.Origin, Join(t.Path, "\n"), Join(t.Seenby, "\n"));
  if (!n) return Errorf("tosser: recording file echo %q: %w", t.Name, n.error());
  return {};
}

std::pair<int, Error> ticSession::ReplaceEchoFiles(std::int64_t area_id, const std::string& pattern,
                                                   std::int64_t keep_id) {
  std::string p = ToLower(TrimSpace(pattern));
  if (p.empty() || p.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return {0, Error()};
  }
  // Only what came by file echo: a caller's upload is never a TIC's to take.
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  Error err = stores_.files->database().Query(
      "SELECT f.id, f.filename FROM files f JOIN file_echo_files e ON e.file_id = f.id "
      "WHERE f.area_id = ? AND f.id != ? ORDER BY f.id",
      [&](const db::Row& r) { candidates.emplace_back(r.Int(0), r.Text(1)); }, area_id, keep_id);
  if (err.failed()) return {0, err};
  int deleted = 0;
  for (const auto& [id, name] : candidates) {
    if (::fnmatch(p.c_str(), ToLower(name).c_str(), 0) != 0) continue;
    if (Error e = stores_.files->DeleteFile(id); e.failed()) return {deleted, e};
    deleted++;
  }
  return {deleted, Error()};
}

bool MatchesEveryFile(std::string_view pattern) {
  // Wildcards and dots alone ("*", "*.*", "?*") name no file in particular.
  std::string p = TrimSpace(pattern);
  return p.find('*') != std::string::npos && p.find_first_not_of("*?.") == std::string::npos;
}

std::string WaitingDir(const archive::Store& archive) {
  return PathJoin(PathDir(archive.dir()), "tic-waiting");
}

void ticSession::DropWaiting(std::int64_t id, const std::string& path) {
  (void)stores_.files->database().Run("DELETE FROM tic_waiting WHERE id = ?", id);
  if (!path.empty()) (void)RemoveFile(path);
}

bool ticSession::Claim(const Held& h) {
  if (h.waiting_id == 0) return true;
  auto n = stores_.files->database().Run("DELETE FROM tic_waiting WHERE id = ?", h.waiting_id);
  return n && *n == 1;
}

void ticSession::LoadWaiting(FileTally& tally) {
  if (waiting_loaded_ || !stores_.archive) return;
  waiting_loaded_ = true;
  struct Row {
    std::int64_t id;
    std::string kind, name, path;
    bool expired;
  };
  std::vector<Row> rows;
  Error err = stores_.files->database().Query(
      "SELECT id, kind, name, path, received_at <= datetime('now', ?) FROM tic_waiting "
      "WHERE link_host = ? ORDER BY id",
      [&](const db::Row& r) {
        rows.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4) != 0});
      },
      Sprintf("-%d days", std::max(stores_.pairing_days, 0)), link_host_);
  if (err.failed()) {
    Warn(Sprintf("TIC files waiting for %s (%s): %v", link_address_, link_host_, err));
    return;
  }
  for (auto& row : rows) {
    const bool is_tic = row.kind == "tic";
    if (row.expired) {
      tally.SkippedFiles.push_back(
          row.name + (is_tic ? " (TIC with no matching file)" : " (file with no matching TIC)"));
      DropWaiting(row.id, row.path);
      continue;
    }
    Held h;
    h.name = row.name;
    h.path = row.path;
    h.waiting_id = row.id;
    if (!is_tic) {
      std::string key = ToUpper(h.name);
      // Two of one name: the later one waits on.
      if (auto it = pending_files_.find(key); it != pending_files_.end()) {
        Settle(it->second, "skipped", "");
        pending_files_.erase(it);
      }
      pending_files_.emplace(key, std::move(h));
      continue;
    }
    auto data = ReadBounded(h.path, kMaxTICBytes);
    std::optional<tic::File> parsed;
    if (data && *data) {
      if (auto t = tic::Parse(**data)) parsed = std::move(*t);
    }
    if (!parsed) {  // its copy is gone or damaged
      Settle(h, "skipped", "");
      continue;
    }
    std::string key = ToUpper(parsed->Name);
    if (auto it = pending_tics_.find(key); it != pending_tics_.end()) {
      Settle(it->second.file, "skipped", "");
      pending_tics_.erase(it);
    }
    pending_tics_.emplace(key, PendingTIC{std::move(*parsed), std::move(h)});
  }
}

std::vector<bool> ticSession::Keep(const std::vector<Lone>& lone) {
  std::vector<bool> kept(lone.size(), false);
  if (lone.empty() || !stores_.archive || stores_.pairing_days <= 0) return kept;
  const std::string dir = WaitingDir(*stores_.archive);
  if (MkdirAll(dir, 0700).failed()) return kept;
  // The copies first, named by their archive entry (a session replayed after
  // a crash links the same name again), then every row in one transaction:
  // a session ending with thousands of lone files pays for one commit.
  std::vector<std::string> dests(lone.size());
  for (std::size_t i = 0; i < lone.size(); ++i) {
    const Held& h = *lone[i].held;
    if (h.spool.ID == 0) continue;
    const std::string dest = PathJoin(dir, Sprintf("s%d", h.spool.ID));
    bool linked = ::link(h.path.c_str(), dest.c_str()) == 0;
    if (!linked && errno == EEXIST) {
      // A name left by a crashed run may share the inode: replace the name,
      // never truncate through it.
      (void)RemoveFile(dest);
      linked = ::link(h.path.c_str(), dest.c_str()) == 0;
    }
    if (!linked) {
      std::ifstream in(h.path, std::ios::binary);
      std::ofstream out(dest, std::ios::binary | std::ios::trunc);
      linked = in && out && (out << in.rdbuf()) && out.flush();
    }
    if (linked) {
      dests[i] = dest;
    } else {
      (void)RemoveFile(dest);
    }
  }
  Error err = stores_.files->database().Transaction([&](db::Tx& tx) -> Error {
    for (std::size_t i = 0; i < lone.size(); ++i) {
      if (dests[i].empty()) continue;
      TRY(tx.Run(
          "INSERT INTO tic_waiting (link_host, kind, match_name, name, path) VALUES (?, ?, ?, ?, ?)",
          link_host_, lone[i].is_tic ? "tic" : "file", lone[i].match_name, lone[i].held->name,
          dests[i]));
    }
    return {};
  });
  for (std::size_t i = 0; i < lone.size(); ++i) {
    if (dests[i].empty()) continue;
    if (err.failed()) {
      (void)RemoveFile(dests[i]);
      continue;
    }
    kept[i] = true;
    Settle(*lone[i].held, "skipped",
           Sprintf("waiting up to %d days for its %s", stores_.pairing_days,
                   lone[i].is_tic ? "file" : "TIC"));
  }
  if (err.failed()) Warn(Sprintf("keeping TIC files of %s (%s): %v", link_address_, link_host_, err));
  return kept;
}

void ticSession::Finish(FileTally& tally) {
  LoadWaiting(tally);
  // Halves from earlier sessions wait on as they are.
  std::vector<Lone> lone;
  for (auto& [key, waiting] : pending_tics_) {
    if (waiting.file.waiting_id == 0) lone.push_back({&waiting.file, true, key});
  }
  for (auto& [key, h] : pending_files_) {
    if (h.waiting_id == 0) lone.push_back({&h, false, key});
  }
  const std::vector<bool> kept = Keep(lone);
  for (std::size_t i = 0; i < lone.size(); ++i) {
    if (kept[i]) continue;
    tally.SkippedFiles.push_back(lone[i].held->name + (lone[i].is_tic
                                                           ? " (TIC with no matching file)"
                                                           : " (file with no matching TIC)"));
    Settle(*lone[i].held, "skipped", "");
  }
  pending_tics_.clear();
  pending_files_.clear();
}

quorvalis::Result<FileMeasure> MeasureFile(const std::string& path) {
  auto in = TRY(mail::FileReader::Open(path));
  CRCSink sink;
  FileMeasure m;
  m.size = TRY(mail::Copy(sink, *in));
  m.crc = sink.crc;
  return m;
}

}  // namespace quorvalis::tic
