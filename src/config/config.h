// The configuration record shared by both daemons: one YAML file decoded over
// built-in defaults, with two older file layouts upgraded in memory, small
// accessors for the optional settings, a cached getter for the settings that
// are re-read while running, and the hook that pushes renamed networks into
// the message and file stores.
//
// Member names are the YAML keys, so `security.max_failures` in the file is
// `cfg.security.max_failures` in code. Optional keys are std::optional: absent
// means the accessor's default, a present 0 or false is taken as written.
//
// Thread-safety: a Config is a plain value, safe to share once built. The
// getter returned by Cached may be called from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace quorvalis::config {

// The value of an optional key, or def when the key was absent.
inline int intOr(const std::optional<int>& v, int def) { return v ? *v : def; }
inline bool BoolOr(const std::optional<bool>& v, bool def) { return v ? *v : def; }

struct BBSConfig {
  // Bounds on what callers send; a value of 0 or less means the default
  // (they are never off). Sizes in megabytes of 1,000,000 bytes.
  static constexpr int kDefaultMaxUploadMB = 100;
  static constexpr int kDefaultMinFreeDiskMB = 100;
  static constexpr int kDefaultMaxEditorLines = 500;
  static constexpr int kDefaultMaxQWKReplies = 200;

  std::string name = "Quorvalis BBS";
  std::string sysop = "sysop";
  std::string location;
  int new_user_sl = 10;
  std::string menus_dir = "configs/menus";
  std::string screens_dir = "configs/screens";
  std::string files_dir = "data/files";
  std::string doors_dir = "data/doors";
  std::vector<std::string> ftn_addresses;
  // All files of one upload together (file areas and QWK replies).
  int max_upload_mb = kDefaultMaxUploadMB;
  // Uploads are refused, or stopped, when less than this would stay free.
  int min_free_disk_mb = kDefaultMinFreeDiskMB;
  // Lines of one message in the line editor.
  int max_editor_lines = kDefaultMaxEditorLines;
  // Replies delivered from one QWK reply packet; the rest are refused.
  int max_qwk_replies = kDefaultMaxQWKReplies;
  // The one line every caller reads when the board is stopped.
  std::string shutdown_message = "The board is going down for maintenance. Please call again soon.";

  std::uint64_t MaxUploadBytes() const { return Megabytes(max_upload_mb, kDefaultMaxUploadMB); }
  std::uint64_t MinFreeDiskBytes() const {
    return Megabytes(min_free_disk_mb, kDefaultMinFreeDiskMB);
  }
  int MaxEditorLines() const {
    return max_editor_lines > 0 ? max_editor_lines : kDefaultMaxEditorLines;
  }
  int MaxQWKReplies() const {
    return max_qwk_replies > 0 ? max_qwk_replies : kDefaultMaxQWKReplies;
  }

  bool operator==(const BBSConfig&) const = default;

 private:
  static std::uint64_t Megabytes(int mb, int def) {
    return static_cast<std::uint64_t>(mb > 0 ? mb : def) * 1'000'000;
  }
};

struct Network {
  std::string name;    // also the `network` column of message and file areas
  std::string domain;  // lower case, the part after "@" in a 5D address

  bool operator==(const Network&) const = default;
};

// A door reached on another host; carried in the record, not acted on.
struct RemoteDoor {
  std::string host;
  int port = 0;
  std::string client_user;
  std::string server_user;
  std::string term_type;

  bool empty() const {
    return host.empty() && port == 0 && client_user.empty() && server_user.empty() &&
           term_type.empty();
  }
  bool operator==(const RemoteDoor&) const = default;
};

struct DoorConfig {
  std::string name;
  std::string kind;  // "dosbox" runs in DOSBox-X, anything else runs exe directly
  int min_sl = 0;
  std::string exe;
  std::string dir;
  std::vector<std::string> args;
  std::string dosbox_dir;
  std::string dosbox_launch_cmd;
  std::string dropfile;
  bool dropfile_in_door_dir = false;
  std::vector<std::string> lock_files;
  bool stdio = false;
  bool ansi16 = false;
  RemoteDoor remote;
  // The YAML key is `template`, a reserved word here.
  std::string template_name;
  std::vector<std::string> program;

  bool operator==(const DoorConfig&) const = default;
};

