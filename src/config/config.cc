#include "config/config.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::config {

std::string Config::PrimaryFTNAddress() const {
  return bbs.ftn_addresses.empty() ? std::string() : bbs.ftn_addresses.front();
}

std::optional<Network> Config::NetworkByName(const std::string& name) const {
  for (const Network& n : networks) {
    if (EqualFold(n.name, name)) return n;
  }
  return std::nullopt;
}

std::string AddressDomain(const std::string& address) {
  auto at = address.rfind('@');
  if (at == std::string::npos) return {};
  return ToLower(TrimSpace(std::string_view(address).substr(at + 1)));
}

Config Default() { return Config{}; }

namespace {

// Decodes YAML nodes into the record the way a lenient struct decoder does:
// keys present replace what is there, absent keys keep it, unknown keys are
// ignored, a null value leaves scalars and sections alone but empties a list
// and makes an optional absent. The first type mismatch is kept as the error.
class Decoder {
 public:
  // Where one key's value goes: a plain field, or a nested decoder.
  using Slot = std::variant<std::string*, int*, bool*, std::optional<int>*, std::optional<bool>*,
                            std::vector<std::string>*, std::function<void(const YAML::Node&)>>;
  struct Key {
    const char* name;
    Slot slot;
  };

  const Error& err() const { return err_; }

