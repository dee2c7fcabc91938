// Result<T>: a must-use value-or-Error, and the TRY macros that keep the happy
// path flat:
//   Result<int> Parse(...);
//   Error Use() { int n = TRY(Parse(...)); TRY_WRAP(Save(n), "use"); return {}; }
// TRY works on both Result<T> (yields the value) and Error (yields nothing).
#pragma once

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

#include "base/error.h"

namespace quorvalis {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(Error err) : Base(tl::unexpected<Error>(std::move(err))) {}  // NOLINT
  Result(const ErrorKind& kind) : Base(tl::unexpected<Error>(Error(kind))) {}  // NOLINT

  bool ok() const { return this->has_value(); }
  // The error; empty (success) when a value is held.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

namespace internal {
inline bool IsOk(const Error& e) { return e.ok(); }
template <class T>
bool IsOk(const Result<T>& r) {
  return r.has_value();
}
inline Error TakeError(Error&& e) { return std::move(e); }
inline Error TakeError(const Error& e) { return e; }
template <class T>
Error TakeError(Result<T>&& r) {
  return std::move(r).error();
}
template <class T>
Error TakeError(Result<T>& r) {
  return r.error();
}
inline void TakeValue(Error&&) {}
inline void TakeValue(Error&) {}
template <class T>
T TakeValue(Result<T>&& r) {
  return std::move(*r);
}
template <class T>
T TakeValue(Result<T>& r) {
  return std::move(*r);
}
}  // namespace internal

}  // namespace quorvalis

// Evaluates expr (an Error or a Result<T>); on failure returns its error from
// the enclosing function, otherwise yields the value (for Result<T>).
#define TRY(expr)                                                          \
  ({                                                                       \
    auto&& quorvalis_try_ = (expr);                                        \
    if (!::quorvalis::internal::IsOk(quorvalis_try_))                      \
      return ::quorvalis::internal::TakeError(std::move(quorvalis_try_));  \
    ::quorvalis::internal::TakeValue(std::move(quorvalis_try_));           \
  })

// As TRY, but the returned error reads "prefix: cause" with the cause kept.
#define TRY_WRAP(expr, prefix)                                                         \
  ({                                                                                   \
    auto&& quorvalis_try_ = (expr);                                                    \
    if (!::quorvalis::internal::IsOk(quorvalis_try_))                                  \
      return ::quorvalis::internal::TakeError(std::move(quorvalis_try_)).Wrap(prefix); \
    ::quorvalis::internal::TakeValue(std::move(quorvalis_try_));                       \
  })
