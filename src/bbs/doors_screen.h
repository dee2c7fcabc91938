// The doors menu and playing one door for a caller.
//
// Thread-safety: used by the caller-session thread only; LoadDoors must be
// safe to call from any caller's thread.
#pragma once

#include <functional>
#include <vector>

#include "bbs/visit.h"
#include "doors/doors.h"

namespace quorvalis::bbs {

// What the doors menu touches besides the visit.
struct DoorScreens {
  std::vector<doors::Door> doors;                        // the list at start-up
  std::function<std::vector<doors::Door>()> load_doors;  // optional: the current list
};

Error showDoors(Visit& v, const DoorScreens& d);
Error playDoor(Visit& v, const doors::Door& door);

}  // namespace quorvalis::bbs
