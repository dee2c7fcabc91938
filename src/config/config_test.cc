/*
 * Exercises the loading of settings from YAML, from the built-in defaults through the accessors
 * that replace unusable values to the getter that reloads a file after a time. Most cases parse a
 * literal text and compare the result with Default() or with expected numbers. Old uplink group
 * names are followed in two steps: parsing turns them into networks and a rename map, and
 * ApplyNetworkRenames carries such a map into the stores, here an in-memory one that logs its
 * calls. The reloading cases use real files in a temporary directory and a fake clock, so no test
 * waits for time to pass.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace quorvalis::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The file name is fixed because it becomes part of every parse error; ErrorTexts compares against
// "test.yaml" literally.
Result<Config> ParseText(const std::string& yaml) { return Parse(yaml, "test.yaml"); }

// A failed parse is recorded as a test failure, but the caller still gets an empty Config and can
// go on without reading a result that holds an error. Texts that are expected to fail go through
// ParseText instead.
Config MustParse(const std::string& yaml) {
  auto r = ParseText(yaml);
  EXPECT_TRUE(r.ok()) << r.err().Text();
  return r.ok() ? *r : Config{};
}

TEST(ConfigLoad, EmptyOrCommentOnlyFileIsDefault) {
  // The last two texts are not empty for the parser: "---" opens a document without content, and
  // "bbs:" is a section whose value is null. Both must leave the defaults alone.
  for (const char* text : {"", "\n", "# nothing here yet\n", "---\n", "bbs:\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MustParse(text), Default());
  }
}

TEST(ConfigLoad, DefaultsAndOptionalKeys) {
  Config d = Default();
  EXPECT_EQ(d.bbs.name, "Quorvalis BBS");
  EXPECT_EQ(d.bbs.new_user_sl, 10);
  EXPECT_EQ(d.database.path, "data/quorvalis.sqlite");
  EXPECT_EQ(d.telnet.addr, ":2323");
  EXPECT_EQ(d.ssh.addr, ":2222");
  EXPECT_EQ(d.binkp.poll_interval_seconds, 900);
  EXPECT_TRUE(d.bbs.ftn_addresses.empty() && d.networks.empty() && d.doors.empty() &&
              d.binkp.uplinks.empty() && d.NetworkRenames.empty());

  const MaintenanceConfig& m = d.maintenance;
  // The two lists pair up by position, so their order must be kept in step: 4 is the run hour, 365
  // the message days, 30 the data area days and 5000 the log rows.
  EXPECT_EQ((std::vector<int>{m.RunHour(), m.MessageDays(), m.MessageMax(), m.DataAreaDays(),
                              m.FileDays(), m.NetmailDays(), m.LogRows(), m.TranscriptDays(),
                              m.ArchiveDays()}),
            (std::vector<int>{4, 365, 0, 30, 0, 0, 5000, 5, 5}));
  EXPECT_TRUE(m.VacuumAfter());
  const SecurityConfig& s = d.security;
  EXPECT_EQ((std::vector<int>{s.Failures(), s.Window(), s.LockoutMins(), s.MaxLockout(),
                              s.MaxConnections(), s.Pending()}),
            (std::vector<int>{5, 10, 15, 24, 3, 5}));
  EXPECT_TRUE(s.Lockout() && s.Approval());
  // The settings are plain integers and GuardSettings gives them their units: a window of 10 and a
  // lockout of 15 become minutes, the longest lockout of 24 becomes hours.
  EXPECT_EQ(s.GuardSettings(), (GuardSettings{true, 5, minutes(10), minutes(15), hours(24)}));
  EXPECT_EQ(d.interbbs.last_callers.AreaTag(), "FSX_DAT");
  EXPECT_EQ(d.interbbs.last_callers.SystemName(), "Linux");

  // Present zeros and falses are taken as written, not replaced by defaults.
  Config z = MustParse(R"(
maintenance: {hour: 0, message_keep_days: 0, message_keep_max: 0, data_area_keep_days: 0,
  file_keep_days: 0, netmail_keep_days: 0, log_keep_rows: 0, transcript_keep_days: 0,
  archive_keep_days: 0, vacuum: false}
security: {lockout_enabled: false, max_failures: 0, window_minutes: 0, lockout_minutes: 0,
  max_lockout_hours: 0, max_connections_per_ip: 0, approve_new_users: false, pending_sl: 0}
backup: {enabled: true, hour: 0, keep_daily: 0, keep_weekly: 0}
)");
  const MaintenanceConfig& zm = z.maintenance;
  // A run hour of 0 must come back as 0 and not as the default 4, so the accessors have to tell a
  // key that is absent from one that is zero.
  EXPECT_EQ((std::vector<int>{zm.RunHour(), zm.MessageDays(), zm.MessageMax(), zm.DataAreaDays(),
                              zm.FileDays(), zm.NetmailDays(), zm.LogRows(), zm.TranscriptDays(),
                              zm.ArchiveDays()}),
            std::vector<int>(9, 0));
  EXPECT_FALSE(zm.VacuumAfter());
  const SecurityConfig& zs = z.security;
  EXPECT_EQ((std::vector<int>{zs.Failures(), zs.Window(), zs.LockoutMins(), zs.MaxLockout(),
                              zs.MaxConnections(), zs.Pending()}),
            std::vector<int>(6, 0));
  EXPECT_FALSE(zs.Lockout() || zs.Approval());
  EXPECT_EQ(zs.GuardSettings(), (GuardSettings{false, 0, minutes(0), minutes(0), hours(0)}));
  EXPECT_TRUE(z.backup.On());
  // One sum stands for three checks: with no negative values it is 0 just when the hour and both
  // keep counts are.
  EXPECT_EQ(z.backup.RunHour() + z.backup.Daily() + z.backup.Weekly(), 0);

  // A null value makes an optional key absent again.
  EXPECT_EQ(MustParse("security:\n  max_failures: ~\n").security.Failures(), 5);
}

// What callers may send is always bounded: unset, zero and negative values
// give the defaults; megabytes are decimal.
TEST(ConfigLoad, CallerLimits) {
  // The keys count megabytes while upload and free are bytes: 5 becomes 5'000'000, where binary
  // megabytes would give 5'242'880.
  struct Case {
    std::string yaml;
    std::uint64_t upload, free;
    int lines, replies;
  } cases[] = {
      {"", 100'000'000, 100'000'000, 500, 200},
      {"bbs: {max_upload_mb: 5, min_free_disk_mb: 2000, max_editor_lines: 80, max_qwk_replies: 9}",
       5'000'000, 2'000'000'000, 80, 9},
      {"bbs: {max_upload_mb: 0, min_free_disk_mb: -1, max_editor_lines: 0, max_qwk_replies: -5}",
       100'000'000, 100'000'000, 500, 200},
  };
  for (const Case& c : cases) {
    const BBSConfig b = MustParse(c.yaml).bbs;
    EXPECT_EQ(b.MaxUploadBytes(), c.upload) << c.yaml;
    EXPECT_EQ(b.MinFreeDiskBytes(), c.free) << c.yaml;
    EXPECT_EQ(b.MaxEditorLines(), c.lines) << c.yaml;
    EXPECT_EQ(b.MaxQWKReplies(), c.replies) << c.yaml;
  }
  // A word in place of a number fails the parse itself, unlike 0 or a negative number, which
  // parses and is then replaced by the accessor.
  EXPECT_FALSE(ParseText("bbs: {max_upload_mb: lots}").ok());
}

TEST(ConfigLoad, ConnectionCapsAndStopLine) {
  // The default is not a ceiling: ssh set to 600 is returned as 600 although its default is 256.
  // Inbound binkp calls have a lower default of their own, 32.
  struct Case {
    std::string yaml;
    int telnet, ssh, web, inbound;
  } cases[] = {
      {"", 256, 256, 256, 32},
      {"telnet: {max_connections: 2}\nssh: {max_connections: 600}\nweb: {max_connections: 9}\n"
       "binkp: {max_inbound: 4}",
       2, 600, 9, 4},
      // Never off: 0 or less is the default.
      {"telnet: {max_connections: 0}\nssh: {max_connections: -1}\nweb: {max_connections: 0}\n"
       "binkp: {max_inbound: 0}",
       256, 256, 256, 32},
  };
  for (const Case& c : cases) {
    const Config cfg = MustParse(c.yaml);
    EXPECT_EQ(cfg.telnet.MaxConnections(), c.telnet) << c.yaml;
    EXPECT_EQ(cfg.ssh.MaxConnections(), c.ssh) << c.yaml;
    EXPECT_EQ(cfg.web.MaxConnections(), c.web) << c.yaml;
    EXPECT_EQ(cfg.binkp.MaxInbound(), c.inbound) << c.yaml;
  }
  const Config d = Default();
  EXPECT_EQ(d.bbs.shutdown_message,
            "The board is going down for maintenance. Please call again soon.");
  EXPECT_EQ(d.ssh.rsa_host_key_path, "data/ssh_host_key_rsa");
  EXPECT_EQ(MustParse("bbs: {shutdown_message: Back at six.}").bbs.shutdown_message,
            "Back at six.");
}

TEST(ConfigLoad, KeysOverDefaults) {
  // The text also covers tolerance: an unknown key inside a section and a whole unknown section
  // are skipped without an error, and a bare "no" is read as false.
  Config c = MustParse(R"(
bbs:
  name: Night Owl
  ftn_addresses: ["21:1/999@fsxnet", "1:2/3"]
  some_future_key: whatever
telnet:
  enabled: false
ssh:
  enabled: no
security:
  max_failures: 0
  blocked_handles: [sysop, " Root "]
doors:
  - name: LORD
    kind: dosbox
    min_sl: 20
    args: ["{NODE}"]
    template: lord
    remote: {host: doors.example, port: 513}
binkp:
  poll_interval_seconds: 300
  uplinks:
    - {address: "21:1/100", host: "hub.example:24554", hold: true, aka_addresses: ["21:1/999"]}
interbbs:
  last_callers: {enabled: true, area: LC_DAT, show_at_login: true}
unknown_section: {a: 1}
)");
  // The expected record starts from the defaults and changes just what the text sets, so a default
  // lost while a section is being read shows up in the comparison.
  Config want = Default();
  want.bbs.name = "Night Owl";
  want.bbs.ftn_addresses = {"21:1/999@fsxnet", "1:2/3"};
  want.telnet.enabled = false;  // addr keeps ":2323"
  want.ssh.enabled = false;
  want.security.max_failures = 0;
  // The blanks around Root survive parsing; the list is stored as written, without trimming or
  // folding case.
  want.security.blocked_handles = {"sysop", " Root "};
  DoorConfig door;
  door.name = "LORD";
  door.kind = "dosbox";
  door.min_sl = 20;
  door.args = {"{NODE}"};
  // The YAML key is "template", a reserved word in C++, so the field has to carry another name.
  door.template_name = "lord";
  door.remote.host = "doors.example";
  door.remote.port = 513;
  want.doors = {door};
  want.binkp.poll_interval_seconds = 300;
  // This uplink names no network, so the conversion of old group names has nothing to do and
  // networks stays as in the defaults.
  BinkpUplink up;
  up.address = "21:1/100";
  up.host = "hub.example:24554";
  up.hold = true;
  up.aka_addresses = {"21:1/999"};
  want.binkp.uplinks = {up};
  want.interbbs.last_callers.enabled = true;
  want.interbbs.last_callers.area = "LC_DAT";
  want.interbbs.last_callers.show_at_login = true;
  EXPECT_EQ(c, want);
  EXPECT_EQ(c.telnet.addr, ":2323");
  // The written 0 wins over the default of 5, because the key is present.
  EXPECT_EQ(c.security.Failures(), 0);
  EXPECT_EQ(c.interbbs.last_callers.AreaTag(), "LC_DAT");
  // The first listed address is the primary one, returned with its domain. Without addresses the
  // result is an empty string, not an error.
  EXPECT_EQ(c.PrimaryFTNAddress(), "21:1/999@fsxnet");
  EXPECT_EQ(Default().PrimaryFTNAddress(), "");
}

TEST(ConfigLoad, IdleTimeouts) {
  struct Case {
    std::string yaml;
    std::chrono::seconds login;
    std::chrono::minutes idle;
    std::chrono::seconds write;
  } cases[] = {
      {"", std::chrono::seconds(120), std::chrono::minutes(15), std::chrono::seconds(60)},
      {"security: {login_timeout_seconds: 30, idle_timeout_minutes: 5, "
       "write_timeout_seconds: 7}\n",
       std::chrono::seconds(30), std::chrono::minutes(5), std::chrono::seconds(7)},
      // Before login and for output there is always a limit; after login
      // 0 turns the silence limit off.
      {"security: {login_timeout_seconds: 0, idle_timeout_minutes: 0, "
       "write_timeout_seconds: 0}\n",
       std::chrono::seconds(120), std::chrono::minutes(0), std::chrono::seconds(60)},
      {"security: {login_timeout_seconds: -4, idle_timeout_minutes: -1, "
       "write_timeout_seconds: -9}\n",
       std::chrono::seconds(120), std::chrono::minutes(0), std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    const SecurityConfig s = MustParse(c.yaml).security;
    // Both 0 and -4 give 120 seconds, so a caller who has not logged in cannot be left without a
    // limit by configuration.
    EXPECT_EQ(s.LoginTimeout(), c.login) << c.yaml;
    // A negative idle value is raised to 0 and so switches the limit off; it does not bring back
    // the default of 15 minutes.
    EXPECT_EQ(s.IdleTimeout(), c.idle) << c.yaml;
    EXPECT_EQ(s.WriteTimeout(), c.write) << c.yaml;
  }
}

TEST(ConfigLoad, LegacyFTNAddress) {
  // The single ftn_address counts just when the ftn_addresses list is absent or empty, whichever
  // key comes first in the file. An empty legacy string gives an empty list, not a list with one
  // empty address.
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"bbs:\n  ftn_address: 21:1/100\n", {"21:1/100"}},
      {"bbs:\n  ftn_address: 21:1/100\n  ftn_addresses: [\"1:2/3\"]\n", {"1:2/3"}},
      {"bbs:\n  ftn_addresses: []\n  ftn_address: 21:1/100\n", {"21:1/100"}},
      {"bbs:\n  ftn_address: \"\"\n", {}},
      // A malformed legacy key is ignored, not an error.
      {"bbs:\n  ftn_address: [21:1/100]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(MustParse(c.yaml).bbs.ftn_addresses, c.want);
  }
}

TEST(ConfigLoad, ErrorTexts) {
  // Whole texts are compared, so the wording is part of what is tested. Lines count from 1 and
  // point at the offending value. A scalar is quoted in the message, while a sequence is named by
  // its tag alone.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"bbs:\n  new_user_sl: lots\n",
       "config: parse test.yaml: yaml: line 2: cannot unmarshal !!str `lots` into int"},
      {"telnet:\n  enabled: maybe\n",
       "config: parse test.yaml: yaml: line 2: cannot unmarshal !!str `maybe` into bool"},
      {"bbs:\n  ftn_addresses: 21:1/100\n",
       "config: parse test.yaml: yaml: line 2: cannot unmarshal !!str `21:1/100` into []string"},
      {"security: [1, 2]\n",
       "config: parse test.yaml: yaml: line 1: cannot unmarshal !!seq into "
       "config.SecurityConfig"},
      {"just a sentence\n",
       "config: parse test.yaml: yaml: line 1: cannot unmarshal !!str `just a sentence` into "
       "config.Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = ParseText(c.yaml);
    // This must be an ASSERT: the next line reads the error, which a successful result does not
    // have. It also ends the test at the first row that parses.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Malformed YAML names the file and the parser's complaint.
  auto bad = ParseText("bbs:\n  name: [unclosed\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("config: parse test.yaml: yaml: line "))
      << bad.error().Text();
}

TEST(ConfigLoad, ReadsFileAndReportsMissing) {
  testing::TempDir dir;
  const std::string path = dir.Join("bbs.yaml");
  auto missing = Load(path);
  ASSERT_FALSE(missing.ok());
  // The added "config: read" prefix must not hide the cause: callers tell a missing file from a
  // broken one with Is, not by comparing text.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // The path appears twice because the loading step and the failed open each name it.
  EXPECT_EQ(missing.error().Text(),
            "config: read " + path + ": open " + path + ": no such file or directory");

  ASSERT_TRUE(WriteFile(path, "bbs:\n  sysop: Ada\n").ok());
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.err().Text();
  EXPECT_EQ(loaded->bbs.sysop, "Ada");

  ASSERT_TRUE(WriteFile(path, "bbs: [\n").ok());
  auto broken = Load(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Text().starts_with("config: parse " + path + ": yaml: "));
  // A file that exists but does not parse must not look missing, or a caller that falls back to
  // defaults for a missing file would hide the mistake.
  EXPECT_FALSE(Is(broken.error(), ErrNotExist));
}

// The shipped sample must describe exactly the built-in behaviour.
TEST(ConfigLoad, ShippedSampleMatchesDefaults) {
  // The path is relative, so the test has to run from the directory that contains configs.
  auto loaded = Load("configs/bbs.yaml");
  ASSERT_TRUE(loaded.ok()) << loaded.err().Text();
  // The sample spells optional keys out; compare what the accessors give.
  auto settle = [](Config c) {
    // The reference points into the by-value copy. The braced list is complete before it is
    // assigned, so the accessors still read the old values. Its order must follow the declaration
    // of the fields, and a field left off the end starts out equal on both sides and drops out of
    // the comparison.
    MaintenanceConfig& m = c.maintenance;
    m = {m.enabled,          m.RunHour(),     m.MessageDays(), m.MessageMax(),
         m.DataAreaDays(),   m.FileDays(),    m.NetmailDays(), m.LogRows(),
         m.TranscriptDays(), m.ArchiveDays(), m.VacuumAfter()};
    SecurityConfig& s = c.security;
    // The timeouts come back as durations while the fields are integers, hence count().
    // blocked_handles passes through unchanged, so the sample must list the same handles as the
    // defaults.
    s = {s.Lockout(),
         s.Failures(),
         s.Window(),
         s.LockoutMins(),
         s.MaxLockout(),
         s.MaxConnections(),
         s.Approval(),
         s.Pending(),
         s.blocked_handles,
         static_cast<int>(s.LoginTimeout().count()),
         static_cast<int>(s.IdleTimeout().count()),
         static_cast<int>(s.WriteTimeout().count())};
    BackupConfig& b = c.backup;
    b = {b.On(), b.RunHour(), b.Daily(), b.Weekly(), b.Directory(), b.include_files};
    LastCallersConfig& lc = c.interbbs.last_callers;
    lc.area = lc.AreaTag();
    lc.system = lc.SystemName();
    BinkpConfig& k = c.binkp;
    // Here single fields are overwritten instead of the whole struct, so the others, such as the
    // poll interval and the uplinks, are compared as loaded.
    k.max_connections_per_ip = k.MaxPerIP();
    k.handshake_timeout_seconds = k.HandshakeTimeout();
    k.idle_timeout_seconds = k.IdleTimeout();
    k.robot_max_failures_per_hour = k.RobotMaxFailures();
    k.robot_max_replies_per_hour = k.RobotMaxReplies();
    k.max_inbound = k.MaxInbound();
    c.telnet.max_connections = c.telnet.MaxConnections();
    c.ssh.max_connections = c.ssh.MaxConnections();
    c.web.max_connections = c.web.MaxConnections();
    k.tic_pairing_days = k.TicPairingDays();
    k.robot_rescan_max = k.RobotRescanMax();
    return c;
  };
  // Both sides are settled, so a key spelled out with its default value equals one left unset.
  EXPECT_EQ(settle(*loaded), settle(Default()));
}

TEST(ConfigLookup, NetworkByNameAndAddressDomain) {
  Config c = MustParse(
      "networks:\n  - {name: fsxNet, domain: fsxnet}\n  - {name: FidoNet, "
      "domain: fidonet}\n");
  // Names are matched without regard to case, and an unknown name gives an empty optional.
  auto n = c.NetworkByName("FIDONET");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->domain, "fidonet");
  EXPECT_FALSE(c.NetworkByName("Agora").has_value());

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"21:1/100@fsxNet", "fsxnet"},
               {"21:1/100", ""},
               {"a@b@ FidoNet ", "fidonet"},
               {"1:2/3@", ""}};
  // The domain is what follows the last @, trimmed and in lower case: "a@b@ FidoNet " gives
  // "fidonet". Without an @, or with nothing after it, the result is empty.
  for (const auto& c : cases) EXPECT_EQ(AddressDomain(c.in), c.want) << c.in;
}

TEST(ConfigLegacy, ShortNameZoneAndDomain) {
  struct NameCase {
    const char* group;
    const char* want;
  } names[] = {
      {"fsxNet Echo Areas", "fsxNet"},
      {"fidonet message areas", "fidonet"},
      {"AgoraNet MSG area", "AgoraNet"},
      {"Zone File Areas", "Zone"},
      {"Micro Net Areas", "Micro Net"},
      {"  FidoNet  ", "FidoNet"},
      {"Areas", "Areas"},  // no white space before the suffix
      {"fsxNet Echo Areas  ", "fsxNet"},
      {"Netareas", "Netareas"},
  };
  // Outer blanks go first, then one known ending, matched in any case and only after white space.
  // The rest keeps its spelling and inner blanks, so "Micro Net Areas" gives "Micro Net", while
  // "Netareas" stays whole.
  for (const auto& c : names) EXPECT_EQ(internal::shortNetworkName(c.group), c.want) << c.group;

  struct ZoneCase {
    const char* addr;
    const char* want;
  } zones[] = {{"21:1/100", "21"}, {" 21 :1/100", "21"}, {":1/100", "none"},
               {"1/100", "none"},  {"x:1/1", "none"},    {"", "none"}};
  // The zone is the trimmed number before the colon. No colon, nothing before it or something
  // other than a number gives the word "none".
  for (const auto& c : zones) EXPECT_EQ(internal::addressZone(c.addr), c.want) << c.addr;

  Config cfg;
  cfg.bbs.ftn_addresses = {"1:2/3@fidonet", "21:1/999@fsxnet"};
  BinkpUplink up;
  up.address = "21:1/100";
  // The uplink is in zone 21, so the board's zone 1 address is passed over and "21:1/999@fsxnet"
  // supplies the domain. The group name is not used.
  EXPECT_EQ(internal::legacyDomain(up, cfg, "fsx Net"), "fsxnet");
  up.aka_addresses = {"21:2/5", "21:1/998@FSXALT"};  // the link's own addresses come first
  // "21:2/5" has the right zone but no domain, so the search moves on to the next address, whose
  // FSXALT is put in lower case.
  EXPECT_EQ(internal::legacyDomain(up, cfg, "fsx Net"), "fsxalt");
  up.address = "3:1/1";  // no address of zone 3 carries a domain
  // With no match the domain is made from the group name, in lower case and without blanks.
  EXPECT_EQ(internal::legacyDomain(up, cfg, "Micro Net"), "micronet");
}

TEST(ConfigLegacy, NetworksFromUplinkGroups) {
  Config c = MustParse(R"(
bbs:
  ftn_addresses: ["21:1/999@fsxnet"]
binkp:
  uplinks:
    - {address: "21:1/100", network: fsxNet Echo Areas}
)");
  EXPECT_EQ(c.networks, (std::vector<Network>{{"fsxNet", "fsxnet"}}));
  EXPECT_EQ(c.binkp.uplinks[0].network, "fsxNet");
  // The uplink names just the echo group, yet the matching file group is mapped too, since file
  // areas may be stored under that name.
  EXPECT_EQ(c.NetworkRenames,
            (std::map<std::string, std::string>{{"fsxNet Echo Areas", "fsxNet"},
                                                {"fsxNet File Areas", "fsxNet"}}));

  Config two = MustParse(R"(
binkp:
  uplinks:
    - {address: "1:2/3", network: FidoNet}
    - {address: "1:2/4", network: "   "}
    - {address: "1:2/5", network: fidonet message areas}
)");
  // "FidoNet" and "fidonet" differ by case alone and make one network, spelled as first seen. The
  // blank name adds none. No address carries a domain here, so it comes from the name.
  EXPECT_EQ(two.networks, (std::vector<Network>{{"FidoNet", "fidonet"}}));
  EXPECT_EQ(two.binkp.uplinks[1].network, "   ");
  // The uplink gets its own shortened spelling, not that of the network; NetworkByName still finds
  // it because it ignores case.
  EXPECT_EQ(two.binkp.uplinks[2].network, "fidonet");
  // A name that is already short needs no rename, so it has no entry in the map.
  EXPECT_EQ(two.NetworkRenames.count("FidoNet"), 0u);
  EXPECT_EQ(two.NetworkRenames.at("fidonet message areas"), "fidonet");

  // A file that already lists its networks is left as written.
  Config modern = MustParse(R"(
networks: [{name: fsxNet, domain: fsxnet}]
binkp:
  uplinks: [{address: "21:1/100", network: fsxNet Echo Areas}]
)");
  EXPECT_EQ(modern.networks.size(), 1u);
  EXPECT_EQ(modern.binkp.uplinks[0].network, "fsxNet Echo Areas");
  EXPECT_TRUE(modern.NetworkRenames.empty());
}

// A store of area network names, renamed the way the real stores do it.
class FakeStore : public NetworkRenamer {
 public:
  // The call list is borrowed, not owned, and must outlive the store. Sharing one list between
  // stores records how their calls interleave.
  FakeStore(std::string id, std::vector<std::string>* calls, std::vector<std::string> areas)
      : id_(std::move(id)), calls_(calls), areas(std::move(areas)) {}
  Result<std::int64_t> RenameNetwork(const std::string& old_name,
                                     const std::string& new_name) override {
    // Logging comes before the failure check, so a call that fails is in the list as well.
    calls_->push_back(id_ + ":" + old_name);
    if (fail_on == old_name) return Error::New("store: rename: disk full");
    std::int64_t n = 0;
    for (auto& a : areas) {
      // The second condition skips names already spelled the new way. Without it, a rename that
      // changes case alone would match its own result and be counted again on every run.
      if (EqualFold(a, old_name) && a != new_name) {
        a = new_name;
        ++n;
      }
    }
    return n;
  }

  std::string id_;
  std::vector<std::string>* calls_;
  std::vector<std::string> areas;
  std::string fail_on;
};

TEST(ConfigRenames, AppliedInByteOrderOnceOnly) {
  Config c;
  // The map sorts by byte value, and "F" comes before "f", so FidoNet is applied first although it
  // is written last.
  c.NetworkRenames = {{"fsxNet Echo Areas", "fsxNet"},
                      {"fsxNet File Areas", "fsxNet"},
                      {"FidoNet Echo Areas", "FidoNet"}};
  std::vector<std::string> calls;
  FakeStore messages("msg", &calls, {"fsxnet echo areas", "FidoNet Echo Areas", "fsxNet", "x"});
  FakeStore files("file", &calls, {"fsxNet File Areas"});

  RenameResult first = ApplyNetworkRenames(c, {&messages, &files});
  ASSERT_TRUE(first.err.ok());
  // Two names change in the message store, one of them despite its lower case spelling, and one in
  // the file store.
  EXPECT_EQ(first.renamed, 3);
  // Each rename visits both stores before the next begins, including a store that has no area of
  // that name.
  EXPECT_EQ(calls, (std::vector<std::string>{"msg:FidoNet Echo Areas", "file:FidoNet Echo Areas",
                                             "msg:fsxNet Echo Areas", "file:fsxNet Echo Areas",
                                             "msg:fsxNet File Areas", "file:fsxNet File Areas"}));
  EXPECT_EQ(messages.areas, (std::vector<std::string>{"fsxNet", "FidoNet", "fsxNet", "x"}));

  RenameResult second = ApplyNetworkRenames(c, {&messages, &files});
  ASSERT_TRUE(second.err.ok());
  // No old names are left after the first pass, so applying the same map again changes nothing.
  EXPECT_EQ(second.renamed, 0);
}

TEST(ConfigRenames, StopsAtFirstError) {
  Config c;
  c.NetworkRenames = {{"A Echo Areas", "A"}, {"B Echo Areas", "B"}};
  std::vector<std::string> calls;
  FakeStore messages("msg", &calls, {"A Echo Areas", "B Echo Areas"});
  FakeStore files("file", &calls, {"A Echo Areas"});
  files.fail_on = "B Echo Areas";
  RenameResult r = ApplyNetworkRenames(c, {&messages, &files});
  // The store's error arrives as it was, with no prefix added.
  EXPECT_EQ(r.err.Text(), "store: rename: disk full");
  // Renames done before the failure are kept in the count, so a caller can see that some work took
  // place.
  EXPECT_EQ(r.renamed, 3);  // two renames for A, one for B before the file store failed
  EXPECT_EQ(calls.back(), "file:B Echo Areas");
}

TEST(ConfigCached, ReloadsOncePerTTLAndKeepsRecordOnFailure) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const std::string path = dir.Join("bbs.yaml");
  Config fallback;
  fallback.bbs.name = "Fallback";
  Getter get = Cached(path, seconds(30), fallback, clock);

  // Missing file on the first call: the fallback stays.
  EXPECT_EQ(get()->bbs.name, "Fallback");
  ASSERT_TRUE(WriteFile(path, "bbs: {name: One}\n").ok());
  // The failed first read started the 30 seconds, so at 29 the new file is not looked at yet. One
  // second later the limit is reached exactly, and that is enough to reload.
  clock.Advance(seconds(29));
  EXPECT_EQ(get()->bbs.name, "Fallback");
  clock.Advance(seconds(1));
  auto one = get();
  EXPECT_EQ(one->bbs.name, "One");

  ASSERT_TRUE(WriteFile(path, "bbs: {name: Two}\n").ok());
  clock.Advance(seconds(10));
  EXPECT_EQ(get(), one);  // the same record while within the ttl

  ASSERT_TRUE(WriteFile(path, "bbs: [broken\n").ok());
  // 10 and 20 seconds make the full 30 since "One" was loaded, so this call does try the broken
  // file.
  clock.Advance(seconds(20));
  EXPECT_EQ(get()->bbs.name, "One");  // failed reload keeps the current record
  ASSERT_TRUE(WriteFile(path, "bbs: {name: Three}\n").ok());
  clock.Advance(seconds(29));
  EXPECT_EQ(get()->bbs.name, "One");  // the failure counted as an attempt
  clock.Advance(seconds(1));
  EXPECT_EQ(get()->bbs.name, "Three");
  EXPECT_EQ(one->bbs.name, "One");  // records handed out never change

  // A clock stepped backwards does not freeze reloading.
  ASSERT_TRUE(WriteFile(path, "bbs: {name: Four}\n").ok());
  // The time since the last attempt is now about minus one hour. A plain "less than 30 seconds"
  // check would keep the old record until the clock had caught up.
  clock.Advance(-hours(1));
  EXPECT_EQ(get()->bbs.name, "Four");
}

TEST(ConfigCached, ConcurrentCallersSeeWholeRecords) {
  testing::TempDir dir;
  testing::FakeClock clock;
  const std::string path = dir.Join("bbs.yaml");
  // Name and sysop hold the same word in every version written, so a record mixed from two
  // versions gives itself away.
  ASSERT_TRUE(WriteFile(path, "bbs: {name: A, sysop: A}\n").ok());
  // Each call moves the clock by 10 ms, so 800 calls cover 8 seconds and the one-second limit
  // expires several times while the file is being replaced.
  Getter get = Cached(path, seconds(1), Default(), clock);
  std::atomic<bool> torn{false};
  {
    // The threads join when this vector leaves the inner block, so they have finished before torn
    // is checked and before the getter and clock they use are destroyed. An ASSERT that returns
    // early joins them too.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto c = get();
          // The default record is allowed through by its name, since its sysop need not match.
          if (c->bbs.name != c->bbs.sysop && c->bbs.name != "Quorvalis BBS") torn = true;
          clock.Advance(std::chrono::milliseconds(10));
        }
      });
    }
    for (int i = 0; i < 20; ++i) {
      const std::string n = "N" + std::to_string(i);
      ASSERT_TRUE(WriteFile(path + ".tmp", "bbs: {name: " + n + ", sysop: " + n + "}\n").ok());
      // A rename replaces the file in one step, so a reader opens either the old text or the new
      // one. Writing in place could expose a half-written file, which would test the writer and
      // not the getter.
      ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
    }
  }
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace quorvalis::config
