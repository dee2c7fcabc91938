#include "bbs/server.h"

#include <ctime>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "bbs/extras.h"
#include "bbs/screens.h"
#include "kit/ansi/layout.h"
#include "kit/ansi/sanitize.h"

namespace quorvalis::bbs {

using namespace std::chrono_literals;

std::string Red() { return ansi::FG(1, true); }
std::string Green() { return ansi::FG(2, true); }
std::string Yellow() { return ansi::FG(3, true); }
std::string Cyan() { return ansi::FG(6, true); }
std::string White() { return ansi::FG(7, true); }

namespace {

constexpr const char* kWaitingText =
    "Your account is waiting for the sysop's approval. Until then you can read\r\n"
    "everything and write netmail to the sysop; posting, doors and uploads follow.";

constexpr auto kRefusalPause = 300ms;

// Longest input at the login prompts; more is dropped as it is typed.
constexpr size_t kHandleLimit = 40;
constexpr size_t kPasswordLimit = 128;
constexpr size_t kRealNameLimit = 60;

// Runs a function when the scope ends, whatever ends it.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

std::string LocalStamp(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

Server::Server(Options opts) : o_(std::move(opts)) {}

ansi::Vars Server::baseVars(int node) const {
  return {{"VERSION", std::string(Version)},
          {"BBSNAME", o_.BBSName},
          {"SYSOP", o_.SysopName},
          {"NODE", std::to_string(node)},
          {"DATE", LocalStamp("%Y-%m-%d")},
          {"TIME", LocalStamp("%H:%M:%S")}};
}

ansi::Vars Server::userVars(const user::User& account, int node) const {
  ansi::Vars v = baseVars(node);
  auto now = std::chrono::system_clock::now();
  cctz::time_zone zone = account.Location();
  v["DATE"] = cctz::format("%Y-%m-%d", now, zone);
  v["TIME"] = cctz::format("%H:%M:%S", now, zone);
  v["USERNAME"] = account.Username;
  v["SL"] = std::to_string(account.SecurityLevel);
  v["TOTALCALLS"] = std::to_string(account.TotalCalls);
  return v;
}

void Server::Handle(Conn& conn) {
  const std::string protocol = conn.Protocol();
  const std::string peer = conn.RemoteAddr();
  const std::string ip = guard::IP(peer);

  if (o_.Guard) {
    auto verdict = o_.Guard->Check(ip);
    if (verdict && verdict->Blocked) {
      Warn("[%s] refused %s: locked out", protocol, ip);
      (void)conn.Write("\r\n" + verdict->Message() + "\r\n");
      std::this_thread::sleep_for(kRefusalPause);
      return;
    }
  }

  bool counted = false;
  if (o_.Security) {
    int max = o_.Security().MaxConnections();
    if (!conns_.Open(ip, max)) {
      Warn("[%s] refused %s: too many connections from it", protocol, ip);
      (void)conn.Write("\r\nToo many connections from your address.\r\n");
      std::this_thread::sleep_for(kRefusalPause);
      return;
    }
    counted = true;
  }
  Finally release([&] {
    if (counted) conns_.Close(ip);
  });

  auto node = o_.Nodes->Join(peer, conn.TermType());
  if (!node) return;
  Info("[%s] node %d connected from %s (%s)", protocol, *node, peer,
       ansi::EscapeControls(conn.TermType()));
  Finally leave([&] {
    Info("[%s] node %d disconnected", protocol, *node);
    (void)o_.Nodes->Leave(*node);
  });

  Terminal t(conn, *node);
  t.RemoteIP = ip;
  t.Protocol = protocol;
  t.SetIdleLimit(security().LoginTimeout());
  // A fault inside one visit ends that visit as if the caller hung up; the
  // clean-up above still runs and other callers carry on.
  try {
    visit(t, ip, *node, protocol);
  } catch (const std::exception& e) {
    Warn("[%s] node %d: visit ended by an internal error: %s", protocol, *node, e.what());
  } catch (...) {
    Warn("[%s] node %d: visit ended by an internal error", protocol, *node);
  }
  if (t.IdledOut()) {
    Info("[%s] node %d: no input for %v, call ended",
         protocol, *node, std::chrono::duration_cast<std::chrono::seconds>(t.IdleLimit()));
  }
}

config::SecurityConfig Server::security() const {
  return o_.Security ? o_.Security() : config::SecurityConfig();
}

void Server::visit(Terminal& t, const std::string& ip, int node, const std::string& protocol) {
  auto detected = t.DetectCharset();
  if (!detected) return;
  t.SetCharset(detected->Found);
  Info("[%s] node %d: screens in %s (%s)", protocol, node, CharsetLabel(detected->Found),
       ansi::EscapeControls(detected->Why));
  if (welcome(t, node).failed()) return;
  auto account = login(t);
  if (!account) return;

  (void)o_.Nodes->SetUsername(node, account->Username);
  t.SetLocation(account->Location());
  applyCharsetChoice(t, account->TerminalCharset);
  // Logged in, a caller may read for a while: a longer limit, with a warning
  // a minute ahead.
  t.SetIdleLimit(security().IdleTimeout(), std::chrono::minutes(1));
  Info("[%s] node %d: %s logged in", protocol, node, account->Username);
  // However the visit ends from here on, the call goes on the last-callers list.
  Finally post_call([&] { postLastCaller(*this, *account); });

  Error err;
  if (o_.LastCallers.show_at_login) {
    err = showLastCallers(*this, t, *account);
    if (err.failed()) {
      Warn("[%s] node %d (%s): last callers: %v", protocol, node, account->Username, err);
      return;
    }
  }
  err = loginSummary(*this, t, *account);
  if (err.failed()) {
    Warn("[%s] node %d (%s): login summary: %v", protocol, node, account->Username, err);
    return;
  }
  err = runMenu(t, *account, node, "main");
  if (!Is(err, errLogoff)) {
    Warn("[%s] node %d (%s): menu error: %v", protocol, node, account->Username, err);
    (void)t.Print("\n" + Red() + "Menu error: " + err.Text() + "\n");
  }
  std::this_thread::sleep_for(kRefusalPause);
}

Error Server::welcome(Terminal& t, int node) {
  return t.Print(ansi::RenderLayout(o_.WelcomeScreen, baseVars(node), t.Width()));
}

Result<user::User> Server::login(Terminal& t) {
  for (;;) {
    TRY(t.Print(Reset + "\nEnter your handle: " + Yellow()));
    std::string handle = TrimSpace(TRY(t.ReadLine(Masked::kNo, kHandleLimit)));
    if (handle.empty()) continue;

    if (TRY(o_.Users->Exists(handle))) {
      auto account = TRY(authenticateExisting(t, handle));
      if (account) return *account;
      Warn("too many failed login attempts for %s", handle);
      return Errorf("bbs: too many failed login attempts for %s", handle);
    }
    if (user::IsRestrictedUsername(handle) || blockedHandle(handle)) {
      TRY(t.Print(Reset + Red() + "That handle is reserved." + "\n"));
      continue;
    }
    auto [account, created] = TRY(registerNew(t, handle));
    if (created) return account;
  }
}

Result<std::optional<user::User>> Server::authenticateExisting(Terminal& t,
                                                              const std::string& handle) {
  for (int attempt = 0; attempt < maxLoginAttempts; attempt++) {
    TRY(t.Print(Reset + "Password: " + Yellow()));
    std::string password = TRY(t.ReadLine(Masked::kYes, kPasswordLimit));
    auto account = o_.Users->Authenticate(handle, password);
    if (account) {
      if (o_.Guard) (void)o_.Guard->Succeed(t.RemoteIP);
      return std::optional<user::User>(std::move(*account));
    }
    if (!Is(account.error(), user::ErrInvalidCredentials)) return account.error();
    TRY(t.Print(Reset + Red() + "Invalid password." + "\n"));
    if (o_.Guard) {
      auto verdict = o_.Guard->Fail(t.RemoteIP, handle, t.Protocol);
      if (verdict && verdict->Blocked) {
        TRY(t.Print(Reset + Red() + verdict->Message() + Reset + "\n"));
        break;
      }
    }
  }
  return std::optional<user::User>();
}

Result<std::pair<user::User, bool>> Server::registerNew(Terminal& t, const std::string& handle) {
  TRY(t.Print(Reset + "\n" + Green() + handle + " is a new handle." + "\n" +
              "Create a new account? (Y/n) " + Yellow()));
  std::string answer = ToUpper(TrimSpace(TRY(t.ReadLine())));
  if (!answer.empty() && answer != "Y") return std::pair{user::User(), false};

  std::string password;
  for (;;) {
    TRY(t.Print(Reset + Sprintf("Choose a password (min %d chars): ", user::MinPasswordLength) +
                Yellow()));
    password = TRY(t.ReadLine(Masked::kYes, kPasswordLimit));
    if (static_cast<int>(password.size()) < user::MinPasswordLength) {
      TRY(t.Print(Reset + Red() + "Password too short." + "\n"));
      continue;
    }
    TRY(t.Print(Reset + "Confirm password: " + Yellow()));
    std::string confirm = TRY(t.ReadLine(Masked::kYes, kPasswordLimit));
    if (confirm != password) {
      TRY(t.Print(Reset + Red() + "Passwords did not match." + "\n"));
      continue;
    }
    break;
  }
  std::string real_name = TRY(promptRealName(t));

  int level = o_.NewUserSL;
  auto approval = user::Approval::kValidated;
  if (o_.Security) {
    config::SecurityConfig sec = o_.Security();
    if (sec.Approval()) {
      approval = user::Approval::kPending;
      level = sec.Pending();
    }
  }
  user::User account = TRY(o_.Users->RegisterNew(handle, password, level, approval));
  TRY(o_.Users->SetRealName(account.ID, real_name));
  account.RealName = real_name;

  if (account.Validated) {
    Info("new account registered: %s (SL %d)", account.Username, account.SecurityLevel);
  } else {
    Info("new account registered: %s (SL %d), waiting for approval", account.Username,
         account.SecurityLevel);
  }
  TRY(t.Print(Reset + Green() + "Account created. Welcome, " + handle + "!" + "\n"));
  if (!account.Validated) TRY(t.Print(Yellow() + kWaitingText + Reset + "\n"));
  if (account.SecurityLevel >= user::SLSysop) {
    TRY(t.Print(Yellow() + "You are the first user and have been granted sysop access (SL 255)." +
                "\n"));
  }
  return std::pair{std::move(account), true};
}

Result<std::string> Server::promptRealName(Terminal& t) {
  for (;;) {
    TRY(t.Print(Reset + "Real name: " + Yellow()));
    std::string name = TrimSpace(TRY(t.ReadLine(Masked::kNo, kRealNameLimit)));
    if (name.empty()) {
      TRY(t.Print(Reset + Red() + "Real name is required." + "\n"));
      continue;
    }
    if (user::IsRestrictedRealName(name)) {
      TRY(t.Print(Reset + Red() + "That name is reserved." + "\n"));
      continue;
    }
    return name;
  }
}

void applyCharsetChoice(Terminal& t, user::Charset choice) {
  switch (choice) {
    case user::Charset::kCP437:
      t.SetCharset(Charset::kCP437);
      return;
    case user::Charset::kUTF8:
      t.SetCharset(Charset::kUTF8);
      return;
    case user::Charset::kAuto:
      t.SetCharset(t.DetectedCharset());
      return;
  }
}

bool Server::blockedHandle(const std::string& handle) const {
  if (!o_.Security) return false;
  std::string want = ToLower(TrimSpace(handle));
  for (const auto& blocked : o_.Security().blocked_handles) {
    if (ToLower(TrimSpace(blocked)) == want) return true;
  }
  return false;
}

bool Server::mayPost(Terminal& t, const user::User& account) {
  if (account.Validated) return true;
  (void)t.Print(Reset + "\r\n" + Yellow() + kWaitingText + Reset + "\n");
  (void)pauseForKey(t);
  return false;
}

Error Server::pauseForKey(Terminal& t) {
  TRY(t.Print("\n" + White() + "Press Enter to continue..." + Reset));
  return t.ReadLine().err();
}

Error Server::printLogoffScreen(Terminal& t, const user::User& account, int node) {
  auto screen = ansi::LoadScreen(PathJoin(o_.ScreensDir, "logoff.ans"));
  if (!screen) return t.Print("\nGoodbye, " + account.Username + "!" + "\n");
  return t.Print(ansi::RenderLayout(*screen, userVars(account, node), t.Width()));
}

}  // namespace quorvalis::bbs
