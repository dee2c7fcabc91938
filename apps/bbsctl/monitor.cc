// Watching the board: who is on, the activity log, BinkP transcripts, the
// nodelist, the service registry (status and restart requests).
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "applog/applog.h"
#include "base/files.h"
#include "base/strings.h"
#include "binkplog/binkplog.h"
#include "cli.h"
#include "mail/mail.h"
#include "message/message.h"
#include "netmail/netmail.h"
#include "services/services.h"
#include "session/session.h"
#include "tosser/tosser.h"

namespace quorvalis::ctl {

namespace {

using namespace std::chrono_literals;

// A daemon heartbeats every 5 seconds; three missed beats mean it is gone.
constexpr std::int64_t kStaleAfterMs = 3 * 5000;

// Unix time in milliseconds, the unit in which the service rows keep their heartbeat and start
// times, so the two can be subtracted directly.
std::int64_t NowMs() { return SystemClock().NowUnixMillis(); }

bool Running(const services::Row& r, std::int64_t now) { return ServiceRunning(r, now); }

// Without --limit the fallback comes back unchecked. Text that is no number, zero and negative
// numbers are errors, so a caller's query gets a positive count or is not run.
Result<std::int64_t> ParseLimit(const Invocation& inv, std::int64_t fallback) {
  auto v = inv.Value("limit");
  if (!v) return fallback;
  auto n = ParseInt(*v);
  if (!n || *n <= 0) return Errorf("invalid --limit %q (a positive number)", *v);
  return *n;
}

// ---- who ----

Error Who(Env& env, const Invocation&) {
  session::Store nodes(*env.db);
  auto list = TRY(nodes.List());
  Json rows = Json::array();
  Table t({"NODE", "HANDLE", "FROM", "TERMINAL", "CONNECTED"});
  for (const auto& n : list) {
    // The JSON keeps the stored text as it is, and only the table cells go through Printable.
    rows.push_back(Json{{"node", n.Node},
                        {"username", n.Username},
                        {"remote_ip", n.RemoteIP},
                        {"term_type", n.TermType},
                        {"connected_at", FormatTimestamp(n.ConnectedAt)}});
    // LocalMillis takes Unix milliseconds, so the time point is first reduced to that count.
    t.Add({std::to_string(n.Node), Printable(n.Username), Printable(n.RemoteIP),
           Printable(n.TermType),
           LocalMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                           n.ConnectedAt.time_since_epoch())
                           .count())});
  }
  env.List(rows, t, "Nobody is online.");
  return {};
}

// ---- log ----

std::atomic<bool> stop_following{false};
// A signal handler may do very little, so this one just sets the atomic flag. The loop in Log sees
// it and returns in the normal way.
void StopFollowing(int) { stop_following = true; }

// Used for the one-off array and for each followed line, so scripts meet the same fields in both.
Json LogJson(const applog::Entry& e) {
  return Json{{"id", e.ID},
              {"logged_at", e.LoggedAt},
              {"source", e.Source},
              {"level", e.Level},
              {"message", e.Message}};
}

// The line brings its own newline, since Log joins these strings without a separator. The widths
// fit the longest usual values: "mailer" and "bbsctl" have six letters, "error" has five.
std::string LogLine(const applog::Entry& e) {
  return Sprintf("%s  %-6s  %-5s  %s\n", LocalTimestamp(e.LoggedAt), e.Source, e.Level,
                 Printable(e.Message));
}

