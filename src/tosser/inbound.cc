// Tossing what a link sends: packets, ZIP bundles of packets, TIC files with
// their payloads (tic_session.cc), and anything else drained and listed as
// skipped. Every received file is first kept whole in the inbound archive
// (synced to disk before the peer is told it arrived) and tossed from there;
// each packet is stored in one transaction together with its content hash,
// so a packet tossed again stores nothing.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "tosser/internal.h"

namespace quorvalis::tosser {

namespace {

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

Error drain(mail::ByteReader& in) {
  char buf[64 * 1024];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
  }
}

std::string spooledPath(const spooledFile& s) {
  return s.capture ? s.capture->path() : PathJoin(s.scratch->path(), "file");
}

// A received file kept on disk in a scratch directory of its own.
quorvalis::Result<spooledFile> spoolToScratch(const binkp::InboundFile& file,
                                              mail::ByteReader& in) {
  spooledFile out;
  out.file = file;
  auto dir = ScratchDir::Make("quorvalis-inbound-");
  if (!dir) return Errorf("tosser: receiving %s: %w", file.Name, dir.error());
  out.scratch = std::make_shared<ScratchDir>(std::move(*dir));
  std::string path = spooledPath(out);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Errorf("tosser: receiving %s: %w", file.Name, Error::FromErrno(errno, "open " + path));
  }
  Error err;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) err = n.error();
      break;
    }
    std::string_view left(buf.data(), *n);
    while (!left.empty() && err.ok()) {
      ssize_t w = ::write(fd, left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = Error::FromErrno(errno, "write " + path);
        break;
      }
      left.remove_prefix(static_cast<size_t>(w));
    }
    if (err.failed()) break;
  }
  ::close(fd);
  if (err.failed()) return Errorf("tosser: receiving %s: %w", file.Name, err);
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

Error zipError(zip_error_t* ze) {
  Error err = Errorf("%s", zip_error_strerror(ze));
  zip_error_fini(ze);
  return err;
}

// Tosses one echomail message into its area; true when newly stored.
quorvalis::Result<bool> tossEcho(const std::string& tag, const mail::Message& msg,
                                 message::Store& messages,
                                 std::map<std::string, std::int64_t>& area_ids) {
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
  auto stored = messages.ReceiveEcho(area_id, author, msg.Subject, stripLeadingKludges(msg.Body),
                                     echoMsgID(msg.Body), msg.Written);
  if (!stored) return Errorf("storing message in area %q: %w", tag, stored.error());
  return stored->created;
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

quorvalis::Result<std::vector<namedPacket>> extractPacketBundle(std::string_view name,
                                                                std::string_view data) {
  if (data.size() < 4 || (data.substr(0, 4) != std::string_view("PK\x03\x04", 4) &&
                          data.substr(0, 4) != std::string_view("PK\x05\x06", 4))) {
    return Errorf("tosser: %s: unrecognized packet bundle format (only ZIP is supported)", name);
  }
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!src) return Errorf("tosser: %s: opening zip: %w", name, zipError(&ze));
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY, &ze));
  if (!z) {
    zip_source_free(src);
    return Errorf("tosser: %s: opening zip: %w", name, zipError(&ze));
  }
  zip_error_fini(&ze);
  std::vector<namedPacket> out;
  zip_int64_t entries = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < entries; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), i, 0, &st) != 0) {
      return Errorf("tosser: %s: opening %s: %w", name, Sprintf("entry %d", i),
                    Errorf("%s", zip_strerror(z.get())));
    }
    std::string entry_name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    if (!entry_name.empty() && entry_name.back() == '/') continue;
    zip_file_t* f = zip_fopen_index(z.get(), i, 0);
    if (!f) {
      return Errorf("tosser: %s: opening %s: %w", name, entry_name,
                    Errorf("%s", zip_strerror(z.get())));
    }
    std::string bytes;
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        Error err = Errorf("%s", zip_file_strerror(f));
        zip_fclose(f);
        return Errorf("tosser: %s: reading %s: %w", name, entry_name, err);
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    out.push_back({entry_name, std::move(bytes)});
  }
  return out;
}

std::pair<std::string, bool> echoAreaTag(std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  if (first.size() < 6 || !hasPrefixFold(first, "AREA:")) return {"", false};
  return {TrimSpace(first.substr(5)), true};
}

