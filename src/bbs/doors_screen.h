// The doors menu and playing one door for a caller.
#pragma once

#include "bbs/server.h"
#include "doors/doors.h"

namespace quorvalis::bbs {

Error showDoors(Server& s, Terminal& t, user::User& u);
Error playDoor(Server& s, Terminal& t, const user::User& u, const doors::Door& door);

}  // namespace quorvalis::bbs