Error Log(Env& env, const Invocation& inv) {
  std::int64_t limit = TRY(ParseLimit(inv, 20));
  const std::string source = inv.Value("source").value_or("");
  const std::string level = inv.Value("level").value_or("");
  // An empty level means no filter. Any other word is refused here, while the source is handed to
  // the store unchecked.
  if (!level.empty() && level != "info" && level != "warn" && level != "error") {
    return Errorf("invalid --level %q (info, warn or error)", level);
  }
  applog::Store store(*env.db);
  // The second argument is the id to read after. It is 0 here because nothing has been shown yet;
  // the follow loop passes the last id it has dealt with.
  auto newest = TRY(store.Recent(limit, 0, source, level));
  if (!inv.Has("follow")) {
    if (env.json) {
      Json rows = Json::array();
      for (const auto& e : newest) rows.push_back(LogJson(e));
      env.PrintJson(rows);
    } else {
      std::string out;
      for (const auto& e : newest) out += LogLine(e);
      env.Print(out.empty() ? "The log is empty." : out);
    }
    return {};
  }
  // Following reads like a growing file: oldest of the shown lines first,
  // then each new line as it arrives; one JSON object per line for scripts.
  auto emit = [&](const applog::Entry& e) {
    if (env.json) {
      // An indent of -1 keeps the object on one line, which line-by-line readers depend on. The
      // replace handler swaps invalid UTF-8 for a replacement character, where the default would
      // throw and end the following.
      env.Print(LogJson(e).dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
      env.Print(LogLine(e));
    }
  };
  std::int64_t last = 0;
  // The store returns the newest first, so walking backwards prints in time order and leaves last
  // at the highest id: rows 9, 8, 7 print as 7, 8, 9 and last becomes 9.
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
    emit(*it);
    last = it->ID;
  }
  // No line matched, so there is no id to go on from. The highest id in the whole table is taken
  // instead, whatever the filters; COALESCE turns the NULL that MAX gives for an empty table into
  // 0.
  if (newest.empty()) {
    TRY(env.db->QueryRow("SELECT COALESCE(MAX(id), 0) FROM logs",
                         [&](const db::Row& r) { last = r.Int(0); }));
  }
  // Installed only when following, so a one-off listing keeps the default signal action. From here
  // on Ctrl-C ends the loop at its next check, not the process at once.
  signal(SIGINT, StopFollowing);
  signal(SIGTERM, StopFollowing);
  while (!stop_following) {
    std::this_thread::sleep_for(250ms);
    auto fresh = store.Recent(1000, last, source, level);
    if (!fresh) continue;  // a busy database: try again at the next tick
    // Moving last along with each printed row keeps a row from being printed twice. A failed read
    // never gets here and leaves last alone, so the next tick asks from the same place.
    for (auto it = fresh->rbegin(); it != fresh->rend(); ++it) {
      emit(*it);
      last = it->ID;
    }
  }
  return {};
}

// ---- sessions ----

Json SessionJson(const binkplog::Entry& e) {
  // SessionsList uses this as it is; SessionsShow adds the transcript text under a further key.
  return Json{{"id", e.ID},
              {"started_at", FormatTimestamp(e.StartedAt)},
              {"direction", e.Direction},
              {"peer_address", e.PeerAddress},
              {"peer_host", e.PeerHost},
              {"size_bytes", e.SizeBytes},
              {"outcome", e.Outcome},
              {"detail", e.Detail},
              {"storage_path", e.StoragePath}};
}

// The transcript directory is derived from the database path by the same DirFor call the mailer
// uses, so both look in the same place. A different configured database path therefore also means
// different transcripts.
binkplog::Store Transcripts(Env& env) {
  return binkplog::Store(*env.db, binkplog::Store::DirFor(env.cfg.database.path));
}

Error SessionsList(Env& env, const Invocation& inv) {
  std::int64_t limit = TRY(ParseLimit(inv, 20));
  auto store = Transcripts(env);
  auto list = TRY(store.List(limit));
  Json rows = Json::array();
  Table t({"ID", "STARTED", "DIRECTION", "PEER", "HOST", "BYTES", "OUTCOME", "DETAIL"});
  for (const auto& e : list) {
    rows.push_back(SessionJson(e));
    // LocalTimestamp takes the textual form, as log entries carry it, so the time point is
    // formatted first. A session without a peer address shows "-" in the table but an empty string
    // in the JSON.
    t.Add({std::to_string(e.ID), LocalTimestamp(FormatTimestamp(e.StartedAt)), e.Direction,
           e.PeerAddress.empty() ? "-" : Printable(e.PeerAddress), Printable(e.PeerHost),
           std::to_string(e.SizeBytes), e.Outcome, Printable(e.Detail)});
  }
  env.List(rows, t, "No BinkP sessions recorded.");
  return {};
}

