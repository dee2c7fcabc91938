// Sysop commands of the sysop menu that have a file of their own.
#pragma once

#include "bbs/server.h"

namespace quorvalis::bbs {

// Lists the accounts waiting for approval and approves one at the board's
// new-user level.
Error approveAccount(Server& s, Terminal& t, user::User& me);

}  // namespace quorvalis::bbs
