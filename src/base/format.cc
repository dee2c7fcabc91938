/*
 * Renders printf-style text in layers: FormatArgs walks the format string, ParseDirective turns a
 * % sequence into a Directive, and FormatOne has Plain produce the text and Pad widen it. List
 * elements and wrong-verb reports go back through FormatOne, so nesting is plain recursion.
 * FirstWrapped repeats the walk to find the error behind %w, so both loops must consume arguments
 * in step. FormatDuration works apart from these, filling a stack buffer from its end towards its
 * start.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace quorvalis {

namespace {

// Writes the fraction of v/10^prec (".12" style, trailing zeros dropped, no
// point when zero) before position w of buf, returning the new position and v/10^prec.
std::pair<int, std::uint64_t> FmtFrac(char* buf, int w, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros, so they are divided away unwritten: 1500000000 with
  // prec 9 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  return {w, v};
}

// Writes v in decimal so that it ends just before position w, and returns where it starts. The
// caller must leave room in front of w. Zero has its own branch because the loop would write no
// digit for it.
int FmtInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    w--;
    buf[w] = '0';
  } else {
    while (v > 0) {
      w--;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid (one byte).
int DecodeRune(std::string_view s, size_t i, std::int32_t* rune) {
  utf8proc_int32_t r = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &r);
  // On failure *rune keeps its old value, so callers must check the length before using it.
  if (n <= 0) return 0;
  *rune = r;
  return static_cast<int>(n);
}

// An invalid byte counts as one rune, the same step Quote and the precision limit take, so
// "a\xffb" counts as 3.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    std::int32_t r;
    int n = DecodeRune(s, i, &r);
    i += n > 0 ? n : 1;
    count++;
  }
  return count;
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(std::int32_t r) {
  // Other space characters, such as U+00A0, fall to the default below, which makes Quote write
  // them as escapes.
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendRune(std::string& out, std::int32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(r, buf);
  // A value with no encoding, such as one above 0x10FFFF, becomes the replacement character
  // instead of vanishing.
  if (n <= 0) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// A width or precision of -1 means not given, which differs from 0: "%.0s" prints nothing, "%s"
// the whole string. A default Directive is a plain %v, which the wrong-verb and EXTRA reports rely
// on.
struct Directive {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Width is a minimum counted in runes, not bytes, and longer text is never cut.
void Pad(std::string& out, const std::string& text, const Directive& directive, bool numeric) {
  size_t len = RuneCount(text);
  if (directive.width < 0 || len >= static_cast<size_t>(directive.width)) {
    out += text;
    return;
  }
  size_t fill = static_cast<size_t>(directive.width) - len;
  if (directive.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (directive.zero) {
    // Zeros go after a sign.
    size_t sign = 0;
    // For -42 under "%05d" the fill is 2: the '-' goes out first, then "00", then "42", giving
    // "-0042".
    if (numeric && !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) sign = 1;
    out.append(text, 0, sign);
    out.append(fill, '0');
    out.append(text, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

std::string IntText(const FormatArg& a, const Directive& directive) {
  bool neg = a.type == FormatArg::Type::kSigned && a.i < 0;
  // The magnitude is taken in unsigned arithmetic because the lowest int64 has no positive
  // counterpart and negating it as signed would overflow. The sign is added back at the end, so
  // -255 under %x is "-ff", not a two's complement pattern.
  std::uint64_t mag = a.type == FormatArg::Type::kSigned
                          ? (neg ? 0 - static_cast<std::uint64_t>(a.i) : static_cast<std::uint64_t>(a.i))
                          : a.u;
  int base = 10;
  bool upper = false;
  switch (directive.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  // Base 2 needs the most room, 64 digits for a 64-bit value, so to_chars cannot run out of space
  // and its error code needs no check.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // For integers precision is a minimum digit count: 7 under "%.3d" becomes "007", and longer
  // numbers stay whole.
  if (directive.precision >= 0 && static_cast<int>(digits.size()) < directive.precision) {
    digits.insert(0, static_cast<size_t>(directive.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (directive.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8) prefix = "0";
  }
  std::string sign = neg ? "-" : (directive.plus ? "+" : (directive.space ? " " : ""));
  return sign + prefix + digits;
}

std::string FloatText(double f, const Directive& directive) {
  char verb = directive.verb;
  char buf[512];
  if (verb == 'v') {
    // Shortest representation that reads back, like Go's %v.
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, res.ptr);
    return s;
  }
  char fmt[16];
  int prec = directive.precision >= 0 ? directive.precision : 6;
  // Builds a C format such as "%+.2f"; width is left out because Pad applies it later.
  // ParseDirective caps precision at 1000000, so the longest format takes 13 of the 16 bytes,
  // terminator included.
  std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", directive.plus ? "+" : "", directive.space ? " " : "", prec,
                verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G' ? verb : 'f');
  std::snprintf(buf, sizeof buf, fmt, f);
  return buf;
}

std::string HexOfBytes(std::string_view s, bool upper, bool spaced) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* digits = upper ? hi : lo;
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (spaced && i > 0) out += ' ';
    // Where char is signed, a byte of 0x80 or more would be negative without this cast, and the
    // shift would index before the digit table.
    auto c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string QuoteChar(std::int64_t r) {
  std::string out = "'";
  if (r == '\'') {
    out += "\\'";
  } else if (r == '\\') {
    out += "\\\\";
  } else if (r >= 0 && r <= 0x10FFFF && IsPrint(static_cast<std::int32_t>(r))) {
    AppendRune(out, static_cast<std::int32_t>(r));
  } else {
    std::string q = Quote(std::string(1, static_cast<char>(r)));
    // Quote wraps its result in double quotes, which are dropped to keep just the escape: a
    // newline ends up as '\n'.
    out += q.substr(1, q.size() - 2);
  }
  return out + "'";
}

// Declared ahead because Plain and FormatOne call each other.
void FormatOne(std::string& out, const FormatArg& a, Directive directive);

// Produces the text before padding. A case that returns has accepted the verb; one that breaks
// drops to the wrong-verb report at the end, so a new type or verb must return.
std::string Plain(const FormatArg& a, const Directive& directive) {
  std::string text;
  switch (a.type) {
    case FormatArg::Type::kSigned:
    case FormatArg::Type::kUnsigned:
      if (directive.verb == 'c') {
        std::string s;
        AppendRune(s, static_cast<std::int32_t>(a.type == FormatArg::Type::kSigned ? a.i : static_cast<std::int64_t>(a.u)));
        return s;
      }
      if (directive.verb == 'q') {
        return QuoteChar(a.type == FormatArg::Type::kSigned ? a.i : static_cast<std::int64_t>(a.u));
      }
      if (directive.verb == 's' || directive.verb == 'v' || directive.verb == 'd' || directive.verb == 'x' ||
          directive.verb == 'X' || directive.verb == 'o' || directive.verb == 'b') {
        return IntText(a, directive);
      }
      break;
    case FormatArg::Type::kFloat:
      if (directive.verb == 'v' || directive.verb == 'f' || directive.verb == 'F' || directive.verb == 'e' ||
          directive.verb == 'E' || directive.verb == 'g' || directive.verb == 'G') {
        return FloatText(a.f, directive);
      }
      break;
    case FormatArg::Type::kBool:
      if (directive.verb == 'v' || directive.verb == 't' || directive.verb == 's') return a.b ? "true" : "false";
      break;
    case FormatArg::Type::kDuration:
      if (directive.verb == 'v' || directive.verb == 's') return FormatDuration(std::chrono::nanoseconds(a.i));
      if (directive.verb == 'd') {
        // IntText reads the signed field only for kSigned, so the count is repacked under that
        // type; 5ms under %d prints 5000000.
        FormatArg n;
        n.type = FormatArg::Type::kSigned;
        n.i = a.i;
        return IntText(n, directive);
      }
      if (directive.verb == 'q') return Quote(FormatDuration(std::chrono::nanoseconds(a.i)));
      break;
    case FormatArg::Type::kError:
    case FormatArg::Type::kString: {
      std::string s = a.type == FormatArg::Type::kError
                          ? (a.error.ok() ? std::string("<nil>") : a.error.Text())
                          : a.s;
      if (directive.verb == 'v' || directive.verb == 's' || directive.verb == 'w') {
        if (directive.precision >= 0) {
          // Precision limits the runes shown.
          size_t i = 0;
          int runes = 0;
          // Stepping by whole runes keeps a multi-byte character from being cut in half.
          while (i < s.size() && runes < directive.precision) {
            std::int32_t r;
            int n = DecodeRune(s, i, &r);
            i += n > 0 ? n : 1;
            runes++;
          }
          s.resize(i);
        }
        return s;
      }
      if (directive.verb == 'q') return Quote(s);
      if (directive.verb == 'x') return HexOfBytes(s, false, directive.space);
      if (directive.verb == 'X') return HexOfBytes(s, true, directive.space);
      break;
    }
    case FormatArg::Type::kList: {
      std::string s = "[";
      Directive inner = directive;
      // Width belongs to the whole list, which the outer Pad handles; the verb and other flags
      // still reach each element, so %q gives ["a" "b"].
      inner.width = -1;
      for (size_t i = 0; i < a.list.size(); i++) {
        if (i > 0) s += ' ';
        FormatOne(s, a.list[i], inner);
      }
      s += ']';
      return s;
    }
  }
  // Wrong verb for the type, as Go reports it.
  Directive v;
  std::string inner;
  // The default verb 'v' is accepted for every type above, so this call cannot land here again for
  // the same argument. "%d" given the string "x" yields "%!d(string=x)".
  FormatOne(inner, a, v);
  return std::string("%!") + directive.verb + "(" + a.type_name + "=" + inner + ")";
}

void FormatOne(std::string& out, const FormatArg& a, Directive directive) {
  // Only numbers have zero fill placed behind a leading sign; the string "-x" under "%05s" becomes
  // "000-x".
  bool numeric = a.type == FormatArg::Type::kSigned || a.type == FormatArg::Type::kUnsigned ||
                 a.type == FormatArg::Type::kFloat;
  Pad(out, Plain(a, directive), directive, numeric);
}

// Parses the directive starting after '%' at fmt[i]; returns the index after the verb.
size_t ParseDirective(std::string_view fmt, size_t i, Directive* directive) {
  // Leading zeros are consumed here as a flag, so the width starts at the first nonzero digit:
  // "%08x" means zero fill and width 8.
  for (; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c == '-') {
      directive->minus = true;
      // '-' beats '0' in either order, so "%-05d" and "%0-5d" both fill with spaces on the right.
      directive->zero = false;
    } else if (c == '+') {
      directive->plus = true;
    } else if (c == '0') {
      directive->zero = !directive->minus;
    } else if (c == ' ') {
      directive->space = true;
    } else if (c == '#') {
      directive->sharp = true;
    } else {
      break;
    }
  }
  // Leaves *out untouched when there are no digits, so an absent width stays -1.
  auto number = [&](int* out) {
    int n = 0;
    bool any = false;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      n = n * 10 + (fmt[i] - '0');
      // Clamping at each digit keeps n * 10 + 9 within int however long the digit run is.
      if (n > 1000000) n = 1000000;
      i++;
      any = true;
    }
    if (any) *out = n;
    return any;
  };
  number(&directive->width);
  if (i < fmt.size() && fmt[i] == '.') {
    i++;
    // A bare point means precision 0, not the default: "%.f" prints no decimals.
    if (!number(&directive->precision)) directive->precision = 0;
  }
  if (i < fmt.size()) {
    directive->verb = fmt[i];
    i++;
  } else {
    // Zero marks a format that ended before its verb; both callers test for it and stop.
    directive->verb = 0;
  }
  return i;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s" for the lowest int64 count, takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000000, kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves a byte for the letter before 's'; for microseconds it holds the second byte of the
    // "µ".
    w--;
    if (u == 0) return "0s";
    if (u < kMicro) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // 1234567 has prec 6 here, so ".234567" is written first and then the whole part 1, giving
    // "1.234567ms".
    auto [w2, u2] = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w2, u2);
  } else {
    w--;
    buf[w] = 's';
    auto [w2, u2] = FmtFrac(buf, w, u, 9);
    // Units go in smallest first because the buffer fills backwards. For 26h3s, u2 is 93603: 3
    // seconds, then 1560 minutes split into 0 and 26 hours, giving "26h0m3s". Zero minutes are
    // kept once hours follow.
    w = FmtInt(buf, w2, u2 % 60);
    u = u2 / 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, buf + sizeof buf);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    std::int32_t r = 0;
    int n = DecodeRune(s, i, &r);
    if (n == 0) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      i++;
      continue;
    }
    // Must come before the switch, whose continue statements resume the outer loop and would
    // otherwise meet the same rune forever.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < ' ' || r == 0x7f) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(r));
      out += b;
    } else if (r < 0x10000) {
      char b[7];
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(r));
      out += b;
    } else {
      char b[11];
      std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(r));
      out += b;
    }
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    // Handled before ParseDirective so that "%%" uses up no argument.
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    Directive directive;
    i = ParseDirective(fmt, i + 1, &directive);
    if (directive.verb == 0) {
      out += "%!(NOVERB)";
      break;
    }
    // Formatting carries on after a missing argument, so each later directive gets its own report.
    if (next >= args.size()) {
      out += "%!";
      out += directive.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[next++], directive);
  }
  // Also reached after a missing verb: "%" with the argument 1 gives "%!(NOVERB)%!(EXTRA int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      out += args[k].type_name;
      out += '=';
      FormatOne(out, args[k], Directive{});
    }
    out += ')';
  }
  return out;
}

Error FirstWrapped(std::string_view fmt, std::span<const FormatArg> args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size();) {
    if (fmt[i] != '%') {
      i++;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      i += 2;
      continue;
    }
    Directive directive;
    i = ParseDirective(fmt, i + 1, &directive);
    if (directive.verb == 0 || next >= args.size()) break;
    // Each directive uses up its argument whatever the verb; otherwise a %w after a %d would look
    // at the wrong one.
    const FormatArg& a = args[next++];
    // A %w paired with something other than an error is passed over and the search goes on.
    if (directive.verb == 'w' && a.type == FormatArg::Type::kError) return a.error;
  }
  return Error();
}

}  // namespace quorvalis