// The database row and the transcript file are read separately, and either can fail. The argument
// is there to index because the command is registered with exactly one.
Error SessionsShow(Env& env, const Invocation& inv) {
  auto id = ParseInt(inv.args[0]);
  if (!id || *id <= 0) return Errorf("invalid session id %q", inv.args[0]);
  auto store = Transcripts(env);
  auto e = store.ByID(*id);
  // A missing row gets its own plain message; any other database error is passed on unchanged, so
  // a failing database is not mistaken for a wrong id.
  if (!e && Is(e.error(), db::ErrNoRows)) return Errorf("no session %d", *id);
  if (!e) return e.error();
  // The row holds just the path. If the file cannot be read the command fails and names that path,
  // even though the row itself was found.
  auto text = ReadFile(e->StoragePath);
  if (!text) {
    return Errorf("session %d: its transcript %s cannot be read: %v", *id, e->StoragePath,
                  text.error());
  }
  if (env.json) {
    Json out = SessionJson(*e);
    out["transcript"] = *text;
    env.PrintJson(out);
  } else {
    env.Print(Sprintf("Session %d, %s %s %s, %s%s\n\n", e->ID, e->Direction,
                      e->PeerAddress.empty() ? "-" : e->PeerAddress, e->PeerHost, e->Outcome,
                      e->Detail.empty() ? "" : ": " + Printable(e->Detail)) +
              *text);
  }
  return {};
}

// ---- nodelist ----

Error NodelistList(Env& env, const Invocation&) {
  Json rows = Json::array();
  Table t({"NETWORK", "FILE", "IMPORTED", "SYSTEMS"});
  TRY(env.db->Query(
      "SELECT network, filename, imported_at, entries FROM nodelist_imports ORDER BY network",
      [&](const db::Row& r) {
        // imported_at is in Unix milliseconds: the JSON passes the number on, the table shows
        // local time.
        rows.push_back(Json{{"network", r.Text(0)},
                            {"filename", r.Text(1)},
                            {"imported_at", r.Int(2)},
                            {"entries", r.Int(3)}});
        t.Add({Printable(r.Text(0)), Printable(r.Text(1)), LocalMillis(r.Int(2)),
               std::to_string(r.Int(3))});
      }));
  env.List(rows, t,
           "No nodelist imported yet; the mailer imports each network's newest\n"
           "nodelist from its file area.");
  return {};
}

