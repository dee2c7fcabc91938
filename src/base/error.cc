/*
 * Builds immutable error states and searches them. Each wrapper stores its complete text and
 * points to its cause, so Text needs no walk, while Is, Errno and IsErrno follow the chain from
 * the outermost error inwards.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quorvalis {

namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Kinds are compared by address, which works because the sentinels are inline variables with one
// address across the program. A zero errnum means that the error carries none.
bool KindMatchesErrno(const ErrorKind& kind, int errnum) {
  if (errnum == 0) return false;
  if (&kind == &ErrNotExist) return errnum == ENOENT;
  if (&kind == &ErrExist) return errnum == EEXIST || errnum == ENOTEMPTY;
  if (&kind == &ErrPermission) return errnum == EACCES || errnum == EPERM;
  return false;
}
}  // namespace

Error::Error(const ErrorKind& kind) {
  auto s = std::make_shared<State>();
  s->text = kind.text;
  s->kind = &kind;
  state_ = std::move(s);
}

Error Error::New(std::string text) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  return Error(std::move(s));
}

Error Error::New(std::string text, const ErrorKind& kind) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  s->kind = &kind;
  return Error(std::move(s));
}

Error Error::FromErrno(int errnum, std::string_view context) {
  auto s = std::make_shared<State>();
  char buf[256];
  // This variant may return a pointer to a fixed string and leave buf untouched, so only msg may
  // be read.
  const char* msg = strerror_r(errnum, buf, sizeof buf);  // GNU variant
  std::string text(msg);
  // Go spells these in lower case; keep texts consistent with the rest.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // "No such file" becomes "no such file", but a text starting with two capitals, such as an
    // acronym, stays as it is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  if (!context.empty()) {
    s->text.reserve(context.size() + 2 + text.size());
    s->text.append(context).append(": ").append(text);
  } else {
    s->text = std::move(text);
  }
  s->errnum = errnum;
  return Error(std::move(s));
}

Error Error::WithCause(std::string text, Error cause) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  // A successful cause is dropped, so a stored cause is always a failure. The result itself is a
  // failure either way.
  if (cause.failed()) s->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::move(s));
}

const std::string& Error::Text() const { return state_ ? state_->text : EmptyText(); }

int Error::Errno() const {
  for (const Error* e = this; e && e->state_; e = e->state_->cause.get()) {
    if (e->state_->errnum != 0) return e->state_->errnum;
  }
  return 0;
}

const Error* Error::Cause() const { return state_ ? state_->cause.get() : nullptr; }
const ErrorKind* Error::Kind() const { return state_ ? state_->kind : nullptr; }

Error Error::Wrap(std::string_view prefix) const {
  // Success passes through unchanged, so a caller can wrap a result without testing it first.
  if (ok()) return *this;
  std::string text;
  text.reserve(prefix.size() + 2 + Text().size());
  text.append(prefix).append(": ").append(Text());
  return WithCause(std::move(text), *this);
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e && e->state_; e = e->state_->cause.get()) {
    if (e->state_->kind == &kind) return true;
    // Checked at each link, so a system error is recognised beneath any number of prefixes.
    if (KindMatchesErrno(kind, e->state_->errnum)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int errnum) {
  for (const Error* e = &err; e && e->failed(); e = e->Cause()) {
    if (e->Errno() == errnum) return true;
  }
  return false;
}

}  // namespace quorvalis
