// Who may come in and what downlinks may ask for: address rules, lockouts,
// and the Areafix/Filefix grants.
#include "base/strings.h"
#include "cli.h"
#include "file/file.h"
#include "guard/guard.h"
#include "mail/mail.h"
#include "message/message.h"

namespace quorvalis::ctl {

namespace {

// ---- rules ----

Json RuleJson(const guard::Rule& r) {
  // Listing and adding share this shape, so scripts read the same keys from both. created_at stays
  // the stored number here, while the table turns it into local time.
  return Json{
      {"pattern", r.Pattern}, {"kind", r.Kind}, {"note", r.Note}, {"created_at", r.CreatedAt}};
}

// One loop fills both the JSON rows and the text table, and env.List gets the two along with the
// line for an empty result. Pattern and note go through Printable for the table but stay as stored
// in the JSON.
Error RulesList(Env& env, const Invocation&) {
  guard::Admin admin(*env.db);
  auto rules = TRY(admin.Rules());
  Json rows = Json::array();
  Table t({"KIND", "PATTERN", "ADDED", "NOTE"});
  for (const auto& r : rules) {
    rows.push_back(RuleJson(r));
    t.Add({r.Kind, Printable(r.Pattern), LocalMillis(r.CreatedAt), Printable(r.Note)});
  }
  env.List(rows, t, "No address rules.");
  return {};
}

// Builds the handler for one kind of rule, so allow and block run the same code. The kind is
// captured by value because the parameter is gone by the time the command runs.
std::function<Error(Env&, const Invocation&)> AddRule(std::string kind) {
  return [kind](Env& env, const Invocation& inv) -> Error {
    guard::Admin admin(*env.db);
    // Reading args[0] unchecked relies on the minimum of one argument registered below. Without
    // --note the note is stored as empty text.
    auto rule = admin.SetRule(inv.args[0], kind, inv.Value("note").value_or(""));
    // Only a malformed pattern gets its own wording, quoting what was typed; any other store error
    // is returned unchanged by the check after it.
    if (!rule && Is(rule.error(), guard::ErrBadPattern)) {
      return Errorf("%q is not an IP address or a CIDR range (such as 192.0.2.0/24)", inv.args[0]);
    }
    if (!rule) return rule.error();
    // The audit line and the reply use the pattern the store handed back, not the typed argument,
    // so they name the rule as it was recorded.
    env.Audit("added %s rule %s", kind, rule->Pattern);
    env.Done(Sprintf("Added %s rule %s.", kind, rule->Pattern), RuleJson(*rule));
    return {};
  };
}

Error RulesRemove(Env& env, const Invocation& inv) {
  guard::Admin admin(*env.db);
  // A missing rule has to be recognised before TRY, which would return the store's error as it
  // stands and lose the wording that names the pattern.
  Error err = admin.RemoveRule(inv.args[0]);
  if (Is(err, guard::ErrRuleNotFound)) return Errorf("no rule for %q", inv.args[0]);
  TRY(err);
  env.Audit("removed address rule %s", inv.args[0]);
  env.Done(Sprintf("Removed the rule for %s.", inv.args[0]), Json{{"pattern", inv.args[0]}});
  return {};
}

// ---- lockouts ----

Error LockoutsList(Env& env, const Invocation&) {
  guard::Admin admin(*env.db);
  auto lockouts = TRY(admin.Lockouts());
  // The clock is read once, so every row of the list is judged against the same moment.
  const std::int64_t now = SystemClock().NowUnixMillis();
  Json rows = Json::array();
  Table t({"ADDRESS", "UNTIL", "STATE", "STRIKES", "REASON"});
  for (const auto& l : lockouts) {
    rows.push_back(Json{{"ip", l.IP},
                        {"until", l.Until},
                        {"locked_at", l.LockedAt},
                        {"strikes", l.Strikes},
                        {"reason", l.Reason},
                        {"active", l.Until > now}});
    // The comparison is strict: with now at 1000, an entry until 1001 is locked and one until 1000
    // is expired. Expired entries the store returns are still shown, with their strikes.
    t.Add({Printable(l.IP), LocalMillis(l.Until), l.Until > now ? "locked" : "expired",
           std::to_string(l.Strikes), Printable(l.Reason)});
  }
  env.List(rows, t, "No lockouts.");
  return {};
}

// The registration accepts zero or one argument, so the combinations are sorted out here: --all
// with an address is refused, and so is a call with neither.
Error LockoutsClear(Env& env, const Invocation& inv) {
  guard::Admin admin(*env.db);
  if (inv.Has("all")) {
    if (!inv.args.empty()) return Errorf("give an address or --all, not both");
    std::int64_t n = TRY(admin.ClearAllLockouts());
    env.Audit("cleared all lockouts (%d)", n);
    env.Done(Sprintf("Cleared %d lockout(s).", n), Json{{"cleared", n}});
    return {};
  }
  if (inv.args.size() != 1) return Errorf("give the locked-out address, or --all");
  // The address is normalised by guard::IP before the lookup, and the messages, audit line and
  // JSON all carry that form rather than the typed text.
  const std::string ip = guard::IP(inv.args[0]);
  Error err = admin.ClearLockout(ip);
  if (Is(err, guard::ErrLockoutNotFound)) return Errorf("%s is not locked out", ip);
  TRY(err);
  env.Audit("cleared the lockout of %s", ip);
  // The count of 1 gives this reply the same "cleared" key as the --all form.
  env.Done(Sprintf("Cleared the lockout of %s.", ip), Json{{"ip", ip}, {"cleared", 1}});
  return {};
}

// ---- grants ----

// The grant tables of one robot.
struct GrantKind {
  // Set from --file; false selects the echo area tables and wording.
  bool file = false;
  // A table name cannot be a bound SQL parameter, so it is put into the statement text. It comes
  // from these two literals alone; hosts and tags are bound with placeholders.
  std::string_view TableName() const { return file ? "file_area_grants" : "echo_area_grants"; }
  std::string_view Noun() const { return file ? "file area" : "echo area"; }
};

// A link entry by its host or its FTN address; a grant belongs to the host.
Result<std::string> LinkHost(const Env& env, const std::string& text) {
  // Text that is no FTN address is not an error here: it can still match a link by its host.
  auto address = mail::ParseAddress(text);
  // The first matching entry in config order wins. The host must match exactly, while addresses
  // are compared after parsing, so two spellings that parse alike are the same link.
  for (const auto& link : env.cfg.binkp.uplinks) {
    if (link.host == text) return link.host;
    if (address) {
      // A configured address that does not parse is passed over; that entry can still be found by
      // its host.
      auto a = mail::ParseAddress(link.address);
      if (a && *a == *address) return link.host;
    }
  }
  return Errorf("no link %q in binkp.uplinks (give its host or FTN address)", text);
}

Error GrantsList(Env& env, const Invocation& inv) {
  GrantKind kind{inv.Has("file")};
  // Left empty when no LINK is given, which the query below takes as no filter.
  std::string host;
  if (!inv.args.empty()) {
    auto h = LinkHost(env, inv.args[0]);
    // A grant may outlive its link entry: a bare host still lists.
    host = h ? *h : inv.args[0];
  }
  Json rows = Json::array();
  Table t({"LINK", "ADDRESS", "TAG", "GRANTED"});
  // The host is bound twice. When it is empty, the first test holds for every row and all grants
  // are listed; with "hub" that test fails and only rows whose uplink_host is "hub" remain.
  std::string sql = Sprintf(
      "SELECT uplink_host, area_tag, granted_at FROM %s WHERE ? = '' OR uplink_host = ? "
      "ORDER BY uplink_host, area_tag COLLATE NOCASE",
      kind.TableName());
  TRY(env.db->Query(
      sql,
      [&](const db::Row& r) {
        std::string link_host = r.Text(0), address;
        // The grant table stores only the host, so the address is looked up in the config. Without
        // a matching entry it stays empty, which the table shows as "(not configured)" and the
        // JSON as an empty string.
        for (const auto& link : env.cfg.binkp.uplinks) {
          if (link.host == link_host) address = link.address;
        }
        rows.push_back(Json{{"uplink_host", link_host},
                            {"address", address},
                            {"area_tag", r.Text(1)},
                            {"granted_at", r.Text(2)}});
        t.Add({Printable(link_host), address.empty() ? "(not configured)" : address,
               Printable(r.Text(1)), LocalTimestamp(r.Text(2))});
      },
      host, host));
  env.List(rows, t, Sprintf("No %s grants.", kind.file ? "Filefix" : "Areafix"));
  return {};
}

Error GrantsAdd(Env& env, const Invocation& inv) {
  GrantKind kind{inv.Has("file")};
  // Unlike listing and removing, adding insists on a configured link: an unknown host ends the
  // command here.
  std::string host = TRY(LinkHost(env, inv.args[0]));
  // Every tag must name an area (pending ones count, as for the robot)
  // before anything is written.
  std::vector<std::string> tags;
  message::Store messages(*env.db);
  file::Store files(*env.db, env.cfg.bbs.files_dir);
  // Starts at 1 because args[0] is the link. The registered minimum of two arguments means at
  // least one tag follows.
  for (size_t i = 1; i < inv.args.size(); i++) {
    const std::string& tag = inv.args[i];
    bool found = false;
    if (kind.file) {
      auto a = files.AreaByTag(tag);
      // An unknown tag falls through to the message below the branches; any other lookup failure
      // is returned as it is.
      if (!a && !Is(a.error(), file::ErrAreaNotFound)) return a.error();
      if (a) {
        // Keeps the area's own tag rather than the typed one, so the grant carries the spelling
        // the area has.
        tags.push_back(a->Tag);
        found = true;
      }
    } else {
      auto a = messages.AreaByTag(tag);
      if (!a && !Is(a.error(), message::ErrAreaNotFound)) return a.error();
      if (a) {
        tags.push_back(a->Tag);
        found = true;
      }
    }
    if (!found) return Errorf("no %s %q", kind.Noun(), tag);
  }
  std::int64_t added = 0;
  // A grant already held is left untouched, its granted_at included, and a tag named twice adds
  // only one row.
  std::string sql = Sprintf(
      "INSERT INTO %s (uplink_host, area_tag) VALUES (?, ?) "
      "ON CONFLICT(uplink_host, area_tag) DO NOTHING",
      kind.TableName());
  // One transaction, so a failing insert leaves no partial set of grants, and TRY then returns
  // before anything is audited.
  TRY(env.db->Transaction([&](db::Tx& tx) -> Error {
    // Run gives the number of rows written. For three tags of which one was already granted it
    // yields 1, 0 and 1, so the reply names all three and says "2 new".
    for (const auto& tag : tags) added += TRY(tx.Run(sql, host, tag));
    return {};
  }));
  // Audited only once the transaction has succeeded, with a line for each tag named, including
  // those already granted.
  for (const auto& tag : tags) env.Audit("granted %s %s to %s", kind.Noun(), tag, host);
  env.Done(Sprintf("Granted %s to %s (%d new).", Join(tags, ", "), host, added),
           Json{{"uplink_host", host}, {"area_tags", tags}, {"added", added}});
  return {};
}

Error GrantsRemove(Env& env, const Invocation& inv) {
  GrantKind kind{inv.Has("file")};
  // An unresolved link falls back to the text as typed, so grants of a host since dropped from the
  // config can still be withdrawn.
  auto resolved = LinkHost(env, inv.args[0]);
  std::string host = resolved ? *resolved : inv.args[0];
  // Tags are taken as typed, with no area lookup, so a grant can be removed even when its area no
  // longer exists.
  std::vector<std::string> tags(inv.args.begin() + 1, inv.args.end());
  std::string sql = Sprintf("DELETE FROM %s WHERE uplink_host = ? AND area_tag = ?", kind.TableName());
  // Carries the offending tag out of the transaction; the error returned beside it serves to undo
  // the deletes already made.
  std::string missing;
  // All or nothing: a tag that was never granted leaves every grant in place.
  Error err = env.db->Transaction([&](db::Tx& tx) -> Error {
    for (const auto& tag : tags) {
      // Zero rows deleted means there was no such grant. A tag named twice ends here too, since
      // its first delete already took the row.
      if (TRY(tx.Run(sql, host, tag)) == 0) {
        missing = tag;
        return Errorf("not granted");
      }
    }
    return {};
  });
  // Has to come before TRY, which would otherwise return the bare "not granted" without the tag or
  // the host.
  if (!missing.empty()) {
    return Errorf("%s %s is not granted to %s; nothing changed", kind.Noun(), missing, host);
  }
  TRY(err);
  for (const auto& tag : tags)
    env.Audit("withdrew the grant of %s %s from %s", kind.Noun(), tag, host);
  env.Done(Sprintf("Removed the grant of %s from %s.", Join(tags, ", "), host),
           Json{{"uplink_host", host}, {"area_tags", tags}});
  return {};
}

}  // namespace

// The fields of a Command go by position: noun, verb, argument summary, one-line description,
// longer help, options that take a value, plain flags, fewest and most arguments, handler.
// Handlers index args on the strength of those counts.
void AddAccessCommands(std::vector<Command>& out) {
  out.push_back({"rules",
                 "list",
                 "",
                 "List the address rules (allow and block)",
                 "",
                 {},
                 {},
                 0,
                 0,
                 RulesList});
  const std::string rule_help =
      "PATTERN is an IP address (192.0.2.7, 2001:db8::1) or a CIDR range\n"
      "(192.0.2.0/24). An allow rule wins over any block rule and exempts the\n"
      "address from lockouts. The board applies it to the next connection.\n"
      "  --note TEXT  why the rule exists\n";
  // AddRule runs now, at registration, and what it returns is the handler.
  out.push_back({"rules",
                 "allow",
                 "PATTERN [--note TEXT]",
                 "Allow an address or range",
                 rule_help,
                 {"note"},
                 {},
                 1,
                 1,
                 AddRule("allow")});
  out.push_back({"rules",
                 "block",
                 "PATTERN [--note TEXT]",
                 "Block an address or range",
                 rule_help,
                 {"note"},
                 {},
                 1,
                 1,
                 AddRule("block")});
  out.push_back(
      {"rules", "remove", "PATTERN", "Remove an address rule", "", {}, {}, 1, 1, RulesRemove});
  out.push_back({"lockouts",
                 "list",
                 "",
                 "List addresses locked out after failed logins",
                 "",
                 {},
                 {},
                 0,
                 0,
                 LockoutsList});
  // The minimum is zero because --all stands alone; the handler itself refuses a call that has
  // neither.
  out.push_back({"lockouts",
                 "clear",
                 "ADDRESS | --all",
                 "End a lockout now",
                 "Also forgets the address's failed logins and earlier strikes.\n",
                 {},
                 {"all"},
                 0,
                 1,
                 LockoutsClear});
  const std::string grant_help =
      "LINK is a binkp.uplinks entry, by its host (as in the config) or its FTN\n"
      "address. A downlink may only subscribe to granted areas through Areafix\n"
      "(echo areas) or, with --file, Filefix (file areas).\n";
  out.push_back({"grants",
                 "list",
                 "[--file] [LINK]",
                 "List Areafix (or Filefix) grants",
                 grant_help,
                 {},
                 {"file"},
                 0,
                 1,
                 GrantsList});
  // Two arguments at least, the link and one tag; -1 sets no upper limit.
  out.push_back({"grants",
                 "add",
                 "[--file] LINK TAG...",
                 "Let a downlink request areas",
                 grant_help,
                 {},
                 {"file"},
                 2,
                 -1,
                 GrantsAdd});
  out.push_back({"grants",
                 "remove",
                 "[--file] LINK TAG...",
                 "Withdraw grants from a downlink",
                 grant_help + "Existing subscriptions stay until the downlink withdraws them.\n",
                 {},
                 {"file"},
                 2,
                 -1,
                 GrantsRemove});
}

}  // namespace quorvalis::ctl
