// bbs: serves callers over Telnet, SSH and the web (a browser's WebSocket).
// It has no console of its own: it ends on a fatal error (status 1), when
// the web admin asks it to restart (status 0), or on SIGTERM or SIGINT
// (status 0, every caller told first), and relies on the service manager to
// start it again.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/children.h"
#include "base/conn_server.h"
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/stdlog.h"
#include "base/version.h"
#include "bbs/server.h"
#include "doors/doors.h"
#include "doors/supervisor.h"
#include "guard/guard.h"
#include "hostkey/hostkey.h"
#include "kit/ansi/screen.h"
#include "menu/menu.h"
#include "online.h"
#include "services/services.h"
#include "session/session.h"
#include "ssh/ssh.h"
#include "startup.h"
#include "telnet/telnet.h"
#include "user/user.h"
#include "web/server.h"

namespace quorvalis {
namespace {

constexpr std::string_view kVersion = kBbsVersion;

// What ends serving: the first failure of a listener, or a stop signal.
// The main thread waits on it.
class ErrorChannel {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    if (!first_ && !signal_) first_ = std::move(err);
    cv_.notify_all();
  }
  void Stop(int signal) {
    std::lock_guard lock(mu_);
    if (!first_ && !signal_) signal_ = signal;
    cv_.notify_all();
  }
  // The failure, or (with an empty error) the signal that asked for a stop.
  std::pair<Error, int> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_.has_value() || signal_ != 0; });
    return {first_.value_or(Error()), signal_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> first_;
  int signal_ = 0;
};

// A stop gives the visits this long to end after the hang-up (doors and
// transfers are ended as when a caller hangs up); then the process ends
// anyway, inside the service manager's patience.
constexpr auto kStopWait = std::chrono::milliseconds(3500);
// The last line has this long to be written before the hang-up.
constexpr auto kTellWait = std::chrono::milliseconds(1000);

