#include "config/config.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <type_traits>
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

// The decoding rules, shared by every record: keys present replace what is
// there, absent keys keep it, unknown keys are ignored, a null value leaves
// scalars and sections alone but empties a list and makes an optional
// absent. The first type mismatch ends the decoding with its message.
class Mismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* ScalarTag(const YAML::Node& n) {
  if (n.Tag() == "?") {
    int i = 0;
    bool b = false;
    if (YAML::convert<int>::decode(n, i)) return "!!int";
    if (YAML::convert<bool>::decode(n, b)) return "!!bool";
  }
  return "!!str";
}

[[noreturn]] void Fail(const YAML::Node& n, std::string_view type) {
  int line = n.Mark().line + 1;
  if (n.IsScalar()) {
    throw Mismatch(Sprintf("yaml: line %d: cannot unmarshal %s `%s` into %s", line, ScalarTag(n),
                           n.Scalar(), type));
  }
  throw Mismatch(Sprintf("yaml: line %d: cannot unmarshal %s into %s", line,
                         n.IsMap() ? "!!map" : "!!seq", type));
}

// The type a value is named by in a mismatch.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else {
    return YAML::convert<T>::kTypeName;
  }
}

void DecodeValue(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return;
  if (!n.IsScalar()) Fail(n, "string");
  out = n.Scalar();
}

// A number, a truth value, or a record (its YAML::convert decodes the keys
// over what is there).
template <class T>
void DecodeValue(const YAML::Node& n, T& out) {
  if (n.IsNull()) return;
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, bool>) {
    T v{};
    if (!n.IsScalar() || !YAML::convert<T>::decode(n, v)) Fail(n, TypeName<T>());
    out = v;
  } else {
    YAML::convert<T>::decode(n, out);
  }
}

template <class T>
void DecodeValue(const YAML::Node& n, std::optional<T>& out) {
  if (n.IsNull()) {
    out.reset();
    return;
  }
  T v{};
  DecodeValue(n, v);
  out = v;
}

// A list in the file replaces the whole list; each element starts empty.
template <class T>
void DecodeValue(const YAML::Node& n, std::vector<T>& out) {
  if (n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsSequence()) Fail(n, "[]" + TypeName<T>());
  std::vector<T> items;
  for (const auto& e : n) {
    T item{};
    DecodeValue(e, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// One key of a record and the member its value goes to.
template <class T>
struct Key {
  std::string_view name;
  T& value;
};

// Decodes a mapping into the members named by keys; type names it in errors.
template <class... T>
bool DecodeMap(const YAML::Node& n, std::string_view type, Key<T>... keys) {
  if (n.IsNull()) return true;
  if (!n.IsMap()) Fail(n, type);
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    // The first key of that name takes the value.
    (void)((name == keys.name ? (DecodeValue(kv.second, keys.value), true) : false) || ...);
  }
  return true;
}

// Older files held a single `bbs.ftn_address`.
struct LegacyBBSConfig {
  std::string ftn_address;
};
struct LegacyConfig {
  LegacyBBSConfig bbs;
};

}  // namespace

}  // namespace quorvalis::config