namespace {
// Position just past the leading AREA line (when there is one).
size_t afterAreaLine(std::string_view body) {
  size_t eol = body.find('\n');
  std::string_view first = body.substr(0, eol);
  if (first.size() > 5 && hasPrefixFold(first, "AREA:")) {
    return eol == std::string_view::npos ? body.size() : eol + 1;
  }
  return 0;
}
}  // namespace

std::string stripLeadingKludges(std::string_view body) {
  size_t pos = afterAreaLine(body);
  if (pos >= body.size() && pos > 0) return "";
  while (pos < body.size() && body[pos] == '\001') {
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return "";
    pos = eol + 1;
  }
  return std::string(body.substr(pos));
}

std::string echoMsgID(std::string_view body) {
  size_t pos = afterAreaLine(body);
  while (pos < body.size() && body[pos] == '\001') {
    size_t eol = body.find('\n', pos);
    std::string_view line = body.substr(
        pos + 1, eol == std::string_view::npos ? std::string_view::npos : eol - pos - 1);
    if (line.size() > 6 && hasPrefixFold(line, "MSGID:")) return TrimSpace(line.substr(6));
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return "";
}

namespace {

std::string packetHash(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

}  // namespace

Error tossInbound(mail::ByteReader& in, const std::vector<std::string>& accepted_passwords,
                  netmail::Store& netmail, message::Store& messages, user::Store& users,
                  tossCounts& counts, const RobotConfig* robot, const pointPoster* poster) {
  auto data = mail::ReadAll(in);
  if (!data) return Errorf("tosser: draining inbound packet: %w", data.error());
  mail::StringReader packet(*data);
  auto reader = mail::NewReader(packet);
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
  const std::string hash = packetHash(*data);
  // All of the packet or none of it: a crash or a failed store mid-packet
  // leaves nothing behind, and the recorded hash turns a second toss of the
  // same bytes into a no-op. A malformed message still keeps the ones read
  // before it (and the hash, since tossing again could add nothing).
  tossCounts stored;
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
        auto created = tossEcho(tag, *msg, messages, area_ids);
        if (!created) return Errorf("tosser: tossing echomail message %d: %w", n, created.error());
        if (*created) stored.echomail++;
        continue;
      }
      // Netmail: the robot's first, then a point's own, then ours.
      auto robot_took = handleAreafixRequest(*msg, robot, messages, netmail);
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
  return content_err;
}

quorvalis::Result<spooledFile> spoolInbound(const binkp::InboundFile& file, mail::ByteReader& in,
                                            const Stores& stores, const std::string& link_address,
                                            const std::string& link_host) {
  spooledFile out;
  out.file = file;
  if (!stores.archive && !isPacketFile(file.Name) && !isPacketBundleFile(file.Name)) {
    return spoolToScratch(file, in);
  }
  if (!stores.archive) {
    auto data = mail::ReadAll(in);
    if (!data) return Errorf("tosser: receiving %s: %w", file.Name, data.error());
    out.data = std::move(*data);
    return out;
  }
  // Without a durable copy the file must not be confirmed: the peer keeps it.
  out.capture = TRY(stores.archive->Begin(link_address, link_host, file.Name));
  // Large reads for a large file; a small one needs no more than its size.
  std::vector<char> buf(static_cast<size_t>(std::clamp<std::int64_t>(file.Size, 4096, 256 * 1024)));
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return Errorf("tosser: receiving %s: %w", file.Name, n.error());
    }
    out.capture->Write(std::string_view(buf.data(), *n));
  }
  TRY(out.capture->Keep());
  return out;
}

