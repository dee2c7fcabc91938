/*
 * Takes a caller from the handle prompt to an account, either by checking the password of an
 * existing one or by registering a new one. login() sends a handle the user store knows to
 * authenticateExisting(), and an unknown one through the reserved and blocked tests to
 * registerNew(), which asks all its questions before it creates the account. Running out of
 * password attempts ends login() with an error, while declining to register goes back to the
 * handle prompt. Terminal and store errors leave the loops through TRY.
 */
#include "bbs/login.h"

#include "base/format.h"
#include "base/strings.h"

namespace quorvalis::bbs {

namespace {

// Longest input at the login prompts; more is dropped as it is typed.
constexpr size_t kHandleLimit = 40;
// Used both when a password is chosen and when it is checked, so an overlong one is cut at the
// same point each time.
constexpr size_t kPasswordLimit = 128;
constexpr size_t kRealNameLimit = 60;

// A new password, long enough and typed twice alike.
Result<std::string> PromptNewPassword(Terminal& t) {
  for (;;) {
    TRY(t.Print(kReset + Sprintf("Choose a password (min %d chars): ", user::MinPasswordLength) +
                Yellow()));
    std::string password = TRY(t.ReadLine(Masked::kYes, kPasswordLimit));
    if (static_cast<int>(password.size()) < user::MinPasswordLength) {
      TRY(t.Print(kReset + Red() + "Password too short." + "\n"));
      continue;
    }
    TRY(t.Print(kReset + "Confirm password: " + Yellow()));
    std::string confirm = TRY(t.ReadLine(Masked::kYes, kPasswordLimit));
    if (confirm != password) {
      TRY(t.Print(kReset + Red() + "Passwords did not match." + "\n"));
      continue;
    }
    return password;
  }
}

}  // namespace

Result<user::User> LoginScreens::login(Terminal& t) const {
  for (;;) {
    TRY(t.Print(kReset + "\nEnter your handle: " + Yellow()));
    std::string handle = TrimSpace(TRY(t.ReadLine(Masked::kNo, kHandleLimit)));
    if (handle.empty()) continue;

    // Existing accounts branch off before the reserved and blocked tests, so those tests stop new
    // registrations only.
    if (TRY(s_.users->Exists(handle))) {
      auto account = TRY(authenticateExisting(t, handle));
      if (account) return *account;
      board_.Warn("too many failed login attempts for %s", handle);
      return Errorf("bbs: too many failed login attempts for %s", handle);
    }
    if (user::IsRestrictedUsername(handle) || blockedHandle(handle)) {
      TRY(t.Print(kReset + Red() + "That handle is reserved." + "\n"));
      continue;
    }
    auto [account, created] = TRY(registerNew(t, handle));
    if (created) return account;
  }
}

// Yields the account on success, an empty optional once the attempts run out or the guard blocks
// the caller, and an error when a call fails.
Result<std::optional<user::User>> LoginScreens::authenticateExisting(
    Terminal& t, const std::string& handle) const {
  for (int attempt = 0; attempt < maxLoginAttempts; attempt++) {
    TRY(t.Print(kReset + "Password: " + Yellow()));
    std::string password = TRY(t.ReadLine(Masked::kYes, kPasswordLimit));
    auto account = s_.users->Authenticate(handle, password);
    if (account) {
      if (s_.guard) (void)s_.guard->Succeed(t.RemoteIP);
      return std::optional<user::User>(std::move(*account));
    }
    // Only wrong credentials use up an attempt and reach the guard; any other store error ends the
    // login at once.
    if (!Is(account.error(), user::ErrInvalidCredentials)) return account.error();
    TRY(t.Print(kReset + Red() + "Invalid password." + "\n"));
    if (s_.guard) {
      auto verdict = s_.guard->Fail(t.RemoteIP, handle, t.Protocol);
      if (verdict && verdict->Blocked) {
        TRY(t.Print(kReset + Red() + verdict->Message() + kReset + "\n"));
        break;
      }
    }
  }
  return std::optional<user::User>();
}

Result<std::pair<user::User, bool>> LoginScreens::registerNew(Terminal& t,
                                                             const std::string& handle) const {
  TRY(t.Print(kReset + "\n" + Green() + handle + " is a new handle." + "\n" +
              "Create a new account? (Y/n) " + Yellow()));
  std::string answer = ToUpper(TrimSpace(TRY(t.ReadLine())));
  // Plain Enter counts as yes. The User in a declined result is an empty placeholder, so the flag
  // must be looked at first.
  if (!answer.empty() && answer != "Y") return std::pair{user::User(), false};

  std::string password = TRY(PromptNewPassword(t));
  std::string real_name = TRY(promptRealName(t));

  int level = s_.new_user_sl;
  auto approval = user::Approval::kValidated;
  if (s_.security) {
    // One copy is taken so that Approval() and Pending() come from the same settings. With
    // new_user_sl 20 and Pending() 5, approval turned on asks for level 5.
    config::SecurityConfig sec = s_.security();
    if (sec.Approval()) {
      approval = user::Approval::kPending;
      level = sec.Pending();
    }
  }
  // Nothing is stored before this call, so a caller who drops at one of the prompts leaves no
  // half-made account.
  user::User account = TRY(s_.users->RegisterNew(handle, password, level, approval));
  TRY(s_.users->SetRealName(account.ID, real_name));
  account.RealName = real_name;

  if (account.Validated) {
    board_.Info("new account registered: %s (SL %d)", account.Username, account.SecurityLevel);
  } else {
    board_.Info("new account registered: %s (SL %d), waiting for approval", account.Username,
                account.SecurityLevel);
  }
  TRY(PrintDone(t, "Account created. Welcome, " + handle + "!"));
  if (!account.Validated) TRY(t.Print(Yellow() + std::string(kWaitingText) + kReset + "\n"));
  if (account.SecurityLevel >= user::SLSysop) {
    TRY(t.Print(Yellow() + "You are the first user and have been granted sysop access (SL 255)." +
                "\n"));
  }
  return std::pair{std::move(account), true};
}

Result<std::string> LoginScreens::promptRealName(Terminal& t) const {
  for (;;) {
    TRY(t.Print(kReset + "Real name: " + Yellow()));
    std::string name = TrimSpace(TRY(t.ReadLine(Masked::kNo, kRealNameLimit)));
    if (name.empty()) {
      TRY(t.Print(kReset + Red() + "Real name is required." + "\n"));
      continue;
    }
    if (user::IsRestrictedRealName(name)) {
      TRY(t.Print(kReset + Red() + "That name is reserved." + "\n"));
      continue;
    }
    return name;
  }
}

// Whole handles are compared, trimmed and in lower case: an entry " Admin " blocks "ADMIN" but not
// "admin2". Without a security getter nothing is blocked.
bool LoginScreens::blockedHandle(const std::string& handle) const {
  if (!s_.security) return false;
  std::string want = ToLower(TrimSpace(handle));
  for (const auto& blocked : s_.security().blocked_handles) {
    if (ToLower(TrimSpace(blocked)) == want) return true;
  }
  return false;
}

}  // namespace quorvalis::bbs
