// Tossing what a link sends: packets, ZIP bundles of packets, and anything
// else drained and listed as skipped. Every byte read is also copied into the
// inbound archive when one is kept.
#include <zip.h>

#include <cctype>
#include <map>

#include "base/format.h"
#include "base/strings.h"
#include "tosser/internal.h"

namespace quorvalis::tosser {

namespace {

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Copies everything read from `in` into an archive capture.
class TeeReader final : public mail::ByteReader {
 public:
  TeeReader(mail::ByteReader& in, archive::Capture* capture) : in_(in), capture_(capture) {}
  quorvalis::Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (n && capture_) capture_->Write(std::string_view(buf.data(), *n));
    return n;
  }

 private:
  mail::ByteReader& in_;
  archive::Capture* capture_;
};

Error drain(mail::ByteReader& in) {
  char buf[64 * 1024];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return Is(n.error(), ErrEOF) ? Error() : n.error();
  }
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

Error tossInbound(mail::ByteReader& in, const std::vector<std::string>& accepted_passwords,
                  netmail::Store& netmail, message::Store& messages, user::Store& users,
                  tossCounts& counts) {
  auto tossAll = [&]() -> Error {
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
    std::map<std::string, std::int64_t> area_ids;
    int n = 0;
    for (;;) {
      auto msg = reader->ReadMessage();
      if (!msg) {
        if (Is(msg.error(), mail::ErrEndOfPacket)) return {};
        return Errorf("tosser: reading inbound message %d: %w", n + 1, msg.error());
      }
      n++;
      if (auto [tag, is_echo] = echoAreaTag(msg->Body); is_echo) {
        auto created = tossEcho(tag, *msg, messages, area_ids);
        if (!created) return Errorf("tosser: tossing echomail message %d: %w", n, created.error());
        if (*created) counts.echomail++;
        continue;
      }
      // Netmail: every message reaching here is taken as addressed to us.
      std::int64_t to_user = 0;
      auto user = users.ByUsername(msg->ToName);
      if (user) {
        to_user = user->ID;
      } else if (!Is(user.error(), user::ErrNotFound)) {
        return Errorf("tosser: resolving recipient %q: %w", msg->ToName, user.error());
      }
      std::string origin = msg->OrigAddr.String();
      auto stored = netmail.Receive(msg->FromName.empty() ? origin : msg->FromName, origin, to_user,
                                    msg->ToName, "", msg->Subject, msg->Body, msg->Written,
                                    (msg->Attr & mail::AttrCrash) != 0);
      if (!stored) return Errorf("tosser: storing inbound message %d: %w", n, stored.error());
      counts.netmail++;
    }
  };
  Error err = tossAll();
  Error drained = drain(in);
  if (err.failed()) return err;
  if (drained.failed()) return Errorf("tosser: draining inbound packet: %w", drained);
  return {};
}

Error handleInboundFile(const binkp::InboundFile& file, mail::ByteReader& in,
                        const std::vector<std::string>& accepted_passwords, const Stores& stores,
                        Result& result, const std::string& link_address,
                        const std::string& link_host) {
  std::unique_ptr<archive::Capture> capture;
  if (stores.archive) {
    if (auto c = stores.archive->Begin(link_address, link_host, file.Name)) capture = std::move(*c);
  }
  TeeReader tee(in, capture.get());

  auto handle = [&]() -> Error {
    if (isPacketFile(file.Name)) {
      tossCounts counts;
      Error err = tossInbound(tee, accepted_passwords, stores.netmail, stores.messages,
                              stores.users, counts);
      result.Received += counts.netmail;
      result.ReceivedEcho += counts.echomail;
      return err;
    }
    if (isPacketBundleFile(file.Name)) {
      auto data = mail::ReadAll(tee);
      if (!data) return Errorf("tosser: reading packet bundle %s: %w", file.Name, data.error());
      auto packets = extractPacketBundle(file.Name, *data);
      if (!packets) {
        result.SkippedFiles.push_back(file.Name);
        return {};
      }
      for (const auto& p : *packets) {
        mail::StringReader pr(p.data);
        tossCounts counts;
        Error err = tossInbound(pr, accepted_passwords, stores.netmail, stores.messages,
                                stores.users, counts);
        result.Received += counts.netmail;
        result.ReceivedEcho += counts.echomail;
        if (err.failed()) {
          return Errorf("tosser: tossing %s from bundle %s: %w", p.name, file.Name, err);
        }
      }
      return {};
    }
    // File echoes are not handled by this system yet: such files are drained.
    if (Error err = drain(tee); err.failed()) {
      return Errorf("tosser: draining unsupported inbound file %s: %w", file.Name, err);
    }
    result.SkippedFiles.push_back(file.Name);
    return {};
  };
  Error err = handle();
  if (capture) {
    if (err.failed()) {
      (void)capture->Finish("error", err.Text());
    } else if (contains(result.SkippedFiles, file.Name)) {
      (void)capture->Finish("skipped", "");
    } else {
      (void)capture->Finish("ok", "");
    }
  }
  return err;
}

}  // namespace quorvalis::tosser