int Main(int argc, char** argv) {
  // Before any thread starts, so only the signal thread below takes them.
  app::BlockStopSignals();
  app::Core core = app::StartCore(argc, argv, "bbs");
  auto& cfg = core.cfg;
  auto& log = *core.log;
  // Doors and transfers run as children; what one leaves behind (a process
  // that left its group with setsid) comes back here to be ended with it.
  if (Error err = BecomeSubreaper(); err.failed()) {
    log.Warn("%v: what doors leave running may outlive them", err);
  }

  app::Stores opened(core);
  auto& [users, messages, files, netmail] = opened;

  session::Store nodes(*core.db);
  if (Error err = nodes.ClearAll(); err.failed()) {
    log.Fatal("initializing session tracking: %v", err);
  }

  auto menus = menu::LoadDir(cfg.bbs.menus_dir);
  if (!menus) log.Fatal("loading menus: %v", menus.error());
  auto welcome = ansi::LoadScreen(PathJoin(cfg.bbs.screens_dir, "welcome.ans"));
  if (!welcome) log.Fatal("loading welcome screen: %v", welcome.error());

  // The door list is re-read whenever a caller opens it.
  std::vector<doors::Door> door_list = doors::FromConfig(cfg.doors);
  auto load_doors = [&core, &log, door_list] {
    auto fresh = config::Load(core.config_path);
    if (!fresh) {
      log.Warn("reloading doors from %s: %v", core.config_path, fresh.error());
      return door_list;
    }
    return doors::FromConfig(fresh->doors);
  };

  // Security settings take effect within 30 s of an edit.
  config::Getter current = config::Cached(core.config_path, std::chrono::seconds(30), cfg);
  auto security = [current] { return current()->security; };
  auto guard_settings = [current] { return current()->security.GuardSettings(); };
  auto guard = guard::New(*core.db, guard_settings, log);

  bbs::Options opts;
  opts.Nodes = &nodes;
  opts.Users = &users;
  opts.Menus = std::move(*menus);
  opts.Messages = &messages;
  opts.Files = &files;
  opts.Netmail = &netmail;
  opts.Logger = &log;
  opts.SysopName = cfg.bbs.sysop;
  opts.BBSName = cfg.bbs.name;
  opts.FTNAddress = cfg.PrimaryFTNAddress();
  opts.NewUserSL = cfg.bbs.new_user_sl;
  opts.WelcomeScreen = std::move(*welcome);
  opts.ScreensDir = cfg.bbs.screens_dir;
  opts.LastCallers = cfg.interbbs.last_callers;
  opts.Guard = guard.get();
  opts.Security = security;
  opts.Doors = door_list;
  opts.LoadDoors = load_doors;
  opts.MaxUploadBytes = cfg.bbs.MaxUploadBytes();
  opts.MinFreeDiskBytes = cfg.bbs.MinFreeDiskBytes();
  opts.MaxEditorLines = cfg.bbs.MaxEditorLines();
  opts.MaxQWKReplies = cfg.bbs.MaxQWKReplies();
  bbs::Server server(std::move(opts));

  if (LookPath("sexyz").empty()) {
    log.Warn(
        "sexyz not found on PATH: Zmodem file and QWK transfers over Telnet/SSH will fail (see "
        "docs/building-sexyz.md)");
  }

  services::Store registry(*core.db);
  Context run_ctx = Context().WithCancel();
  std::jthread watcher = app::WatchServiceList(
      registry, "bbs", app::ShortVersion(kVersion), run_ctx,
      [&](const std::string& mode) {
        if (mode == "idle") {
          // Callers may still connect meanwhile; a failed read is not idle.
          for (;;) {
            auto online = nodes.List();
            if (online && online->empty()) break;
            std::this_thread::sleep_for(std::chrono::seconds(2));
          }
        }
        log.Info("bbs daemon restarting, as asked in the web admin (%s)", mode);
        app::ExitNow(0);
      },
      log);

  // Door service programs, for the life of the process; they get SIGTERM
  // when it ends.
  doors::Supervisor supervisor;
  supervisor.Programs = [&core, &log, &cfg] {
    auto fresh = config::Load(core.config_path);
    if (!fresh) {
      // A board running on defaults has no file to re-read; asked every
      // 10 s, that would only fill the log.
      if (!Is(fresh.error(), ErrNotExist)) {
        log.Warn("reloading doors from %s: %v", core.config_path, fresh.error());
      }
      return doors::ProgramsFromConfig(cfg.doors);
    }
    return doors::ProgramsFromConfig(fresh->doors);
  };
  supervisor.Store = &registry;
  supervisor.Info = [&log](const std::string& line) { log.Info("%s", line); };
  supervisor.Warn = [&log](const std::string& line) { log.Warn("%s", line); };
  std::jthread supervisor_thread([&] { supervisor.Run(Context()); });

  ErrorChannel errors;
  std::jthread signals = app::WatchStopSignals([&errors](int sig) { errors.Stop(sig); });

  // Each listener caps its callers (each is a thread and a node), and one
  // turned away reads why before the close, in its listener's protocol.
  auto limits = [&log, security](std::string_view protocol, int max_connections,
                                 std::function<std::string(Refusal)> notice) {
    ConnServerOptions o;
    o.max_connections = max_connections;
    // A caller who stops reading is hung up, not served for good.
    o.write_timeout = [security] { return std::chrono::milliseconds(security().WriteTimeout()); };
    o.refused = [&log, protocol](const std::string& remote, Refusal why) {
      log.Warn("[%s] refused %s: %s", protocol, guard::IP(remote), RefusalText(why));
    };
    o.refusal_notice = std::move(notice);
    return o;
  };
  auto line_notice = [](Refusal why) { return "\r\n" + std::string(RefusalLine(why)) + "\r\n"; };
  // A browser turned away reads the line as the page's answer.
  auto web_notice = [](Refusal why) {
    const std::string line = std::string(RefusalLine(why)) + "\r\n";
    return Sprintf(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
        line.size(), line);
  };

  bbs_main::Online online;
  std::unique_ptr<telnet::Server> telnet_server;
  std::jthread telnet_thread;
  if (cfg.telnet.enabled) {
    // The per-address limit is the visit's own (it tells the caller).
    telnet_server = std::make_unique<telnet::Server>(
        cfg.telnet.addr,
        [&server, &online](telnet::Session& conn) {
          bbs_main::Online::Entry entry(online, conn);
          server.Handle(conn);
        },
        limits("telnet", cfg.telnet.MaxConnections(), line_notice));
    telnet_thread = std::jthread([&] {
      log.Info("telnet server listening on %s", cfg.telnet.addr);
      errors.Put(telnet_server->ListenAndServe());
    });
  }
  std::unique_ptr<ssh::Server> ssh_server;
  std::jthread ssh_thread;
  if (cfg.ssh.enabled) {
    auto key = hostkey::LoadOrCreate(cfg.ssh.host_key_path);
    if (!key) log.Fatal("ssh host key: %v", key.error());
    // The RSA key beside it, for terminals that know no Ed25519; an empty
    // path offers the one key alone.
    std::shared_ptr<const hostkey::Signer> rsa_key;
    if (!cfg.ssh.rsa_host_key_path.empty()) {
      auto rsa = hostkey::LoadOrCreate(cfg.ssh.rsa_host_key_path, hostkey::KeyType::kRSA);
      if (!rsa) log.Fatal("ssh host key: %v", rsa.error());
      rsa_key = *rsa;
    }
    // An SSH connection costs a thread before any visit starts, so the
    // per-address limit applies to connections as well as to visits; the
    // refused read why as the disconnect message.
    ConnServerOptions ssh_limits = limits("ssh", cfg.ssh.MaxConnections(), [](Refusal why) {
      return ssh::RefusalNotice(RefusalLine(why));
    });
    ssh_limits.max_per_address = [security] { return security().MaxConnections(); };
    ssh_server = std::make_unique<ssh::Server>(
        cfg.ssh.addr, *key,
        [&server, &online](ssh::Session& conn) {
          bbs_main::Online::Entry entry(online, conn);
          server.Handle(conn);
        },
        std::move(ssh_limits));
    if (rsa_key) ssh_server->AddHostKey(rsa_key);
    ssh_thread = std::jthread([&] {
      log.Info("ssh server listening on %s", cfg.ssh.addr);
      errors.Put(ssh_server->ListenAndServe());
    });
  }
  // Unlike Telnet and SSH, a web address that cannot be bound does not stop
  // the board: several boards (and test runs) share a machine's :8080.
  std::unique_ptr<web::Server> web_server;
  std::jthread web_thread;
  bool web_serving = false;
  if (cfg.web.enabled) {
    auto listener = Listen(cfg.web.addr);
    if (!listener) {
      log.Warn("web: %v; serving on without the web page", listener.error());
    } else {
      web::WebOptions web_options;
      web_options.allowed_origins = cfg.web.allowed_origins;
      web_options.trusted_proxies = cfg.web.trusted_proxies;
      web_options.warn = [&log](const std::string& line) { log.Warn("%s", line); };
      web_server = std::make_unique<web::Server>(
          cfg.web.addr,
          [&server, &online](web::Session& conn) {
            bbs_main::Online::Entry entry(online, conn);
            server.Handle(conn);
          },
          std::move(web_options), limits("web", cfg.web.MaxConnections(), web_notice));
      web_serving = true;
      log.Info("web server listening on %s", cfg.web.addr);
      web_thread = std::jthread(
          [&, l = std::move(*listener)]() mutable { errors.Put(web_server->Serve(std::move(l))); });
    }
  }
  if (!cfg.telnet.enabled && !cfg.ssh.enabled && !web_serving) {
    log.Fatal("both telnet and ssh are disabled in config; nothing to serve");
  }
  auto [failure, signal] = errors.Wait();
  if (signal == 0) log.Fatal("%v", failure);

  // A stop: no new callers, one line to everyone online, then every visit is
  // hung up and waited for; whatever is left of them then goes with the process.
  log.Info("bbs daemon stopping (%s): telling %d caller(s)",
           signal == SIGINT ? "SIGINT" : "SIGTERM",
           (telnet_server ? telnet_server->ActiveSessions() : 0) +
               (ssh_server ? ssh_server->ActiveSessions() : 0) +
               (web_server ? web_server->ActiveSessions() : 0));
  if (telnet_server) telnet_server->Close();
  if (ssh_server) ssh_server->Close();
  if (web_server) web_server->Close();
  std::jthread watchdog([&nodes, &log] {
    std::this_thread::sleep_for(kTellWait + kStopWait);
    log.Warn("stopping: visits still running after %v; ending anyway",
             std::chrono::duration_cast<std::chrono::milliseconds>(kTellWait + kStopWait));
    (void)nodes.ClearAll();
    app::ExitNow(0);
  });
  // The line goes out on its own thread: a caller who stopped reading holds
  // it up only until the hang-up below.
  std::promise<void> told;
  std::future<void> all_told = told.get_future();
  std::jthread last_word([&] {
    online.Tell(cfg.bbs.shutdown_message);
    told.set_value();
  });
  (void)all_told.wait_for(kTellWait);
  if (telnet_server) telnet_server->Shutdown();
  if (ssh_server) ssh_server->Shutdown();
  if (web_server) web_server->Shutdown();
  last_word.join();
  if (Error err = nodes.ClearAll(); err.failed()) log.Warn("clearing the node table: %v", err);
  log.Info("bbs daemon stopped");
  app::ExitNow(0);
}

}  // namespace
}  // namespace quorvalis

int main(int argc, char** argv) {
  return quorvalis::app::RunGuarded("bbs", quorvalis::Main, argc, argv);
}