// LIKE with the pattern characters of the text taken literally.
std::string LikeContains(std::string_view text) {
  // Each %, _ and backslash gets a backslash in front, so 50%_a becomes %50\%\_a%. The backslash
  // must be escaped too, or it would change the meaning of the character after it. This works only
  // in a query that says ESCAPE '\', as NodelistLookup does.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

Error NodelistLookup(Env& env, const Invocation& inv) {
  std::int64_t limit = TRY(ParseLimit(inv, 50));
  // The words are joined with spaces, so a name of several words needs no quotes: lookup New York
  // searches for "New York".
  const std::string query = TrimSpace(Join(inv.args, " "));
  // A quoted blank counts as an argument but trims to nothing. Without this check the pattern
  // would be "%%", which matches every name.
  if (query.empty()) return Errorf("give an FTN address or a part of a name");
  // The callback below reads columns by position, so a change to this order must be made there
  // too. Both queries add their own WHERE to this text, which is why it ends in a space.
  constexpr std::string_view kColumns =
      "SELECT network, zone, net, node, keyword, name, location, sysop, flags "
      "FROM nodelist_entries ";
  Json rows = Json::array();
  Table t({"ADDRESS", "NETWORK", "KEYWORD", "NAME", "LOCATION", "SYSOP", "FLAGS"});
  auto add = [&](const db::Row& r) {
    // Zone 2, net 240 and node 1 give "2:240/1", the form the lookup also accepts.
    std::string address = Sprintf("%d:%d/%d", r.Int(1), r.Int(2), r.Int(3));
    rows.push_back(Json{{"network", r.Text(0)},
                        {"zone", r.Int(1)},
                        {"net", r.Int(2)},
                        {"node", r.Int(3)},
                        {"keyword", r.Text(4)},
                        {"name", r.Text(5)},
                        {"location", r.Text(6)},
                        {"sysop", r.Text(7)},
                        {"flags", r.Text(8)}});
    t.Add({address, Printable(r.Text(0)), r.Text(4).empty() ? "-" : Printable(r.Text(4)),
           Printable(r.Text(5)), Printable(r.Text(6)), Printable(r.Text(7)), Printable(r.Text(8))});
  };
  // Text that parses as an address is matched exactly on its three numbers, never searched for in
  // names. The network is not part of the condition, so one address can return a row for each
  // network that lists it.
  if (auto address = mail::ParseAddress(query)) {
    TRY(env.db->Query(
        Sprintf("%sWHERE zone = ? AND net = ? AND node = ? ORDER BY network LIMIT ?", kColumns),
        add, address->Zone, address->Net, address->Node, limit));
  } else {
    // One bound pattern serves all three comparisons through ?1, and the limit is ?2. Plain
    // question marks would need the pattern bound three times.
    std::string like = LikeContains(query);
    TRY(env.db->Query(
        Sprintf("%sWHERE name LIKE ?1 ESCAPE '\\' OR sysop LIKE ?1 ESCAPE '\\' "
                "OR location LIKE ?1 ESCAPE '\\' ORDER BY network, zone, net, node LIMIT ?2",
                kColumns),
        add, like, limit));
  }
  env.List(rows, t, Sprintf("No system matches %q.", query));
  return {};
}

// ---- restart and status ----

Error Restart(Env& env, const Invocation& inv) {
  // The request is written only after three checks: the name is registered, a daemon by that name
  // is running, and no earlier request is still open.
  const std::string name = inv.args[0];
  const std::string mode = inv.Has("idle") ? "idle" : "now";
  services::Store registry(*env.db);
  auto rows = TRY(registry.List());
  // Points into rows, which must stay alive and unchanged while row is used. The names are
  // gathered in the same pass for the error message below.
  const services::Row* row = nullptr;
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(r.Name);
    if (r.Name == name) row = &r;
  }
  if (!row) {
    return Errorf("no service %q is registered (registered: %s)", name,
                  names.empty() ? std::string("none") : Join(names, ", "));
  }
  // A request to a daemon that no longer runs would be ignored by its next
  // start; say so instead of pretending.
  if (name.rfind("door:", 0) != 0 && !Running(*row, NowMs())) {
    // Reached only by names that do not begin with "door:", as rfind from position 0 can match
    // nowhere else. A door entry skips the heartbeat test and may be asked at any time.
    return Errorf("%s is not running (last heartbeat %s); nothing to restart", name,
                  Ago(row->HeartbeatAt, NowMs()));
  }
  // A request stays open until the service starts again and records a later start. Started at 1000
  // and asked at 1500 is pending; after a new start at 1600 it no longer is. Status uses the same
  // comparison.
  if (row->RestartRequestedAt > row->StartedAt) {
    return Errorf("a restart of %s is already pending (%s)", name, row->RestartMode);
  }
  // A failed write returns here, so the audit line and the success message appear only for a
  // request that was stored.
  TRY(registry.RequestRestart(name, mode));
  env.Audit("asked %s to restart (%s)", name, mode);
  env.Done(Sprintf("Asked %s to restart (%s); it notices within a few seconds.", name, mode),
           Json{{"service", name}, {"mode", mode}});
  return {};
}

