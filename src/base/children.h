// Child processes: what every program this system starts needs, in one
// place (doors, transfers, background programs).
//
// Descriptors: a child gets the descriptors it is handed and no others.
// Whatever else is open here -- descriptors this process inherited without
// close-on-exec from whoever started it, or that a library opened without
// it -- is closed at the child's exec (CloseOnExecAbove, called in the child).
//
// Descendants: a daemon that runs programs for callers makes itself a child
// subreaper at start (BecomeSubreaper). A process such a program leaves
// behind -- a grandchild that called setsid, whose parent then ended -- then
// comes back to this process instead of to init, and EndOrphans ends it.
// To tell those orphans from the children still in use, every child is
// started through ForkChild and counts as this process's own until
// CollectChild reaps it. In a subreaper ForkChild makes each child a
// subreaper too (kept across exec), so that while a child runs, whatever its
// own descendants leave behind goes to it rather than here: a process that
// reaches this one unclaimed was left by a child that has ended, never one a
// running door or transfer still relies on.
//
// Exit statuses: CollectChild reaps one child by its id and orphans are
// reaped by theirs. Nothing here waits for "any child", so no thread ever
// loses the status of the child it waits for to another.
//
// Thread-safety: every function may be called from any thread. ForkChild
// forks a multi-threaded process: until exec or _exit the child may make
// only async-signal-safe calls (CloseOnExecAbove is one).
#pragma once

#include <sys/types.h>

#include <span>

#include "base/result.h"

namespace quorvalis {

// Makes this process a child subreaper for the rest of its life. Every child
// of such a process must be started with ForkChild.
Error BecomeSubreaper();

// fork(), with the child counted as this process's own until CollectChild.
// In the child (0 returned) of a subreaper, the child is made a subreaper.
// -1 (errno set) when fork fails.
pid_t ForkChild();

// Waits until pid (started with ForkChild) has ended, reaps it and returns
// its wait status (-1 when it cannot be waited for); it is no longer counted
// afterwards.
int CollectChild(pid_t pid);

// In a subreaper: kills (SIGKILL) and reaps every child of this process that
// ForkChild did not start or CollectChild already reaped, and what those
// leave behind in turn, until none is left. Returns how many it ended; 0
// when this process is not a subreaper. Call it once a child is collected.
int EndOrphans();

// Marks every descriptor from 3 up close-on-exec except those in keep (the
// ones a child was handed, already in place). For a forked child before
// exec: async-signal-safe.
void CloseOnExecAbove(std::span<const int> keep);

}  // namespace quorvalis