struct DatabaseConfig {
  std::string path = "data/quorvalis.sqlite";

  bool operator==(const DatabaseConfig&) const = default;
};

// Callers served at once by one listener unless its section says otherwise:
// each is a thread and a node, so a flood is turned away with the busy line.
inline constexpr int kDefaultMaxConnections = 256;

struct TelnetConfig {
  bool enabled = true;
  std::string addr = ":2323";
  // Callers at once on this listener; 0 or less: the default.
  std::optional<int> max_connections;

  int MaxConnections() const {
    return max_connections.value_or(0) > 0 ? *max_connections : kDefaultMaxConnections;
  }

  bool operator==(const TelnetConfig&) const = default;
};

struct SSHConfig {
  bool enabled = true;
  std::string addr = ":2222";
  std::string host_key_path = "data/ssh_host_key";
  // The RSA host key offered beside the Ed25519 one at host_key_path, for
  // clients that know no Ed25519; created on first start like it.
  std::string rsa_host_key_path = "data/ssh_host_key_rsa";
  // Callers at once on this listener; 0 or less: the default.
  std::optional<int> max_connections;

  int MaxConnections() const {
    return max_connections.value_or(0) > 0 ? *max_connections : kDefaultMaxConnections;
  }

  bool operator==(const SSHConfig&) const = default;
};

// The listener for callers in a web browser: the page at "/", the terminal's
// WebSocket at "/ws" and one-time download links at "/dl/".
struct WebConfig {
  bool enabled = true;
  std::string addr = ":8080";
  // Origins ("https://bbs.example.org") whose pages may open the WebSocket;
  // empty: only pages served from the host the request names.
  std::vector<std::string> allowed_origins;
  // Addresses of reverse proxies whose X-Forwarded-For is believed; empty:
  // none, every caller's address is the connection's.
  std::vector<std::string> trusted_proxies;
  // Callers at once on this listener; 0 or less: the default.
  std::optional<int> max_connections;

  int MaxConnections() const {
    return max_connections.value_or(0) > 0 ? *max_connections : kDefaultMaxConnections;
  }

  bool operator==(const WebConfig&) const = default;
};

// One link: an uplink, a node downlink or a point. `host` identifies the link
// in every table that keeps per-link state.
struct BinkpUplink {
  std::string address;
  std::string host;
  std::string password;
  bool poll_disabled = false;
  int poll_interval_seconds = 0;  // 0 or less: the section default
  std::string packet_password;
  std::string tic_password;
  std::string areafix_password;
  std::string filefix_password;
  std::string network;
  bool hold = false;
  bool no_cram = false;
  std::vector<std::string> aka_addresses;
  bool downlink = false;
  std::string post_as;

  bool operator==(const BinkpUplink&) const = default;
};

struct BinkpConfig {
  std::vector<BinkpUplink> uplinks;
  int poll_interval_seconds = 900;
  bool listen_enabled = false;
  std::string listen_addr;
  // Inbound calls open at once from one IP address; 0: no cap.
  std::optional<int> max_connections_per_ip;
  // Time a session has to present its addresses and password; 0: no limit.
  std::optional<int> handshake_timeout_seconds;
  // A session that moves no bytes this long is ended; 0: no limit.
  std::optional<int> idle_timeout_seconds;
  // Wrong Areafix/Filefix passwords a link may give per hour before the
  // robot ignores it for the rest of that hour; 0: no cap.
  std::optional<int> robot_max_failures_per_hour;
  // Replies the robot sends one link per hour; 0: no cap.
  std::optional<int> robot_max_replies_per_hour;
  // Inbound calls served at once; 0 or less: the default, 32.
  std::optional<int> max_inbound;

  int MaxInbound() const { return max_inbound.value_or(0) > 0 ? *max_inbound : 32; }
  int MaxPerIP() const { return intOr(max_connections_per_ip, 3); }
  int HandshakeTimeout() const { return intOr(handshake_timeout_seconds, 60); }
  int IdleTimeout() const { return intOr(idle_timeout_seconds, 120); }
  int RobotMaxFailures() const { return intOr(robot_max_failures_per_hour, 3); }
  int RobotMaxReplies() const { return intOr(robot_max_replies_per_hour, 10); }
  // Days a TIC or a payload waits on disk for its other half to come in a
  // later session before it is reported as skipped and removed.
  std::optional<int> tic_pairing_days;
  int TicPairingDays() const { return intOr(tic_pairing_days, 7); }
  // Most messages one Areafix %RESCAN sends again per area; 0 or less: the
  // default, 1000.
  std::optional<int> robot_rescan_max;
  int RobotRescanMax() const { return robot_rescan_max.value_or(0) > 0 ? *robot_rescan_max : 1000; }