  // Decodes a mapping whose known keys are listed; type names it in errors.
  void Fields(const YAML::Node& n, const char* type, std::initializer_list<Key> keys) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return Mismatch(n, type);
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string& name = kv.first.Scalar();
      for (const Key& key : keys) {
        if (name != key.name) continue;
        std::visit([&](auto& slot) { Decode(kv.second, slot); }, key.slot);
        break;
      }
    }
  }

  // A list in the file replaces the whole list; each element starts empty.
  template <class T, class F>
  void List(const YAML::Node& n, const char* type, std::vector<T>& out, F&& elem) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Mismatch(n, type);
    std::vector<T> items;
    for (const auto& e : n) {
      T item{};
      elem(e, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

 private:
  void Decode(const YAML::Node& n, std::string* out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Mismatch(n, "string");
    *out = n.Scalar();
  }

  template <class T>
  void Decode(const YAML::Node& n, T* out) {
    if (n.IsNull()) return;
    T v{};
    if (!n.IsScalar() || !YAML::convert<T>::decode(n, v)) {
      return Mismatch(n, std::is_same_v<T, bool> ? "bool" : "int");
    }
    *out = v;
  }

  template <class T>
  void Decode(const YAML::Node& n, std::optional<T>* out) {
    if (n.IsNull()) {
      out->reset();
      return;
    }
    T v{};
    Error before = err_;
    Decode(n, &v);
    if (err_ == before) *out = v;
  }

  void Decode(const YAML::Node& n, std::vector<std::string>* out) {
    List(n, "[]string", *out, [this](const YAML::Node& e, std::string& s) { Decode(e, &s); });
  }

  void Decode(const YAML::Node& n, const std::function<void(const YAML::Node&)>& nested) {
    nested(n);
  }

  void Mismatch(const YAML::Node& n, const char* type) {
    if (err_.failed()) return;
    int line = n.Mark().line + 1;
    if (n.IsScalar()) {
      err_ = Errorf("yaml: line %d: cannot unmarshal %s `%s` into %s", line, ScalarTag(n),
                    n.Scalar(), type);
    } else {
      err_ = Errorf("yaml: line %d: cannot unmarshal %s into %s", line,
                    n.IsMap() ? "!!map" : "!!seq", type);
    }
  }

  static const char* ScalarTag(const YAML::Node& n) {
    if (n.Tag() == "?") {
      int i = 0;
      bool b = false;
      if (YAML::convert<int>::decode(n, i)) return "!!int";
      if (YAML::convert<bool>::decode(n, b)) return "!!bool";
    }
    return "!!str";
  }

  Error err_;
};

void DecodeRemote(Decoder& d, const YAML::Node& n, RemoteDoor& c) {
  d.Fields(n, "config.RemoteDoor",
           {
               {"host", &c.host},
               {"port", &c.port},
               {"client_user", &c.client_user},
               {"server_user", &c.server_user},
               {"term_type", &c.term_type},
           });
}

void DecodeDoor(Decoder& d, const YAML::Node& n, DoorConfig& c) {
  d.Fields(n, "config.DoorConfig",
           {
               {"name", &c.name},
               {"kind", &c.kind},
               {"min_sl", &c.min_sl},
               {"exe", &c.exe},
               {"dir", &c.dir},
               {"args", &c.args},
               {"dosbox_dir", &c.dosbox_dir},
               {"dosbox_launch_cmd", &c.dosbox_launch_cmd},
               {"dropfile", &c.dropfile},
               {"dropfile_in_door_dir", &c.dropfile_in_door_dir},
               {"lock_files", &c.lock_files},
               {"stdio", &c.stdio},
               {"ansi16", &c.ansi16},
               {"remote", [&](const YAML::Node& v) { DecodeRemote(d, v, c.remote); }},
               {"template", &c.template_name},
               {"program", &c.program},
           });
}

void DecodeUplink(Decoder& d, const YAML::Node& n, BinkpUplink& c) {
  d.Fields(n, "config.BinkpUplink",
           {
               {"address", &c.address},
               {"host", &c.host},
               {"password", &c.password},
               {"poll_disabled", &c.poll_disabled},
               {"poll_interval_seconds", &c.poll_interval_seconds},
               {"packet_password", &c.packet_password},
               {"tic_password", &c.tic_password},
               {"areafix_password", &c.areafix_password},
               {"filefix_password", &c.filefix_password},
               {"network", &c.network},
               {"hold", &c.hold},
               {"no_cram", &c.no_cram},
               {"aka_addresses", &c.aka_addresses},
               {"downlink", &c.downlink},
               {"post_as", &c.post_as},
           });
}

void DecodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  auto bbs = [&](const YAML::Node& n) {
    d.Fields(n, "config.BBSConfig",
             {
                 {"name", &c.bbs.name},
                 {"sysop", &c.bbs.sysop},
                 {"location", &c.bbs.location},
                 {"new_user_sl", &c.bbs.new_user_sl},
                 {"menus_dir", &c.bbs.menus_dir},
                 {"screens_dir", &c.bbs.screens_dir},
                 {"files_dir", &c.bbs.files_dir},
                 {"doors_dir", &c.bbs.doors_dir},
                 {"ftn_addresses", &c.bbs.ftn_addresses},
                 {"max_upload_mb", &c.bbs.max_upload_mb},
                 {"min_free_disk_mb", &c.bbs.min_free_disk_mb},
                 {"max_editor_lines", &c.bbs.max_editor_lines},
                 {"max_qwk_replies", &c.bbs.max_qwk_replies},
             });
  };
  auto networks = [&](const YAML::Node& n) {
    d.List(n, "[]config.Network", c.networks, [&](const YAML::Node& e, Network& x) {
      d.Fields(e, "config.Network", {{"name", &x.name}, {"domain", &x.domain}});
    });
  };
  auto doors = [&](const YAML::Node& n) {
    d.List(n, "[]config.DoorConfig", c.doors,
           [&](const YAML::Node& e, DoorConfig& x) { DecodeDoor(d, e, x); });
  };
  auto database = [&](const YAML::Node& n) {
    d.Fields(n, "config.DatabaseConfig", {{"path", &c.database.path}});
  };
  auto telnet = [&](const YAML::Node& n) {
    d.Fields(n, "config.TelnetConfig", {{"enabled", &c.telnet.enabled}, {"addr", &c.telnet.addr}});
  };
  auto ssh = [&](const YAML::Node& n) {
    d.Fields(n, "config.SSHConfig",
             {
                 {"enabled", &c.ssh.enabled},
                 {"addr", &c.ssh.addr},
                 {"host_key_path", &c.ssh.host_key_path},
             });
  };
  auto binkp = [&](const YAML::Node& n) {
    auto uplinks = [&](const YAML::Node& v) {
      d.List(v, "[]config.BinkpUplink", c.binkp.uplinks,
             [&](const YAML::Node& e, BinkpUplink& u) { DecodeUplink(d, e, u); });
    };
    d.Fields(n, "config.BinkpConfig",
             {
                 {"uplinks", uplinks},
                 {"poll_interval_seconds", &c.binkp.poll_interval_seconds},
                 {"listen_enabled", &c.binkp.listen_enabled},
                 {"listen_addr", &c.binkp.listen_addr},
                 {"max_connections_per_ip", &c.binkp.max_connections_per_ip},
                 {"handshake_timeout_seconds", &c.binkp.handshake_timeout_seconds},
                 {"idle_timeout_seconds", &c.binkp.idle_timeout_seconds},
                 {"robot_max_failures_per_hour", &c.binkp.robot_max_failures_per_hour},
                 {"robot_max_replies_per_hour", &c.binkp.robot_max_replies_per_hour},
             });
  };
  auto maintenance = [&](const YAML::Node& n) {
    MaintenanceConfig& m = c.maintenance;
    d.Fields(n, "config.MaintenanceConfig",
             {
                 {"enabled", &m.enabled},
                 {"hour", &m.hour},
                 {"message_keep_days", &m.message_keep_days},
                 {"message_keep_max", &m.message_keep_max},
                 {"data_area_keep_days", &m.data_area_keep_days},
                 {"file_keep_days", &m.file_keep_days},
                 {"netmail_keep_days", &m.netmail_keep_days},
                 {"log_keep_rows", &m.log_keep_rows},
                 {"transcript_keep_days", &m.transcript_keep_days},
                 {"archive_keep_days", &m.archive_keep_days},
                 {"vacuum", &m.vacuum},
             });
  };
  auto backup = [&](const YAML::Node& n) {
    BackupConfig& b = c.backup;
    d.Fields(n, "config.BackupConfig",
             {
                 {"enabled", &b.enabled},
                 {"hour", &b.hour},
                 {"keep_daily", &b.keep_daily},
                 {"keep_weekly", &b.keep_weekly},
                 {"dir", &b.dir},
                 {"include_files", &b.include_files},
             });
  };
  auto security = [&](const YAML::Node& n) {
    SecurityConfig& s = c.security;
    d.Fields(n, "config.SecurityConfig",
             {
                 {"lockout_enabled", &s.lockout_enabled},
                 {"max_failures", &s.max_failures},
                 {"window_minutes", &s.window_minutes},
                 {"lockout_minutes", &s.lockout_minutes},
                 {"max_lockout_hours", &s.max_lockout_hours},
                 {"max_connections_per_ip", &s.max_connections_per_ip},
                 {"approve_new_users", &s.approve_new_users},
                 {"pending_sl", &s.pending_sl},
                 {"blocked_handles", &s.blocked_handles},
                 {"login_timeout_seconds", &s.login_timeout_seconds},
                 {"idle_timeout_minutes", &s.idle_timeout_minutes},
                 {"write_timeout_seconds", &s.write_timeout_seconds},
             });
  };
  auto interbbs = [&](const YAML::Node& n) {
    LastCallersConfig& lc = c.interbbs.last_callers;
    auto last_callers = [&](const YAML::Node& v) {
      d.Fields(v, "config.LastCallersConfig",
               {
                   {"enabled", &lc.enabled},
                   {"area", &lc.area},
                   {"address", &lc.address},
                   {"system", &lc.system},
                   {"show_at_login", &lc.show_at_login},
               });
    };
    d.Fields(n, "config.InterBBSConfig", {{"last_callers", last_callers}});
  };
  d.Fields(root, "config.Config",
           {
               {"bbs", bbs},
               {"networks", networks},
               {"doors", doors},
               {"database", database},
               {"telnet", telnet},
               {"ssh", ssh},
               {"binkp", binkp},
               {"maintenance", maintenance},
               {"backup", backup},
               {"security", security},
               {"interbbs", interbbs},
           });
}

