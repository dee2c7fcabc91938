// Tossing what a link sends: packets, ZIP bundles of packets, TIC files with
// their payloads (tic/tic_session.h), and anything else listed as skipped. Every
// received file is first kept whole on disk (in the inbound archive, synced
// before the peer is told it arrived) and tossed from there: a packet is read
// from its file, a bundle's packets are inflated one at a time into a scratch
// file within kMaxBundledPacket, so no received file is ever held whole in
// memory. Each packet is stored in one transaction together with its content
// hash, so a packet tossed again stores nothing. A kept file whose tossing
// failed or was cut short kMaxTossAttempts times is moved aside at start-up
// instead of tried again.
#include "tosser/inbound.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "forwarding/links.h"
#include "kit/zip/zip.h"
#include "mail/kludges.h"
#include "tosser/points.h"
#include "tosser/schedule.h"

namespace quorvalis::tosser {

namespace {

std::string SpooledPath(const SpooledFile& s) {
  return s.capture ? s.capture->path() : PathJoin(s.scratch->path(), "file");
}

// A received file kept on disk in a scratch directory of its own (when
// there is no archive to keep it in).
quorvalis::Result<SpooledFile> SpoolToScratch(const binkp::InboundFile& file,
                                              mail::ByteReader& in) {
  SpooledFile out;
  out.file = file;
  auto dir = ScratchDir::Make("quorvalis-inbound-");
  if (!dir) return Errorf("tosser: receiving %s: %w", file.Name, dir.error());
  out.scratch = std::make_shared<ScratchDir>(std::move(*dir));
  auto w = mail::FileWriter::Create(SpooledPath(out));
  if (!w) return Errorf("tosser: receiving %s: %w", file.Name, w.error());
  if (auto n = mail::Copy(**w, in); !n) {
    return Errorf("tosser: receiving %s: %w", file.Name, n.error());
  }
  if (Error err = (*w)->Close(); err.failed()) {
    return Errorf("tosser: receiving %s: %w", file.Name, err);
  }
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Tosses one echomail message into its area; true when newly stored. A
// kludge block over the caps is kept cut, with a line for the log in cut.
quorvalis::Result<bool> tossEcho(const std::string& tag, const mail::Message& msg,
                                 message::Store& messages,
                                 std::map<std::string, std::int64_t>& area_ids,
                                 const std::string& sender, std::vector<std::string>& cut) {
  std::int64_t area_id = 0;
  if (auto it = area_ids.find(tag); it != area_ids.end()) {
    area_id = it->second;
  } else {
    auto area = messages.EnsureArea(tag, tag, "");
    if (!area) return Errorf("ensuring area %q: %w", tag, area.error());
    area_id = area->area.ID;
    area_ids.emplace(tag, area_id);
  }
  std::string author = msg.FromName.empty() ? msg.OrigAddr.String() : msg.FromName;
  // The link it came from has it, whether or not it listed itself: it is
  // never sent back there.
  std::string body = stripLeadingKludges(msg.Body);
  if (!sender.empty()) body = message::AddSeenByLine(body, {sender});
  // The kludges it came with go on with it when it is forwarded.
  mail::KludgeBlock kludges = mail::LeadingKludges(msg.Body);
  const std::string msgid = echoMsgID(msg.Body);
  auto stored =
      messages.ReceiveEcho(area_id, author, msg.Subject, body, msgid, msg.Written, kludges.lines);
  if (!stored) return Errorf("storing message in area %q: %w", tag, stored.error());
  if (kludges.dropped > 0 && stored->created) {
    cut.push_back(
        Sprintf("echomail in %s from %s (MSGID %q): %d kludge lines beyond %d lines or "
                "%d bytes not kept",
                tag, msg.OrigAddr.String(), msgid, kludges.dropped, mail::kMaxKludgeLines,
                mail::kMaxKludgeBytes));
  }
  return stored->created;
}

// The net/node a node link's echomail is recorded as seen by; empty for a
// point (points are never listed) or an unusable address.
std::string SenderNetNode(const config::BinkpUplink& link) {
  auto a = mail::ParseAddress(link.address);
  if (!a || a->Point != 0) return "";
  return Sprintf("%d/%d", a->Net, a->Node);
}

}  // namespace

bool isPacketFile(std::string_view name) {
  return name.size() >= 4 && EqualFold(name.substr(name.size() - 4), ".pkt");
}

bool isPacketBundleFile(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  std::string day = ToLower(ext.substr(0, 2));
  static const char* const kDays[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  bool is_day = false;
  for (const char* d : kDays) is_day = is_day || day == d;
  unsigned char last = static_cast<unsigned char>(ext[2]);
  bool alnum =
      (last >= '0' && last <= '9') || (last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z');
  return is_day && alnum;
}

quorvalis::Result<PacketBundle> PacketBundle::Open(std::string_view name, const std::string& path,
                                                   BundleLimits limits) {
  auto f = mail::FileReader::Open(path);
  if (!f) return Errorf("tosser: %s: opening zip: %w", name, f.error());
  auto head = mail::ReadAtMost(**f, 4);
  if (!head) return Errorf("tosser: %s: opening zip: %w", name, head.error());
  f->reset();
  if (!zip::HasZipMagic(*head)) {
    return Errorf("tosser: %s: unrecognized packet bundle format (only ZIP is supported)", name);
  }
  auto z = zip::Reader::FromFile(path);
  if (!z) return Errorf("tosser: %s: opening zip: %w", name, z.error());
  PacketBundle b(std::string(name), std::move(*z), limits);
  // Every entry is inflated once here, to nowhere, so that a damaged or
  // oversized one skips the bundle before any of its packets is tossed.
  const auto& names = b.zip_.Names();
  std::uint64_t total = 0;
  for (size_t i = 0; i < names.size(); i++) {
    if (!names[i].empty() && names[i].back() == '/') continue;
    auto n = b.zip_.Stream(i, limits.packet, [](std::string_view) { return Error(); });
    if (!n) return Errorf("tosser: %s: reading %s: %w", name, names[i], n.error());
    total += *n;
    if (total > limits.total) {
      return Errorf("tosser: %s: more than %d bytes of packets", name, limits.total);
    }
    b.packets_.push_back({names[i], i});
  }
  return b;
}

Error PacketBundle::Extract(const BundledPacket& p, const std::string& to) {
  auto w = mail::FileWriter::Create(to);
  if (!w) return w.error();
  auto n = zip_.Stream(p.index, limits_.packet,
                       [&](std::string_view piece) { return (*w)->Write(piece); });
  if (!n) return Errorf("tosser: %s: reading %s: %w", name_, p.name, n.error());
  return (*w)->Close();
}

std::pair<std::string, bool> echoAreaTag(std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  if (first.size() < 6 || !HasPrefixFold(first, "AREA:")) return {"", false};
  return {TrimSpace(first.substr(5)), true};
}

namespace {
// Position just past the leading AREA line (when there is one).
size_t AfterAreaLine(std::string_view body) {
  size_t eol = body.find('\n');
  std::string_view first = body.substr(0, eol);
  if (first.size() > 5 && HasPrefixFold(first, "AREA:")) {
    return eol == std::string_view::npos ? body.size() : eol + 1;
  }
  return 0;
}
}  // namespace

std::string stripLeadingKludges(std::string_view body) {
  size_t pos = AfterAreaLine(body);
  if (pos >= body.size() && pos > 0) return "";
  while (pos < body.size() && body[pos] == '\001') {
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return "";
    pos = eol + 1;
  }
  return std::string(body.substr(pos));
}

std::string echoMsgID(std::string_view body) {
  size_t pos = AfterAreaLine(body);
  while (pos < body.size() && body[pos] == '\001') {
    size_t eol = body.find('\n', pos);
    std::string_view line = body.substr(
        pos + 1, eol == std::string_view::npos ? std::string_view::npos : eol - pos - 1);
    if (line.size() > 6 && HasPrefixFold(line, "MSGID:")) return TrimSpace(line.substr(6));
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return "";
}

namespace {

// The SHA-256 of what is written to it.
class Sha256Writer final : public mail::ByteWriter {
 public:
  Sha256Writer() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Sha256Writer() override { EVP_MD_CTX_free(ctx_); }
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;

  Error Write(std::string_view data) override {
    if (!ctx_ || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
      return Errorf("hashing: out of memory");
    }
    return {};
  }
  // In lower-case hex.
  quorvalis::Result<std::string> Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return Errorf("hashing: out of memory");
    return HexLower(std::span<const unsigned char>(md, len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The hash of the rest of the stream, read in pieces.
quorvalis::Result<std::string> PacketHash(mail::ByteReader& in) {
  Sha256Writer hash;
  TRY(mail::Copy(hash, in));
  return hash.Hex();
}

}  // namespace

Error tossInbound(mail::ReadSeeker& in, const std::vector<std::string>& accepted_passwords,
                  netmail::Store& netmail, message::Store& messages, user::Store& users,
                  TossCounts& counts, const areafix::RobotConfig* robot, const pointPoster* poster,
                  const std::string& sender) {
  // Two passes over the packet (on disk, not in memory): its hash first, so
  // that a packet tossed before is recognised before anything is stored.
  auto hashed = PacketHash(in);
  if (!hashed) return Errorf("tosser: draining inbound packet: %w", hashed.error());
  const std::string hash = std::move(*hashed);
  if (Error err = in.Seek(0); err.failed()) {
    return Errorf("tosser: reading inbound packet: %w", err);
  }
  auto reader = mail::NewReader(in);
  if (!reader) return Errorf("tosser: reading inbound packet: %w", reader.error());
  if (!accepted_passwords.empty()) {
    bool ok = false;
    for (const auto& pw : accepted_passwords) ok = ok || EqualFold(pw, reader->Header.Password);
    if (!ok) {
      return Errorf(
          "tosser: inbound packet password does not match any configured packet password for "
          "this host");
    }
  }
  // All of the packet or none of it: a crash or a failed store mid-packet
  // leaves nothing behind, and the recorded hash turns a second toss of the
  // same bytes into a no-op. A malformed message still keeps the ones read
  // before it (and the hash, since tossing again could add nothing).
  TossCounts stored;
  Error content_err;
  Error err = messages.database().Transaction([&](db::Tx& tx) -> Error {
    bool seen = false;
    Error q = tx.QueryRow(
        "SELECT 1 FROM tossed_packets WHERE hash = ?", [&](const db::Row&) { seen = true; }, hash);
    if (q.failed() && !Is(q, db::ErrNoRows)) return Errorf("tosser: looking up packet: %w", q);
    if (seen) return {};
    std::map<std::string, std::int64_t> area_ids;
    int n = 0;
    for (;;) {
      auto msg = reader->ReadMessage();
      if (!msg) {
        if (!Is(msg.error(), mail::ErrEndOfPacket)) {
          content_err = Errorf("tosser: reading inbound message %d: %w", n + 1, msg.error());
        }
        break;
      }
      n++;
      if (auto [tag, is_echo] = echoAreaTag(msg->Body); is_echo) {
        if (poster) {
          auto posted = poster->tossEcho(tag, *msg, messages, netmail);
          if (!posted) {
            return Errorf("tosser: tossing echomail message %d from point: %w", n, posted.error());
          }
          if (posted->handled) {
            if (posted->created) stored.echomail++;
            continue;
          }
        }
        auto created = tossEcho(tag, *msg, messages, area_ids, sender, stored.kludgesCut);
        if (!created) return Errorf("tosser: tossing echomail message %d: %w", n, created.error());
        if (*created) stored.echomail++;
        continue;
      }
      // Netmail: the robot's first, then a point's own, then ours.
      auto robot_took = areafix::handleAreafixRequest(*msg, robot, messages, netmail);
      if (!robot_took) {
        return Errorf("tosser: handling inbound Areafix/Filefix request %d: %w", n,
                      robot_took.error());
      }
      if (*robot_took) continue;
      if (poster) {
        auto posted = poster->tossNetmail(*msg, netmail, users);
        if (!posted) {
          return Errorf("tosser: storing netmail message %d from point: %w", n, posted.error());
        }
        if (*posted) {
          stored.netmail++;
          continue;
        }
      }
      // Every message reaching here is taken as addressed to us.
      std::int64_t to_user = 0;
      auto user = users.ByUsername(msg->ToName);
      if (user) {
        to_user = user->ID;
      } else if (!Is(user.error(), user::ErrNotFound)) {
        return Errorf("tosser: resolving recipient %q: %w", msg->ToName, user.error());
      }
      std::string origin = msg->OrigAddr.String();
      auto rec = netmail.Receive(msg->FromName.empty() ? origin : msg->FromName, origin, to_user,
                                 msg->ToName, "", msg->Subject, msg->Body, msg->Written,
                                 (msg->Attr & mail::AttrCrash) != 0);
      if (!rec) return Errorf("tosser: storing inbound message %d: %w", n, rec.error());
      stored.netmail++;
    }
    auto noted = tx.Run("INSERT INTO tossed_packets (hash) VALUES (?)", hash);
    if (!noted) return Errorf("tosser: recording tossed packet: %w", noted.error());
    return {};
  });
  if (err.failed()) {
    counts.storeFailed = true;
    return err;
  }
  counts.netmail += stored.netmail;
  counts.echomail += stored.echomail;
  counts.kludgesCut.insert(counts.kludgesCut.end(), stored.kludgesCut.begin(),
                           stored.kludgesCut.end());
  return content_err;
}

quorvalis::Result<SpooledFile> SpoolInbound(const binkp::InboundFile& file, mail::ByteReader& in,
                                            const Stores& stores, const std::string& link_address,
                                            const std::string& link_host) {
  if (!stores.archive) return SpoolToScratch(file, in);
  SpooledFile out;
  out.file = file;
  // Without a durable copy the file must not be confirmed: the peer keeps it.
  out.capture = TRY(stores.archive->Begin(link_address, link_host, file.Name));
  // Large reads for a large file; a small one needs no more than its size.
  const size_t chunk = static_cast<size_t>(std::clamp<std::int64_t>(file.Size, 4096, 256 * 1024));
  auto n = mail::ForEachChunk(
      in,
      [&](std::string_view piece) {
        out.capture->Write(piece);
        return Error();
      },
      chunk);
  if (!n) return Errorf("tosser: receiving %s: %w", file.Name, n.error());
  TRY(out.capture->Keep());
  return out;
}

Error TossSpooled(SpooledFile& spooled, const LinkContext& cx, Result& result) {
  const Stores& stores = cx.stores;
  const binkp::InboundFile& file = spooled.file;
  if (!spooled.capture && !spooled.scratch) {
    return Errorf("tosser: %s was not kept on disk before tossing", file.Name);
  }
  const std::string path = SpooledPath(spooled);
  // Counted before anything is tossed, so that a file which takes the
  // process down with it counts as well (see TossUnfinished).
  if (spooled.capture && spooled.capture->spool_id() != 0) {
    if (Error err = stores.archive->NoteAttempt(spooled.capture->spool_id()); err.failed()) {
      return Errorf("tosser: tossing %s: %w", file.Name, err);
    }
  }
  bool store_failed = false;
  auto tossOne = [&](mail::ReadSeeker& packet) -> Error {
    TossCounts counts;
    Error err = tossInbound(packet, cx.accepted_passwords, stores.netmail, stores.messages,
                            stores.users, counts, cx.robot, cx.poster, SenderNetNode(cx.link));
    result.Received += counts.netmail;
    result.ReceivedEcho += counts.echomail;
    store_failed = store_failed || counts.storeFailed;
    if (stores.log != nullptr) {
      for (const auto& line : counts.kludgesCut) {
        stores.log->Warn("%s", SafeForLog(Sprintf("tossing %s from %s (%s): %s", file.Name,
                                                  cx.link.address, cx.link.host, line)));
      }
    }
    return err;
  };
  auto tossFile = [&](const std::string& from) -> Error {
    auto f = mail::FileReader::Open(from);
    if (!f) {
      store_failed = true;
      return Errorf("tosser: opening received %s: %w", file.Name, f.error());
    }
    return tossOne(**f);
  };
  auto handle = [&]() -> Error {
    if (isPacketFile(file.Name)) return tossFile(path);
    if (isPacketBundleFile(file.Name)) {
      auto bundle = PacketBundle::Open(file.Name, path);
      if (!bundle) {
        result.SkippedFiles.push_back(file.Name);
        return {};
      }
      if (bundle->packets().empty()) return {};
      // One packet at a time, inflated into scratch space and tossed from it.
      auto scratch = ScratchDir::Make("quorvalis-bundle-");
      if (!scratch) {
        store_failed = true;
        return Errorf("tosser: unpacking bundle %s: %w", file.Name, scratch.error());
      }
      const std::string packet_path = PathJoin(scratch->path(), "packet");
      for (const auto& p : bundle->packets()) {
        if (Error err = bundle->Extract(p, packet_path); err.failed()) {
          // Every entry inflated once already: this is our disk, not the bundle.
          store_failed = true;
          return Errorf("tosser: unpacking %s from bundle %s: %w", p.name, file.Name, err);
        }
        if (Error err = tossFile(packet_path); err.failed()) {
          return Errorf("tosser: tossing %s from bundle %s: %w", p.name, file.Name, err);
        }
      }
      return {};
    }
    // The TIC session takes the copy over and records its outcome.
    if (cx.tic) {
      return cx.tic->receive(
          tic::KeptFile{file.Name, std::move(spooled.capture), std::move(spooled.scratch)}, result);
    }
    // Anything else is already on disk in full (and in the archive): only
    // listed as skipped.
    result.SkippedFiles.push_back(file.Name);
    return {};
  };
  Error err = handle();
  if (spooled.capture) {
    // A store that failed (a database busy too long, a full disk) leaves the
    // file unfinished: the next start tosses it again, and the packets that
    // did get in are skipped by their hash.
    if (store_failed) return err;
    if (err.failed()) {
      (void)spooled.capture->Finish("error", err.Text());
    } else if (contains(result.SkippedFiles, file.Name)) {
      (void)spooled.capture->Finish("skipped", "");
    } else {
      (void)spooled.capture->Finish("ok", "");
    }
  }
  return err;
}

Error handleInboundFile(const binkp::InboundFile& file, mail::ByteReader& in, const LinkContext& cx,
                        Result& result) {
  SpooledFile spooled = TRY(SpoolInbound(file, in, cx.stores, cx.link.address, cx.link.host));
  return TossSpooled(spooled, cx, result);
}

tic::Stores TicStores(const Stores& stores) {
  return tic::Stores{.files = stores.files,
                     .archive = stores.archive,
                     .log = stores.log,
                     .pairing_days = stores.tic_pairing_days};
}

areafix::RobotConfig RobotConfigFor(const Stores& stores,
                                    const std::vector<std::string>& our_addresses,
                                    const std::string& system_name,
                                    const std::vector<config::BinkpUplink>& links,
                                    const std::string& session_host) {
  return areafix::RobotConfig{.OurAddresses = our_addresses,
                              .BBSName = system_name,
                              .Uplinks = links,
                              .echo_subscriptions = stores.echo_subscriptions,
                              .file_subscriptions = stores.file_subscriptions,
                              .files = stores.files,
                              .log = stores.log,
                              .guard = stores.robot_guard,
                              .SessionHost = session_host,
                              .rescan_max = stores.robot_rescan_max};
}

quorvalis::Result<std::vector<archive::Spooled>> PendingInbound(const Stores& stores) {
  // A peer re-sends within days, not months: older hashes only take room.
  (void)stores.messages.database().Run(
      "DELETE FROM tossed_packets WHERE tossed_at < datetime('now', '-90 days')");
  if (!stores.archive) return std::vector<archive::Spooled>();
  auto pending = TRY(stores.archive->Unfinished());
  // Copies without a row were cut short while arriving and never confirmed.
  TRY(stores.archive->RemoveStrays());
  return pending;
}

quorvalis::Result<Result> TossUnfinished(const std::vector<archive::Spooled>& pending,
                                         const std::vector<config::BinkpUplink>& all_links,
                                         const Stores& stores, const UnfinishedOptions& options) {
  Result result;
  if (!stores.archive) return result;
  // TIC files and payloads that waited for their partner when the process
  // stopped are paired again per link; what stays alone is reported skipped.
  std::map<std::string, std::unique_ptr<tic::ticSession>> tics;
  Error first;
  for (const auto& s : pending) {
    // The rest waits for the next start.
    if (options.ctx && options.ctx->Done()) break;
    if (s.Attempts >= kMaxTossAttempts) {
      // Tossing it failed or took the process down every time: moved aside,
      // so that it stops the mailer no more.
      const std::string detail =
          Sprintf("tosser: gave up after %d attempts to toss it", s.Attempts);
      auto moved = stores.archive->MoveAside(s, detail);
      if (options.log) {
        if (moved) {
          options.log->Warn(
              "%s", SafeForLog(Sprintf(
                        "inbound file %s from %s (%s): tossing it failed or was cut short %d "
                        "times; moved it aside to %s and will not try it again",
                        s.Filename, s.UplinkAddress, s.UplinkHost, s.Attempts, *moved)));
        } else {
          options.log->Warn("%s",
                            SafeForLog(Sprintf("inbound file %s from %s (%s): %v", s.Filename,
                                               s.UplinkAddress, s.UplinkHost, moved.error())));
        }
      }
      continue;
    }
    SpooledFile spooled;
    spooled.file.Name = s.Filename;
    spooled.capture = stores.archive->Resume(s);
    std::optional<config::BinkpUplink> link = forwarding::matchUplink({s.UplinkAddress}, all_links);
    Error err;
    if (!link) {
      err = Errorf("tosser: %s came from %s, which is no longer a configured link", s.Filename,
                   s.UplinkAddress);
      (void)spooled.capture->Finish("error", err.Text());
    } else {
      tic::ticSession* tic = nullptr;
      if (stores.files) {
        auto& t = tics[link->host];
        if (!t) {
          t = std::make_unique<tic::ticSession>(TicStores(stores),
                                                forwarding::acceptedTICPasswords(*link, all_links),
                                                link->address, link->host, link->network);
        }
        tic = t.get();
      }
      areafix::RobotConfig robot =
          RobotConfigFor(stores, options.our_addresses, options.system_name, all_links, link->host);
      auto poster = newPointPoster(all_links, &stores.users, options.our_addresses, *link,
                                   options.system_name);
      if (!poster) {
        err = poster.error();
      } else {
        const LinkContext cx{
            .stores = stores,
            .link = *link,
            .all_links = all_links,
            .accepted_passwords = forwarding::acceptedPacketPasswords(*link, all_links),
            .robot = &robot,
            .poster = poster->has_value() ? &**poster : nullptr,
            .tic = tic,
        };
        err = TossSpooled(spooled, cx, result);
      }
    }
    if (err.failed() && first.ok()) first = err;
  }
  for (auto& [host, tic] : tics) tic->Finish(result);
  if (first.failed()) return first;
  return result;
}

quorvalis::Result<Result> TossUnfinished(const std::vector<config::BinkpUplink>& all_links,
                                         const Stores& stores,
                                         const std::vector<std::string>& our_addresses,
                                         const std::string& system_name) {
  auto pending = TRY(PendingInbound(stores));
  return TossUnfinished(
      pending, all_links, stores,
      UnfinishedOptions{.our_addresses = our_addresses, .system_name = system_name});
}

}  // namespace quorvalis::tosser