  bool operator==(const BinkpConfig&) const = default;
};

struct MaintenanceConfig {
  bool enabled = false;
  std::optional<int> hour;
  std::optional<int> message_keep_days;
  std::optional<int> message_keep_max;
  std::optional<int> data_area_keep_days;
  std::optional<int> file_keep_days;
  std::optional<int> netmail_keep_days;
  std::optional<int> log_keep_rows;
  std::optional<int> transcript_keep_days;
  std::optional<int> archive_keep_days;
  std::optional<bool> vacuum;

  int RunHour() const { return intOr(hour, 4); }
  int MessageDays() const { return intOr(message_keep_days, 365); }
  int MessageMax() const { return intOr(message_keep_max, 0); }
  int DataAreaDays() const { return intOr(data_area_keep_days, 30); }
  int FileDays() const { return intOr(file_keep_days, 0); }
  int NetmailDays() const { return intOr(netmail_keep_days, 0); }
  int LogRows() const { return intOr(log_keep_rows, 5000); }
  int TranscriptDays() const { return intOr(transcript_keep_days, 5); }
  int ArchiveDays() const { return intOr(archive_keep_days, 5); }
  bool VacuumAfter() const { return BoolOr(vacuum, true); }

  bool operator==(const MaintenanceConfig&) const = default;
};

// `bbsctl backup`, and the mailer's nightly loop when enabled.
struct BackupConfig {
  std::optional<bool> enabled;
  std::optional<int> hour;
  std::optional<int> keep_daily;
  std::optional<int> keep_weekly;
  std::string dir;
  bool include_files = false;

  static constexpr const char* kDefaultDir = "data/backups";

  bool On() const { return BoolOr(enabled, false); }
  int RunHour() const { return intOr(hour, 3); }
  int Daily() const { return intOr(keep_daily, 7); }
  int Weekly() const { return intOr(keep_weekly, 4); }
  std::string Directory() const { return dir.empty() ? kDefaultDir : dir; }

  bool operator==(const BackupConfig&) const = default;
};

// What the login guard needs, in one piece.
struct GuardSettings {
  bool lockout_enabled = true;
  int max_failures = 5;
  std::chrono::minutes window{10};
  std::chrono::minutes lockout{15};
  std::chrono::hours max_lockout{24};

  bool operator==(const GuardSettings&) const = default;
};

struct SecurityConfig {
  std::optional<bool> lockout_enabled;
  std::optional<int> max_failures;
  std::optional<int> window_minutes;
  std::optional<int> lockout_minutes;
  std::optional<int> max_lockout_hours;
  std::optional<int> max_connections_per_ip;
  std::optional<bool> approve_new_users;
  std::optional<int> pending_sl;
  std::vector<std::string> blocked_handles;
  std::optional<int> login_timeout_seconds;
  std::optional<int> idle_timeout_minutes;
  std::optional<int> write_timeout_seconds;

  bool Lockout() const { return BoolOr(lockout_enabled, true); }
  int Failures() const { return intOr(max_failures, 5); }
  int Window() const { return intOr(window_minutes, 10); }
  int LockoutMins() const { return intOr(lockout_minutes, 15); }
  int MaxLockout() const { return intOr(max_lockout_hours, 24); }
  int MaxConnections() const { return intOr(max_connections_per_ip, 3); }
  bool Approval() const { return BoolOr(approve_new_users, true); }
  int Pending() const { return intOr(pending_sl, 5); }
  // Silence allowed before login; never off (a silent connection would hold
  // its node for good), so 0 or less means the default.
  std::chrono::seconds LoginTimeout() const {
    const int s = intOr(login_timeout_seconds, 120);
    return std::chrono::seconds(s > 0 ? s : 120);
  }
  // Silence allowed once logged in; 0 turns it off.
  std::chrono::minutes IdleTimeout() const {
    const int m = intOr(idle_timeout_minutes, 15);
    return std::chrono::minutes(m > 0 ? m : 0);
  }
  // How long output to a caller may wait while the caller takes none of it;
  // never off (a caller who stops reading would hold the node for good), so
  // 0 or less means the default.
  std::chrono::seconds WriteTimeout() const {
    const int s = intOr(write_timeout_seconds, 60);
    return std::chrono::seconds(s > 0 ? s : 60);
  }
  config::GuardSettings GuardSettings() const {
    return {Lockout(), Failures(), std::chrono::minutes(Window()),
            std::chrono::minutes(LockoutMins()), std::chrono::hours(MaxLockout())};
  }

