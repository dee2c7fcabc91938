// Login and registration: the handle prompt, the password check (with the
// login guard told of failures and successes), and the new-account form
// with its real name and approval level.
//
// Thread-safety: read-only after construction and shared by every visit;
// login runs on the caller's thread. The stores, the guard and the security
// getter are thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "bbs/terminal.h"
#include "bbs/visit.h"
#include "config/config.h"
#include "guard/guard.h"
#include "user/user.h"

namespace quorvalis::bbs {

inline constexpr int maxLoginAttempts = 3;

struct LoginSettings {
  user::Store* users = nullptr;  // required by login
  guard::Guard* guard = nullptr;                     // optional
  std::function<config::SecurityConfig()> security;  // optional
  int new_user_sl = 0;
};

class LoginScreens {
 public:
  // board is not owned and outlives this.
  LoginScreens(LoginSettings settings, const Board& board)
      : s_(std::move(settings)), board_(board) {}

  // The caller's account, logged in or newly registered.
  Result<user::User> login(Terminal& t) const;
  bool blockedHandle(const std::string& handle) const;

 private:
  Result<std::optional<user::User>> authenticateExisting(Terminal& t,
                                                         const std::string& handle) const;
  // The account and whether one was created (false: the caller declined).
  Result<std::pair<user::User, bool>> registerNew(Terminal& t, const std::string& handle) const;
  Result<std::string> promptRealName(Terminal& t) const;

  LoginSettings s_;
  const Board& board_;
};

}  // namespace quorvalis::bbs
