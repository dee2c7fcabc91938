#include "config/config.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <mutex>
#include <utility>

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
// and makes an optional absent. The first type mismatch is kept as the error;
// decoding goes on so that the message names the first fault only.
class Decoder {
 public:
  const Error& err() const { return err_; }

  // Calls field(key, value) for each entry of a mapping.
  template <class F>
  void Map(const YAML::Node& n, const char* type, F&& field) {
    if (n.IsNull()) return;
    if (!n.IsMap()) return Mismatch(n, type);
    for (const auto& kv : n) {
      std::string key;
      if (!kv.first.IsScalar()) continue;
      key = kv.first.Scalar();
      field(key, kv.second);
    }
  }

  void Str(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Mismatch(n, "string");
    out = n.Scalar();
  }

  void Int(const YAML::Node& n, int& out) {
    if (n.IsNull()) return;
    int v = 0;
    if (!n.IsScalar() || !YAML::convert<int>::decode(n, v)) return Mismatch(n, "int");
    out = v;
  }

  void Bool(const YAML::Node& n, bool& out) {
    if (n.IsNull()) return;
    bool v = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Mismatch(n, "bool");
    out = v;
  }

  void OptInt(const YAML::Node& n, std::optional<int>& out) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    int v = 0;
    Int(n, v);
    if (err_.ok()) out = v;
  }

  void OptBool(const YAML::Node& n, std::optional<bool>& out) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    bool v = false;
    Bool(n, v);
    if (err_.ok()) out = v;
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

  void StrList(const YAML::Node& n, std::vector<std::string>& out) {
    List(n, "[]string", out, [this](const YAML::Node& e, std::string& s) { Str(e, s); });
  }

 private:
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

void DecodeBBS(Decoder& d, const YAML::Node& n, BBSConfig& c) {
  d.Map(n, "config.BBSConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") d.Str(v, c.name);
    else if (k == "sysop") d.Str(v, c.sysop);
    else if (k == "location") d.Str(v, c.location);
    else if (k == "new_user_sl") d.Int(v, c.new_user_sl);
    else if (k == "menus_dir") d.Str(v, c.menus_dir);
    else if (k == "screens_dir") d.Str(v, c.screens_dir);
    else if (k == "files_dir") d.Str(v, c.files_dir);
    else if (k == "doors_dir") d.Str(v, c.doors_dir);
    else if (k == "ftn_addresses") d.StrList(v, c.ftn_addresses);
  });
}

void DecodeNetwork(Decoder& d, const YAML::Node& n, Network& c) {
  d.Map(n, "config.Network", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") d.Str(v, c.name);
    else if (k == "domain") d.Str(v, c.domain);
  });
}

void DecodeRemote(Decoder& d, const YAML::Node& n, RemoteDoor& c) {
  d.Map(n, "config.RemoteDoor", [&](const std::string& k, const YAML::Node& v) {
    if (k == "host") d.Str(v, c.host);
    else if (k == "port") d.Int(v, c.port);
    else if (k == "client_user") d.Str(v, c.client_user);
    else if (k == "server_user") d.Str(v, c.server_user);
    else if (k == "term_type") d.Str(v, c.term_type);
  });
}

void DecodeDoor(Decoder& d, const YAML::Node& n, DoorConfig& c) {
  d.Map(n, "config.DoorConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") d.Str(v, c.name);
    else if (k == "kind") d.Str(v, c.kind);
    else if (k == "min_sl") d.Int(v, c.min_sl);
    else if (k == "exe") d.Str(v, c.exe);
    else if (k == "dir") d.Str(v, c.dir);
    else if (k == "args") d.StrList(v, c.args);
    else if (k == "dosbox_dir") d.Str(v, c.dosbox_dir);
    else if (k == "dosbox_launch_cmd") d.Str(v, c.dosbox_launch_cmd);
    else if (k == "dropfile") d.Str(v, c.dropfile);
    else if (k == "dropfile_in_door_dir") d.Bool(v, c.dropfile_in_door_dir);
    else if (k == "lock_files") d.StrList(v, c.lock_files);
    else if (k == "stdio") d.Bool(v, c.stdio);
    else if (k == "ansi16") d.Bool(v, c.ansi16);
    else if (k == "remote") DecodeRemote(d, v, c.remote);
    else if (k == "template") d.Str(v, c.template_name);
    else if (k == "program") d.StrList(v, c.program);
  });
}

