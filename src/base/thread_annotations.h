// Clang's thread-safety attributes as macros: which mutex guards a field,
// which lock a function needs or must not hold, and which types are locks.
// A clang build with -Wthread-safety checks them at compile time; other
// compilers see nothing. Use them with base/mutex.h (libstdc++'s std::mutex
// carries no attributes).
//
// Thread-safety: compile-time only; no code is generated.
#pragma once

#if defined(__clang__)
#define QUORVALIS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVALIS_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) QUORVALIS_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY QUORVALIS_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define GUARDED_BY(x) QUORVALIS_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) QUORVALIS_THREAD_ANNOTATION(pt_guarded_by(x))
// A lock taken only after (before) the named ones.
#define ACQUIRED_AFTER(...) QUORVALIS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QUORVALIS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the lock(s).
#define REQUIRES(...) QUORVALIS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock(s) (the function takes them).
#define EXCLUDES(...) QUORVALIS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (gives up) the lock(s) and returns with (without) them.
#define ACQUIRE(...) QUORVALIS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORVALIS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUORVALIS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks that the lock is held; the analysis takes it as held.
#define ASSERT_CAPABILITY(x) QUORVALIS_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the named lock.
#define RETURN_CAPABILITY(x) QUORVALIS_THREAD_ANNOTATION(lock_returned(x))
// Opts a function out of the analysis; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS QUORVALIS_THREAD_ANNOTATION(no_thread_safety_analysis)