// Older files held a single `bbs.ftn_address`. Any decode trouble with it is
// ignored: the key is only a fallback.
void migrateLegacyFTNAddress(const YAML::Node& root, Config& cfg) {
  if (!cfg.bbs.ftn_addresses.empty()) return;
  Decoder d;
  std::string legacy;
  auto bbs = [&](const YAML::Node& n) {
    d.Fields(n, "config.legacyBBSConfig", {{"ftn_address", &legacy}});
  };
  d.Fields(root, "config.legacyConfig", {{"bbs", bbs}});
  if (d.err().ok() && !legacy.empty()) cfg.bbs.ftn_addresses = {legacy};
}

// White space, an optional echo/file/message/msg, then "area" or "areas" at
// the end: the decoration older files put after a network's name.
const RE2& legacyGroupSuffix() {
  static const RE2 re(R"re((?i)\s+(echo|file|message|msg)?\s*areas?$)re");
  return re;
}

}  // namespace

namespace internal {

std::string shortNetworkName(const std::string& group) {
  std::string trimmed = TrimSpace(group);
  std::string name = trimmed;
  RE2::Replace(&name, legacyGroupSuffix(), "");
  name = TrimSpace(name);
  return name.empty() ? trimmed : name;
}

std::string addressZone(const std::string& address) {
  auto colon = address.find(':');
  if (colon == std::string::npos || colon == 0) return "none";
  auto zone = ParseInt(TrimSpace(std::string_view(address).substr(0, colon)));
  if (!zone) return "none";
  return std::to_string(*zone);
}

std::string legacyDomain(const BinkpUplink& uplink, const Config& cfg,
                         const std::string& short_name) {
  const std::string zone = addressZone(uplink.address);
  for (const auto* list : {&uplink.aka_addresses, &cfg.bbs.ftn_addresses}) {
    for (const std::string& addr : *list) {
      std::string domain = AddressDomain(addr);
      if (!domain.empty() && addressZone(addr) == zone) return domain;
    }
  }
  return ToLower(ReplaceAll(short_name, " ", ""));
}

// Older files had no `networks` section and named each link's group of areas
// freely ("fsxNet Echo Areas"). Derive the networks from the links and record
// how the stored areas' group names map onto them. The file is not rewritten,
// so this runs at every start; the stores make reapplying a no-op.
void migrateLegacyNetworks(Config& cfg) {
  if (!cfg.networks.empty()) return;
  std::map<std::string, std::string> renames;
  for (BinkpUplink& uplink : cfg.binkp.uplinks) {
    if (TrimSpace(uplink.network).empty()) continue;
    const std::string short_name = shortNetworkName(uplink.network);
    if (!cfg.NetworkByName(short_name)) {
      cfg.networks.push_back({short_name, legacyDomain(uplink, cfg, short_name)});
    }
    for (const std::string& old_name :
         {uplink.network, short_name + " Echo Areas", short_name + " File Areas"}) {
      if (old_name != short_name) renames[old_name] = short_name;
    }
    uplink.network = short_name;
  }
  if (!renames.empty()) cfg.NetworkRenames = std::move(renames);
}

}  // namespace internal

