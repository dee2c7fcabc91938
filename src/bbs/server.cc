/*
 * Carries a caller from a fresh connection to the end of the menus in two layers: the outer one
 * admits the address, takes a node and sets up the terminal, and the inner one runs login and the
 * screens. What the outer layer takes, it gives back through scope guards, whether the inner layer
 * returns or throws. The options become a board and a set of screen families once, at
 * construction; a family whose stores are absent stays empty, so a visit tests for it before use.
 * Security settings are instead read through a getter each time they are needed.
 */
#include "bbs/server.h"

#include <thread>

#include "base/conn_server.h"
#include "bbs/newscan.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

using namespace std::chrono_literals;

namespace {

constexpr auto kRefusalPause = 300ms;

// Runs a function when the scope ends, whatever ends it.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  // A destructor is noexcept by default, so f must not throw: an exception leaving it would end
  // the whole process.
  ~Finally() { f_(); }
  // A copy would run the function a second time.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

Board BoardOf(const Options& o) { return {o.BBSName, o.SysopName, o.ScreensDir, o.Logger}; }

ScreenFamilies ScreenFamiliesOf(const Options& o) {
  ScreenFamilies f;
  f.nodes = o.Nodes;
  f.doors = {o.Doors, o.LoadDoors};
  // File uploads and QWK share these bounds.
  const Uploads uploads{o.MaxUploadBytes, o.MinFreeDiskBytes, o.FreeDiskBytes};
  // The families take their stores by dereferencing the option pointers, so each is built only
  // after every pointer it uses has been tested.
  if (o.Users) f.sysop.emplace(SysopScreens{*o.Users, o.NewUserSL});
  if (o.Messages) f.messages.emplace(MessageScreens{*o.Messages, o.MaxEditorLines});
  if (o.Files) f.files.emplace(FileScreens{*o.Files, uploads});
  if (o.Netmail && o.Users) {
    f.netmail.emplace(NetmailScreens{*o.Netmail, *o.Users, o.FTNAddress, o.MaxEditorLines});
  }
  if (o.Messages && o.Netmail && o.Users) {
    f.qwk.emplace(QWKScreens{*o.Messages, *o.Netmail, *o.Users, o.FTNAddress, o.MaxQWKReplies,
                             uploads});
  }
  if (o.Messages && o.Users) {
    f.profile.emplace(ProfileScreens{*o.Users, *o.Messages});
    f.last_callers.emplace(LastCallersScreens{o.LastCallers, *o.Messages, *o.Users});
  }
  return f;
}

Server::Server(Options opts)
    : o_(std::move(opts)),
      board_(BoardOf(o_)),
      families_(ScreenFamiliesOf(o_)),
      menus_(o_.Menus, families_),
      login_(LoginSettings{o_.Users, o_.Guard, o_.Security, o_.NewUserSL}, board_) {}

void Server::Handle(Conn& conn) {
  const std::string protocol = conn.Protocol();
  const std::string peer = conn.RemoteAddr();
  const std::string ip = guard::IP(peer);

  bool counted = false;
  // A refusal returns before any guard exists, which is right because admit has counted nothing in
  // that case.
  if (!admit(conn, ip, protocol, &counted)) return;
  // Close must pair with a successful Open, and without a Security getter no Open happens.
  // Declared before the leave guard, this one runs after it.
  Finally release([&] {
    if (counted) conns_.Close(ip);
  });

  auto node = o_.Nodes->Join(peer, conn.TermType());
  if (!node) return;
  board_.Info("[%s] node %d connected from %s (%s)", protocol, *node, peer,
              ansi::EscapeControls(conn.TermType()));
  Finally leave([&] {
    board_.Info("[%s] node %d disconnected", protocol, *node);
    (void)o_.Nodes->Leave(*node);
  });

  Terminal t(conn, *node);
  t.RemoteIP = ip;
  t.Protocol = protocol;
  // This limit covers the time up to login; visit then sets the longer one.
  t.SetIdleLimit(security().LoginTimeout());
  // A fault inside one visit ends that visit as if the caller hung up; the
  // clean-up above still runs and other callers carry on.
  try {
    visit(t, *node, protocol);
  } catch (const std::exception& e) {
    board_.Warn("[%s] node %d: visit ended by an internal error: %s", protocol, *node, e.what());
  } catch (...) {
    board_.Warn("[%s] node %d: visit ended by an internal error", protocol, *node);
  }
  // IdleLimit is whichever limit was in force when the caller fell silent, so a login timeout of
  // one second is logged as "no input for 1s".
  if (t.IdledOut()) {
    board_.Info("[%s] node %d: no input for %v, call ended", protocol, *node,
                std::chrono::duration_cast<std::chrono::seconds>(t.IdleLimit()));
  }
}

bool Server::admit(Conn& conn, const std::string& ip, const std::string& protocol, bool* counted) {
  if (o_.Guard) {
    // The lockout comes before the connection count, so a locked-out address never takes up a
    // slot.
    auto verdict = o_.Guard->Check(ip);
    if (verdict && verdict->Blocked) {
      board_.Warn("[%s] refused %s: locked out", protocol, ip);
      (void)conn.Write("\r\n" + verdict->Message() + "\r\n");
      std::this_thread::sleep_for(kRefusalPause);
      return false;
    }
  }
  if (o_.Security) {
    int max = o_.Security().MaxConnections();
    if (!conns_.Open(ip, max)) {
      board_.Warn("[%s] refused %s: too many connections from it", protocol, ip);
      (void)conn.Write("\r\n" + std::string(kAddressFullLine) + "\r\n");
      std::this_thread::sleep_for(kRefusalPause);
      return false;
    }
    *counted = true;
  }
  return true;
}

config::SecurityConfig Server::security() const {
  return o_.Security ? o_.Security() : config::SecurityConfig();
}

void Server::visit(Terminal& t, int node, const std::string& protocol) {
  auto detected = t.DetectCharset();
  if (!detected) return;
  t.SetCharset(detected->Found);
  board_.Info("[%s] node %d: screens in %s (%s)", protocol, node, CharsetLabel(detected->Found),
              ansi::EscapeControls(detected->Why));
  // The welcome.
  if (t.Print(ansi::RenderLayout(o_.WelcomeScreen, board_.baseVars(node), t.Width())).failed()) {
    return;
  }
  auto account = login_.login(t);
  // Without an account the call ends before post_call exists, so it leaves no last-callers entry.
  if (!account) return;

  (void)o_.Nodes->SetUsername(node, account->Username);
  t.SetLocation(account->Location());
  ApplyCharsetChoice(t, account->TerminalCharset);
  // Logged in, a caller may read for a while: a longer limit, with a warning
  // a minute ahead.
  t.SetIdleLimit(security().IdleTimeout(), std::chrono::minutes(1));
  board_.Info("[%s] node %d: %s logged in", protocol, node, account->Username);
  Visit v(t, *account, board_);
  // However the visit ends from here on, the call goes on the last-callers list.
  Finally post_call([&] {
    if (families_.last_callers) postLastCaller(board_, *families_.last_callers, *account);
  });

  Error err;
  if (o_.LastCallers.show_at_login && families_.last_callers) {
    err = showLastCallers(v, *families_.last_callers);
    if (err.failed()) {
      board_.Warn("[%s] node %d (%s): last callers: %v", protocol, node, account->Username, err);
      return;
    }
  }
  if (families_.messages && families_.netmail) {
    err = loginSummary(v, *families_.messages, *families_.netmail);
    if (err.failed()) {
      board_.Warn("[%s] node %d (%s): login summary: %v", protocol, node, account->Username, err);
      return;
    }
  }
  err = menus_.runMenu(v, "main");
  // errLogoff is the normal way out of the menus. Anything else, such as a goto to a menu that
  // does not exist, is logged and shown to the caller.
  if (!Is(err, errLogoff)) {
    board_.Warn("[%s] node %d (%s): menu error: %v", protocol, node, account->Username, err);
    (void)t.Print("\n" + Red() + "Menu error: " + err.Text() + "\n");
  }
  std::this_thread::sleep_for(kRefusalPause);
}

}  // namespace quorvalis::bbs