// The records as yaml-cpp conversions; a member's name is its key.
#define QUORVALIS_KEY(member) \
  ::quorvalis::config::Key<decltype(c.member)> { #member, c.member }
#define QUORVALIS_CONVERT(T, ...)                                     \
  template <>                                                         \
  struct YAML::convert<quorvalis::config::T> {                        \
    static constexpr const char* kTypeName = "config." #T;            \
    static bool decode(const Node& n, quorvalis::config::T& c) {      \
      return quorvalis::config::DecodeMap(n, kTypeName, __VA_ARGS__); \
    }                                                                 \
  };

QUORVALIS_CONVERT(BBSConfig, QUORVALIS_KEY(name), QUORVALIS_KEY(sysop), QUORVALIS_KEY(location),
                  QUORVALIS_KEY(new_user_sl), QUORVALIS_KEY(menus_dir), QUORVALIS_KEY(screens_dir),
                  QUORVALIS_KEY(files_dir), QUORVALIS_KEY(doors_dir), QUORVALIS_KEY(ftn_addresses),
                  QUORVALIS_KEY(max_upload_mb), QUORVALIS_KEY(min_free_disk_mb),
                  QUORVALIS_KEY(max_editor_lines), QUORVALIS_KEY(max_qwk_replies),
                  QUORVALIS_KEY(shutdown_message))
QUORVALIS_CONVERT(Network, QUORVALIS_KEY(name), QUORVALIS_KEY(domain))
QUORVALIS_CONVERT(RemoteDoor, QUORVALIS_KEY(host), QUORVALIS_KEY(port), QUORVALIS_KEY(client_user),
                  QUORVALIS_KEY(server_user), QUORVALIS_KEY(term_type))
// The key `template` is a reserved word in C++.
QUORVALIS_CONVERT(DoorConfig, QUORVALIS_KEY(name), QUORVALIS_KEY(kind), QUORVALIS_KEY(min_sl),
                  QUORVALIS_KEY(exe), QUORVALIS_KEY(dir), QUORVALIS_KEY(args),
                  QUORVALIS_KEY(dosbox_dir), QUORVALIS_KEY(dosbox_launch_cmd),
                  QUORVALIS_KEY(dropfile), QUORVALIS_KEY(dropfile_in_door_dir),
                  QUORVALIS_KEY(lock_files), QUORVALIS_KEY(stdio), QUORVALIS_KEY(ansi16),
                  QUORVALIS_KEY(remote),
                  ::quorvalis::config::Key<std::string>{"template", c.template_name},
                  QUORVALIS_KEY(program))
QUORVALIS_CONVERT(DatabaseConfig, QUORVALIS_KEY(path))
QUORVALIS_CONVERT(TelnetConfig, QUORVALIS_KEY(enabled), QUORVALIS_KEY(addr),
                  QUORVALIS_KEY(max_connections))
QUORVALIS_CONVERT(SSHConfig, QUORVALIS_KEY(enabled), QUORVALIS_KEY(addr),
                  QUORVALIS_KEY(host_key_path), QUORVALIS_KEY(rsa_host_key_path),
                  QUORVALIS_KEY(max_connections))
QUORVALIS_CONVERT(WebConfig, QUORVALIS_KEY(enabled), QUORVALIS_KEY(addr),
                  QUORVALIS_KEY(allowed_origins), QUORVALIS_KEY(trusted_proxies),
                  QUORVALIS_KEY(max_connections))
QUORVALIS_CONVERT(BinkpUplink, QUORVALIS_KEY(address), QUORVALIS_KEY(host), QUORVALIS_KEY(password),
                  QUORVALIS_KEY(poll_disabled), QUORVALIS_KEY(poll_interval_seconds),
                  QUORVALIS_KEY(packet_password), QUORVALIS_KEY(tic_password),
                  QUORVALIS_KEY(areafix_password), QUORVALIS_KEY(filefix_password),
                  QUORVALIS_KEY(network), QUORVALIS_KEY(hold), QUORVALIS_KEY(no_cram),
                  QUORVALIS_KEY(aka_addresses), QUORVALIS_KEY(downlink), QUORVALIS_KEY(post_as))
QUORVALIS_CONVERT(BinkpConfig, QUORVALIS_KEY(uplinks), QUORVALIS_KEY(poll_interval_seconds),
                  QUORVALIS_KEY(listen_enabled), QUORVALIS_KEY(listen_addr),
                  QUORVALIS_KEY(max_connections_per_ip), QUORVALIS_KEY(handshake_timeout_seconds),
                  QUORVALIS_KEY(idle_timeout_seconds), QUORVALIS_KEY(robot_max_failures_per_hour),
                  QUORVALIS_KEY(robot_max_replies_per_hour), QUORVALIS_KEY(max_inbound),
                  QUORVALIS_KEY(tic_pairing_days), QUORVALIS_KEY(robot_rescan_max))
QUORVALIS_CONVERT(MaintenanceConfig, QUORVALIS_KEY(enabled), QUORVALIS_KEY(hour),
                  QUORVALIS_KEY(message_keep_days), QUORVALIS_KEY(message_keep_max),
                  QUORVALIS_KEY(data_area_keep_days), QUORVALIS_KEY(file_keep_days),
                  QUORVALIS_KEY(netmail_keep_days), QUORVALIS_KEY(log_keep_rows),
                  QUORVALIS_KEY(transcript_keep_days), QUORVALIS_KEY(archive_keep_days),
                  QUORVALIS_KEY(vacuum))
QUORVALIS_CONVERT(BackupConfig, QUORVALIS_KEY(enabled), QUORVALIS_KEY(hour),
                  QUORVALIS_KEY(keep_daily), QUORVALIS_KEY(keep_weekly), QUORVALIS_KEY(dir),
                  QUORVALIS_KEY(include_files))
QUORVALIS_CONVERT(SecurityConfig, QUORVALIS_KEY(lockout_enabled), QUORVALIS_KEY(max_failures),
                  QUORVALIS_KEY(window_minutes), QUORVALIS_KEY(lockout_minutes),
                  QUORVALIS_KEY(max_lockout_hours), QUORVALIS_KEY(max_connections_per_ip),
                  QUORVALIS_KEY(approve_new_users), QUORVALIS_KEY(pending_sl),
                  QUORVALIS_KEY(blocked_handles), QUORVALIS_KEY(login_timeout_seconds),
                  QUORVALIS_KEY(idle_timeout_minutes), QUORVALIS_KEY(write_timeout_seconds))
QUORVALIS_CONVERT(LastCallersConfig, QUORVALIS_KEY(enabled), QUORVALIS_KEY(area),
                  QUORVALIS_KEY(address), QUORVALIS_KEY(system), QUORVALIS_KEY(show_at_login))
QUORVALIS_CONVERT(InterBBSConfig, QUORVALIS_KEY(last_callers))
QUORVALIS_CONVERT(Config, QUORVALIS_KEY(bbs), QUORVALIS_KEY(networks), QUORVALIS_KEY(doors),
                  QUORVALIS_KEY(database), QUORVALIS_KEY(telnet), QUORVALIS_KEY(ssh),
                  QUORVALIS_KEY(binkp), QUORVALIS_KEY(maintenance), QUORVALIS_KEY(backup),
                  QUORVALIS_KEY(security), QUORVALIS_KEY(interbbs), QUORVALIS_KEY(web))
QUORVALIS_CONVERT(LegacyBBSConfig, QUORVALIS_KEY(ftn_address))
QUORVALIS_CONVERT(LegacyConfig, QUORVALIS_KEY(bbs))

#undef QUORVALIS_CONVERT
#undef QUORVALIS_KEY

namespace quorvalis::config {

namespace {

// Older files held a single `bbs.ftn_address`. Any decode trouble with it is
// ignored: the key is only a fallback.
void migrateLegacyFTNAddress(const YAML::Node& root, Config& cfg) {
  if (!cfg.bbs.ftn_addresses.empty()) return;
  LegacyConfig legacy;
  try {
    YAML::convert<LegacyConfig>::decode(root, legacy);
  } catch (const Mismatch&) {
    return;
  }
  if (!legacy.bbs.ftn_address.empty()) cfg.bbs.ftn_addresses = {legacy.bbs.ftn_address};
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
    YAML::convert<Config>::decode(root, cfg);
    migrateLegacyFTNAddress(root, cfg);
  } catch (const Mismatch& e) {
    return Errorf("config: parse %s: %w", path, Error::New(e.what()));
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