  bool operator==(const SecurityConfig&) const = default;
};

struct LastCallersConfig {
  bool enabled = false;
  std::string area;
  std::string address;
  std::string system;
  bool show_at_login = false;

  std::string AreaTag() const { return area.empty() ? "FSX_DAT" : area; }
  std::string SystemName() const { return system.empty() ? "Linux" : system; }

  bool operator==(const LastCallersConfig&) const = default;
};

struct InterBBSConfig {
  LastCallersConfig last_callers;

  bool operator==(const InterBBSConfig&) const = default;
};

struct Config {
  BBSConfig bbs;
  std::vector<Network> networks;
  std::vector<DoorConfig> doors;
  DatabaseConfig database;
  TelnetConfig telnet;
  SSHConfig ssh;
  BinkpConfig binkp;
  MaintenanceConfig maintenance;
  BackupConfig backup;
  SecurityConfig security;
  InterBBSConfig interbbs;
  WebConfig web;

  // Old area-group name -> network short name, filled only by the legacy
  // networks upgrade; never part of the file.
  std::map<std::string, std::string> NetworkRenames;

  // The first bbs.ftn_addresses entry, or "" when there is none.
  std::string PrimaryFTNAddress() const;
  // The first networks entry whose name equals name ignoring case.
  std::optional<Network> NetworkByName(const std::string& name) const;

  bool operator==(const Config&) const = default;
};

// Everything after the last "@" of an FTN address text, trimmed and lower
// case; "" when there is no "@".
std::string AddressDomain(const std::string& address);

// The built-in defaults: no doors, links, networks or addresses.
Config Default();

// Reads and decodes path over Default(), then upgrades the legacy layouts.
// Errors: "config: read <path>: <cause>" (Is(err, ErrNotExist) for a missing
// file) and "config: parse <path>: <cause>".
Result<Config> Load(const std::string& path);

// Decodes YAML text as Load does; path only names the file in errors.
Result<Config> Parse(const std::string& data, const std::string& path);

// A getter returning the current record, re-reading path at most once per
// ttl (the first call reads it). A failed read keeps the current record,
// initially fallback, and the next attempt waits another ttl. The clock must
// outlive the getter.
using Getter = std::function<std::shared_ptr<const Config>()>;
Getter Cached(const std::string& path, std::chrono::nanoseconds ttl, Config fallback,
              const Clock& clock = SystemClock());

// A store whose areas carry a network name (the message and file stores).
class NetworkRenamer {
 public:
  virtual ~NetworkRenamer() = default;
  // Sets network to new_name on every area whose network equals old_name
  // ignoring case and is not already exactly new_name; returns how many.
  virtual Result<std::int64_t> RenameNetwork(const std::string& old_name,
                                             const std::string& new_name) = 0;
};

struct RenameResult {
  std::int64_t renamed = 0;  // areas renamed, up to the first error
  Error err;                 // the first store error, if any
};

// Applies cfg.NetworkRenames in ascending byte order of the old names,
// calling the stores in the order given.
RenameResult ApplyNetworkRenames(const Config& cfg, const std::vector<NetworkRenamer*>& stores);

// Legacy layout upgrades, exposed for tests.
namespace internal {
std::string shortNetworkName(const std::string& group);
std::string addressZone(const std::string& address);
std::string legacyDomain(const BinkpUplink& uplink, const Config& cfg,
                         const std::string& short_name);
void migrateLegacyNetworks(Config& cfg);
}  // namespace internal

}  // namespace quorvalis::config
