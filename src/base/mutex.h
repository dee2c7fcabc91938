// Mutex, MutexLock and CondVar: std::mutex and a condition variable with the
// thread-safety attributes of base/thread_annotations.h, so that the clang
// build checks every GUARDED_BY field and REQUIRES function against them.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Add() EXCLUDES(mu_) { MutexLock lock(mu_); count_++; cv_.SignalAll(); }
//   void AwaitOne() EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     while (count_ == 0) cv_.Wait(mu_);
//   }
//
// A predicate or lambda that reads guarded fields is a function of its own
// to the analysis: start it with mu_.AssertHeld().
//
// Thread-safety: Mutex and CondVar may be used from any thread; a MutexLock
// belongs to the thread that made it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace quorvalis {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the lock (inside a wait predicate).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

  // BasicLockable, for the condition variable's own use.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds mu from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable used with a Mutex the caller holds. Waits return with
// the mutex held again; they may wake without a signal, so callers loop on
// their condition.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // Waits until done() holds or st is stopped; returns done().
  template <class Pred>
  bool Wait(Mutex& mu, std::stop_token st, Pred done) REQUIRES(mu) {
    return cv_.wait(mu, std::move(st), std::move(done));
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace quorvalis