// JSON and tables are filled side by side and printed at the very end, so a read that fails midway
// returns its error without half a report. One clock reading serves all rows, which keeps their
// ages comparable.
Error Status(Env& env, const Invocation&) {
  const std::int64_t now = NowMs();
  services::Store registry(*env.db);
  auto rows = TRY(registry.List());
  Json out = Json::object();
  Json services_json = Json::array();
  Table services_table({"SERVICE", "VERSION", "PID", "STATE", "HEARTBEAT", "STARTED", "RESTART"});
  for (const auto& r : rows) {
    const bool up = Running(r, now);
    const bool requested = r.RestartRequestedAt > r.StartedAt;
    // The two notes are independent and share a cell: "requested (idle); needed: X" when both
    // apply, "-; needed: X" when a restart is needed but nobody has asked for it.
    std::string restart = requested ? "requested (" + r.RestartMode + ")" : "-";
    if (!r.RestartNeeded.empty()) restart += "; needed: " + r.RestartNeeded;
    services_json.push_back(Json{{"name", r.Name},
                                 {"version", r.Version},
                                 {"pid", r.Pid},
                                 {"running", up},
                                 {"started_at", r.StartedAt},
                                 {"heartbeat_at", r.HeartbeatAt},
                                 {"restart_requested", requested},
                                 {"restart_mode", r.RestartMode},
                                 {"restart_needed", r.RestartNeeded}});
    services_table.Add({Printable(r.Name), Printable(r.Version), std::to_string(r.Pid),
                        up ? "running" : "stopped", Ago(r.HeartbeatAt, now),
                        LocalMillis(r.StartedAt), Printable(restart)});
  }
  out["services"] = services_json;

  tosser::UplinkPollStore polls(*env.db);
  Json links_json = Json::array();
  Table links({"LINK", "ADDRESS", "NETWORK", "LAST POLL", "MODE"});
  for (const auto& link : env.cfg.binkp.uplinks) {
    auto last = TRY(polls.LastPolledAt(link.host));
    // A count of zero or less is taken as never polled: the table says "never" and the JSON holds
    // null, so scripts do not read it as a date in 1970.
    std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(last.time_since_epoch()).count();
    // Hold wins over downlink, and downlink over poll. Disabled polling then replaces either of
    // the last two but not hold, so a downlink with polling disabled reads "no regular poll".
    std::string mode = link.hold ? "hold" : link.downlink ? "downlink" : "poll";
    if (link.poll_disabled && !link.hold) mode = "no regular poll";
    links_json.push_back(Json{{"host", link.host},
                              {"address", link.address},
                              {"network", link.network},
                              {"last_polled_at", ms > 0 ? Json(ms) : Json()},
                              {"mode", mode}});
    links.Add({Printable(link.host), Printable(link.address),
               link.network.empty() ? "-" : Printable(link.network),
               ms > 0 ? LocalMillis(ms) + " (" + Ago(ms, now) + ")" : "never", mode});
  }
  out["links"] = links_json;

  // Mail waiting to leave: netmail for other systems, and local echomail
  // per network.
  netmail::Store netmail_store(*env.db);
  auto netmail_waiting = TRY(netmail_store.PendingOutbound());
  message::Store messages(*env.db);
  // The set merges networks from the configuration with those named only on a link. Each name is
  // counted once, and the rows come out sorted.
  std::set<std::string> networks;
  for (const auto& n : env.cfg.networks) networks.insert(n.name);
  for (const auto& link : env.cfg.binkp.uplinks) {
    if (!link.network.empty()) networks.insert(link.network);
  }
  // echomail starts as an empty object, so scripts find an object there even when no network is
  // known.
  Json outbound = Json{{"netmail", netmail_waiting.size()}, {"echomail", Json::object()}};
  Table waiting({"OUTBOUND", "MESSAGES"});
  waiting.Add({"netmail", std::to_string(netmail_waiting.size())});
  for (const auto& network : networks) {
    auto echo = TRY(messages.PendingOutboundEcho(network));
    outbound["echomail"][network] = echo.size();
    waiting.Add({"echomail " + Printable(network), std::to_string(echo.size())});
  }
  out["outbound"] = outbound;

  if (env.json) {
    env.PrintJson(out);
    return {};
  }
  std::string text =
      services_table.empty() ? "No service has registered yet.\n" : services_table.Render();
  text += "\n";
  text += links.empty() ? "No links in binkp.uplinks.\n" : links.Render();
  text += "\n" + waiting.Render();
  env.Print(text);
  return {};
}

}  // namespace

