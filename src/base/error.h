// Error values in the style used throughout the system: an empty Error means
// success and costs one null pointer; a failure carries its text, an optional
// sentinel kind (compared by identity), an optional errno and the wrapped
// cause, so that callers can recognise an expected outcome anywhere in a
// chain of "prefix: cause" wrappings.
//
// Thread-safety: Error is an immutable value; copies share their state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvalis {

// A fixed error value. Declare as `inline constexpr ErrorKind ErrFoo{"text"};`
// in the owning component's header; its address is its identity.
struct ErrorKind {
  const char* text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // Sentinel error: text of the kind, Is(err, kind) holds.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor)

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // An error from a system call: "<context>: <strerror>" (or just strerror
  // when context is empty), carrying errno for Is(err, ErrNotExist) and the like.
  static Error FromErrno(int errnum, std::string_view context = {});
  // An error with its own text that still answers Is(err, kind).
  static Error New(std::string text, const ErrorKind& kind);
  // Text with an optional cause kept recognisable (used by Errorf's %w).
  static Error WithCause(std::string text, Error cause);

  bool ok() const { return state_ == nullptr; }
  bool failed() const { return state_ != nullptr; }

  // The full text ("" for success).
  const std::string& Text() const;
  // The errno carried by this error or the first cause that has one (0 if none).
  int Errno() const;
  const Error* Cause() const;
  const ErrorKind* Kind() const;

  // "prefix: text", keeping this error as the cause.
  Error Wrap(std::string_view prefix) const;

  friend bool Is(const Error& err, const ErrorKind& kind);
  friend bool operator==(const Error& a, const Error& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::string text;
    const ErrorKind* kind = nullptr;
    int errnum = 0;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// True when err or any error it wraps is the sentinel kind. Errors carrying an
// errno also match the file-system sentinels below (ENOENT is ErrNotExist...).
bool Is(const Error& err, const ErrorKind& kind);
// True when err or any cause carries this errno.
bool IsErrno(const Error& err, int errnum);

// Sentinels shared by every component.
inline constexpr ErrorKind ErrNotExist{"file does not exist"};
inline constexpr ErrorKind ErrExist{"file already exists"};
inline constexpr ErrorKind ErrPermission{"permission denied"};
inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind ErrEOF{"EOF"};
inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr ErrorKind ErrClosed{"use of closed connection"};

}  // namespace quorvalis