Error tossSpooled(spooledFile& spooled, const std::vector<std::string>& accepted_passwords,
                  const Stores& stores, Result& result, ticSession* tic, const RobotConfig* robot,
                  const pointPoster* poster) {
  const binkp::InboundFile& file = spooled.file;
  std::unique_ptr<mail::ByteReader> in;
  if (spooled.capture || spooled.scratch) {
    auto f = mail::FileReader::Open(spooledPath(spooled));
    if (!f) return Errorf("tosser: opening received %s: %w", file.Name, f.error());
    in = std::move(*f);
  } else {
    in = std::make_unique<mail::StringReader>(std::move(spooled.data));
  }
  bool store_failed = false;
  auto tossOne = [&](mail::ByteReader& packet) -> Error {
    tossCounts counts;
    Error err = tossInbound(packet, accepted_passwords, stores.netmail, stores.messages,
                            stores.users, counts, robot, poster);
    result.Received += counts.netmail;
    result.ReceivedEcho += counts.echomail;
    store_failed = store_failed || counts.storeFailed;
    return err;
  };
  auto handle = [&]() -> Error {
    if (isPacketFile(file.Name)) return tossOne(*in);
    if (isPacketBundleFile(file.Name)) {
      auto data = mail::ReadAll(*in);
      if (!data) return Errorf("tosser: reading packet bundle %s: %w", file.Name, data.error());
      auto packets = extractPacketBundle(file.Name, *data);
      if (!packets) {
        result.SkippedFiles.push_back(file.Name);
        return {};
      }
      for (const auto& p : *packets) {
        mail::StringReader pr(p.data);
        if (Error err = tossOne(pr); err.failed()) {
          return Errorf("tosser: tossing %s from bundle %s: %w", p.name, file.Name, err);
        }
      }
      return {};
    }
    if (tic) {
      // The TIC session takes the copy over and records its outcome.
      in.reset();
      return tic->receive(spooled, result);
    }
    if (Error err = drain(*in); err.failed()) {
      return Errorf("tosser: draining unsupported inbound file %s: %w", file.Name, err);
    }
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

Error handleInboundFile(const binkp::InboundFile& file, mail::ByteReader& in,
                        const std::vector<std::string>& accepted_passwords, const Stores& stores,
                        Result& result, const std::string& link_address,
                        const std::string& link_host, ticSession* tic, const RobotConfig* robot,
                        const pointPoster* poster) {
  spooledFile spooled = TRY(spoolInbound(file, in, stores, link_address, link_host));
  return tossSpooled(spooled, accepted_passwords, stores, result, tic, robot, poster);
}

quorvalis::Result<Result> TossUnfinished(const std::vector<config::BinkpUplink>& all_links,
                                         const Stores& stores,
                                         const std::vector<std::string>& our_addresses,
                                         const std::string& system_name) {
  Result result;
  // A peer re-sends within days, not months: older hashes only take room.
  (void)stores.messages.database().Run(
      "DELETE FROM tossed_packets WHERE tossed_at < datetime('now', '-90 days')");
  if (!stores.archive) return result;
  auto pending = TRY(stores.archive->Unfinished());
  // TIC files and payloads that waited for their partner when the process
  // stopped are paired again per link; what stays alone is reported skipped.
  std::map<std::string, std::unique_ptr<ticSession>> tics;
  Error first;
  for (const auto& s : pending) {
    spooledFile spooled;
    spooled.file.Name = s.Filename;
    spooled.capture = stores.archive->Resume(s);
    std::vector<std::string> passwords;
    std::optional<config::BinkpUplink> link = matchUplink({s.UplinkAddress}, all_links);
    Error err;
    if (!link) {
      err = Errorf("tosser: %s came from %s, which is no longer a configured link", s.Filename,
                   s.UplinkAddress);
      (void)spooled.capture->Finish("error", err.Text());
    } else {
      ticSession* tic = nullptr;
      if (stores.files) {
        auto& t = tics[link->host];
        if (!t) {
          t = std::make_unique<ticSession>(stores, acceptedTICPasswords(*link, all_links),
                                           link->address, link->host);
        }
        tic = t.get();
      }
      RobotConfig robot{our_addresses, system_name, all_links, &stores, link->host};
      auto poster = newPointPoster(all_links, &stores.users, our_addresses, *link, system_name);
      if (!poster) {
        err = poster.error();
      } else {
        err = tossSpooled(spooled, acceptedPacketPasswords(*link, all_links), stores, result, tic,
                          &robot, poster->has_value() ? &**poster : nullptr);
      }
    }
    if (err.failed() && first.ok()) first = err;
  }
  for (auto& [host, tic] : tics) tic->finish(result);
  (void)stores.archive->RemoveStrays();
  if (first.failed()) return first;
  return result;
}

}  // namespace quorvalis::tosser