void AddMonitorCommands(std::vector<Command>& out) {
  out.push_back({"who", "", "", "Show who is online (the node table)", "", {}, {}, 0, 0, Who});
  out.push_back({"log",
                 "",
                 "[--limit N] [--source S] [--level L] [--follow]",
                 "Show the activity log, newest first",
                 "  --limit N   lines to show (default 20)\n"
                 "  --source S  only lines of bbs, mailer or bbsctl\n"
                 "  --level L   only info, warn or error lines\n"
                 "  --follow    keep printing new lines, oldest first, until Ctrl-C\n",
                 {"limit", "source", "level"},
                 {"follow"},
                 0,
                 0,
                 Log});
  out.push_back({"sessions",
                 "list",
                 "[--limit N]",
                 "List recorded BinkP sessions, newest first",
                 "  --limit N  sessions to show (default 20)\n",
                 {"limit"},
                 {},
                 0,
                 0,
                 SessionsList});
  out.push_back({"sessions",
                 "show",
                 "ID",
                 "Show one BinkP session's transcript",
                 "",
                 {},
                 {},
                 1,
                 1,
                 SessionsShow});
  out.push_back(
      {"nodelist", "list", "", "List the imported nodelists", "", {}, {}, 0, 0, NodelistList});
  // The -1 leaves the number of arguments open, which lets the handler join several words into one
  // search text.
  out.push_back({"nodelist",
                 "lookup",
                 "ADDRESS | TEXT [--limit N]",
                 "Look a system up in the imported nodelists",
                 "An FTN address (2:240/1) finds that system in every network; other text\n"
                 "finds systems whose name, sysop or location contains it.\n",
                 {"limit"},
                 {},
                 1,
                 -1,
                 NodelistLookup});
  out.push_back({"restart",
                 "",
                 "SERVICE [--idle]",
                 "Ask bbs, mailer or a door program to restart",
                 "The daemon notices within about two seconds and exits with status 0, for\n"
                 "the service manager to start it again.\n"
                 "  --idle  bbs waits until no caller is online (default: now)\n",
                 {},
                 {"idle"},
                 1,
                 1,
                 Restart});
  out.push_back({"status",
                 "",
                 "",
                 "Show services, heartbeats, versions, last polls and waiting mail",
                 "",
                 {},
                 {},
                 0,
                 0,
                 Status});
}

// The daemons run on this host (they share the database file): a process id
// that no longer exists settles it; otherwise the heartbeat decides.
bool ServiceRunning(const services::Row& r, std::int64_t now_ms) {
  // Signal 0 delivers nothing and just tests whether the process exists. Only ESRCH proves it
  // gone: EPERM means it exists under another user. Ids of 0 or below are left out because kill
  // would take them as process groups.
  if (r.Pid > 0 && kill(static_cast<pid_t>(r.Pid), 0) != 0 && errno == ESRCH) return false;
  // Also covers an id that now belongs to another process, since the old heartbeat gives it away.
  // An age of exactly 15000 ms still counts as running, 15001 does not.
  return now_ms - r.HeartbeatAt <= kStaleAfterMs;
}

}  // namespace quorvalis::ctl