void DecodeUplink(Decoder& d, const YAML::Node& n, BinkpUplink& c) {
  d.Map(n, "config.BinkpUplink", [&](const std::string& k, const YAML::Node& v) {
    if (k == "address") d.Str(v, c.address);
    else if (k == "host") d.Str(v, c.host);
    else if (k == "password") d.Str(v, c.password);
    else if (k == "poll_disabled") d.Bool(v, c.poll_disabled);
    else if (k == "poll_interval_seconds") d.Int(v, c.poll_interval_seconds);
    else if (k == "packet_password") d.Str(v, c.packet_password);
    else if (k == "tic_password") d.Str(v, c.tic_password);
    else if (k == "areafix_password") d.Str(v, c.areafix_password);
    else if (k == "filefix_password") d.Str(v, c.filefix_password);
    else if (k == "network") d.Str(v, c.network);
    else if (k == "hold") d.Bool(v, c.hold);
    else if (k == "no_cram") d.Bool(v, c.no_cram);
    else if (k == "aka_addresses") d.StrList(v, c.aka_addresses);
    else if (k == "downlink") d.Bool(v, c.downlink);
    else if (k == "post_as") d.Str(v, c.post_as);
  });
}

void DecodeBinkp(Decoder& d, const YAML::Node& n, BinkpConfig& c) {
  d.Map(n, "config.BinkpConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "uplinks") {
      d.List(v, "[]config.BinkpUplink", c.uplinks,
             [&](const YAML::Node& e, BinkpUplink& u) { DecodeUplink(d, e, u); });
    } else if (k == "poll_interval_seconds") {
      d.Int(v, c.poll_interval_seconds);
    } else if (k == "listen_enabled") {
      d.Bool(v, c.listen_enabled);
    } else if (k == "listen_addr") {
      d.Str(v, c.listen_addr);
    }
  });
}

void DecodeMaintenance(Decoder& d, const YAML::Node& n, MaintenanceConfig& c) {
  d.Map(n, "config.MaintenanceConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "enabled") d.Bool(v, c.enabled);
    else if (k == "hour") d.OptInt(v, c.hour);
    else if (k == "message_keep_days") d.OptInt(v, c.message_keep_days);
    else if (k == "message_keep_max") d.OptInt(v, c.message_keep_max);
    else if (k == "data_area_keep_days") d.OptInt(v, c.data_area_keep_days);
    else if (k == "file_keep_days") d.OptInt(v, c.file_keep_days);
    else if (k == "netmail_keep_days") d.OptInt(v, c.netmail_keep_days);
    else if (k == "log_keep_rows") d.OptInt(v, c.log_keep_rows);
    else if (k == "transcript_keep_days") d.OptInt(v, c.transcript_keep_days);
    else if (k == "archive_keep_days") d.OptInt(v, c.archive_keep_days);
    else if (k == "vacuum") d.OptBool(v, c.vacuum);
  });
}

void DecodeBackup(Decoder& d, const YAML::Node& n, BackupConfig& c) {
  d.Map(n, "config.BackupConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "enabled") d.OptBool(v, c.enabled);
    else if (k == "hour") d.OptInt(v, c.hour);
    else if (k == "keep_daily") d.OptInt(v, c.keep_daily);
    else if (k == "keep_weekly") d.OptInt(v, c.keep_weekly);
    else if (k == "dir") d.Str(v, c.dir);
    else if (k == "include_files") d.Bool(v, c.include_files);
  });
}

