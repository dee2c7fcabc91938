#include "cli.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "base/files.h"
#include "base/strings.h"

namespace quorvalis::ctl {

namespace {

constexpr std::string_view kDefaultConfig = "configs/bbs.yaml";

std::vector<Command> AllCommands() {
  std::vector<Command> all;
  AddAccountCommands(all);
  AddAccessCommands(all);
  AddMonitorCommands(all);
  return all;
}

std::string Title(const Command& c) { return c.name.empty() ? c.group : c.group + " " + c.name; }

std::string GeneralHelp(const std::vector<Command>& all) {
  std::string out =
      "Usage: bbsctl [-config FILE] [--json] COMMAND [ARGUMENTS]\n\n"
      "The sysop's command line for Quorvalis BBS. It works on the database named in\n"
      "the configuration while bbs and mailer run, and writes the same rows they read.\n\n"
      "Commands:\n";
  size_t width = 0;
  for (const auto& c : all) width = std::max(width, Title(c).size());
  for (const auto& c : all) {
    std::string title = Title(c);
    out += "  " + title + std::string(width - title.size() + 2, ' ') + c.summary + "\n";
  }
  out +=
      "\nGlobal flags (anywhere on the line):\n"
      "  -config FILE  configuration file (default \"configs/bbs.yaml\")\n"
      "  --json        JSON for scripts instead of tables\n"
      "  -h, --help    this text, or a command's own (bbsctl users approve --help)\n";
  return out;
}

std::string GroupHelp(const std::vector<Command>& all, const std::string& group) {
  std::string out = Sprintf("Usage: bbsctl %s COMMAND\n\nCommands:\n", group);
  size_t width = 0;
  for (const auto& c : all) {
    if (c.group == group) width = std::max(width, c.name.size());
  }
  for (const auto& c : all) {
    if (c.group != group) continue;
    out += "  " + c.name + std::string(width - c.name.size() + 2, ' ') + c.summary + "\n";
  }
  out += Sprintf("\nbbsctl %s COMMAND --help shows a command's arguments.\n", group);
  return out;
}

std::string CommandUsage(const Command& c) {
  std::string usage = "bbsctl " + Title(c);
  if (!c.usage.empty()) usage += " " + c.usage;
  return usage;
}

std::string CommandHelp(const Command& c) {
  std::string out = "Usage: " + CommandUsage(c) + "\n\n" + c.summary + ".\n";
  if (!c.details.empty()) out += "\n" + c.details;
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

// A token that is a flag rather than an argument (negative numbers are arguments).
bool IsFlag(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  return !ParseInt(s).has_value();
}

std::string FlagName(const std::string& token, std::string* value, bool* has_value) {
  std::string name = token.substr(token[1] == '-' ? 2 : 1);
  *has_value = false;
  if (auto eq = name.find('='); eq != std::string::npos) {
    *value = name.substr(eq + 1);
    name = name.substr(0, eq);
    *has_value = true;
  }
  return name;
}

int Fail(const std::string& text) {
  std::cerr << "bbsctl: " << text << "\n";
  return 1;
}

}  // namespace

// ---- Env ----

void Env::Print(const std::string& text) const {
  std::cout << text;
  if (!text.empty() && text.back() != '\n') std::cout << "\n";
  std::cout.flush();
}

void Env::PrintJson(const Json& value) const {
  std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

void Env::Done(const std::string& text, const Json& value) const {
  if (json) {
    PrintJson(value);
  } else {
    Print(text);
  }
}

// ---- Main ----

int Main(int argc, const char* const* argv) {
  const std::vector<Command> all = AllCommands();
  std::string config_path(kDefaultConfig);
  bool json = false, help = false;
  std::vector<std::string> rest;
  bool flags_ended = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (flags_ended || !IsFlag(a)) {
      rest.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_ended = true;
      rest.push_back(a);
      continue;
    }
    std::string value;
    bool has_value = false;
    std::string name = FlagName(a, &value, &has_value);
    if (name == "config") {
      if (!has_value) {
        if (i + 1 >= argc) return Fail("flag -config needs a file name");
        value = argv[++i];
      }
      config_path = value;
    } else if (name == "json" && !has_value) {
      json = true;
    } else if ((name == "h" || name == "help") && !has_value) {
      help = true;
    } else {
      rest.push_back(a);
    }
  }

  if (rest.empty()) {
    if (help) {
      std::cout << GeneralHelp(all);
      return 0;
    }
    std::cerr << GeneralHelp(all);
    return Fail("no command given");
  }

  // Find the command: one word, or a group and its sub-command.
  const std::string group = rest[0];
  bool has_sub = false, known_group = false;
  for (const auto& c : all) {
    if (c.group != group) continue;
    known_group = true;
    if (!c.name.empty()) has_sub = true;
  }
  if (!known_group) return Fail(Sprintf("unknown command %q (bbsctl --help lists them)", group));
  size_t next = 1;
  const Command* cmd = nullptr;
  if (has_sub) {
    if (rest.size() < 2 || IsFlag(rest[1])) {
      if (help) {
        std::cout << GroupHelp(all, group);
        return 0;
      }
      return Fail(Sprintf("%s: which command? (bbsctl %s --help lists them)", group, group));
    }
    for (const auto& c : all) {
      if (c.group == group && c.name == rest[1]) cmd = &c;
    }
    if (!cmd) {
      return Fail(
          Sprintf("unknown command %q of %s (bbsctl %s --help lists them)", rest[1], group, group));
    }
    next = 2;
  } else {
    for (const auto& c : all) {
      if (c.group == group) cmd = &c;
    }
  }
  const std::string title = Title(*cmd);

  // The command's own flags and arguments.
  Invocation inv;
  bool args_only = false;
  for (size_t i = next; i < rest.size(); i++) {
    const std::string& a = rest[i];
    if (args_only || !IsFlag(a)) {
      inv.args.push_back(a);
      continue;
    }
    if (a == "--") {
      args_only = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    std::string name = FlagName(a, &value, &has_value);
    auto has = [&](const std::vector<std::string>& v) {
      return std::find(v.begin(), v.end(), name) != v.end();
    };
    if (has(cmd->value_flags)) {
      if (!has_value) {
        if (i + 1 >= rest.size()) return Fail(Sprintf("%s: flag --%s needs a value", title, name));
        value = rest[++i];
      }
      inv.values[name] = value;
    } else if (has(cmd->switch_flags) && !has_value) {
      inv.switches.insert(name);
    } else {
      return Fail(Sprintf("%s: unknown flag %s (bbsctl %s --help)", title, a, title));
    }
  }
  if (help) {
    std::cout << CommandHelp(*cmd);
    return 0;
  }
  const int n = static_cast<int>(inv.args.size());
  if (n < cmd->min_args || (cmd->max_args >= 0 && n > cmd->max_args)) {
    return Fail(Sprintf("%s: %s (usage: %s)", title,
                        n < cmd->min_args ? "missing arguments" : "too many arguments",
                        CommandUsage(*cmd)));
  }

  // The same configuration and database as the daemons.
  Env env;
  env.json = json;
  env.config_path = config_path;
  bool defaults = false;
  auto cfg = config::Load(config_path);
  if (cfg) {
    env.cfg = std::move(*cfg);
  } else if (Is(cfg.error(), ErrNotExist)) {
    env.cfg = config::Default();
    defaults = true;
  } else {
    return Fail(Sprintf("loading config: %v", cfg.error()));
  }
  // Opening would create an empty database; a mistyped -config should not.
  if (!FileExists(env.cfg.database.path)) {
    return Fail(Sprintf(
        "no database at %s%s; start bbs or mailer once, or check -config", env.cfg.database.path,
        defaults ? Sprintf(" (no config at %s, using defaults)", config_path) : std::string()));
  }
  auto database = db::Open(env.cfg.database.path);
  if (!database) return Fail(Sprintf("opening database: %v", database.error()));
  env.db = std::move(*database);
  env.log_store = std::make_unique<applog::Store>(*env.db);

  Error err;
  try {
    err = cmd->run(env, inv);
  } catch (const std::exception& e) {
    err = Errorf("%s", std::string(e.what()));
  }
  if (err.failed()) return Fail(Sprintf("%s: %s", title, err.Text()));
  return 0;
}

// ---- output helpers ----

namespace {

// Columns count characters, not bytes, so names in UTF-8 line up.
size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

}  // namespace

std::string Table::Render() const {
  std::vector<size_t> width(headers_.size(), 0);
  for (size_t i = 0; i < headers_.size(); i++) width[i] = DisplayWidth(headers_[i]);
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size() && i < width.size(); i++) {
      width[i] = std::max(width[i], DisplayWidth(row[i]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < headers_.size(); i++) {
      std::string cell = i < cells.size() ? cells[i] : "";
      out += cell;
      if (i + 1 < headers_.size()) out += std::string(width[i] - DisplayWidth(cell) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(headers_);
  for (const auto& row : rows_) out += line(row);
  return out;
}

std::string LocalMillis(std::int64_t ms) {
  if (ms <= 0) return "-";
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string LocalTimestamp(const std::string& utc) {
  auto t = ParseTimestamp(utc);
  if (!t) return utc;
  return LocalMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

std::string Ago(std::int64_t ms, std::int64_t now_ms) {
  if (ms <= 0) return "never";
  std::int64_t s = (now_ms - ms) / 1000;
  if (s < 0) s = 0;
  if (s < 120) return Sprintf("%ds ago", s);
  if (s < 7200) return Sprintf("%dm ago", s / 60);
  if (s < 172800) return Sprintf("%dh ago", s / 3600);
  return Sprintf("%dd ago", s / 86400);
}

Result<int> ParseLevel(std::string_view text) {
  auto n = ParseInt(TrimSpace(text));
  if (!n || *n < 0 || *n > 255) {
    return Errorf("invalid security level %q (a number from 0 to 255)", std::string(text));
  }
  return static_cast<int>(*n);
}

std::string Printable(std::string_view text) {
  return EscapeControlBytes(text, EscapeBackslash::kNo);
}

}  // namespace quorvalis::ctl
