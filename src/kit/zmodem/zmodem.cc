#include "kit/zmodem/zmodem.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "bridge/bridge.h"

namespace quorvalis::zmodem {
namespace {

constexpr std::string_view kFailedPrefix = "zmodem: transfer did not complete: ";

Result<std::set<std::string>> RegularFiles(const std::string& dir) {
  std::error_code ec;
  std::set<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == std::filesystem::file_type::regular) {
      names.insert(it->path().filename().string());
    }
  }
  if (ec) return Error::FromErrno(ec.value());
  return names;
}

// Runs sexyz with the operation's arguments; what = "sz" or "rz".
Transfer RunSexyz(Conn& conn, const std::string& what, const std::string& target) {
  const std::string name = std::string(kProgram) + " " + what;
  bridge::Options opt;
  if (dynamic_cast<RawModer*>(&conn) != nullptr) opt.Argv.push_back("-telnet");
  opt.Argv.insert(opt.Argv.end(), {"-8", what, target});
  opt.Argv.insert(opt.Argv.begin(), kProgram);
  Transfer t;
  Result<bridge::Outcome> out = bridge::Run(conn, opt);
  if (!out.ok()) {
    const char* stage = Is(out.error(), bridge::ErrConnect) ? "zmodem: creating %s stdin pipe: %w"
                                                            : "zmodem: starting %s: %w";
    t.Err = Errorf(stage, name, out.error());
    return t;
  }
  t.Leftover = std::move(out->Leftover);
  if (out->Succeeded()) return t;
  std::string detail = TrimSpace(out->Stderr);
  if (detail.empty() && out->HungUp) detail = "the caller hung up";
  t.Err = detail.empty() ? Error(ErrFailed)
                         : Error::New(std::string(kFailedPrefix) + detail, ErrFailed);
  return t;
}

}  // namespace

std::string FailedDetail(const Error& err) {
  if (!Is(err, ErrFailed)) return "";
  const std::string& text = err.Text();
  return text.starts_with(kFailedPrefix) ? text.substr(kFailedPrefix.size()) : "";
}

Transfer Send(Conn& conn, const std::string& path) { return RunSexyz(conn, "sz", path); }

Transfer Receive(Conn& conn, const std::string& dir) {
  std::string target = dir;
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += '/';
  Result<std::set<std::string>> before = RegularFiles(dir);
  if (!before.ok()) {
    Transfer t;
    t.Err = Errorf("zmodem: listing %s: %w", dir, before.error());
    return t;
  }
  Transfer t = RunSexyz(conn, "rz", target);
  Result<std::set<std::string>> after = RegularFiles(dir);
  if (!after.ok()) {
    t.Err = Errorf("zmodem: listing %s: %w", dir, after.error());
    return t;
  }
  // A set iterates in byte order, so the names come out sorted.
  for (const std::string& n : *after) {
    if (!before->contains(n)) t.Names.push_back(n);
  }
  return t;
}

}  // namespace quorvalis::zmodem