void DecodeSecurity(Decoder& d, const YAML::Node& n, SecurityConfig& c) {
  d.Map(n, "config.SecurityConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k == "lockout_enabled") d.OptBool(v, c.lockout_enabled);
    else if (k == "max_failures") d.OptInt(v, c.max_failures);
    else if (k == "window_minutes") d.OptInt(v, c.window_minutes);
    else if (k == "lockout_minutes") d.OptInt(v, c.lockout_minutes);
    else if (k == "max_lockout_hours") d.OptInt(v, c.max_lockout_hours);
    else if (k == "max_connections_per_ip") d.OptInt(v, c.max_connections_per_ip);
    else if (k == "approve_new_users") d.OptBool(v, c.approve_new_users);
    else if (k == "pending_sl") d.OptInt(v, c.pending_sl);
    else if (k == "blocked_handles") d.StrList(v, c.blocked_handles);
  });
}

void DecodeInterBBS(Decoder& d, const YAML::Node& n, InterBBSConfig& c) {
  d.Map(n, "config.InterBBSConfig", [&](const std::string& k, const YAML::Node& v) {
    if (k != "last_callers") return;
    d.Map(v, "config.LastCallersConfig", [&](const std::string& k2, const YAML::Node& v2) {
      LastCallersConfig& lc = c.last_callers;
      if (k2 == "enabled") d.Bool(v2, lc.enabled);
      else if (k2 == "area") d.Str(v2, lc.area);
      else if (k2 == "address") d.Str(v2, lc.address);
      else if (k2 == "system") d.Str(v2, lc.system);
      else if (k2 == "show_at_login") d.Bool(v2, lc.show_at_login);
    });
  });
}

void DecodeConfig(Decoder& d, const YAML::Node& root, Config& c) {
  d.Map(root, "config.Config", [&](const std::string& k, const YAML::Node& v) {
    if (k == "bbs") {
      DecodeBBS(d, v, c.bbs);
    } else if (k == "networks") {
      d.List(v, "[]config.Network", c.networks,
             [&](const YAML::Node& e, Network& x) { DecodeNetwork(d, e, x); });
    } else if (k == "doors") {
      d.List(v, "[]config.DoorConfig", c.doors,
             [&](const YAML::Node& e, DoorConfig& x) { DecodeDoor(d, e, x); });
    } else if (k == "database") {
      d.Map(v, "config.DatabaseConfig", [&](const std::string& k2, const YAML::Node& v2) {
        if (k2 == "path") d.Str(v2, c.database.path);
      });
    } else if (k == "telnet") {
      d.Map(v, "config.TelnetConfig", [&](const std::string& k2, const YAML::Node& v2) {
        if (k2 == "enabled") d.Bool(v2, c.telnet.enabled);
        else if (k2 == "addr") d.Str(v2, c.telnet.addr);
      });
    } else if (k == "ssh") {
      d.Map(v, "config.SSHConfig", [&](const std::string& k2, const YAML::Node& v2) {
        if (k2 == "enabled") d.Bool(v2, c.ssh.enabled);
        else if (k2 == "addr") d.Str(v2, c.ssh.addr);
        else if (k2 == "host_key_path") d.Str(v2, c.ssh.host_key_path);
      });
    } else if (k == "binkp") {
      DecodeBinkp(d, v, c.binkp);
    } else if (k == "maintenance") {
      DecodeMaintenance(d, v, c.maintenance);
    } else if (k == "backup") {
      DecodeBackup(d, v, c.backup);
    } else if (k == "security") {
      DecodeSecurity(d, v, c.security);
    } else if (k == "interbbs") {
      DecodeInterBBS(d, v, c.interbbs);
    }
  });
}

// Older files held a single `bbs.ftn_address`. Any decode trouble with it is
// ignored: the key is only a fallback.
void migrateLegacyFTNAddress(const YAML::Node& root, Config& cfg) {
  if (!cfg.bbs.ftn_addresses.empty()) return;
  Decoder d;
  std::string legacy;
  d.Map(root, "config.Config", [&](const std::string& k, const YAML::Node& v) {
    if (k != "bbs") return;
    d.Map(v, "config.BBSConfig", [&](const std::string& k2, const YAML::Node& v2) {
      if (k2 == "ftn_address") d.Str(v2, legacy);
    });
  });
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
