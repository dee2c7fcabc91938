#include "kit/zmodem/zmodem.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/forwarding_conn.h"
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

// Runs sexyz with the operation's arguments on conn; what = "sz" or "rz".
// telnet: the caller's connection is Telnet (conn may be a wrapper of it).
Transfer RunSexyz(Conn& conn, bool telnet, const std::string& what, const std::string& target,
                  std::string_view typed) {
  const std::string name = std::string(kProgram) + " " + what;
  bridge::Options opt;
  if (telnet) opt.Argv.push_back("-telnet");
  opt.Argv.insert(opt.Argv.end(), {"-8", what, target});
  opt.Argv.insert(opt.Argv.begin(), kProgram);
  opt.Input = std::string(typed);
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

// What one Receive has written so far, against its limits.
class UploadWatch {
 public:
  UploadWatch(std::string dir, const std::set<std::string>& before, const ReceiveLimits& limits)
      : dir_(std::move(dir)), before_(before), limits_(limits) {}

  bool active() const { return limits_.MaxBytes > 0 || limits_.MinFreeBytes > 0; }

  // ErrDiskFull when less than the minimum is free.
  Error CheckFree() const {
    if (limits_.MinFreeBytes == 0) return {};
    auto free = limits_.FreeBytes ? limits_.FreeBytes(dir_) : FreeDiskBytes(dir_);
    // Not knowing is not a reason to stop a caller's upload.
    if (!free.ok() || *free >= limits_.MinFreeBytes) return {};
    return Error::New(Sprintf("%s: %s free, %s must stay free", ErrDiskFull.text,
                              ByteSizeText(*free), ByteSizeText(limits_.MinFreeBytes)),
                      ErrDiskFull);
  }

  // ErrTooLarge or ErrDiskFull once a limit is passed.
  Error Check() const {
    if (limits_.MaxBytes > 0) {
      std::uint64_t total = 0;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (before_.contains(it->path().filename().string())) continue;
        std::error_code sec;
        if (it->symlink_status(sec).type() != std::filesystem::file_type::regular) continue;
        const auto size = it->file_size(sec);
        if (!sec) total += size;
      }
      if (total > limits_.MaxBytes) {
        return Error::New(
            Sprintf("%s: more than %s", ErrTooLarge.text, ByteSizeText(limits_.MaxBytes)),
            ErrTooLarge);
      }
    }
    return CheckFree();
  }

  // Removes every regular file that this transfer left in the directory.
  void RemoveNew() const {
    auto after = RegularFiles(dir_);
    if (!after.ok()) return;
    for (const std::string& n : *after) {
      if (!before_.contains(n)) (void)RemoveFile(PathJoin(dir_, n));
    }
  }

 private:
  std::string dir_;
  const std::set<std::string>& before_;
  const ReceiveLimits& limits_;
};

// The caller's connection as the transfer sees it: each read also checks the
// upload against its limits (at most every kWatchEvery); past one, reads fail
// as if the caller had gone, which makes the bridge end the program. Reads
// come from the bridge's one input copier thread only; stopped() is read
// after bridge::Run has joined it.
class WatchedConn : public ForwardingConn {
 public:
  WatchedConn(Conn& inner, const UploadWatch& watch) : ForwardingConn(inner), watch_(watch) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (stopped_.failed()) return stopped_;
    Result<size_t> n = ForwardingConn::Read(buf);
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_check_) {
      next_check_ = now + kWatchEvery;
      if (Error err = watch_.Check(); err.failed()) {
        stopped_ = err;
        return err;
      }
    }
    return n;
  }

  const Error& stopped() const { return stopped_; }

 private:
  const UploadWatch& watch_;
  Error stopped_;
  std::chrono::steady_clock::time_point next_check_{};
};

// The same for a connection with read deadlines, which the bridge relies on
// to notice the end of a transfer without a read left hanging.
class WatchedDeadlineConn final : public WatchedConn, public ReadDeadliner {
 public:
  WatchedDeadlineConn(Conn& inner, ReadDeadliner& deadliner, const UploadWatch& watch)
      : WatchedConn(inner, watch), deadliner_(deadliner) {}
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override {
    deadliner_.SetReadDeadline(t);
  }

 private:
  ReadDeadliner& deadliner_;
};

// After a cancel the caller's program may still have protocol bytes on the
// way; they are read and dropped until the line has been quiet for
// kDrainQuiet (at most kDrainMax), so that none reach the next prompt as
// keystrokes. Needs read deadlines; every caller transport has them.
void DropProtocolBytes(Conn& conn) {
  auto* deadliner = dynamic_cast<ReadDeadliner*>(&conn);
  if (deadliner == nullptr) return;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kDrainMax;
  char buf[4096];
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    deadliner->SetReadDeadline(std::min(now + kDrainQuiet, until));
    if (!conn.Read(buf).ok()) break;  // quiet (or gone)
  }
  deadliner->SetReadDeadline(std::nullopt);
}

}  // namespace

std::string FailedDetail(const Error& err) {
  if (!Is(err, ErrFailed)) return "";
  const std::string& text = err.Text();
  return text.starts_with(kFailedPrefix) ? text.substr(kFailedPrefix.size()) : "";
}

Transfer Send(Conn& conn, const std::string& path, std::string_view typed) {
  return RunSexyz(conn, dynamic_cast<RawModer*>(&conn) != nullptr, "sz", path, typed);
}

Transfer Receive(Conn& conn, const std::string& dir, const ReceiveLimits& limits,
                 std::string_view typed) {
  std::string target = dir;
  while (!target.empty() && target.back() == '/') target.pop_back();
  target += '/';
  Result<std::set<std::string>> before = RegularFiles(dir);
  if (!before.ok()) {
    Transfer t;
    t.Err = Errorf("zmodem: listing %s: %w", dir, before.error());
    return t;
  }
  const bool telnet = dynamic_cast<RawModer*>(&conn) != nullptr;
  UploadWatch watch(dir, *before, limits);
  Transfer t;
  if (!watch.active()) {
    t = RunSexyz(conn, telnet, "rz", target, typed);
  } else {
    if (Error full = watch.CheckFree(); full.failed()) {
      t.Err = full;
      return t;
    }
    std::unique_ptr<WatchedConn> watched;
    if (auto* deadliner = dynamic_cast<ReadDeadliner*>(&conn)) {
      watched = std::make_unique<WatchedDeadlineConn>(conn, *deadliner, watch);
    } else {
      watched = std::make_unique<WatchedConn>(conn, watch);
    }
    t = RunSexyz(*watched, telnet, "rz", target, typed);
    Error over = watched->stopped();
    // The last bytes may have arrived after the last look.
    const bool ended_by_us = over.failed();
    if (!ended_by_us) over = watch.Check();
    if (over.failed()) {
      watch.RemoveNew();
      if (ended_by_us) {
        (void)conn.Write(kCancelSequence);
        DropProtocolBytes(conn);
      }
      Transfer stopped;
      stopped.Err = over;
      return stopped;
    }
  }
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