Result<Config> Parse(const std::string& data, const std::string& path) {
  Config cfg = Default();
  YAML::Node root;
  try {
    root = YAML::Load(data);
    Decoder d;
    DecodeConfig(d, root, cfg);
    if (d.err().failed()) return Errorf("config: parse %s: %w", path, d.err());
    migrateLegacyFTNAddress(root, cfg);
  } catch (const YAML::Exception& e) {
    std::string msg = e.mark.is_null() ? e.msg : Sprintf("line %d: %s", e.mark.line + 1, e.msg);
    return Errorf("config: parse %s: %w", path, Error::New("yaml: " + msg));
  }
  internal::migrateLegacyNetworks(cfg);
  return cfg;
}

Result<Config> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return Errorf("config: read %s: %w", path, data.error());
  return Parse(*data, path);
}

Getter Cached(const std::string& path, std::chrono::nanoseconds ttl, Config fallback,
              const Clock& clock) {
  struct State {
    std::mutex mu;
    std::shared_ptr<const Config> current;
    std::optional<Clock::TimePoint> last_attempt;
  };
  auto state = std::make_shared<State>();
  state->current = std::make_shared<const Config>(std::move(fallback));
  const Clock* clk = &clock;
  return [state, path, ttl, clk]() -> std::shared_ptr<const Config> {
    std::lock_guard lock(state->mu);
    const Clock::TimePoint now = clk->Now();
    if (state->last_attempt) {
      auto elapsed = now - *state->last_attempt;
      // A clock stepped backwards counts as due rather than freezing reloads.
      if (elapsed >= Clock::TimePoint::duration::zero() && elapsed < ttl) return state->current;
    }
    state->last_attempt = now;
    auto loaded = Load(path);
    if (loaded.ok()) state->current = std::make_shared<const Config>(std::move(*loaded));
    return state->current;
  };
}

RenameResult ApplyNetworkRenames(const Config& cfg, const std::vector<NetworkRenamer*>& stores) {
  RenameResult result;
  // std::map orders std::string keys bytewise, the order renames must follow.
  for (const auto& [old_name, new_name] : cfg.NetworkRenames) {
    for (NetworkRenamer* store : stores) {
      auto n = store->RenameNetwork(old_name, new_name);
      if (!n.ok()) {
        result.err = n.error();
        return result;
      }
      result.renamed += *n;
    }
  }
  return result;
}

}  // namespace quorvalis::config
