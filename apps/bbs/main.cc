// bbs: serves callers over Telnet, SSH and the web (a browser's WebSocket).
// It has no console of its own: it ends on a fatal error (status 1) or when
// the web admin asks it to restart (status 0), and relies on the service
// manager to start it again.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/children.h"
#include "base/conn_server.h"
#include "base/context.h"
#include "base/files.h"
#include "base/stdlog.h"
#include "base/version.h"
#include "bbs/server.h"
#include "doors/doors.h"
#include "doors/supervisor.h"
#include "guard/guard.h"
#include "hostkey/hostkey.h"
#include "kit/ansi/screen.h"
#include "menu/menu.h"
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

// The first failure of a listener; the main thread waits on it.
class ErrorChannel {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(err);
    cv_.notify_all();
  }
  Error Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> first_;
};

int Main(int argc, char** argv) {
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
  std::jthread watcher;
  auto instance = registry.Register("bbs", app::ShortVersion(kVersion));
  if (!instance) {
    log.Warn("registering with the service list: %v", instance.error());
  } else {
    watcher = std::jthread([&, inst = *instance] {
      inst.Run(run_ctx, [&](const std::string& mode) {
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
      });
    });
  }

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

  // Callers at once per listener: each is a thread and a node, so a flood of
  // connections is refused rather than served until the host gives out.
  constexpr int kMaxCallersPerListener = 256;
  auto limits = [&log, security](std::string_view protocol) {
    ConnServerOptions o;
    o.max_connections = kMaxCallersPerListener;
    // A caller who stops reading is hung up, not served for good.
    o.write_timeout = [security] { return std::chrono::milliseconds(security().WriteTimeout()); };
    o.refused = [&log, protocol](const std::string& remote, Refusal why) {
      log.Warn("[%s] refused %s: %s", protocol, guard::IP(remote), RefusalText(why));
    };
    return o;
  };

  ErrorChannel errors;
  std::unique_ptr<telnet::Server> telnet_server;
  std::jthread telnet_thread;
  if (cfg.telnet.enabled) {
    // The per-address limit is the visit's own (it tells the caller).
    telnet_server = std::make_unique<telnet::Server>(
        cfg.telnet.addr, [&server](telnet::Session& conn) { server.Handle(conn); },
        limits("telnet"));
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
    // An SSH connection costs a thread before any visit starts, so the
    // per-address limit applies to connections as well as to visits.
    ConnServerOptions ssh_limits = limits("ssh");
    ssh_limits.max_per_address = [security] { return security().MaxConnections(); };
    ssh_server = std::make_unique<ssh::Server>(
        cfg.ssh.addr, *key, [&server](ssh::Session& conn) { server.Handle(conn); },
        std::move(ssh_limits));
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
          cfg.web.addr, [&server](web::Session& conn) { server.Handle(conn); },
          std::move(web_options), limits("web"));
      web_serving = true;
      log.Info("web server listening on %s", cfg.web.addr);
      web_thread = std::jthread([&, l = std::move(*listener)]() mutable {
        errors.Put(web_server->Serve(std::move(l)));
      });
    }
  }
  if (!cfg.telnet.enabled && !cfg.ssh.enabled && !web_serving) {
    log.Fatal("both telnet and ssh are disabled in config; nothing to serve");
  }
  Error first = errors.Wait();
  log.Fatal("%v", first);
}

}  // namespace
}  // namespace quorvalis

int main(int argc, char** argv) {
  return quorvalis::app::RunGuarded("bbs", quorvalis::Main, argc, argv);
}
