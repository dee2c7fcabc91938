/*
 * Checks that an error keeps its identity through wrapping and that the TRY macros return early
 * with the right text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/result.h"

namespace quorvalis {
namespace {

inline constexpr ErrorKind ErrSample{"sample: not found"};
// Shows that matching goes by address: a comparison by text would confuse the two kinds.
inline constexpr ErrorKind ErrOther{"sample: not found"};  // same text, other identity

TEST(Error, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(Is(e, ErrSample));
}

TEST(Error, SentinelsCompareByIdentityThroughWrapping) {
  Error base = ErrSample;
  // Two layers are added, one by %w and one by Wrap, so the search has to pass both to reach the
  // kind.
  Error wrapped = Errorf("user: load: %w", base).Wrap("outer");
  EXPECT_EQ(wrapped.Text(), "outer: user: load: sample: not found");
  EXPECT_TRUE(Is(wrapped, ErrSample));
  EXPECT_FALSE(Is(wrapped, ErrOther));
  // %v formats the text but does not keep the cause.
  Error flat = Errorf("user: load: %v", base);
  EXPECT_EQ(flat.Text(), "user: load: sample: not found");
  EXPECT_FALSE(Is(flat, ErrSample));
}

TEST(Error, ErrnoMatchesFileSentinels) {
  auto r = ReadFile("/nonexistent-dir/nothing.yaml");
  ASSERT_FALSE(r.ok());
  Error wrapped = Errorf("config: read %s: %w", "/nonexistent-dir/nothing.yaml", r.error());
  EXPECT_TRUE(Is(wrapped, ErrNotExist));
  EXPECT_FALSE(Is(wrapped, ErrPermission));
  // The number comes from the innermost error, since neither wrapper adds one of its own.
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_EQ(wrapped.Text(),
            "config: read /nonexistent-dir/nothing.yaml: open /nonexistent-dir/nothing.yaml: no "
            "such file or directory");
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("odd number %d", n);
  return n / 2;
}

// For 6 the first half is 3 and halving that fails, so the prefix is added. For 3 the first step
// fails and its error passes through bare.
Result<int> Quarter(int n) {
  int h = TRY(Half(n));
  int q = TRY_WRAP(Half(h), "quarter");
  return q;
}

// TRY also works where the function returns a plain Error and the value is discarded.
Error CheckEven(int n) {
  TRY(Half(n));
  return {};
}

TEST(Result, TryReturnsEarlyAndWraps) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(3).error().Text(), "odd number 3");
  EXPECT_EQ(Quarter(6).error().Text(), "quarter: odd number 3");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_EQ(CheckEven(5).Text(), "odd number 5");
}

}  // namespace
}  // namespace quorvalis
