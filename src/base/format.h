// Go-style formatting, the one formatter used for every message text of the
// system: verbs %s %d %v %q %w %x %X %o %c %t %f %e %g and %%, flags '-', '0',
// '+', ' ', '#', width and precision ("%-21s", "%08x", "%.1f"). Lists print as
// "[a b]", durations as "1m0s", errors as their text ("<nil>" for success).
//
// Errorf formats like Sprintf and, for a %w argument, keeps that error as the
// cause so Is() still recognises it.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quorvalis {

// Go's time.Duration.String: "1h0m0s", "15m0s", "5s", "300ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.Quote of a byte string: double quotes, escapes, invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

struct FormatArg {
  enum class Type { kSigned, kUnsigned, kFloat, kBool, kString, kError, kDuration, kList };
  Type type = Type::kString;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  Error error;
  std::vector<FormatArg> list;
  const char* type_name = "string";
};

namespace internal {
template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept Duration = requires { typename T::rep; typename T::period; } &&
                   std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
}  // namespace internal

template <class T>
FormatArg MakeFormatArg(const T& v) {
  FormatArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.type = FormatArg::Type::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_enum_v<D>) {
    a.type = FormatArg::Type::kSigned;
    a.i = static_cast<std::int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.type = FormatArg::Type::kSigned;
    a.i = v;
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.type = FormatArg::Type::kUnsigned;
    a.u = v;
    a.type_name = "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.type = FormatArg::Type::kFloat;
    a.f = static_cast<double>(v);
    a.type_name = "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.type = FormatArg::Type::kError;
    a.error = v;
    a.type_name = "error";
  } else if constexpr (std::is_same_v<D, ErrorKind>) {
    a.type = FormatArg::Type::kError;
    a.error = Error(v);
    a.type_name = "error";
  } else if constexpr (internal::Duration<D>) {
    a.type = FormatArg::Type::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.type = FormatArg::Type::kString;
    a.s = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.type = FormatArg::Type::kString;
    a.s = v ? v : "";
  } else if constexpr (internal::HasStringMethod<D>) {
    a.type = FormatArg::Type::kString;
    a.s = v.String();
  } else if constexpr (std::ranges::range<D>) {
    a.type = FormatArg::Type::kList;
    a.type_name = "list";
    for (const auto& e : v) a.list.push_back(MakeFormatArg(e));
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args);
// The first %w argument's error, if any.
Error FirstWrapped(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(fmt, {});
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return FormatArgs(fmt, list);
  }
}

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error::New(FormatArgs(fmt, {}));
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return Error::WithCause(FormatArgs(fmt, list), FirstWrapped(fmt, list));
  }
}

}  // namespace quorvalis
