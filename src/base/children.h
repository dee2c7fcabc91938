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
// Starting a program: SpawnChild does the whole fork-and-exec with the
// set-up every program started here gets (its descriptors and no others, its
// own process group or session, default signal handling) and reports where
// the child failed before its program ran. Reap it with CollectChild.
//
// Thread-safety: every function may be called from any thread. ForkChild
// forks a multi-threaded process: until exec or _exit the child may make
// only async-signal-safe calls (CloseOnExecAbove is one).
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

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

struct SpawnOptions {
  std::string path;  // the program; no PATH look-up
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // nullopt: this process's environment
  std::string dir;                              // empty: this process's
  // The child's descriptors: its number child is a copy of this process's
  // ours. Of 0, 1 and 2, those not given are the null device.
  struct Fd {
    int child;
    int ours;
  };
  std::vector<Fd> fds;
  enum class Group {
    kNewGroup,
    kNewSession,
    // A new session whose controlling terminal is the child's descriptor 0.
    kNewSessionWithTerminal,
  };
  Group group = Group::kNewGroup;
  int parent_death_signal = 0;  // 0: none
};

// Where starting a child failed: here (forking, the pipes and the null
// device), or in the child before its program ran.
enum class SpawnStage { kParent, kSetUp, kDir, kExec };

// Starts a child (ForkChild) running options.path. On failure, *failed_at
// tells the stage; the error carries its errno, with the context "fork",
// "pipe" or "opening /dev/null" when it was this process's, none when it was
// the child's (which has then been collected).
Result<pid_t> SpawnChild(const SpawnOptions& options, SpawnStage* failed_at);

}  // namespace quorvalis
