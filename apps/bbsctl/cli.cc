/*
 * Turns the command line into one call of a command's run function and its result into an exit
 * status. Main collects the command table, builds a CLI11 parser from it with the program, group
 * and command levels, and parses the tokens. Choose then reads the parser's state and either
 * settles an exit status (help or an error) or fills an Invocation. Only after that does Main load
 * the configuration, open the database if the command wants it, and run the command. The parser
 * writes straight into GlobalFlags and the Parsed entries, so these must outlive it and stay at
 * their addresses. The rest formats what commands print: tables, JSON, times and levels.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "base/files.h"
#include "base/local_time.h"
#include "base/strings.h"

namespace quorvalis::ctl {

namespace {

// A relative path, so it is looked up from the directory bbsctl is started in. GeneralHelp spells
// the same path out in its text; change both together.
constexpr std::string_view kDefaultConfig = "configs/bbs.yaml";

// The order of these calls is the order of the commands in the help texts.
std::vector<Command> AllCommands() {
  std::vector<Command> all;
  AddAccountCommands(all);
  AddAccessCommands(all);
  AddMonitorCommands(all);
  AddBackupCommands(all);
  return all;
}

std::string Title(const Command& c) { return c.name.empty() ? c.group : c.group + " " + c.name; }

std::string GeneralHelp(const std::vector<Command>& all) {
  std::string out =
      "Usage: bbsctl [-config FILE] [--json] COMMAND [ARGUMENTS]\n\n"
      "The sysop's command line for Quorvalis BBS. It works on the database named in\n"
      "the configuration while bbs and mailer run, and writes the same rows they read.\n\n"
      "Commands:\n";
  // A first pass finds the longest title so the summaries line up. With a longest title of 13
  // characters, "backup" gets 13 - 6 + 2 = 9 spaces after it.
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
  // Only this group's names count towards the width, so a long name elsewhere does not push the
  // summaries out.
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
  // The full stop after the summary is added here, so summaries in the command table are written
  // without one.
  std::string out = "Usage: " + CommandUsage(c) + "\n\n" + c.summary + ".\n";
  if (!c.details.empty()) out += "\n" + c.details;
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

// A token that is a flag rather than an argument (negative numbers are arguments).
bool IsFlag(const std::string& s) {
  // An empty string and a lone "-" count as arguments. "-5" parses as a number and is an argument
  // too, while "-5x" is a flag.
  if (s.size() < 2 || s[0] != '-') return false;
  return !ParseInt(s).has_value();
}

// Returns the exit status, so a caller can report and leave in one statement.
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
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw. The
  // false leaves valid non-ASCII characters unescaped.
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

void Env::List(const Json& rows, const Table& table, const std::string& empty_text) const {
  if (json) {
    PrintJson(rows);
  } else {
    Print(table.empty() ? empty_text : table.Render());
  }
}

// ---- Main ----

namespace {

// The flags every level of the command line takes, wherever they stand.
struct GlobalFlags {
  std::string config_path{kDefaultConfig};
  bool json = false;
  bool help = false;
};

// One level of the parser (the program, a group, a command). Each knows the
// global flags itself rather than falling through to its parent, and keeps
// the tokens it does not know for the error messages.
CLI::App* Level(CLI::App* app, GlobalFlags& globals) {
  // Called without a name, this removes CLI11's own help flag, which would end the parse with an
  // exception. Help is then a plain bool that Choose answers once it knows the level reached.
  app->set_help_flag();
  // Unknown tokens are kept in remaining() instead of raising an error, which is what Leftovers
  // reads.
  app->allow_extras();
  // One command a line: past it, a command's name is an argument like any
  // other word (an area tagged "list").
  app->require_subcommand(0, 1);
  app->add_option("--config", globals.config_path)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Refusing an override makes --json=yes throw ArgumentMismatch, which Main hands to MisusedFlag
  // for the message.
  app->add_flag("--json", globals.json)->disable_flag_override();
  app->add_flag("-h,--help", globals.help)->disable_flag_override();
  return app;
}

// A command's place in the parser and what it was given there.
struct Parsed {
  const Command* command = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // bound to the value flags
};

void AddCommand(CLI::App* app, const Command& c, Parsed& parsed) {
  parsed.command = &c;
  parsed.app = app;
  // The positional list takes any number of words; the count is checked later in Choose, which can
  // name the command in its message.
  app->add_option("args", parsed.args);
  for (const auto& name : c.value_flags) {
    // values[name] creates the entry, so the map has a key for each value flag even when it was
    // not given. References into a std::map stay valid as more keys are added.
    app->add_option("--" + name, parsed.values[name])
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  for (const auto& name : c.switch_flags) app->add_flag("--" + name)->disable_flag_override();
}

// The command the parser reached, if any.
const Parsed* Reached(const std::vector<Parsed>& parsed) {
  for (const auto& p : parsed) {
    if (p.app->parsed() > 0) return &p;
  }
  return nullptr;
}

// Gives back the one-dash form the user typed, so an error says "-foo" and not the "--foo" made
// from it in Main.
std::string Spelled(const std::map<std::string, std::string>& spelled, const std::string& token) {
  auto it = spelled.find(token);
  return it == spelled.end() ? token : it->second;
}

// The tokens a level of the parser did not take. Each level stops at the
// next one's name, so these stood before it.
std::vector<std::string> Leftovers(const CLI::App* level) {
  std::vector<std::string> rest;
  for (auto& token : level->remaining()) {
    // The "--" separator only ends the flags, so it is not reported as an unknown token.
    if (token != "--") rest.push_back(token);
  }
  return rest;
}

// What a run of the parser settled: the command with its invocation, or the
// exit status when there is nothing to run.
struct Chosen {
  // When status is set, parsed and inv may be half filled; a caller must test status first.
  const Parsed* parsed = nullptr;
  Invocation inv;
  std::optional<int> status;
};

// Checks run from the outside in: program, group, command, then the argument count. The first
// failure decides the message, so a mistake before a command's name is reported ahead of one after
// it.
Chosen Choose(const std::vector<Command>& all, CLI::App& app, const std::vector<Parsed>& parsed,
              const GlobalFlags& globals, const std::map<std::string, std::string>& spelled) {
  Chosen out;
  auto done = [&](int status) {
    out.status = status;
    return out;
  };
  auto print = [&](const std::string& text) {
    std::cout << text;
    return done(0);
  };
  if (auto rest = Leftovers(&app); !rest.empty()) {
    return done(
        Fail(Sprintf("unknown command %q (bbsctl --help lists them)", Spelled(spelled, rest[0]))));
  }
  // Help that was asked for goes to standard output with status 0. A missing command prints the
  // same text to standard error with status 1, keeping it out of a script's captured output.
  if (app.get_subcommands().empty()) {
    if (globals.help) return print(GeneralHelp(all));
    std::cerr << GeneralHelp(all);
    return done(Fail("no command given"));
  }
  const CLI::App* group = app.get_subcommands().front();
  const std::string name = group->get_name();
  out.parsed = Reached(parsed);
  // For a one-word command such as "backup" the group's parser is the command's own, so this block
  // is skipped. Otherwise a stray word after the group's name is an unknown command, while a stray
  // flag there, or no command at all, leads to the group's help or the question which command was
  // meant.
  if (!out.parsed || out.parsed->app != group) {
    // A group: what follows its name must be one of its commands.
    std::vector<std::string> rest = Leftovers(group);
    if (!rest.empty() && !IsFlag(rest[0])) {
      return done(Fail(
          Sprintf("unknown command %q of %s (bbsctl %s --help lists them)", rest[0], name, name)));
    }
    if (!out.parsed || !rest.empty()) {
      if (globals.help) return print(GroupHelp(all, name));
      return done(Fail(Sprintf("%s: which command? (bbsctl %s --help lists them)", name, name)));
    }
  }
  const Command& cmd = *out.parsed->command;
  const std::string title = Title(cmd);
  // Plain words have gone into args, so what is left at this level is a flag the command does not
  // know.
  if (auto rest = Leftovers(out.parsed->app); !rest.empty()) {
    return done(Fail(Sprintf("%s: unknown flag %s (bbsctl %s --help)", title,
                             Spelled(spelled, rest[0]), title)));
  }
  // Help is answered before the count is checked, so "restore --help" works without an ARCHIVE.
  if (globals.help) return print(CommandHelp(cmd));
  out.inv.args = out.parsed->args;
  for (const auto& [flag, value] : out.parsed->values) {
    // The map has an entry for each value flag, so only the parser's count tells whether one was
    // given. Without the test, Invocation::Value would return an empty string for an absent flag
    // instead of nullopt.
    if (out.parsed->app->count("--" + flag) > 0) out.inv.values[flag] = value;
  }
  for (const auto& flag : cmd.switch_flags) {
    if (out.parsed->app->count("--" + flag) > 0) out.inv.switches.insert(flag);
  }
  const int n = static_cast<int>(out.inv.args.size());
  // A negative max_args means no upper limit. For restore, with 1 and 1, no word gives "missing
  // arguments" and two give "too many arguments".
  if (n < cmd.min_args || (cmd.max_args >= 0 && n > cmd.max_args)) {
    return done(Fail(Sprintf("%s: %s (usage: %s)", title,
                             n < cmd.min_args ? "missing arguments" : "too many arguments",
                             CommandUsage(cmd))));
  }
  return out;
}

// Why the parser refused a flag: a switch given a value (--json=yes), or a
// value flag given last on the line without its value.
std::string MisusedFlag(const std::vector<std::string>& tokens, const std::vector<Command>& all,
                        const std::vector<Parsed>& parsed,
                        const std::map<std::string, std::string>& spelled) {
  const Parsed* reached = Reached(parsed);
  // The first pass looks for a switch written with a value. In "--json=yes" the equals sign is at
  // index 6, so the name is the 4 characters from index 2, "json".
  for (const auto& token : tokens) {
    if (token == "--") break;
    if (token.rfind("--", 0) != 0 || token.find('=') == std::string::npos) continue;
    std::string name = token.substr(2, token.find('=') - 2);
    bool is_switch = name == "json" || name == "help";
    for (const auto& c : all) {
      is_switch = is_switch || std::find(c.switch_flags.begin(), c.switch_flags.end(), name) !=
                                   c.switch_flags.end();
    }
    if (!is_switch) continue;
    if (!reached) {
      return Sprintf("unknown command %q (bbsctl --help lists them)", Spelled(spelled, token));
    }
    const std::string title = Title(*reached->command);
    return Sprintf("%s: unknown flag %s (bbsctl %s --help)", title, Spelled(spelled, token), title);
  }
  // The second pass looks from the end for a flag with no value behind it: the last token, or one
  // followed by another flag. For "who --config" it stops at once on "config". Testing i before
  // the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = tokens.size(); i-- > 0;) {
    const bool bare = i + 1 == tokens.size() || IsFlag(tokens[i + 1]);
    if (!bare || tokens[i].rfind("--", 0) != 0) continue;
    std::string name = tokens[i].substr(2);
    if (name == "config") return "flag -config needs a file name";
    if (reached && reached->values.count(name) > 0) {
      return Sprintf("%s: flag --%s needs a value", Title(*reached->command), name);
    }
  }
  return "a flag needs a value";
}

}  // namespace

// The order is fixed: normalize the tokens, build the parser, parse, choose, load the
// configuration, open the database, run. Help and usage errors return before any file is read.
int Main(int argc, const char* const* argv) {
  const std::vector<Command> all = AllCommands();
  // Flags have always been taken with one dash as well (-config FILE); the
  // parser wants two for a long name. The spelling typed is kept for errors.
  std::vector<std::string> tokens;
  std::map<std::string, std::string> spelled;
  for (int i = 1; i < argc; i++) {
    std::string token = argv[i];
    const bool ended = std::find(tokens.begin(), tokens.end(), "--") != tokens.end();
    // "-config" becomes "--config" and "-config=FILE" becomes "--config=FILE". Left alone are
    // "-h", "-h=1", negative numbers, tokens that already have two dashes, and whatever follows a
    // "--".
    if (!ended && IsFlag(token) && token[1] != '-' && token.size() > 2 && token[2] != '=') {
      spelled.emplace("-" + token, token);
      token = "-" + token;
    }
    tokens.push_back(token);
  }

  GlobalFlags globals;
  CLI::App app;
  Level(&app, globals);
  // Sized once and never grown, because the parser is bound to the elements' members.
  std::vector<Parsed> parsed(all.size());
  std::map<std::string, CLI::App*> groups;
  for (size_t i = 0; i < all.size(); i++) {
    const Command& c = all[i];
    // A reference into the map: the first command of a group finds null and creates the group's
    // parser, and later ones share it. A command with an empty name is attached to the group's
    // parser itself.
    CLI::App*& group = groups[c.group];
    if (!group) group = Level(app.add_subcommand(c.group), globals);
    AddCommand(c.name.empty() ? group : Level(group->add_subcommand(c.name), globals), c,
               parsed[i]);
  }
  // CLI11's parse on a vector takes the tokens from the back, so they must be handed over in
  // reverse order.
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    return Fail(MisusedFlag(tokens, all, parsed, spelled));
  } catch (const CLI::ParseError& e) {
    return Fail(Sprintf("%s (bbsctl --help)", std::string(e.what())));
  }
  Chosen chosen = Choose(all, app, parsed, globals, spelled);
  if (chosen.status) return *chosen.status;
  const Command& cmd = *chosen.parsed->command;
  const Invocation& inv = chosen.inv;
  const std::string title = Title(cmd);
  const std::string& config_path = globals.config_path;

  // The same configuration and database as the daemons.
  Env env;
  env.json = globals.json;
  env.config_path = config_path;
  bool defaults = false;
  auto cfg = config::Load(config_path);
  if (cfg) {
    // Only a missing file falls back to the defaults. Any other load error stops here, so a broken
    // configuration does not send the command to the default database.
    env.cfg = std::move(*cfg);
  } else if (Is(cfg.error(), ErrNotExist)) {
    env.cfg = config::Default();
    defaults = true;
  } else {
    return Fail(Sprintf("loading config: %v", cfg.error()));
  }
  // Opening would create an empty database; a mistyped -config should not.
  if (cmd.opens_database && !FileExists(env.cfg.database.path)) {
    return Fail(Sprintf(
        "no database at %s%s; start bbs or mailer once, or check -config", env.cfg.database.path,
        defaults ? Sprintf(" (no config at %s, using defaults)", config_path) : std::string()));
  }
  if (cmd.opens_database) {
    auto database = db::Open(env.cfg.database.path);
    if (!database) return Fail(Sprintf("opening database: %v", database.error()));
    env.db = std::move(*database);
    // The store works on *env.db and must not outlive it. Env declares db before log_store, and
    // members are destroyed in reverse order.
    env.log_store = std::make_unique<applog::Store>(*env.db);
  }

  Error err;
  // An exception from a command ends as the same single error line and status 1 as a returned
  // Error.
  try {
    err = cmd.run(env, inv);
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
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is 0xC3 0xA9: the
    // first byte counts, the second does not, giving 1.
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

}  // namespace

// Widths are measured over the headers and all rows before a line is built. The headers set the
// number of columns: extra cells in a row are dropped and missing ones are blank.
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
      // No cell is wider than its column's width, so the unsigned subtraction cannot wrap. Over a
      // 19-character time, the header "TAKEN" gets 19 - 5 + 2 = 16 spaces.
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
  // Negative values are shown as "-" as well, so times before 1970 cannot be displayed.
  if (ms <= 0) return "-";
  return FormatTime("%Y-%m-%d %H:%M:%S",
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)),
                    Zone::Local());
}

std::string LocalTimestamp(const std::string& utc) {
  auto t = ParseTimestamp(utc);
  if (!t) return utc;
  // Goes through LocalMillis, so a readable timestamp at or before the Unix epoch also gives "-".
  return LocalMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

std::string Ago(std::int64_t ms, std::int64_t now_ms) {
  if (ms <= 0) return "never";
  std::int64_t s = (now_ms - ms) / 1000;
  // A time ahead of now_ms, as with clocks that differ, shows as "0s ago".
  if (s < 0) s = 0;
  // Each unit is kept until two of the next are full, and division rounds down: 119 seconds is
  // "119s ago", 120 is "2m ago", 7199 is "119m ago" and 172800 is "2d ago".
  if (s < 120) return Sprintf("%ds ago", s);
  if (s < 7200) return Sprintf("%dm ago", s / 60);
  if (s < 172800) return Sprintf("%dh ago", s / 3600);
  return Sprintf("%dd ago", s / 86400);
}

Result<int> ParseLevel(std::string_view text) {
  auto n = ParseInt(TrimSpace(text));
  // The range is checked before the value is narrowed to int. " 20 " is accepted as 20 and 256 is
  // refused; the error quotes the text as given, untrimmed.
  if (!n || *n < 0 || *n > 255) {
    return Errorf("invalid security level %q (a number from 0 to 255)", std::string(text));
  }
  return static_cast<int>(*n);
}

std::string Printable(std::string_view text) {
  return EscapeControlBytes(text, EscapeBackslash::kNo);
}

}  // namespace quorvalis::ctl
